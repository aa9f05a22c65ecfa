// The mask tree: segments, insertion with splits, removal, tree order and the matching walk.
//
// Every traversal is iterative: a mask of 32767 characters can make a chain of as many nodes,
// far deeper than a kernel stack allows recursion. Going up uses the parent link of the first
// node of each sibling list, which insertion, splits and removals keep pointing at the parent.
#include "collections/mask_tree.h"

#include "frame/globals.h"

#ifndef NDEBUG
EvMaskWalkCounters gEvMaskWalkCounters;
#endif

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
  if (mask[position] == OX_W('*')) {
    s.Star = true;
    position++;
  }
  s.LabelStart = position;
  if (position == length) {
    s.Bare = true;
    return s;
  }
  ULONG end = position;
  if (mask[position] == OX_W('?')) {
    s.Question = true;
    while (end < length && mask[end] == OX_W('?')) end++;
  } else if (mask[position] == OX_W('*')) {
    end++;  // right after a wildcard, a '*' is an ordinary character
  } else {
    while (end < length && mask[end] != OX_W('?') && mask[end] != OX_W('*')) end++;
  }
  s.LabelLength = end - position;
  return s;
}

ULONG LabelCount(const EvMaskTreeNode* node) { return node->LabelCount; }
const WCHAR* LabelChars(const EvMaskTreeNode* node) { return node->Label->String.Buffer; }

bool IsStar(const EvMaskTreeNode* node) { return (node->Flags & EV_MASK_NODE_STAR) != 0; }
bool IsBareStar(const EvMaskTreeNode* node) { return IsStar(node) && node->Label == nullptr; }
bool IsPart(const EvMaskTreeNode* node) { return (node->Flags & EV_MASK_NODE_STAR_PART) != 0; }
bool IsQuestion(const EvMaskTreeNode* node) { return (node->Flags & EV_MASK_NODE_QUESTION) != 0; }
bool IsTerminal(const EvMaskTreeNode* node) { return (node->Flags & EV_MASK_NODE_TERMINAL) != 0; }

// Star labels of 2 to 128 characters are searched with Boyer-Moore-Horspool and carry its skip
// table: for each low byte of a character, how far the window may move when its last character
// has that low byte.
constexpr ULONG kMaxSkipLabel = 128;

EvMaskLabel* MakeLabel(const WCHAR* characters, ULONG count, bool searched) {
  bool skip = searched && count >= 2 && count <= kMaxSkipLabel;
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
  if (node->Run != nullptr) ExFreePoolWithTag(node->Run, OX_TAG_MASK_NODE);
  if (node->Label != nullptr) ExFreePoolWithTag(node->Label, OX_TAG_MASK_LABEL);
  ExFreePoolWithTag(node, OX_TAG_MASK_NODE);
  InterlockedIncrement(&tree->NodesFreed);
}

// A node for Count characters (none for a bare star) with the kind flags Flags
// (EV_MASK_NODE_STAR or EV_MASK_NODE_STAR_PART or neither).
EvMaskTreeNode* MakeNode(EvMaskTree* tree, const WCHAR* characters, ULONG count, ULONG flags) {
  EvMaskLabel* label = nullptr;
  if (count != 0) {
    label = MakeLabel(characters, count, (flags & EV_MASK_NODE_STAR) != 0);
    if (label == nullptr) return nullptr;
  }
  auto* node =
      static_cast<EvMaskTreeNode*>(ExAllocatePoolWithTag(gNonPagedPoolType, sizeof(EvMaskTreeNode), OX_TAG_MASK_NODE));
  if (node == nullptr) {
    if (label != nullptr) ExFreePoolWithTag(label, OX_TAG_MASK_LABEL);
    return nullptr;
  }
  RtlZeroMemory(node, sizeof(*node));
  node->Label = label;
  node->Flags = flags;
  if (count != 0) {
    node->LabelCount = static_cast<USHORT>(count);
    node->LabelLast = characters[count - 1];
    // A continuation compares its characters literally, '?' included.
    if (characters[0] == OX_W('?') && (flags & EV_MASK_NODE_STAR_PART) == 0) node->Flags |= EV_MASK_NODE_QUESTION;
    if ((flags & EV_MASK_NODE_STAR) != 0) {
      node->Flags |= EV_MASK_NODE_ENDS_IN_LABEL;  // nothing below it yet
      node->LongestLabel = static_cast<USHORT>(count);
    }
    if ((flags & EV_MASK_NODE_STAR) != 0 && count >= 2) {
      // The first pair, the last one and two between them.
      const ULONG last = count - 2;
      const ULONG at[4] = {0, last, last / 3, (2 * last) / 3};
      for (ULONG position : at) {
        USHORT pair = EvHashMaskPair(characters[position], characters[position + 1]);
        bool known = false;
        for (UCHAR k = 0; k < node->PairCount; k++) known = known || node->Pairs[k] == pair;
        if (!known) node->Pairs[node->PairCount++] = pair;
      }
    }
  }
  InterlockedIncrement(&tree->NodesCreated);
  return node;
}

// The parent of a node: the parent link of the first node of its sibling list.
EvMaskTreeNode* ParentOf(EvMaskTreeNode* node) {
  while (node->PrevSibling != nullptr) node = node->PrevSibling;
  return node->Parent;
}

// A chain was hung below Attach (as its first child or in its child list): if Attach is a star
// node or a continuation of one, that star learns of the longer label or of the segment that now
// goes on inside its labels (see EV_MASK_NODE_ENDS_IN_LABEL).
void NoteChainBelow(EvMaskTreeNode* attach, const EvMaskTreeNode* chain) {
  ULONG length = 0;
  EvMaskTreeNode* star = attach;
  while (star != nullptr && IsPart(star)) {
    length += LabelCount(star);
    star = ParentOf(star);
  }
  if (star == nullptr || !IsStar(star)) return;
  if (!IsPart(chain) || chain->FirstChild != nullptr) {
    star->Flags &= ~EV_MASK_NODE_ENDS_IN_LABEL;
    return;
  }
  length += LabelCount(star) + LabelCount(chain);
  if (length > star->LongestLabel) star->LongestLabel = static_cast<USHORT>(length);
}

// Whether a child compares the first character of its label literally: a literal segment or a
// continuation, not a star or a '?' run.
bool ComparesFirstCharacter(const EvMaskTreeNode* node) {
  return (node->Flags & (EV_MASK_NODE_STAR | EV_MASK_NODE_QUESTION)) == 0 && node->Label != nullptr;
}

EvMaskChildSlot* SlotsOf(EvMaskChildIndex* index) { return reinterpret_cast<EvMaskChildSlot*>(index + 1); }

// Enters Node in the index; false if a node that starts alike is in it already, which siblings
// of one kind never are (the run then keeps no index).
bool PlaceInRun(EvMaskChildIndex* index, EvMaskTreeNode* node) {
  EvMaskChildSlot* table = SlotsOf(index);
  WCHAR first = node->Label->String.Buffer[0];
  ULONG i = EvMaskChildHash(index, first);
  while (table[i].Node != nullptr) {
    if (table[i].First == first) return false;
    i = (i + 1) & index->SlotMask;
  }
  table[i].Node = node;
  table[i].First = first;
  index->Used++;
  return true;
}

