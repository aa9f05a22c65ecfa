// Generic tables on AVL trees.
//
// Every element block starts with its RTL_BALANCED_LINKS; the element data follows. The table's
// BalancedRoot is a sentinel whose right child is the root, so every node has a parent and the
// rotations need no special case for the root. Balance is the height of the right subtree minus
// that of the left.
#include <oxkrnl/avl.h>

#include <cstring>

namespace {

constexpr CLONG kLinksSize = sizeof(RTL_BALANCED_LINKS);

PRTL_BALANCED_LINKS Root(PRTL_AVL_TABLE table) { return table->BalancedRoot.RightChild; }

PVOID DataOf(PRTL_BALANCED_LINKS node) { return reinterpret_cast<PUCHAR>(node) + kLinksSize; }

PRTL_BALANCED_LINKS NodeOf(PVOID data) {
  return reinterpret_cast<PRTL_BALANCED_LINKS>(static_cast<PUCHAR>(data) - kLinksSize);
}

PRTL_BALANCED_LINKS Leftmost(PRTL_BALANCED_LINKS node) {
  while (node->LeftChild != nullptr) node = node->LeftChild;
  return node;
}

PRTL_BALANCED_LINKS Rightmost(PRTL_BALANCED_LINKS node) {
  while (node->RightChild != nullptr) node = node->RightChild;
  return node;
}

PRTL_BALANCED_LINKS Successor(PRTL_AVL_TABLE table, PRTL_BALANCED_LINKS node) {
  if (node->RightChild != nullptr) return Leftmost(node->RightChild);
  PRTL_BALANCED_LINKS parent = node->Parent;
  while (parent != &table->BalancedRoot && node == parent->RightChild) {
    node = parent;
    parent = parent->Parent;
  }
  return parent == &table->BalancedRoot ? nullptr : parent;
}

PRTL_BALANCED_LINKS Predecessor(PRTL_AVL_TABLE table, PRTL_BALANCED_LINKS node) {
  if (node->LeftChild != nullptr) return Rightmost(node->LeftChild);
  PRTL_BALANCED_LINKS parent = node->Parent;
  while (parent != &table->BalancedRoot && node == parent->LeftChild) {
    node = parent;
    parent = parent->Parent;
  }
  return parent == &table->BalancedRoot ? nullptr : parent;
}

// Makes replacement take node's place below node's parent (replacement may be null).
void ReplaceChild(PRTL_BALANCED_LINKS node, PRTL_BALANCED_LINKS replacement) {
  PRTL_BALANCED_LINKS parent = node->Parent;
  if (parent->LeftChild == node) {
    parent->LeftChild = replacement;
  } else {
    parent->RightChild = replacement;
  }
  if (replacement != nullptr) replacement->Parent = parent;
}

// Rotations return the new root of the subtree and keep the balance factors exact for any
// balances of the two nodes involved.
PRTL_BALANCED_LINKS RotateLeft(PRTL_BALANCED_LINKS a) {
  PRTL_BALANCED_LINKS b = a->RightChild;
  ReplaceChild(a, b);
  a->RightChild = b->LeftChild;
  if (a->RightChild != nullptr) a->RightChild->Parent = a;
  b->LeftChild = a;
  a->Parent = b;
  a->Balance = static_cast<CHAR>(a->Balance - 1 - (b->Balance > 0 ? b->Balance : 0));
  b->Balance = static_cast<CHAR>(b->Balance - 1 + (a->Balance < 0 ? a->Balance : 0));
  return b;
}

PRTL_BALANCED_LINKS RotateRight(PRTL_BALANCED_LINKS a) {
  PRTL_BALANCED_LINKS b = a->LeftChild;
  ReplaceChild(a, b);
  a->LeftChild = b->RightChild;
  if (a->LeftChild != nullptr) a->LeftChild->Parent = a;
  b->RightChild = a;
  a->Parent = b;
  a->Balance = static_cast<CHAR>(a->Balance + 1 - (b->Balance < 0 ? b->Balance : 0));
  b->Balance = static_cast<CHAR>(b->Balance + 1 + (a->Balance > 0 ? a->Balance : 0));
  return b;
}

// Restores the balance of a node whose balance reached +2 or -2; returns the subtree's new root.
PRTL_BALANCED_LINKS Rebalance(PRTL_BALANCED_LINKS node) {
  if (node->Balance > 0) {
    if (node->RightChild->Balance < 0) RotateRight(node->RightChild);
    return RotateLeft(node);
  }
  if (node->LeftChild->Balance > 0) RotateLeft(node->LeftChild);
  return RotateRight(node);
}

// Finds the node equal to buffer, or the node below which it would be inserted.
PRTL_BALANCED_LINKS Find(PRTL_AVL_TABLE table, PVOID buffer, RTL_GENERIC_COMPARE_RESULTS* last) {
  PRTL_BALANCED_LINKS node = Root(table);
  PRTL_BALANCED_LINKS parent = &table->BalancedRoot;
  *last = GenericGreaterThan;  // below the sentinel, a new node goes to the right
  while (node != nullptr) {
    RTL_GENERIC_COMPARE_RESULTS result = table->CompareRoutine(table, buffer, DataOf(node));
    if (result == GenericEqual) {
      *last = GenericEqual;
      return node;
    }
    parent = node;
    *last = result;
    node = result == GenericLessThan ? node->LeftChild : node->RightChild;
  }
  return parent;
}

void InvalidatePositions(PRTL_AVL_TABLE table) {
  table->OrderedPointer = nullptr;
  table->WhichOrderedElement = 0;
}

// Exchanges the tree positions of node and its in-order successor (which lies in node's right
// subtree and has no left child), so that node can then be unlinked with at most one child.
// Blocks never move: elements keep their addresses.
void SwapWithSuccessor(PRTL_BALANCED_LINKS node, PRTL_BALANCED_LINKS successor) {
  PRTL_BALANCED_LINKS nodeLeft = node->LeftChild;
  PRTL_BALANCED_LINKS nodeRight = node->RightChild;
  PRTL_BALANCED_LINKS successorParent = successor->Parent;
  PRTL_BALANCED_LINKS successorRight = successor->RightChild;
  CHAR balance = node->Balance;
  node->Balance = successor->Balance;
  successor->Balance = balance;

  // The successor takes node's place below node's parent, with node's left subtree.
  ReplaceChild(node, successor);
  successor->LeftChild = nodeLeft;
  nodeLeft->Parent = successor;

  if (successor == nodeRight) {
    // It was node's right child: node becomes its right child.
    successor->RightChild = node;
    node->Parent = successor;
  } else {
    // It was the leftmost node of node's right subtree: node takes its old place there.
    successor->RightChild = nodeRight;
    nodeRight->Parent = successor;
    successorParent->LeftChild = node;
    node->Parent = successorParent;
  }
  node->LeftChild = nullptr;
  node->RightChild = successorRight;
  if (successorRight != nullptr) successorRight->Parent = node;
}

}  // namespace

