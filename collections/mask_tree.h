// EvMaskTree: a compressed tree of wildcard-mask segments, so that one walk tests a key against
// every mask it holds.
//
// A mask is cut into segments from the left. A segment is an optional wildcard '*' followed by a
// label: nothing (a bare star, only at the end of a mask), a run of '?', a single '*' taken as an
// ordinary character (only right after a wildcard), or the characters up to the next '?', '*' or
// the end. 'a*b?c' is 'a', star 'b', '?', 'c'; '*.EXE' is star '.EXE'; 'x*' is 'x' and a bare
// star.
//
// What one mask matches, segment by segment, with cur the rest of the key:
// - literal L: cur starts with L; a last segment needs cur to be exactly L;
// - run of k '?': any k characters; a last segment needs exactly k, otherwise more than k;
// - star with label L (L compared literally, '?' and '*' in it are ordinary characters): a last
//   segment needs cur to end with L; otherwise the first occurrence of L in cur is tried, then
//   the first occurrence after it, and so on (occurrences do not overlap), each time with the
//   text after the occurrence;
// - bare star: anything, also nothing.
// An empty rest matches only a bare star. A set of masks matches a key exactly when one of its
// masks does.
//
// The tree shares the beginnings of masks. A node holds one segment, or a piece of one when a
// later mask split it. Siblings are alternatives at the same position of the key; children
// continue after the node. A star label shared in part by several masks (the '.' of '*.exe' and
// '*.dll') sits in the star node, and the rest of each label in continuation nodes below it,
// which are compared literally like the star label itself. Since a star label's occurrences are
// tried one after the other without overlapping, and a shared beginning occurs wherever the
// longer labels do, the walk then tries every occurrence of the shared beginning and lets a mask
// continue after its whole label only at an occurrence of that label that the one-after-the-other
// rule reaches. Siblings of one kind (literal, star, continuation) start with different
// characters, and a list holds at most one '?' node and one bare star, so every mask has exactly
// one path.
//
// The tree takes no lock; its owner serialises changes and may walk it concurrently from any
// number of readers while no change runs. Nodes, labels, the indexes over runs of siblings and
// walk-stack entries are non-paged, so a walk may run at DISPATCH_LEVEL; a case-folding tree
// upcases key characters and must be walked below DISPATCH_LEVEL.
#pragma once

#include <oxkrnl/kernel.h>

#define OX_TAG_MASK_TREE OX_TAG("oxTS")
#define OX_TAG_MASK_NODE OX_TAG("oxTi")
#define OX_TAG_MASK_LABEL OX_TAG("oxTc")
#define OX_TAG_MASK_WALK OX_TAG("oxTt")

// Tree flags.
#define EV_MASK_TREE_FOLD_CASE 0x1UL

// Node flags.
#define EV_MASK_NODE_TERMINAL 0x1UL  // a mask ends here; Value holds its item
#define EV_MASK_NODE_STAR 0x2UL      // a wildcard '*' stands before the label
#define EV_MASK_NODE_QUESTION 0x4UL  // the label is a run of '?'
#define EV_MASK_NODE_STAR_PART 0x8UL  // the label continues the star label of the node above
#define EV_MASK_NODE_SHARED 0x10UL    // a star node whose label continues in a child
// A star node below which every mask ends in a star label that begins here (see LongestLabel).
#define EV_MASK_NODE_ENDS_IN_LABEL 0x20UL

// A label: a counted string stored with its characters, and for star labels of 2 to 128
// characters the skip table of the substring search.
struct EvMaskLabel {
  UNICODE_STRING String;
  PUCHAR Skip;  // 256 entries, or null
};

// Pairs of adjacent characters are hashed into this many buckets (see EvMaskTreeNode::Pairs).
#define EV_MASK_PAIR_BUCKETS 1024

// The pair hash of two adjacent (upcased in a folding tree) characters.
inline USHORT EvHashMaskPair(WCHAR First, WCHAR Second) {
  return static_cast<USHORT>(((First * 0x9E37U) ^ Second) % EV_MASK_PAIR_BUCKETS);
}

struct EvMaskTreeNode;

// An index by first character over a run of siblings (tag "oxTi", with the nodes): the nodes that
// end a sibling list and all compare their first character literally (literal segments, or
// continuations of a star label), when there are at least EV_MASK_INDEX_MIN of them. Such nodes
// start with different characters, as siblings of one kind do, so once a walk has tried the
// stars and '?' runs before the run, a key character picks the one node of the run that can take
// the rest, and the walk goes to that node alone instead of passing every sibling. The index
// hangs on the first node of its run; open addressing over a power-of-two number of slots, at
// most half of them used. It follows every change of its list (a node appended, replaced by a
// split, taken out). A run whose index could not be made is walked node by node, which answers
// the same.
#define EV_MASK_INDEX_MIN 2

struct EvMaskChildSlot {
  EvMaskTreeNode* Node;  // null: an empty slot
  WCHAR First;           // the first character of the node's label
};

struct EvMaskChildIndex {
  ULONG SlotMask;  // slots - 1
  ULONG Shift;     // 32 - log2(slots): the hash keeps the high bits of the product
  ULONG Used;      // slots holding a node
  ULONG Reserved;  // keeps the slots that follow aligned
  // EvMaskChildSlot Slots[SlotMask + 1] follow.
};
static_assert(sizeof(EvMaskChildIndex) % alignof(EvMaskChildSlot) == 0, "the slots follow the header aligned");

// The slot where the search for a child starting with First begins.
inline ULONG EvMaskChildHash(const EvMaskChildIndex* Index, WCHAR First) {
  return static_cast<ULONG>(static_cast<ULONG>(First) * 0x9E3779B1U) >> Index->Shift;
}