// The slot that holds Node, or null.
EvMaskChildSlot* SlotOf(EvMaskChildIndex* index, const EvMaskTreeNode* node) {
  EvMaskChildSlot* table = SlotsOf(index);
  for (ULONG i = EvMaskChildHash(index, node->Label->String.Buffer[0]); table[i].Node != nullptr;
       i = (i + 1) & index->SlotMask) {
    if (table[i].Node == node) return &table[i];
  }
  return nullptr;
}

// Empties a slot, moving later entries of its probe sequence back so that every lookup still
// finds them (deletion in linear probing).
void RemoveSlot(EvMaskChildIndex* index, EvMaskChildSlot* slot) {
  EvMaskChildSlot* table = SlotsOf(index);
  auto hole = static_cast<ULONG>(slot - table);
  ULONG j = hole;
  for (;;) {
    table[hole].Node = nullptr;
    for (;;) {
      j = (j + 1) & index->SlotMask;
      if (table[j].Node == nullptr) {
        index->Used--;
        return;
      }
      // An entry whose search starts cyclically after the hole and no later than j stays.
      ULONG home = EvMaskChildHash(index, table[j].First);
      bool stays = hole <= j ? (hole < home && home <= j) : (hole < home || home <= j);
      if (!stays) break;
    }
    table[hole] = table[j];
    hole = j;
  }
}

// Copies the index of the run that begins Parent's children into Parent (see FirstRun), after any
// change of that list.
void SyncFirstRun(EvMaskTreeNode* parent) {
  if (parent != nullptr) parent->FirstRun = parent->FirstChild != nullptr ? parent->FirstChild->Run : nullptr;
}

void DropRun(EvMaskTreeNode* head) {
  if (head == nullptr || head->Run == nullptr) return;
  ExFreePoolWithTag(head->Run, OX_TAG_MASK_NODE);
  head->Run = nullptr;
}

// The first node of the run of nodes that compare their first character literally and that
// reaches from Node to the end of its list: Node itself or an earlier sibling. Null if Node is
// not in such a run.
EvMaskTreeNode* RunHeadOf(EvMaskTreeNode* node) {
  for (const EvMaskTreeNode* n = node; n != nullptr; n = n->NextSibling) {
    if (!ComparesFirstCharacter(n)) return nullptr;
  }
  while (node->PrevSibling != nullptr && ComparesFirstCharacter(node->PrevSibling)) node = node->PrevSibling;
  return node;
}

// Makes the index of the run that begins at Head and ends its list anew (see EvMaskChildIndex).
// Without memory the run keeps no index: its nodes are then passed one by one, which answers the
// same.
void RefreshRun(EvMaskTreeNode* head) {
  DropRun(head);
  if (head == nullptr) return;
  ULONG count = 0;
  for (const EvMaskTreeNode* n = head; n != nullptr; n = n->NextSibling) count++;
  if (count < EV_MASK_INDEX_MIN) return;
  ULONG bits = 1;
  while ((1UL << bits) < 2 * count) bits++;
  const ULONG slots = 1UL << bits;
  SIZE_T bytes = sizeof(EvMaskChildIndex) + static_cast<SIZE_T>(slots) * sizeof(EvMaskChildSlot);
  auto* index = static_cast<EvMaskChildIndex*>(ExAllocatePoolWithTag(gNonPagedPoolType, bytes, OX_TAG_MASK_NODE));
  if (index == nullptr) return;
  RtlZeroMemory(index, bytes);
  index->SlotMask = slots - 1;
  index->Shift = 32 - bits;
  for (EvMaskTreeNode* n = head; n != nullptr; n = n->NextSibling) {
    if (!PlaceInRun(index, n)) {
      ExFreePoolWithTag(index, OX_TAG_MASK_NODE);
      return;
    }
  }
  head->Run = index;
}

// Makes the index of the run that ends the list holding Node anew, whatever the list held before:
// an index on any of its nodes is dropped first.
void RefreshListRun(EvMaskTreeNode* node) {
  if (node == nullptr) return;
  while (node->PrevSibling != nullptr) node = node->PrevSibling;
  EvMaskTreeNode* head = nullptr;
  for (EvMaskTreeNode* n = node; n != nullptr; n = n->NextSibling) {
    DropRun(n);
    if (!ComparesFirstCharacter(n)) {
      head = nullptr;
    } else if (head == nullptr) {
      head = n;
    }
  }
  RefreshRun(head);
}

// Node was added at the end of its list. A node that compares its first character joins the run
// before it: in place while its index has room, else the index is made anew, twice as large (so
// a list that gains many nodes one by one costs amortized constant work per node). Any other node
// ends that run, which then loses its index.
void NoteAppended(EvMaskTreeNode* node) {
  if (!ComparesFirstCharacter(node)) {
    EvMaskTreeNode* head = node->PrevSibling;
    while (head != nullptr && ComparesFirstCharacter(head)) {
      DropRun(head);  // the run that ended the list before
      head = head->PrevSibling;
    }
    return;
  }
  EvMaskTreeNode* head = RunHeadOf(node);
  EvMaskChildIndex* index = head->Run;
  if (index == nullptr || 2 * (index->Used + 1) > index->SlotMask + 1) {
    RefreshRun(head);
    return;
  }
  if (!PlaceInRun(index, node)) DropRun(head);
}

// Replacement took Old's place in its list (a split), with the same first character and kind.
void NoteReplaced(const EvMaskTreeNode* old, EvMaskTreeNode* replacement) {
  if (!ComparesFirstCharacter(replacement)) return;
  EvMaskTreeNode* head = RunHeadOf(replacement);
  if (head == nullptr || head->Run == nullptr) return;
  EvMaskChildSlot* slot = SlotOf(head->Run, old);
  if (slot != nullptr) {
    slot->Node = replacement;
  } else {
    RefreshRun(head);
  }
}

// Node is about to leave its list (not yet unlinked). Returns the node whose list must have its
// run made anew after the unlink, or null when the change was made in place: a node of the run
// leaves its index (the next node becomes the head if it was the head); any other node may join
// two runs, so the list is made anew.
EvMaskTreeNode* NoteLeaving(EvMaskTreeNode* node) {
  EvMaskTreeNode* neighbour = node->NextSibling != nullptr ? node->NextSibling : node->PrevSibling;
  if (!ComparesFirstCharacter(node)) return neighbour;
  EvMaskTreeNode* head = RunHeadOf(node);
  if (head == nullptr || head->Run == nullptr) return nullptr;  // not in the run, or no index
  EvMaskChildSlot* slot = SlotOf(head->Run, node);
  if (slot == nullptr) return neighbour;
  RemoveSlot(head->Run, slot);
  if (head == node) {
    EvMaskTreeNode* next = node->NextSibling;
    if (next == nullptr || head->Run->Used < EV_MASK_INDEX_MIN) {
      DropRun(head);
    } else {
      next->Run = head->Run;
      head->Run = nullptr;
    }
  } else if (head->Run->Used < EV_MASK_INDEX_MIN) {
    DropRun(head);
  }
  return nullptr;
}