NTKERNELAPI void RtlInitializeGenericTableAvl(PRTL_AVL_TABLE Table, PRTL_AVL_COMPARE_ROUTINE CompareRoutine,
                                              PRTL_AVL_ALLOCATE_ROUTINE AllocateRoutine,
                                              PRTL_AVL_FREE_ROUTINE FreeRoutine, PVOID TableContext) {
  std::memset(Table, 0, sizeof(*Table));
  Table->BalancedRoot.Parent = &Table->BalancedRoot;
  Table->CompareRoutine = CompareRoutine;
  Table->AllocateRoutine = AllocateRoutine;
  Table->FreeRoutine = FreeRoutine;
  Table->TableContext = TableContext;
}

NTKERNELAPI PVOID RtlInsertElementGenericTableAvl(PRTL_AVL_TABLE Table, PVOID Buffer, CLONG BufferSize,
                                                  PBOOLEAN NewElement) {
  if (NewElement != nullptr) *NewElement = FALSE;
  RTL_GENERIC_COMPARE_RESULTS last;
  PRTL_BALANCED_LINKS parent = Find(Table, Buffer, &last);
  if (last == GenericEqual) return DataOf(parent);
  if (BufferSize > 0xFFFFFFFFUL - kLinksSize) return nullptr;

  auto* node = static_cast<PRTL_BALANCED_LINKS>(Table->AllocateRoutine(Table, kLinksSize + BufferSize));
  if (node == nullptr) return nullptr;
  std::memset(node, 0, kLinksSize);
  if (BufferSize != 0) std::memcpy(DataOf(node), Buffer, BufferSize);
  node->Parent = parent;
  if (last == GenericLessThan) {
    parent->LeftChild = node;
  } else {
    parent->RightChild = node;
  }
  Table->NumberGenericTableElements++;
  InvalidatePositions(Table);

  // Walk up while the subtree heights grow; one rotation ends the growth.
  PRTL_BALANCED_LINKS child = node;
  PRTL_BALANCED_LINKS ancestor = parent;
  while (ancestor != &Table->BalancedRoot) {
    ancestor->Balance = static_cast<CHAR>(ancestor->Balance + (child == ancestor->LeftChild ? -1 : 1));
    if (ancestor->Balance == 0) break;
    if (ancestor->Balance == 2 || ancestor->Balance == -2) {
      Rebalance(ancestor);
      break;
    }
    child = ancestor;
    ancestor = ancestor->Parent;
  }
  if (NewElement != nullptr) *NewElement = TRUE;
  return DataOf(node);
}