inline const EvMaskChildSlot* EvMaskChildSlots(const EvMaskChildIndex* Index) {
  return reinterpret_cast<const EvMaskChildSlot*>(Index + 1);
}

struct EvMaskTreeNode {
  EvMaskTreeNode* Parent;       // set on the first node of a sibling list (null at the top level)
  EvMaskTreeNode* FirstChild;
  EvMaskTreeNode* NextSibling;
  EvMaskTreeNode* PrevSibling;
  EvMaskLabel* Label;           // null for a bare star
  ULONG Flags;
  PVOID Value;                  // the item of a terminal node
  volatile LONG HitCount;       // matches reported at this node (atomic: walks run concurrently)
  // What a walk needs to pass over most nodes without reading their label: its length in
  // characters and its last character, and for a star label of 2 or more characters the hashes
  // of a few of its character pairs (a key that lacks one of them cannot contain the label).
  USHORT LabelCount;
  WCHAR LabelLast;
  UCHAR PairCount;
  USHORT Pairs[4];
  // For a star node marked EV_MASK_NODE_ENDS_IN_LABEL: no star label that begins here (its own,
  // or one going on in its continuations) is longer, so a key that a mask below the node matches
  // ends with an occurrence that starts at most this many characters before its end. A bound:
  // removals leave the mark and the bound as they were.
  USHORT LongestLabel;
  EvMaskChildIndex* Run;       // on the first node of an indexed run, its index (see EvMaskChildIndex)
  EvMaskChildIndex* FirstRun;  // FirstChild->Run, so that a walk going below reads no child first
};

// Called when a mask that the tree holds already is inserted again; the status is returned by
// the insertion.
typedef NTSTATUS EvMaskValuePresentRoutine(_In_ PVOID ExistingValue, _In_ PVOID NewValue);
// Called with a node's value when it is to go: with Mask, only if the value is that mask. Frees
// the value and returns TRUE, or keeps it and returns FALSE.
typedef BOOLEAN EvMaskReleaseValueRoutine(_In_ PVOID Value, _In_opt_ PCUNICODE_STRING Mask);
// Called by a walk for each match found (after the node's hit count was counted); TRUE stops.
typedef BOOLEAN EvMaskReportRoutine(_In_ EvMaskTreeNode* Node, _In_opt_ PVOID Context);
// Called for each terminal node in tree order; a failure ends the enumeration.
typedef NTSTATUS EvMaskEnumerateRoutine(_In_ EvMaskTreeNode* Node, _In_opt_ PVOID Context);

struct EvMaskTree {
  EvMaskTreeNode* Root;
  EvMaskValuePresentRoutine* ValuePresent;
  EvMaskReleaseValueRoutine* ReleaseValue;
  LOOKASIDE_LIST_EX WalkEntries;  // walk-stack entries, non-paged
  ULONG Flags;
  volatile LONG NodesCreated;     // for diagnosis
  volatile LONG NodesFreed;
};

// Makes an empty tree (tag "oxTS"). Below DISPATCH_LEVEL.
NTSTATUS EvCreateMaskTree(ULONG Flags, _In_ EvMaskValuePresentRoutine* ValuePresent,
                          _In_ EvMaskReleaseValueRoutine* ReleaseValue, _Outptr_ EvMaskTree** Tree);
// Clears the tree (every value released) and frees it. No walk may still use it.
void EvDestroyMaskTree(_In_ EvMaskTree* Tree);

// Inserts Mask (1 to 32767 characters, upcased already in a folding tree) with Value, which a new
// terminal node then owns. STATUS_INSUFFICIENT_RESOURCES if a node or label cannot be made (the
// tree still holds what it held); the value-present routine's status for a mask already held.
NTSTATUS EvInsertMaskTree(_In_ EvMaskTree* Tree, _In_ PCUNICODE_STRING Mask, _In_ PVOID Value);
// Releases the value of Mask's node if the release routine agrees, deleting the nodes that then
// end nothing. Nodes are never merged back.
void EvRemoveMaskTree(_In_ EvMaskTree* Tree, _In_ PCUNICODE_STRING Mask);
// Releases every value and deletes every node.
void EvClearMaskTree(_In_ EvMaskTree* Tree);

// Walks the tree with Key (Length characters, at any address: it is read with unaligned loads):
// Report is called for the matches found until it asks to stop. Returns TRUE if it did. A walk
// takes at most a few times (nodes + 1) x (Length + 1) steps whatever the masks: a fast walk
// answers most keys, and one that has taken more than 4 x (nodes + Length + 1) steps is abandoned
// for a bounded walk that starts again (a node may then be reported a second time to a routine
// that does not stop). Allocates only walk memory (tag "oxTt": walk-stack entries, and for a
// bounded walk one bit per key position for each star label it searches); memory that cannot be
// allocated is an alternative not tried.
BOOLEAN EvMatchMaskTree(_In_ EvMaskTree* Tree, _In_reads_(Length) const WCHAR* Key, ULONG Length,
                        _In_ EvMaskReportRoutine* Report, _In_opt_ PVOID Context);

// Terminal nodes in tree order: depth first, a node before its children, its children before its
// next sibling.
NTSTATUS EvEnumerateMaskTree(_In_ EvMaskTree* Tree, _In_ EvMaskEnumerateRoutine* Routine, _In_opt_ PVOID Context);

#ifndef NDEBUG
// Debug builds count the work of walks, so that tests can check its bound. Steps are nodes
// stepped and key positions looked at, added up over all walks.
struct EvMaskWalkCounters {
  volatile LONG64 Steps;
  volatile LONG BoundedWalks;  // walks that went on in the bounded form
  volatile LONG ForceBounded;  // nonzero: every walk takes the bounded form from its first step
};
extern EvMaskWalkCounters gEvMaskWalkCounters;
#endif