// Where an insertion or a lookup stands in the mask: at Position, and while Position is below
// LabelEnd, inside a star label whose rest still has to be placed in continuation nodes.
struct MaskCursor {
  ULONG Position;
  ULONG LabelEnd;
  bool InLabel() const { return Position < LabelEnd; }
};

// Makes the nodes for the mask from the cursor on, each the first child of the one before: a
// continuation with the rest of the current star label, then one node per segment. The last one
// is terminal with Value. The caller links the first node in.
NTSTATUS BuildChain(EvMaskTree* tree, const WCHAR* mask, ULONG length, MaskCursor cursor, PVOID value,
                    EvMaskTreeNode** chain) {
  EvMaskTreeNode* first = nullptr;
  EvMaskTreeNode* last = nullptr;
  ULONG position = cursor.Position;
  while (position < length) {
    EvMaskTreeNode* node;
    if (position < cursor.LabelEnd) {
      node = MakeNode(tree, mask + position, cursor.LabelEnd - position, EV_MASK_NODE_STAR_PART);
      position = cursor.LabelEnd;
    } else {
      Segment s = ReadSegment(mask, length, position);
      node = MakeNode(tree, mask + s.LabelStart, s.LabelLength, s.Star ? EV_MASK_NODE_STAR : 0);
      position = s.LabelStart + s.LabelLength;
    }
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
      last->Flags &= ~EV_MASK_NODE_ENDS_IN_LABEL;  // a segment goes on after its whole label
    }
    last = node;
  }
  last->Flags |= EV_MASK_NODE_TERMINAL;
  last->Value = value;
  *chain = first;
  return STATUS_SUCCESS;
}

ULONG CommonPrefix(const WCHAR* a, ULONG aCount, const WCHAR* b, ULONG bCount) {
  ULONG limit = aCount < bCount ? aCount : bCount;
  ULONG same = 0;
  while (same < limit && a[same] == b[same]) same++;
  return same;
}

// How many characters of the mask at the cursor the node's label covers; 0 when the node is not
// on the mask's path. *Segment receives the segment read at the cursor, if one was.
ULONG PathPrefix(const EvMaskTreeNode* node, const WCHAR* mask, ULONG length, MaskCursor cursor, Segment* s) {
  if (cursor.InLabel()) {
    if (!IsPart(node)) return 0;
    return CommonPrefix(LabelChars(node), LabelCount(node), mask + cursor.Position, cursor.LabelEnd - cursor.Position);
  }
  *s = ReadSegment(mask, length, cursor.Position);
  if (IsPart(node) || s->Star != IsStar(node)) return 0;
  if (s->Bare || node->Label == nullptr) return 0;
  const WCHAR* label = mask + s->LabelStart;
  if (IsStar(node)) return CommonPrefix(LabelChars(node), LabelCount(node), label, s->LabelLength);
  if (IsQuestion(node)) {
    if (!s->Question) return 0;
    return LabelCount(node) < s->LabelLength ? LabelCount(node) : s->LabelLength;
  }
  if (s->Question) return 0;
  return CommonPrefix(LabelChars(node), LabelCount(node), label, s->LabelLength);
}

// Moves the cursor past Common characters of the path (the whole label of its node).
void AdvanceCursor(MaskCursor* cursor, const Segment& s, ULONG common) {
  if (cursor->InLabel()) {
    cursor->Position += common;
    return;
  }
  cursor->Position = s.LabelStart + common;
  // A star label only partly covered continues in continuation nodes.
  cursor->LabelEnd = s.Star ? s.LabelStart + s.LabelLength : 0;
}

// Whether a star node has a continuation among its children.
bool HasContinuation(const EvMaskTreeNode* node) {
  for (const EvMaskTreeNode* child = node->FirstChild; child != nullptr; child = child->NextSibling) {
    if (IsPart(child)) return true;
  }
  return false;
}