NTKERNELAPI BOOLEAN RtlDeleteElementGenericTableAvl(PRTL_AVL_TABLE Table, PVOID Buffer) {
  RTL_GENERIC_COMPARE_RESULTS last;
  PRTL_BALANCED_LINKS node = Find(Table, Buffer, &last);
  if (last != GenericEqual) return FALSE;

  if (node->LeftChild != nullptr && node->RightChild != nullptr) {
    SwapWithSuccessor(node, Leftmost(node->RightChild));
  }
  // node now has at most one child, which takes its place.
  PRTL_BALANCED_LINKS child = node->LeftChild != nullptr ? node->LeftChild : node->RightChild;
  PRTL_BALANCED_LINKS parent = node->Parent;
  bool leftShrunk = parent->LeftChild == node;
  ReplaceChild(node, child);

  // Walk up while the subtree heights shrink.
  while (parent != &Table->BalancedRoot) {
    parent->Balance = static_cast<CHAR>(parent->Balance + (leftShrunk ? 1 : -1));
    if (parent->Balance == 1 || parent->Balance == -1) break;
    PRTL_BALANCED_LINKS subtree = parent;
    if (parent->Balance != 0) {
      subtree = Rebalance(parent);
      if (subtree->Balance != 0) break;
    }
    PRTL_BALANCED_LINKS up = subtree->Parent;
    leftShrunk = up->LeftChild == subtree;
    parent = up;
  }

  Table->NumberGenericTableElements--;
  InvalidatePositions(Table);
  if (Table->RestartKey == node) Table->RestartKey = nullptr;
  Table->FreeRoutine(Table, node);
  return TRUE;
}

NTKERNELAPI PVOID RtlLookupElementGenericTableAvl(PRTL_AVL_TABLE Table, PVOID Buffer) {
  RTL_GENERIC_COMPARE_RESULTS last;
  PRTL_BALANCED_LINKS node = Find(Table, Buffer, &last);
  return last == GenericEqual ? DataOf(node) : nullptr;
}

NTKERNELAPI PVOID RtlEnumerateGenericTableAvl(PRTL_AVL_TABLE Table, BOOLEAN Restart) {
  PRTL_BALANCED_LINKS next;
  if (Restart || Table->RestartKey == nullptr) {
    next = Root(Table) == nullptr ? nullptr : Leftmost(Root(Table));
  } else {
    next = Successor(Table, Table->RestartKey);
  }
  // At the end the position stays on the last element, so further calls keep answering null.
  if (next == nullptr) return nullptr;
  Table->RestartKey = next;
  return DataOf(next);
}

NTKERNELAPI PVOID RtlEnumerateGenericTableWithoutSplayingAvl(PRTL_AVL_TABLE Table, PVOID* RestartKey) {
  PRTL_BALANCED_LINKS next;
  if (*RestartKey == nullptr) {
    next = Root(Table) == nullptr ? nullptr : Leftmost(Root(Table));
  } else {
    next = Successor(Table, NodeOf(*RestartKey));
  }
  if (next == nullptr) return nullptr;
  *RestartKey = DataOf(next);
  return *RestartKey;
}

NTKERNELAPI PVOID RtlGetElementGenericTableAvl(PRTL_AVL_TABLE Table, ULONG I) {
  ULONG count = Table->NumberGenericTableElements;
  if (I >= count) return nullptr;
  // Start from whichever known position is nearest: the first, the last, or the element this
  // routine returned last (kept until the table changes).
  PRTL_BALANCED_LINKS node;
  ULONG at;
  ULONG fromLast = count - 1 - I;
  if (I <= fromLast) {
    node = Leftmost(Root(Table));
    at = 0;
  } else {
    node = Rightmost(Root(Table));
    at = count - 1;
  }
  if (Table->OrderedPointer != nullptr) {
    ULONG which = Table->WhichOrderedElement;
    ULONG distance = which > I ? which - I : I - which;
    if (distance < (I <= fromLast ? I : fromLast)) {
      node = NodeOf(Table->OrderedPointer);
      at = which;
    }
  }
  while (at < I) {
    node = Successor(Table, node);
    at++;
  }
  while (at > I) {
    node = Predecessor(Table, node);
    at--;
  }
  Table->OrderedPointer = DataOf(node);
  Table->WhichOrderedElement = I;
  return DataOf(node);
}

NTKERNELAPI ULONG RtlNumberGenericTableElementsAvl(PRTL_AVL_TABLE Table) { return Table->NumberGenericTableElements; }

NTKERNELAPI BOOLEAN RtlIsGenericTableEmptyAvl(PRTL_AVL_TABLE Table) {
  return static_cast<BOOLEAN>(Table->NumberGenericTableElements == 0);
}
