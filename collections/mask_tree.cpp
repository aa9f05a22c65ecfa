// The mask tree: segments, insertion with splits, removal, tree order and the matching walk.
//
// Every traversal is iterative: a mask of 32767 characters can make a chain of as many nodes,
// far deeper than a kernel stack allows recursion. Going up uses the parent link of the first
// node of each sibling list, which insertion, splits and removals keep pointing at the parent.
#include "collections/mask_tree.h"

#include "frame/globals.h"

namespace {

// One segment of a mask, as positions in the mask's characters.
struct Segment {
  bool Star;      // a wildcard '*' stands before the label
  bool Bare;      // no label (a star at the end of the mask)
  bool Question;  // the label is a run of '?'
  ULONG LabelStart;
  ULONG LabelLength;
};

// The segment that starts at Position (< Length).
Segment ReadSegment(const WCHAR* mask, ULONG length, ULONG position) {
  Segment s = {};
  if (mask[position] == u'*') {
    s.Star = true;
    position++;
  }
  s.LabelStart = position;
  if (position == length) {
    s.Bare = true;
    return s;
  }
  ULONG end = position;
  if (mask[position] == u'?') {
    s.Question = true;
    while (end < length && mask[end] == u'?') end++;
  } else if (mask[position] == u'*') {
    end++;  // right after a wildcard, a '*' is an ordinary character
  } else {
    while (end < length && mask[end] != u'?' && mask[end] != u'*') end++;
  }
  s.LabelLength = end - position;
  return s;
}

ULONG LabelCount(const EvMaskTreeNode* node) {
  return node->Label != nullptr ? node->Label->String.Length / sizeof(WCHAR) : 0;
}

const WCHAR* LabelChars(const EvMaskTreeNode* node) { return node->Label->String.Buffer; }

bool IsStar(const EvMaskTreeNode* node) { return (node->Flags & EV_MASK_NODE_STAR) != 0; }
bool IsBareStar(const EvMaskTreeNode* node) { return IsStar(node) && node->Label == nullptr; }
bool IsTerminal(const EvMaskTreeNode* node) { return (node->Flags & EV_MASK_NODE_TERMINAL) != 0; }

// Star labels of 2 to 128 characters are searched with Boyer-Moore-Horspool and carry its skip
// table: for each low byte of a character, how far the window may move when its last character
// has that low byte.
constexpr ULONG kMaxSkipLabel = 128;

EvMaskLabel* MakeLabel(const WCHAR* characters, ULONG count, bool star) {
  bool skip = star && count >= 2 && count <= kMaxSkipLabel;
  SIZE_T skipBytes = skip ? 256 : 0;
  SIZE_T bytes = sizeof(EvMaskLabel) + skipBytes + count * sizeof(WCHAR);
  auto* label = static_cast<EvMaskLabel*>(ExAllocatePoolWithTag(gNonPagedPoolType, bytes, OX_TAG_MASK_LABEL));
  if (label == nullptr) return nullptr;
  PUCHAR after = reinterpret_cast<PUCHAR>(label + 1);
  auto* stored = reinterpret_cast<PWCH>(after + skipBytes);
  RtlCopyMemory(stored, characters, count * sizeof(WCHAR));
  label->String.Length = static_cast<USHORT>(count * sizeof(WCHAR));
  label->String.MaximumLength = label->String.Length;
  label->String.Buffer = stored;
  label->Skip = skip ? after : nullptr;
  if (skip) {
    RtlFillMemory(label->Skip, 256, static_cast<UCHAR>(count));
    for (ULONG i = 0; i + 1 < count; i++) label->Skip[characters[i] & 0xFF] = static_cast<UCHAR>(count - 1 - i);
  }
  return label;
}

void FreeNode(EvMaskTree* tree, EvMaskTreeNode* node) {
  if (node->Label != nullptr) ExFreePoolWithTag(node->Label, OX_TAG_MASK_LABEL);
  ExFreePoolWithTag(node, OX_TAG_MASK_NODE);
  InterlockedIncrement(&tree->NodesFreed);
}

EvMaskTreeNode* AllocateNode(EvMaskTree* tree, EvMaskLabel* label, ULONG flags) {
  auto* node =
      static_cast<EvMaskTreeNode*>(ExAllocatePoolWithTag(gNonPagedPoolType, sizeof(EvMaskTreeNode), OX_TAG_MASK_NODE));
  if (node == nullptr) return nullptr;
  RtlZeroMemory(node, sizeof(*node));
  node->Label = label;
  node->Flags = flags;
  if (label != nullptr && label->String.Buffer[0] == u'?') node->Flags |= EV_MASK_NODE_QUESTION;
  InterlockedIncrement(&tree->NodesCreated);
  return node;
}

// A node for a segment, or for Count characters of a label (a piece after a split).
EvMaskTreeNode* MakeNode(EvMaskTree* tree, const WCHAR* characters, ULONG count, bool star) {
  EvMaskLabel* label = nullptr;
  if (count != 0) {
    label = MakeLabel(characters, count, star);
    if (label == nullptr) return nullptr;
  }
  EvMaskTreeNode* node = AllocateNode(tree, label, star ? EV_MASK_NODE_STAR : 0);
  if (node == nullptr && label != nullptr) ExFreePoolWithTag(label, OX_TAG_MASK_LABEL);
  return node;
}

// The parent of a node: the parent link of the first node of its sibling list.
EvMaskTreeNode* ParentOf(EvMaskTreeNode* node) {
  while (node->PrevSibling != nullptr) node = node->PrevSibling;
  return node->Parent;
}

// Makes one node per segment of the mask from Position on, each the first child of the one
// before; the last one is terminal with Value. The caller links the first node in.
NTSTATUS BuildChain(EvMaskTree* tree, const WCHAR* mask, ULONG length, ULONG position, PVOID value,
                    EvMaskTreeNode** chain) {
  EvMaskTreeNode* first = nullptr;
  EvMaskTreeNode* last = nullptr;
  while (position < length) {
    Segment s = ReadSegment(mask, length, position);
    EvMaskTreeNode* node = MakeNode(tree, mask + s.LabelStart, s.LabelLength, s.Star);
    if (node == nullptr) {
      while (first != nullptr) {
        EvMaskTreeNode* next = first->FirstChild;
        FreeNode(tree, first);
        first = next;
      }
      return STATUS_INSUFFICIENT_RESOURCES;
    }
    if (last == nullptr) {
      first = node;
    } else {
      last->FirstChild = node;
      node->Parent = last;
    }
    last = node;
    position = s.LabelStart + s.LabelLength;
  }
  last->Flags |= EV_MASK_NODE_TERMINAL;
  last->Value = value;
  *chain = first;
  return STATUS_SUCCESS;
}

// How much of the segment's label the node's label covers, in characters; 0 when the node is
// not on the segment's path. A star node is only shared by the same star label, whole.
ULONG PrefixLength(const EvMaskTreeNode* node, const Segment& s, const WCHAR* mask) {
  ULONG count = LabelCount(node);
  const WCHAR* label = mask + s.LabelStart;
  if (IsStar(node)) {
    if (count == 0 || s.Bare || count != s.LabelLength) return 0;
    return RtlEqualMemory(LabelChars(node), label, count * sizeof(WCHAR)) ? count : 0;
  }
  if ((node->Flags & EV_MASK_NODE_QUESTION) != 0) {
    if (!s.Question) return 0;
    return count < s.LabelLength ? count : s.LabelLength;
  }
  if (s.Question) return 0;
  ULONG limit = count < s.LabelLength ? count : s.LabelLength;
  ULONG same = 0;
  while (same < limit && LabelChars(node)[same] == label[same]) same++;
  return same;
}

// Splits a literal or '?' node after Count characters: an upper node takes its place with the
// first part, a lower node below it takes the rest, the value and the children. Returns the
// upper node in *Upper.
NTSTATUS SplitNode(EvMaskTree* tree, EvMaskTreeNode* node, ULONG count, EvMaskTreeNode** upper) {
  const WCHAR* characters = LabelChars(node);
  EvMaskTreeNode* u = MakeNode(tree, characters, count, false);
  EvMaskTreeNode* w = u != nullptr ? MakeNode(tree, characters + count, LabelCount(node) - count, false) : nullptr;
  if (w == nullptr) {
    if (u != nullptr) FreeNode(tree, u);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  u->Flags |= node->Flags & EV_MASK_NODE_STAR;

  w->Flags |= node->Flags & EV_MASK_NODE_TERMINAL;
  w->Value = node->Value;
  w->HitCount = node->HitCount;
  w->FirstChild = node->FirstChild;
  if (w->FirstChild != nullptr) w->FirstChild->Parent = w;
  w->Parent = u;
  u->FirstChild = w;

  u->Parent = node->Parent;
  u->PrevSibling = node->PrevSibling;
  u->NextSibling = node->NextSibling;
  if (node->PrevSibling != nullptr) {
    node->PrevSibling->NextSibling = u;
  } else if (node->Parent != nullptr) {
    node->Parent->FirstChild = u;
  } else {
    tree->Root = u;
  }
  if (node->NextSibling != nullptr) node->NextSibling->PrevSibling = u;

  FreeNode(tree, node);
  *upper = u;
  return STATUS_SUCCESS;
}

// Takes a node out of its sibling list; the next node, if it becomes the first, takes the parent
// link.
void UnlinkNode(EvMaskTree* tree, EvMaskTreeNode* node, EvMaskTreeNode* parent) {
  EvMaskTreeNode* next = node->NextSibling;
  if (node->PrevSibling != nullptr) {
    node->PrevSibling->NextSibling = next;
  } else {
    if (parent != nullptr) {
      parent->FirstChild = next;
    } else {
      tree->Root = next;
    }
    if (next != nullptr) next->Parent = parent;
  }
  if (next != nullptr) next->PrevSibling = node->PrevSibling;
}

// The node where Mask ends, or null if the tree has no path for it.
EvMaskTreeNode* FindMaskNode(EvMaskTree* tree, const WCHAR* mask, ULONG length) {
  EvMaskTreeNode* node = tree->Root;
  ULONG position = 0;
  while (node != nullptr) {
    Segment s = ReadSegment(mask, length, position);
    if (s.Bare && IsBareStar(node)) return node;
    ULONG common = s.Star == IsStar(node) ? PrefixLength(node, s, mask) : 0;
    if (common == 0) {
      node = node->NextSibling;
      continue;
    }
    if (common < LabelCount(node)) return nullptr;  // the mask ends or turns inside this label
    position = s.LabelStart + common;
    if (position == length) return node;
    node = node->FirstChild;
  }
  return nullptr;
}

// --- The matching walk ------------------------------------------------------------------------

// A pending alternative: the key rest Key/Length to try at Node. An entry for a node's list tries
// the node and then its following siblings; a single entry (the retry of a star label's later
// occurrence) tries only the node itself, since the siblings were alternatives for the key as it
// stood before the star.
struct WalkEntry {
  WalkEntry* Next;
  EvMaskTreeNode* Node;
  const WCHAR* Key;
  ULONG Length;
  BOOLEAN Single;
};

enum class StepResult { Next, Descend, Stop };

class MaskWalk {
 public:
  MaskWalk(EvMaskTree* tree, EvMaskReportRoutine* report, PVOID context)
      : tree_(tree), report_(report), context_(context), fold_((tree->Flags & EV_MASK_TREE_FOLD_CASE) != 0) {}

  ~MaskWalk() {
    while (stack_ != nullptr) {
      WalkEntry* entry = stack_;
      stack_ = entry->Next;
      ExFreeToLookasideListEx(&tree_->WalkEntries, entry);
    }
  }

  BOOLEAN Run(const WCHAR* key, ULONG length) {
    EvMaskTreeNode* node = tree_->Root;
    bool single = false;
    for (;;) {
      if (node == nullptr) {
        if (!Pop(&node, &key, &length, &single)) return FALSE;
        continue;
      }
      if (length == 0) {
        // Only a terminal bare star matches an empty rest; a list holds at most one.
        for (EvMaskTreeNode* n = node; n != nullptr; n = single ? nullptr : n->NextSibling) {
          if (IsBareStar(n) && IsTerminal(n)) {
            if (Report(n)) return TRUE;
            break;
          }
        }
        node = nullptr;
        continue;
      }
      StepResult result;
      if (IsStar(node)) {
        result = StarStep(&node, &key, &length, single);
      } else if ((node->Flags & EV_MASK_NODE_QUESTION) != 0) {
        result = QuestionStep(&node, &key, &length, single);
      } else {
        result = LiteralStep(&node, &key, &length, single);
      }
      if (result == StepResult::Stop) return TRUE;
      if (result == StepResult::Descend) {
        single = false;
        continue;
      }
      node = single ? nullptr : node->NextSibling;
    }
  }

 private:
  WCHAR KeyChar(WCHAR c) const { return fold_ ? RtlUpcaseUnicodeChar(c) : c; }

  bool Report(EvMaskTreeNode* node) {
    InterlockedIncrement(&node->HitCount);
    return report_(node, context_) != FALSE;
  }

  void Push(EvMaskTreeNode* node, const WCHAR* key, ULONG length, bool single) {
    auto* entry = static_cast<WalkEntry*>(ExAllocateFromLookasideListEx(&tree_->WalkEntries));
    if (entry == nullptr) return;  // that alternative is not tried
    entry->Node = node;
    entry->Key = key;
    entry->Length = length;
    entry->Single = single;
    entry->Next = stack_;
    stack_ = entry;
  }

  bool Pop(EvMaskTreeNode** node, const WCHAR** key, ULONG* length, bool* single) {
    WalkEntry* entry = stack_;
    if (entry == nullptr) return false;
    stack_ = entry->Next;
    *node = entry->Node;
    *key = entry->Key;
    *length = entry->Length;
    *single = entry->Single != FALSE;
    ExFreeToLookasideListEx(&tree_->WalkEntries, entry);
    return true;
  }

  // Continues below the node with the rest after Consumed characters: directly, or, while the
  // node's siblings are still to be tried, later from the stack.
  StepResult Continue(EvMaskTreeNode** node, const WCHAR** key, ULONG* length, ULONG consumed, bool single) {
    EvMaskTreeNode* child = (*node)->FirstChild;
    if (!single && (*node)->NextSibling != nullptr) {
      Push(child, *key + consumed, *length - consumed, false);
      return StepResult::Next;
    }
    *node = child;
    *key += consumed;
    *length -= consumed;
    return StepResult::Descend;
  }

  // Whether Count characters of Key equal the label's first Count characters, the last compared
  // first: most mismatches show there.
  bool SameAt(const WCHAR* key, const WCHAR* label, ULONG count) const {
    if (KeyChar(key[count - 1]) != label[count - 1]) return false;
    for (ULONG i = 0; i + 1 < count; i++) {
      if (KeyChar(key[i]) != label[i]) return false;
    }
    return true;
  }

  // First position of the label in the key, or -1.
  LONG Search(const WCHAR* key, ULONG length, const EvMaskLabel* label) const {
    const WCHAR* chars = label->String.Buffer;
    ULONG count = label->String.Length / sizeof(WCHAR);
    if (count > length) return -1;
    if (count == 1) {
      for (ULONG p = 0; p < length; p++) {
        if (KeyChar(key[p]) == chars[0]) return static_cast<LONG>(p);
      }
      return -1;
    }
    if (label->Skip != nullptr) {
      ULONG last = count - 1;
      for (ULONG p = 0; p + count <= length;) {
        WCHAR c = KeyChar(key[p + last]);
        if (c == chars[last] && SameAt(key + p, chars, last)) return static_cast<LONG>(p);
        p += label->Skip[c & 0xFF];
      }
      return -1;
    }
    for (ULONG p = 0; p + count <= length; p++) {
      if (KeyChar(key[p]) == chars[0] && SameAt(key + p, chars, count)) return static_cast<LONG>(p);
    }
    return -1;
  }

  StepResult LiteralStep(EvMaskTreeNode** node, const WCHAR** key, ULONG* length, bool single) {
    EvMaskTreeNode* n = *node;
    ULONG count = LabelCount(n);
    if (*length < count || !SameAt(*key, LabelChars(n), count)) return StepResult::Next;
    if (IsTerminal(n) && count == *length) return Report(n) ? StepResult::Stop : StepResult::Next;
    if (n->FirstChild == nullptr) return StepResult::Next;
    return Continue(node, key, length, count, single);
  }

  StepResult QuestionStep(EvMaskTreeNode** node, const WCHAR** key, ULONG* length, bool single) {
    EvMaskTreeNode* n = *node;
    ULONG count = LabelCount(n);
    if (IsTerminal(n) && *length == count) return Report(n) ? StepResult::Stop : StepResult::Next;
    // The masks below a '?' run need at least one more character of the key.
    if (n->FirstChild == nullptr || *length <= count) return StepResult::Next;
    return Continue(node, key, length, count, single);
  }

  StepResult StarStep(EvMaskTreeNode** node, const WCHAR** key, ULONG* length, bool single) {
    EvMaskTreeNode* n = *node;
    ULONG count = LabelCount(n);
    // A retry looks only for later occurrences: its rest is a suffix of the key this node's own
    // mask was already tested with.
    if (!single && IsTerminal(n)) {
      bool match = n->Label == nullptr ||
                   (*length >= count && SameAt(*key + (*length - count), LabelChars(n), count));
      if (match && Report(n)) return StepResult::Stop;
    }
    if (n->Label == nullptr || n->FirstChild == nullptr) return StepResult::Next;
    LONG position = Search(*key, *length, n->Label);
    if (position < 0) return StepResult::Next;
    ULONG consumed = static_cast<ULONG>(position) + count;
    // The next occurrence is searched for after this one, and tried only below this node.
    if (*length - consumed >= count) Push(n, *key + consumed, *length - consumed, true);
    return Continue(node, key, length, consumed, single);
  }

  EvMaskTree* tree_;
  EvMaskReportRoutine* report_;
  PVOID context_;
  bool fold_;
  WalkEntry* stack_ = nullptr;
};

}  // namespace

NTSTATUS EvCreateMaskTree(ULONG Flags, EvMaskValuePresentRoutine* ValuePresent, EvMaskReleaseValueRoutine* ReleaseValue,
                          EvMaskTree** Tree) {
  auto* tree = static_cast<EvMaskTree*>(ExAllocatePoolWithTag(gNonPagedPoolType, sizeof(EvMaskTree), OX_TAG_MASK_TREE));
  if (tree == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  RtlZeroMemory(tree, sizeof(*tree));
  tree->ValuePresent = ValuePresent;
  tree->ReleaseValue = ReleaseValue;
  tree->Flags = Flags;
  NTSTATUS status = ExInitializeLookasideListEx(&tree->WalkEntries, nullptr, nullptr, gNonPagedPoolType, 0,
                                                sizeof(WalkEntry), OX_TAG_MASK_WALK, 0);
  if (!NT_SUCCESS(status)) {
    ExFreePoolWithTag(tree, OX_TAG_MASK_TREE);
    return status;
  }
  *Tree = tree;
  return STATUS_SUCCESS;
}

void EvDestroyMaskTree(EvMaskTree* Tree) {
  EvClearMaskTree(Tree);
  ExDeleteLookasideListEx(&Tree->WalkEntries);
  ExFreePoolWithTag(Tree, OX_TAG_MASK_TREE);
}

NTSTATUS EvInsertMaskTree(EvMaskTree* Tree, PCUNICODE_STRING Mask, PVOID Value) {
  const WCHAR* mask = Mask->Buffer;
  ULONG length = Mask->Length / sizeof(WCHAR);
  if (length == 0) return STATUS_INVALID_PARAMETER;

  EvMaskTreeNode* chain;
  NTSTATUS status;
  if (Tree->Root == nullptr) {
    status = BuildChain(Tree, mask, length, 0, Value, &chain);
    if (NT_SUCCESS(status)) Tree->Root = chain;
    return status;
  }

  EvMaskTreeNode* node = Tree->Root;
  ULONG position = 0;
  for (;;) {
    Segment s = ReadSegment(mask, length, position);
    if (s.Bare && IsBareStar(node)) break;
    ULONG common = s.Star == IsStar(node) ? PrefixLength(node, s, mask) : 0;
    if (common != 0) {
      if (common < LabelCount(node)) {
        status = SplitNode(Tree, node, common, &node);
        if (!NT_SUCCESS(status)) return status;
      }
      position = s.LabelStart + common;
      if (position == length) break;
      if (node->FirstChild != nullptr) {
        node = node->FirstChild;
        continue;
      }
      status = BuildChain(Tree, mask, length, position, Value, &chain);
      if (!NT_SUCCESS(status)) return status;
      chain->Parent = node;
      node->FirstChild = chain;
      return STATUS_SUCCESS;
    }
    if (node->NextSibling != nullptr) {
      node = node->NextSibling;
      continue;
    }
    status = BuildChain(Tree, mask, length, position, Value, &chain);
    if (!NT_SUCCESS(status)) return status;
    chain->PrevSibling = node;
    node->NextSibling = chain;
    return STATUS_SUCCESS;
  }

  // The mask ends at this node.
  if (node->Value != nullptr) return Tree->ValuePresent(node->Value, Value);
  node->Flags |= EV_MASK_NODE_TERMINAL;
  node->Value = Value;
  return STATUS_SUCCESS;
}

void EvRemoveMaskTree(EvMaskTree* Tree, PCUNICODE_STRING Mask) {
  ULONG length = Mask->Length / sizeof(WCHAR);
  if (length == 0) return;
  EvMaskTreeNode* node = FindMaskNode(Tree, Mask->Buffer, length);
  if (node == nullptr || node->Value == nullptr || !Tree->ReleaseValue(node->Value, Mask)) return;
  node->Value = nullptr;
  node->Flags &= ~EV_MASK_NODE_TERMINAL;
  // Delete the nodes that end no mask and lead to none, going up.
  while (node != nullptr && node->FirstChild == nullptr && !IsTerminal(node)) {
    EvMaskTreeNode* parent = ParentOf(node);
    UnlinkNode(Tree, node, parent);
    FreeNode(Tree, node);
    node = parent;
  }
}

void EvClearMaskTree(EvMaskTree* Tree) {
  // Post-order, always at the first node of a list: descend to a leaf, delete it, and let its
  // next sibling (or, at the end of the list, the parent) take its place.
  EvMaskTreeNode* node = Tree->Root;
  while (node != nullptr) {
    if (node->FirstChild != nullptr) {
      node = node->FirstChild;
      continue;
    }
    EvMaskTreeNode* parent = node->Parent;
    EvMaskTreeNode* next = node->NextSibling;
    if (node->Value != nullptr) Tree->ReleaseValue(node->Value, nullptr);
    FreeNode(Tree, node);
    if (next != nullptr) {
      next->PrevSibling = nullptr;
      next->Parent = parent;
    }
    if (parent != nullptr) {
      parent->FirstChild = next;
    } else {
      Tree->Root = next;
    }
    node = next != nullptr ? next : parent;
  }
}

BOOLEAN EvMatchMaskTree(EvMaskTree* Tree, const WCHAR* Key, ULONG Length, EvMaskReportRoutine* Report, PVOID Context) {
  MaskWalk walk(Tree, Report, Context);
  return walk.Run(Key, Length);
}

NTSTATUS EvEnumerateMaskTree(EvMaskTree* Tree, EvMaskEnumerateRoutine* Routine, PVOID Context) {
  EvMaskTreeNode* node = Tree->Root;
  while (node != nullptr) {
    if (IsTerminal(node)) {
      NTSTATUS status = Routine(node, Context);
      if (!NT_SUCCESS(status)) return status;
    }
    if (node->FirstChild != nullptr) {
      node = node->FirstChild;
      continue;
    }
    while (node != nullptr && node->NextSibling == nullptr) node = ParentOf(node);
    if (node != nullptr) node = node->NextSibling;
  }
  return STATUS_SUCCESS;
}