// Splits a node after Count characters: an upper node takes its place with the first part, a
// lower node below it takes the rest, the value and the children. The lower part of a star label
// or of a continuation is a continuation. Returns the upper node in *Upper.
NTSTATUS SplitNode(EvMaskTree* tree, EvMaskTreeNode* node, ULONG count, EvMaskTreeNode** upper) {
  const WCHAR* characters = LabelChars(node);
  bool inStarLabel = (node->Flags & (EV_MASK_NODE_STAR | EV_MASK_NODE_STAR_PART)) != 0;
  EvMaskTreeNode* u = MakeNode(tree, characters, count, node->Flags & (EV_MASK_NODE_STAR | EV_MASK_NODE_STAR_PART));
  EvMaskTreeNode* w =
      u != nullptr ? MakeNode(tree, characters + count, LabelCount(node) - count, inStarLabel ? EV_MASK_NODE_STAR_PART : 0)
                   : nullptr;
  if (w == nullptr) {
    if (u != nullptr) FreeNode(tree, u);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  if (IsStar(node)) {
    // The labels that begin at the upper part are those that began at the node.
    u->Flags |= EV_MASK_NODE_SHARED;
    u->Flags = (u->Flags & ~EV_MASK_NODE_ENDS_IN_LABEL) | (node->Flags & EV_MASK_NODE_ENDS_IN_LABEL);
    u->LongestLabel = node->LongestLabel;
  }

  w->Flags |= node->Flags & EV_MASK_NODE_TERMINAL;
  w->Value = node->Value;
  w->HitCount = node->HitCount;
  w->FirstChild = node->FirstChild;
  if (w->FirstChild != nullptr) w->FirstChild->Parent = w;
  w->FirstRun = node->FirstRun;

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
  u->Run = node->Run;  // the index of the run that the node began, if any
  node->Run = nullptr;
  NoteReplaced(node, u);
  SyncFirstRun(ParentOf(u));

  FreeNode(tree, node);
  *upper = u;
  return STATUS_SUCCESS;
}

// Takes a node out of its sibling list; the next node, if it becomes the first, takes the parent
// link. A star node that loses its last continuation is no longer shared.
void UnlinkNode(EvMaskTree* tree, EvMaskTreeNode* node, EvMaskTreeNode* parent) {
  EvMaskTreeNode* remake = NoteLeaving(node);
  DropRun(node);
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
  if (parent != nullptr && IsStar(parent) && IsPart(node) && !HasContinuation(parent)) {
    parent->Flags &= ~EV_MASK_NODE_SHARED;
  }
  RefreshListRun(remake);
  SyncFirstRun(parent);
}

// The node where Mask ends, or null if the tree has no path for it.
EvMaskTreeNode* FindMaskNode(EvMaskTree* tree, const WCHAR* mask, ULONG length) {
  EvMaskTreeNode* node = tree->Root;
  MaskCursor cursor = {0, 0};
  while (node != nullptr) {
    Segment s = {};
    if (!cursor.InLabel()) {
      s = ReadSegment(mask, length, cursor.Position);
      if (s.Bare && IsBareStar(node)) return node;
    }
    ULONG common = PathPrefix(node, mask, length, cursor, &s);
    if (common == 0) {
      node = node->NextSibling;
      continue;
    }
    if (common < LabelCount(node)) return nullptr;  // the mask ends or turns inside this label
    AdvanceCursor(&cursor, s, common);
    if (cursor.Position == length) return node;
    node = node->FirstChild;
  }
  return nullptr;
}

// --- The matching walk ------------------------------------------------------------------------

// A pending alternative: the key rest Key/Length to try at Node. An entry for a node's list tries
// the node and then its following siblings; a single entry (the retry of a later occurrence of a
// star label) tries only the node itself, since the siblings were alternatives for the key as it
// stood before the star. Anchor is where the star node began searching; StarStart, when set,
// where the occurrence of the star label began that the node's list continues.
//
// The bounded walk (below) keeps its own kinds of entries in the same list: Key is then where
// its work begins, and for a label search Star and Length describe the star label that ends at
// Node (its first node and its length).
enum class WalkKind : UCHAR { List, Single, BoundedList, BoundedLabel };

struct WalkEntry {
  WalkEntry* Next;
  EvMaskTreeNode* Node;
  const WCHAR* Key;
  ULONG Length;
  WalkKind Kind;
  union {
    const WCHAR* Anchor;
    EvMaskTreeNode* Star;
  };
  const WCHAR* StarStart;
};

// What the bounded walk remembers: for each node where a star label ends, one bit per key
// position, set once a search for the next occurrence of that label from the position was made.
// Rows are made on first use and found by the node's address in an open-addressing table that
// doubles when half full, so the memory follows the label ends the walk reaches, not the size of
// the tree. A row or table that cannot be allocated is a search not made (as for walk-stack
// entries, the answer may then be FALSE for a key that would match).
class WalkMemo {
 public:
  explicit WalkMemo(ULONG positions) : words_((positions + 63) / 64) {}
  WalkMemo(const WalkMemo&) = delete;
  WalkMemo& operator=(const WalkMemo&) = delete;

  ~WalkMemo() {
    for (ULONG i = 0; i < capacity_; i++) {
      if (slots_[i].Bits != nullptr) ExFreePoolWithTag(slots_[i].Bits, OX_TAG_MASK_WALK);
    }
    if (slots_ != nullptr) ExFreePoolWithTag(slots_, OX_TAG_MASK_WALK);
  }

  // The node's row, all clear when new; null without memory.
  ULONG64* RowOf(const EvMaskTreeNode* node) {
    if (used_ * 2 >= capacity_ && !Grow()) return nullptr;
    Slot* slot = Find(slots_, capacity_, node);
    if (slot->Node == node) return slot->Bits;
    auto* bits = static_cast<ULONG64*>(
        ExAllocatePoolWithTag(gNonPagedPoolType, static_cast<SIZE_T>(words_) * sizeof(ULONG64), OX_TAG_MASK_WALK));
    if (bits == nullptr) return nullptr;
    RtlZeroMemory(bits, static_cast<SIZE_T>(words_) * sizeof(ULONG64));
    slot->Node = node;
    slot->Bits = bits;
    used_++;
    return bits;
  }

  static bool Test(const ULONG64* row, ULONG position) { return (row[position / 64] & (1ULL << (position % 64))) != 0; }
  static void Set(ULONG64* row, ULONG position) { row[position / 64] |= 1ULL << (position % 64); }

 private:
  struct Slot {
    const EvMaskTreeNode* Node;
    ULONG64* Bits;
  };

  static Slot* Find(Slot* slots, ULONG capacity, const EvMaskTreeNode* node) {
    auto hash = static_cast<ULONG64>(reinterpret_cast<ULONG_PTR>(node) >> 4) * 0x9E3779B97F4A7C15ULL;
    ULONG i = static_cast<ULONG>(hash >> 32) & (capacity - 1);
    while (slots[i].Node != nullptr && slots[i].Node != node) i = (i + 1) & (capacity - 1);
    return &slots[i];
  }

  bool Grow() {
    ULONG capacity = capacity_ == 0 ? 16 : capacity_ * 2;
    auto* slots = static_cast<Slot*>(
        ExAllocatePoolWithTag(gNonPagedPoolType, static_cast<SIZE_T>(capacity) * sizeof(Slot), OX_TAG_MASK_WALK));
    if (slots == nullptr) return false;
    RtlZeroMemory(slots, static_cast<SIZE_T>(capacity) * sizeof(Slot));
    for (ULONG i = 0; i < capacity_; i++) {
      if (slots_[i].Node != nullptr) *Find(slots, capacity, slots_[i].Node) = slots_[i];
    }
    if (slots_ != nullptr) ExFreePoolWithTag(slots_, OX_TAG_MASK_WALK);
    slots_ = slots;
    capacity_ = capacity;
    return true;
  }

  ULONG words_;
  Slot* slots_ = nullptr;
  ULONG capacity_ = 0;
  ULONG used_ = 0;
};

enum class StepResult { Next, Descend, Stop };

// Fold: the tree folds case (a walk of each kind is compiled apart, so that a walk that does
// not fold tests for it nowhere).
template <bool Fold>
class MaskWalk {
 public:
  MaskWalk(EvMaskTree* tree, EvMaskReportRoutine* report, PVOID context)
      : tree_(tree), report_(report), context_(context) {
    for (ULONG i = 0; i < kLocalEntries; ++i) {
      local_[i].Next = localFree_;
      localFree_ = &local_[i];
    }
  }
  MaskWalk(const MaskWalk&) = delete;
  MaskWalk& operator=(const MaskWalk&) = delete;

  ~MaskWalk() {
    FreeStack();
#ifndef NDEBUG
    InterlockedAdd64(&gEvMaskWalkCounters.Steps, static_cast<LONG64>(steps_));
#endif
  }

  // The fast walk first; once it has taken more steps than 4 x (nodes + key length + 1), which
  // realistic masks never need, it is abandoned at the next alternative and the bounded walk
  // answers instead, from the beginning.
  BOOLEAN Run(const WCHAR* key, ULONG length) {
    whole_ = key;
    wholeLength_ = length;
    wholeLast_ = length != 0 ? KeyCharAt(key, length - 1) : 0;
    auto nodes = static_cast<ULONG64>(ReadNoFence(&tree_->NodesCreated) - ReadNoFence(&tree_->NodesFreed));
    budget_ = 4 * (nodes + 1 + length);
#ifndef NDEBUG
    if (ReadNoFence(&gEvMaskWalkCounters.ForceBounded) != 0) budget_ = 0;
#endif
    node_ = tree_->Root;
    key_ = key;
    length_ = length;
    ULONG64 visits = 0;  // nodes stepped, kept apart from steps_ so that it can stay in a register
    for (;;) {
      visits++;
      if (node_ == nullptr) {
        // The budget is checked where the walk takes up an alternative: between two of them it
        // passes each node at most once.
        if (visits + steps_ > budget_) {
          steps_ += visits;
          return RunBounded();
        }
        if (!Pop()) {
          steps_ += visits;
          return FALSE;
        }
        continue;
      }
      if (length_ == 0) {
        // Only a terminal bare star matches an empty rest; a list holds at most one.
        for (EvMaskTreeNode* n = node_; n != nullptr; n = single_ ? nullptr : n->NextSibling) {
          if (IsBareStar(n) && IsTerminal(n)) {
            if (ChainAllows() && Report(n)) {
              steps_ += visits;
              return TRUE;
            }
            break;
          }
        }
        node_ = nullptr;
        continue;
      }
      if (!single_) {
        // Pass over the star nodes that the key rules out without looking at their labels.
        EvMaskTreeNode* n = node_;
        ULONG passed = 0;
        while (n != nullptr && IsStar(n) && RuledOut(n)) {
          n = n->NextSibling;
          passed++;
        }
        node_ = n;
        steps_ += passed;
        if (node_ == nullptr) continue;
        if (n->Run != nullptr) {
          // The rest of the list is an indexed run: only the node that the next key character
          // picks can take the rest, and nothing follows it.
          node_ = IndexedChild(n->Run, key_, length_);
          steps_++;
          single_ = true;
          if (node_ == nullptr) continue;
        }
      }
      StepResult result;
      if (IsPart(node_)) {
        result = ContinuationStep();
      } else if (!ChainAllows()) {
        result = StepResult::Next;
      } else if (IsStar(node_)) {
        result = StarStep();
      } else if (IsQuestion(node_)) {
        result = QuestionStep();
      } else {
        result = LiteralStep();
      }
      if (result == StepResult::Stop) {
        steps_ += visits;
        return TRUE;
      }
      if (result == StepResult::Descend) continue;
      node_ = single_ ? nullptr : node_->NextSibling;
    }
  }

 private:
  enum class Chain { Unknown, Allows, Refuses };

  // Key characters as labels hold them. ASCII letters are upcased here; the upcase routine,
  // which maps them the same way, is called for the others.
  WCHAR KeyChar(WCHAR c) const {
    if (!fold_) return c;
    if (c < 0x80)
      return static_cast<WCHAR>(c - (static_cast<unsigned>(c - OX_W('a')) < 26u ? OX_W('a') - OX_W('A') : 0));
    return RtlUpcaseUnicodeChar(c);
  }

  // The key's character at Index. Keys are read with unaligned loads: a string parameter of a
  // packed event block sits at an odd address after a parameter of odd size.
  WCHAR KeyCharAt(const WCHAR* key, ULONG index) const {
    WCHAR c;
    RtlCopyMemory(&c, key + index, sizeof(c));
    return KeyChar(c);
  }

  bool Report(EvMaskTreeNode* node) {
    InterlockedIncrement(&node->HitCount);
    return report_(node, context_) != FALSE;
  }

  // Walk-stack entries come from a few on the walk's own (the caller's) stack first, and from the
  // tree's lookaside list once a walk has more alternatives pending than those hold.
  WalkEntry* TakeEntry() {
    WalkEntry* entry = localFree_;
    if (entry != nullptr) {
      localFree_ = entry->Next;
      return entry;
    }
    return static_cast<WalkEntry*>(ExAllocateFromLookasideListEx(&tree_->WalkEntries));
  }

  void GiveEntry(WalkEntry* entry) {
    if (entry >= local_ && entry < local_ + kLocalEntries) {
      entry->Next = localFree_;
      localFree_ = entry;
      return;
    }
    ExFreeToLookasideListEx(&tree_->WalkEntries, entry);
  }

  void FreeStack() {
    while (stack_ != nullptr) {
      WalkEntry* entry = stack_;
      stack_ = entry->Next;
      GiveEntry(entry);
    }
  }

  void Push(EvMaskTreeNode* node, const WCHAR* key, ULONG length, bool single, const WCHAR* anchor,
            const WCHAR* starStart) {
    WalkEntry* entry = TakeEntry();
    if (entry == nullptr) return;  // that alternative is not tried
    entry->Node = node;
    entry->Key = key;
    entry->Length = length;
    entry->Kind = single ? WalkKind::Single : WalkKind::List;
    entry->Anchor = anchor;
    entry->StarStart = starStart;
    entry->Next = stack_;
    stack_ = entry;
  }

  bool Pop() {
    WalkEntry* entry = stack_;
    if (entry == nullptr) return false;
    stack_ = entry->Next;
    node_ = entry->Node;
    key_ = entry->Key;
    length_ = entry->Length;
    single_ = entry->Kind == WalkKind::Single;
    anchor_ = entry->Anchor;
    starStart_ = entry->StarStart;
    chain_ = Chain::Unknown;
    GiveEntry(entry);
    return true;
  }

  // The one node of an indexed run that can take a rest starting with the key character at Key
  // (Length characters left), or null: every node of a run needs its first character.
  EvMaskTreeNode* IndexedChild(const EvMaskChildIndex* index, const WCHAR* key, ULONG length) const {
    if (length == 0) return nullptr;
    WCHAR c = KeyCharAt(key, 0);
    const EvMaskChildSlot* slots = EvMaskChildSlots(index);
    for (ULONG i = EvMaskChildHash(index, c);; i = (i + 1) & index->SlotMask) {
      if (slots[i].Node == nullptr || slots[i].First == c) return slots[i].Node;
    }
  }

  // Goes on at Child (alone if Single, else with its following siblings) with the rest Key,
  // Length characters, in the given star-label state: directly, or, while the current node's
  // siblings are still to be tried, later from the stack.
  StepResult ContinueAt(EvMaskTreeNode* child, bool single, const WCHAR* key, ULONG length, const WCHAR* anchor,
                        const WCHAR* starStart) {
    if (!single_ && node_->NextSibling != nullptr) {
      Push(child, key, length, single, anchor, starStart);
      return StepResult::Next;
    }
    node_ = child;
    key_ = key;
    length_ = length;
    single_ = single;
    anchor_ = anchor;
    starStart_ = starStart;
    chain_ = Chain::Unknown;
    return StepResult::Descend;
  }

  // Goes below the node with the rest after Consumed characters: to all its children, or, when
  // they are one indexed run, to the one child that the next key character picks (the others
  // would refuse it).
  StepResult Continue(ULONG consumed, const WCHAR* anchor, const WCHAR* starStart) {
    const WCHAR* key = key_ + consumed;
    ULONG length = length_ - consumed;
    EvMaskChildIndex* run = node_->FirstRun;
    if (run == nullptr) return ContinueAt(node_->FirstChild, false, key, length, anchor, starStart);
    EvMaskTreeNode* child = IndexedChild(run, key, length);
    steps_++;
    if (child == nullptr) return StepResult::Next;
    return ContinueAt(child, true, key, length, anchor, starStart);
  }

  // Whether Count key characters equal Count label characters, the last compared first: most
  // mismatches show there.
  __attribute__((always_inline)) bool SameAt(const WCHAR* key, const WCHAR* label, ULONG count) const {
    if (KeyCharAt(key, count - 1) != label[count - 1]) return false;
    for (ULONG i = 0; i + 1 < count; i++) {
      if (KeyCharAt(key, i) != label[i]) return false;
    }
    return true;
  }

  // The same for two places in the key.
  bool SameInKey(const WCHAR* a, const WCHAR* b, ULONG count) const {
    for (ULONG i = 0; i < count; i++) {
      if (KeyCharAt(a, i) != KeyCharAt(b, i)) return false;
    }
    return true;
  }

  // Whether the masks that go on after a star label may go on here. The current list continues
  // after an occurrence of the label at StarStart, found among all occurrences of a shared
  // beginning; a mask goes on only after the occurrences of its whole label that are tried one
  // after the other from the anchor: the first, then the first that starts after it ends, ...
  bool ChainAllows() {
    if (starStart_ == nullptr) return true;
    if (chain_ == Chain::Unknown) {
      const WCHAR* label = starStart_;
      auto count = static_cast<ULONG>(key_ - starStart_);
      const WCHAR* end = whole_ + wholeLength_;
      const WCHAR* at = anchor_;
      bool allows = false;
      steps_ += static_cast<ULONG>(starStart_ - anchor_) + 1;
      while (at <= starStart_ && at + count <= end) {
        if (!SameInKey(at, label, count)) {
          at++;
          continue;
        }
        if (at == starStart_) {
          allows = true;
          break;
        }
        at += count;
      }
      chain_ = allows ? Chain::Allows : Chain::Refuses;
    }
    return chain_ == Chain::Allows;
  }

  // Whether the key holds every recorded pair of the node's label. Every rest of the key is a
  // suffix of it, so a label whose pairs the key lacks occurs in no rest either.
  bool MayContain(const EvMaskTreeNode* node) {
    if (node->PairCount == 0) return true;
    if (!pairsReady_) {
      // Making the pairs reads the whole key, which pays once several labels are looked for:
      // the first questions are answered by searching.
      if (pairQuestions_ < kQuestionsBeforePairs) {
        pairQuestions_++;
        return true;
      }
      RtlZeroMemory(pairs_, sizeof(pairs_));
      WCHAR previous = wholeLength_ != 0 ? KeyCharAt(whole_, 0) : 0;
      for (ULONG i = 1; i < wholeLength_; i++) {
        WCHAR current = KeyCharAt(whole_, i);
        USHORT pair = EvHashMaskPair(previous, current);
        pairs_[pair / 64] |= 1ULL << (pair % 64);
        previous = current;
      }
      pairsReady_ = true;
    }
    for (UCHAR k = 0; k < node->PairCount; k++) {
      USHORT pair = node->Pairs[k];
      if ((pairs_[pair / 64] & (1ULL << (pair % 64))) == 0) return false;
    }
    return true;
  }

  // Whether a star node with a label can match nothing in the current rest: its own mask would
  // need the rest to end with the label, and every non-empty rest ends as the key does; the masks
  // below it need the label somewhere in the rest, whose character pairs are the key's.
  bool RuledOut(const EvMaskTreeNode* node) {
    if (node->Label == nullptr) return false;
    if (length_ < node->LabelCount) return true;
    if (IsTerminal(node) && node->LabelLast == wholeLast_) return false;
    return node->FirstChild == nullptr || !MayContain(node);
  }

  LONG Found(ULONG position) {
    steps_ += position;
    return static_cast<LONG>(position);
  }
  LONG NotFound(ULONG length) {
    steps_ += length;
    return -1;
  }

  // First position of the node's label in the key, or -1.
  LONG Search(const WCHAR* key, ULONG length, const EvMaskTreeNode* node) {
    ULONG count = node->LabelCount;
    if (count > length || !MayContain(node)) return -1;
    const EvMaskLabel* label = node->Label;
    const WCHAR* chars = label->String.Buffer;
    // Each key position the search passes is a step.
    if (count == 1) {
      const WCHAR x = chars[0];
      if (!fold_ || (x < 0x80 && static_cast<unsigned>(x - OX_W('A')) >= 26u)) {
        // Without folding, and for a label character in ASCII but no letter, an ASCII key
        // character matches only if it is that character (upcasing turns a lower-case letter
        // into an upper-case one): the key's characters are compared as they stand, and upcased
        // only beyond ASCII.
        for (ULONG p = 0; p < length; p++) {
          WCHAR c;
          RtlCopyMemory(&c, key + p, sizeof(c));
          if (c == x || (c >= 0x80 && fold_ && RtlUpcaseUnicodeChar(c) == x)) return Found(p);
        }
        return NotFound(length);
      }
      for (ULONG p = 0; p < length; p++) {
        if (KeyCharAt(key, p) == x) return Found(p);
      }
      return NotFound(length);
    }
    if (label->Skip != nullptr) {
      ULONG last = count - 1;
      for (ULONG p = 0; p + count <= length;) {
        WCHAR c = KeyCharAt(key, p + last);
        if (c == chars[last] && SameAt(key + p, chars, last)) return Found(p);
        p += label->Skip[c & 0xFF];
      }
      return NotFound(length);
    }
    for (ULONG p = 0; p + count <= length; p++) {
      if (KeyCharAt(key, p) == chars[0] && SameAt(key + p, chars, count)) return Found(p);
    }
    return NotFound(length);
  }

  bool LabelStartsRest() const {
    ULONG count = LabelCount(node_);
    return length_ >= count && KeyCharAt(key_, count - 1) == node_->LabelLast && SameAt(key_, LabelChars(node_), count);
  }

  StepResult LiteralStep() {
    ULONG count = LabelCount(node_);
    if (!LabelStartsRest()) return StepResult::Next;
    if (IsTerminal(node_) && count == length_) return Report(node_) ? StepResult::Stop : StepResult::Next;
    if (node_->FirstChild == nullptr) return StepResult::Next;
    return Continue(count, nullptr, nullptr);
  }

  StepResult QuestionStep() {
    ULONG count = LabelCount(node_);
    if (IsTerminal(node_) && length_ == count) return Report(node_) ? StepResult::Stop : StepResult::Next;
    // The masks below a '?' run need at least one more character of the key.
    if (node_->FirstChild == nullptr || length_ <= count) return StepResult::Next;
    return Continue(count, nullptr, nullptr);
  }

  // A continuation of a star label: compared literally; its mask, if it ends here, needs the
  // label to end the key.
  StepResult ContinuationStep() {
    ULONG count = LabelCount(node_);
    if (!LabelStartsRest()) return StepResult::Next;
    if (IsTerminal(node_) && count == length_) return Report(node_) ? StepResult::Stop : StepResult::Next;
    if (node_->FirstChild == nullptr) return StepResult::Next;
    return Continue(count, anchor_, starStart_);
  }

  StepResult StarStep() {
    EvMaskTreeNode* n = node_;
    ULONG count = LabelCount(n);
    // A retry looks only for later occurrences: its rest is a suffix of the key this node's own
    // mask was already tested with.
    if (!single_ && IsTerminal(n)) {
      bool match = n->Label == nullptr || (length_ >= count && KeyCharAt(key_, length_ - 1) == n->LabelLast &&
                                           SameAt(key_ + (length_ - count), LabelChars(n), count));
      if (match && Report(n)) return StepResult::Stop;
    }
    if (n->Label == nullptr || n->FirstChild == nullptr) return StepResult::Next;
    const WCHAR* anchor = single_ ? anchor_ : key_;
    // A label that goes on in continuations is tried at each of its occurrences, overlapping
    // ones too; otherwise the next occurrence is searched for after this one. Either way the
    // next one is tried only below this node.
    bool shared = (n->Flags & EV_MASK_NODE_SHARED) != 0;
    const WCHAR* key = key_;
    ULONG length = length_;
    if ((n->Flags & EV_MASK_NODE_ENDS_IN_LABEL) != 0 && length > n->LongestLabel) {
      // Every mask below ends in a label that begins here and ends the key: an occurrence that
      // starts further from the end leads to none of them.
      key += length - n->LongestLabel;
      length = n->LongestLabel;
    }
    for (;;) {
      LONG position = Search(key, length, n);
      if (position < 0) return StepResult::Next;
      ULONG consumed = static_cast<ULONG>(position) + count;
      ULONG next = shared ? static_cast<ULONG>(position) + 1 : consumed;
      bool retry = length - next >= count;
      const WCHAR* starStart = shared ? key + position : nullptr;
      EvMaskChildIndex* run = n->FirstRun;
      if (run == nullptr) {
        if (retry) Push(n, key + next, length - next, true, anchor, nullptr);
        return ContinueAt(n->FirstChild, false, key + consumed, length - consumed, anchor, starStart);
      }
      EvMaskTreeNode* child = IndexedChild(run, key + consumed, length - consumed);
      steps_++;
      if (child != nullptr) {
        if (retry) Push(n, key + next, length - next, true, anchor, nullptr);
        return ContinueAt(child, true, key + consumed, length - consumed, anchor, starStart);
      }
      // No child takes the text after this occurrence. The retry of the next one comes now if
      // nothing else would come between (this node is tried alone, or has no siblings left),
      // else from the stack after the siblings, as always.
      if (!retry) return StepResult::Next;
      if (!single_ && n->NextSibling != nullptr) {
        Push(n, key + next, length - next, true, anchor, nullptr);
        return StepResult::Next;
      }
      key += next;
      length -= next;
    }
  }

  // --- The bounded walk -------------------------------------------------------------------------
  //
  // The fast walk retries every occurrence of every star label from every place it reaches the
  // star, so a key can make it try a combination of occurrences per star segment: n^k tries for
  // a key of n characters and a mask of k star segments. The bounded walk answers the same
  // question in at most about (nodes x (key length + 1)) steps. It sees the tree as two kinds of
  // work, each at a position of the key:
  // - a list (BoundedList): the segments that begin at the position; a literal or '?' run that
  //   fits passes the position after it to its children's list, a bare star matches, and a star
  //   with a label starts a label search for every star label that begins with that node: the
  //   node's own label and, for each continuation below it, the whole label that ends there;
  // - a label search (BoundedLabel): the next occurrence of one whole star label from the
  //   position; an occurrence passes the position after it to the list of segments that follow
  //   the label, and searches again from there (occurrences do not overlap).
  // The mask that ends with a star label is decided when its star is reached: it matches when
  // the rest is at least as long as the label and the key ends with it.
  //
  // Every search from a position finds the same occurrence as a search from any later position
  // up to that occurrence. So each label end keeps one bit per position (WalkMemo): a search sets
  // the bit of each position it looks at and stops, with nothing to add, at a position whose bit
  // is set already. Each position is thus looked at once per label end, each occurrence is found
  // once, each list is therefore reached at most once per position, and the walk stays within
  // (label ends + list nodes) x (key length + 1) steps whatever the masks and the key. Searches
  // compare characters one position after the other: the cost of comparing a label at a position
  // is part of that position's step.
  //
  // The walk needs no star-label state in its entries, unlike the fast walk, because each label
  // search follows exactly one whole label.

  __attribute__((noinline, cold)) BOOLEAN RunBounded() {
    FreeStack();
#ifndef NDEBUG
    InterlockedIncrement(&gEvMaskWalkCounters.BoundedWalks);
#endif
    WalkMemo memo(wholeLength_ + 1);
    bool stop = BoundedList(tree_->Root, 0);
    while (!stop && stack_ != nullptr) {
      WalkEntry* entry = stack_;
      stack_ = entry->Next;
      WalkKind kind = entry->Kind;
      EvMaskTreeNode* node = entry->Node;
      EvMaskTreeNode* star = entry->Star;
      ULONG labelLength = entry->Length;
      auto position = static_cast<ULONG>(entry->Key - whole_);
      GiveEntry(entry);
      stop = kind == WalkKind::BoundedList ? BoundedList(node, position)
                                           : BoundedLabelSearch(&memo, node, star, labelLength, position);
    }
    return stop ? TRUE : FALSE;
  }

  void PushBounded(WalkKind kind, EvMaskTreeNode* node, EvMaskTreeNode* star, ULONG labelLength, ULONG position) {
    WalkEntry* entry = TakeEntry();
    if (entry == nullptr) return;  // that alternative is not tried
    RtlZeroMemory(entry, sizeof(*entry));
    entry->Kind = kind;
    entry->Node = node;
    entry->Key = whole_ + position;
    entry->Length = labelLength;
    entry->Star = star;
    entry->Next = stack_;
    stack_ = entry;
  }

  // The segments of the list beginning at First, at Position. Continuations are reached only
  // through their star. Returns true when a report asked to stop.
  bool BoundedList(EvMaskTreeNode* first, ULONG position) {
    ULONG rest = wholeLength_ - position;
    for (EvMaskTreeNode* n = first; n != nullptr; n = n->NextSibling) {
      steps_++;
      if (IsPart(n)) continue;
      if (IsStar(n)) {
        if (n->Label == nullptr) {
          if (IsTerminal(n) && Report(n)) return true;
        } else if (BoundedStar(n, position)) {
          return true;
        }
        continue;
      }
      ULONG count = LabelCount(n);
      if (IsQuestion(n)) {
        if (IsTerminal(n) && rest == count && Report(n)) return true;
        if (n->FirstChild != nullptr && rest > count) PushBounded(WalkKind::BoundedList, n->FirstChild, nullptr, 0, position + count);
        continue;
      }
      if (rest < count || !SameAt(whole_ + position, LabelChars(n), count)) continue;
      if (IsTerminal(n) && rest == count && Report(n)) return true;
      if (n->FirstChild != nullptr) PushBounded(WalkKind::BoundedList, n->FirstChild, nullptr, 0, position + count);
    }
    return false;
  }

  static EvMaskTreeNode* FirstPartFrom(EvMaskTreeNode* node) {
    while (node != nullptr && !IsPart(node)) node = node->NextSibling;
    return node;
  }

  static bool HasSegmentChild(const EvMaskTreeNode* node) {
    for (const EvMaskTreeNode* c = node->FirstChild; c != nullptr; c = c->NextSibling) {
      if (!IsPart(c)) return true;
    }
    return false;
  }

  // A star with a label reached at Position: every whole star label that begins with Star (Star
  // itself, then its continuations depth first, each with the length of the label that ends
  // there).
  bool BoundedStar(EvMaskTreeNode* star, ULONG position) {
    EvMaskTreeNode* end = star;
    ULONG labelLength = LabelCount(star);
    for (;;) {
      steps_++;
      if (BoundedLabelEnd(star, end, labelLength, position)) return true;
      EvMaskTreeNode* child = FirstPartFrom(end->FirstChild);
      if (child != nullptr) {
        end = child;
        labelLength += LabelCount(child);
        continue;
      }
      for (;;) {
        if (end == star) return false;
        EvMaskTreeNode* next = FirstPartFrom(end->NextSibling);
        labelLength -= LabelCount(end);
        if (next != nullptr) {
          end = next;
          labelLength += LabelCount(next);
          break;
        }
        end = ParentOf(end);
      }
    }
  }

  // The label from Star to End (LabelLength characters) as seen from a star reached at Position:
  // the mask that ends with it, then a search for the masks that go on after it.
  bool BoundedLabelEnd(EvMaskTreeNode* star, EvMaskTreeNode* end, ULONG labelLength, ULONG position) {
    ULONG rest = wholeLength_ - position;
    if (rest < labelLength) return false;
    if (IsTerminal(end) && LabelAt(star, end, labelLength, wholeLength_ - labelLength) && Report(end)) return true;
    if (HasSegmentChild(end)) PushBounded(WalkKind::BoundedLabel, end, star, labelLength, position);
    return false;
  }

  // The next occurrence of the label from Star to End from Position on (see WalkMemo).
  bool BoundedLabelSearch(WalkMemo* memo, EvMaskTreeNode* end, EvMaskTreeNode* star, ULONG labelLength,
                          ULONG position) {
    ULONG64* row = memo->RowOf(end);
    if (row == nullptr) return false;  // that alternative is not tried
    for (ULONG at = position; at + labelLength <= wholeLength_; at++) {
      if (WalkMemo::Test(row, at)) return false;  // searched from here before: nothing to add
      WalkMemo::Set(row, at);
      steps_++;
      if (!LabelAt(star, end, labelLength, at)) continue;
      ULONG after = at + labelLength;
      if (after + labelLength <= wholeLength_) PushBounded(WalkKind::BoundedLabel, end, star, labelLength, after);
      return BoundedList(end->FirstChild, after);
    }
    return false;
  }

  // Whether the label from Star to End, LabelLength characters, stands in the key at Position.
  // Continuations of one node start with different characters, so the key picks the path.
  bool LabelAt(EvMaskTreeNode* star, EvMaskTreeNode* end, ULONG labelLength, ULONG position) const {
    ULONG count = LabelCount(star);
    if (count > labelLength || !SameAt(whole_ + position, LabelChars(star), count)) return false;
    ULONG at = position + count;
    const ULONG stop = position + labelLength;
    for (EvMaskTreeNode* node = star; node != end;) {
      if (at >= stop) return false;
      WCHAR c = KeyCharAt(whole_, at);
      EvMaskTreeNode* child = FirstPartFrom(node->FirstChild);
      while (child != nullptr && LabelChars(child)[0] != c) child = FirstPartFrom(child->NextSibling);
      if (child == nullptr) return false;
      count = LabelCount(child);
      if (at + count > stop || !SameAt(whole_ + at, LabelChars(child), count)) return false;
      at += count;
      node = child;
    }
    return at == stop;
  }

  EvMaskTree* tree_;
  EvMaskReportRoutine* report_;
  PVOID context_;
  static constexpr bool fold_ = Fold;
  WalkEntry* stack_ = nullptr;
  static constexpr ULONG kLocalEntries = 16;
  WalkEntry local_[kLocalEntries];
  WalkEntry* localFree_ = nullptr;
  // The whole key.
  const WCHAR* whole_ = nullptr;
  ULONG wholeLength_ = 0;
  WCHAR wholeLast_ = 0;
  // Where the walk stands: a node (and its following siblings unless single), the rest of the
  // key there, and the star-label state of the node's list.
  EvMaskTreeNode* node_ = nullptr;
  const WCHAR* key_ = nullptr;
  ULONG length_ = 0;
  bool single_ = false;
  const WCHAR* anchor_ = nullptr;
  const WCHAR* starStart_ = nullptr;
  Chain chain_ = Chain::Unknown;
  bool pairsReady_ = false;
  static constexpr ULONG kQuestionsBeforePairs = 2;  // a star node asks when passed and when searched
  ULONG pairQuestions_ = 0;
  ULONG64 pairs_[EV_MASK_PAIR_BUCKETS / 64];  // the key's pairs, made when first needed
  // Steps taken (nodes stepped and key positions looked at) and how many the fast walk may take.
  ULONG64 steps_ = 0;
  ULONG64 budget_ = 0;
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
  MaskCursor cursor = {0, 0};
  if (Tree->Root == nullptr) {
    status = BuildChain(Tree, mask, length, cursor, Value, &chain);
    if (NT_SUCCESS(status)) Tree->Root = chain;
    return status;
  }

  EvMaskTreeNode* node = Tree->Root;
  for (;;) {
    Segment s = {};
    if (!cursor.InLabel()) {
      s = ReadSegment(mask, length, cursor.Position);
      if (s.Bare && IsBareStar(node)) break;
    }
    ULONG common = PathPrefix(node, mask, length, cursor, &s);
    if (common != 0) {
      if (common < LabelCount(node)) {
        status = SplitNode(Tree, node, common, &node);
        if (!NT_SUCCESS(status)) return status;
      }
      AdvanceCursor(&cursor, s, common);
      if (cursor.Position == length) break;
      if (node->FirstChild != nullptr) {
        node = node->FirstChild;
        continue;
      }
      status = BuildChain(Tree, mask, length, cursor, Value, &chain);
      if (!NT_SUCCESS(status)) return status;
      chain->Parent = node;
      node->FirstChild = chain;
      if (IsStar(node) && IsPart(chain)) node->Flags |= EV_MASK_NODE_SHARED;
      NoteChainBelow(node, chain);
      return STATUS_SUCCESS;
    }
    if (node->NextSibling != nullptr) {
      node = node->NextSibling;
      continue;
    }
    status = BuildChain(Tree, mask, length, cursor, Value, &chain);
    if (!NT_SUCCESS(status)) return status;
    chain->PrevSibling = node;
    node->NextSibling = chain;
    EvMaskTreeNode* parent = ParentOf(chain);
    if (parent != nullptr && IsStar(parent) && IsPart(chain)) parent->Flags |= EV_MASK_NODE_SHARED;
    NoteChainBelow(parent, chain);
    NoteAppended(chain);
    SyncFirstRun(parent);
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
  if ((Tree->Flags & EV_MASK_TREE_FOLD_CASE) != 0) {
    MaskWalk<true> walk(Tree, Report, Context);
    return walk.Run(Key, Length);
  }
  MaskWalk<false> walk(Tree, Report, Context);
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
