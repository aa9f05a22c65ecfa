// The mask tree on its own: its answer for a set of masks against the masks matched one by one
// by a separate implementation of the segment rules, its links after every change, its node
// counters, hit counts, and walks without walk-stack memory.
#include <functional>
#include <random>
#include <set>

#include "collection_fixture.h"
#include "collections/mask_tree.h"

namespace {

using oxtest::CollectionTest;

// --- One mask alone, straight from the segment rules -------------------------------------

struct RefSegment {
  bool star = false;
  enum Kind { Bare, Question, Literal } kind = Literal;
  std::u16string label;
};

std::vector<RefSegment> RefSegments(const std::u16string& mask) {
  std::vector<RefSegment> segments;
  size_t i = 0;
  while (i < mask.size()) {
    RefSegment s;
    if (mask[i] == u'*') {
      s.star = true;
      i++;
    }
    if (i == mask.size()) {
      s.kind = RefSegment::Bare;
    } else if (mask[i] == u'?') {
      size_t j = mask.find_first_not_of(u'?', i);
      if (j == std::u16string::npos) j = mask.size();
      s.kind = RefSegment::Question;
      s.label = mask.substr(i, j - i);
      i = j;
    } else if (mask[i] == u'*') {
      s.label = u"*";  // right after a wildcard: an ordinary character
      i++;
    } else {
      size_t j = mask.find_first_of(u"?*", i);
      if (j == std::u16string::npos) j = mask.size();
      s.label = mask.substr(i, j - i);
      i = j;
    }
    segments.push_back(s);
  }
  return segments;
}

bool RefMatchFrom(const std::vector<RefSegment>& segments, size_t k, const std::u16string& key) {
  const RefSegment& s = segments[k];
  bool last = k + 1 == segments.size();
  size_t n = s.label.size();
  if (s.star) {
    if (s.kind == RefSegment::Bare) return true;
    if (last) return key.size() >= n && key.compare(key.size() - n, n, s.label) == 0;
    // Each occurrence in turn, the next one searched after the previous one.
    for (size_t p = key.find(s.label); p != std::u16string::npos; p = key.find(s.label, p + n)) {
      if (RefMatchFrom(segments, k + 1, key.substr(p + n))) return true;
    }
    return false;
  }
  if (s.kind == RefSegment::Question) {
    if (last) return key.size() == n;
    return key.size() > n && RefMatchFrom(segments, k + 1, key.substr(n));
  }
  if (key.compare(0, n, s.label) != 0) return false;
  if (last) return key.size() == n;
  return RefMatchFrom(segments, k + 1, key.substr(n));
}

std::u16string Upcase(std::u16string s) {
  for (auto& ch : s) ch = RtlUpcaseUnicodeChar(ch);
  return s;
}

bool RefMatch(const std::u16string& mask, const std::u16string& key, bool fold) {
  return RefMatchFrom(RefSegments(fold ? Upcase(mask) : mask), 0, fold ? Upcase(key) : key);
}

// --- A tree whose values are test-owned strings ----------------------------------------

NTSTATUS Present(PVOID, PVOID) { return STATUS_UNSUCCESSFUL; }

BOOLEAN Release(PVOID value, PCUNICODE_STRING mask) {
  auto* s = static_cast<std::u16string*>(value);
  if (mask != nullptr && (mask->Length != s->size() * 2 || std::memcmp(mask->Buffer, s->data(), mask->Length) != 0)) {
    return FALSE;
  }
  delete s;
  return TRUE;
}

BOOLEAN StopAtFirst(EvMaskTreeNode*, PVOID) { return TRUE; }

UNICODE_STRING View(const std::u16string& s) {
  UNICODE_STRING u;
  u.Buffer = const_cast<PWCH>(s.data());
  u.Length = u.MaximumLength = static_cast<USHORT>(s.size() * 2);
  return u;
}

class TestTree {
 public:
  explicit TestTree(bool fold) : fold_(fold) {
    EXPECT_EQ(EvCreateMaskTree(fold ? EV_MASK_TREE_FOLD_CASE : 0, Present, Release, &tree_), STATUS_SUCCESS);
  }
  ~TestTree() { EvDestroyMaskTree(tree_); }
  // Masks go in upcased in a folding tree, as the mask set makes them.
  NTSTATUS Insert(const std::u16string& mask) {
    auto* value = new std::u16string(fold_ ? Upcase(mask) : mask);
    UNICODE_STRING u = View(*value);
    NTSTATUS status = EvInsertMaskTree(tree_, &u, value);
    if (!NT_SUCCESS(status)) delete value;
    return status;
  }
  void Remove(const std::u16string& mask) {
    std::u16string stored = fold_ ? Upcase(mask) : mask;
    UNICODE_STRING u = View(stored);
    EvRemoveMaskTree(tree_, &u);
  }
  bool Match(const std::u16string& key) {
    return EvMatchMaskTree(tree_, key.data(), static_cast<ULONG>(key.size()), StopAtFirst, nullptr) != FALSE;
  }
  std::vector<std::u16string> TreeOrder() {
    std::vector<std::u16string> masks;
    auto routine = [](EvMaskTreeNode* node, PVOID context) -> NTSTATUS {
      static_cast<std::vector<std::u16string>*>(context)->push_back(*static_cast<std::u16string*>(node->Value));
      return STATUS_SUCCESS;
    };
    EXPECT_EQ(EvEnumerateMaskTree(tree_, routine, &masks), STATUS_SUCCESS);
    return masks;
  }
  EvMaskTree* get() { return tree_; }

 private:
  bool fold_;
  EvMaskTree* tree_ = nullptr;
};

std::u16string LabelOf(const EvMaskTreeNode* n) {
  return n->Label ? std::u16string(n->Label->String.Buffer, n->Label->String.Length / 2) : std::u16string();
}

// Checks the index of a sibling list: on the first node of the run of nodes that start with a
// character compared literally and end the list, when it has enough of them (unless an
// allocation for it was refused, when MayLack), and then every node of the run found from its
// first character, nothing else in it; no index on any other node.
void CheckRunIndex(const EvMaskTreeNode* first, bool mayLack, size_t* indexed) {
  auto literal = [](const EvMaskTreeNode* n) { return (n->Flags & (EV_MASK_NODE_STAR | EV_MASK_NODE_QUESTION)) == 0; };
  const EvMaskTreeNode* head = nullptr;
  size_t count = 0;
  for (const EvMaskTreeNode* n = first; n != nullptr; n = n->NextSibling) {
    if (!literal(n)) {
      head = nullptr;
      count = 0;
    } else {
      if (head == nullptr) head = n;
      count++;
    }
  }
  for (const EvMaskTreeNode* n = first; n != nullptr; n = n->NextSibling) {
    if (n != head)
      EXPECT_EQ(n->Run, nullptr) << "an index on '" << oxtest::Narrow(LabelOf(n)) << "', which begins no run";
  }
  if (head == nullptr) return;
  const EvMaskChildIndex* index = head->Run;
  bool wanted = count >= EV_MASK_INDEX_MIN;
  if (index == nullptr) {
    EXPECT_TRUE(!wanted || mayLack) << "no index over the run of " << count << " from '"
                                    << oxtest::Narrow(LabelOf(head)) << "'";
    return;
  }
  ASSERT_TRUE(wanted) << "an index over too short a run";
  if (indexed != nullptr) ++*indexed;
  const size_t slots = index->SlotMask + 1;
  EXPECT_EQ(slots & index->SlotMask, 0u) << "a power of two";
  EXPECT_GE(slots, 2 * count) << "at most half full";
  const EvMaskChildSlot* table = EvMaskChildSlots(index);
  size_t used = 0;
  for (size_t i = 0; i < slots; i++) used += table[i].Node != nullptr;
  EXPECT_EQ(used, count);
  EXPECT_EQ(index->Used, count);
  for (const EvMaskTreeNode* c = head; c != nullptr; c = c->NextSibling) {
    char16_t start = LabelOf(c)[0];
    const EvMaskTreeNode* found = nullptr;
    for (ULONG i = EvMaskChildHash(index, start); table[i].Node != nullptr; i = (i + 1) & index->SlotMask) {
      if (table[i].First == start) {
        found = table[i].Node;
        break;
      }
    }
    EXPECT_EQ(found, c) << "'" << oxtest::Narrow(LabelOf(c)) << "' not found from its first character";
  }
}

// A star node marked as one below which every mask ends in a star label: nothing but continuations
// below it, and none of those labels longer than its bound.
void CheckEndsInLabel(const EvMaskTreeNode* star) {
  if ((star->Flags & EV_MASK_NODE_ENDS_IN_LABEL) == 0) return;
  ASSERT_NE(star->Flags & EV_MASK_NODE_STAR, 0u);
  std::vector<std::pair<const EvMaskTreeNode*, size_t>> pending = {{star, star->LabelCount}};
  while (!pending.empty()) {
    auto [node, length] = pending.back();
    pending.pop_back();
    EXPECT_LE(length, star->LongestLabel)
        << "a label longer than the bound of '" << oxtest::Narrow(LabelOf(star)) << "'";
    for (const EvMaskTreeNode* c = node->FirstChild; c != nullptr; c = c->NextSibling) {
      EXPECT_NE(c->Flags & EV_MASK_NODE_STAR_PART, 0u) << "a segment below '" << oxtest::Narrow(LabelOf(star)) << "'";
      pending.push_back({c, length + c->LabelCount});
    }
  }
}

// Checks every link and flag of the tree and every child index; returns the number of nodes.
size_t CheckTree(EvMaskTree* tree, bool indexMayLack = false, size_t* indexed = nullptr) {
  size_t nodes = 0;
  std::vector<std::pair<EvMaskTreeNode*, EvMaskTreeNode*>> lists = {{tree->Root, nullptr}};  // (first, parent)
  while (!lists.empty()) {
    auto [first, parent] = lists.back();
    lists.pop_back();
    if (first == nullptr) continue;
    EXPECT_EQ(first->PrevSibling, nullptr);
    EXPECT_EQ(first->Parent, parent) << "the first node of a list must point at its parent";
    bool parentInStarLabel = parent != nullptr && (parent->Flags & (EV_MASK_NODE_STAR | EV_MASK_NODE_STAR_PART)) != 0;
    std::set<char16_t> literalStarts, starStarts, partStarts;
    int questions = 0, bareStars = 0, parts = 0;
    EvMaskTreeNode* previous = nullptr;
    for (EvMaskTreeNode* n = first; n != nullptr; previous = n, n = n->NextSibling) {
      nodes++;
      std::u16string label = LabelOf(n);
      bool star = (n->Flags & EV_MASK_NODE_STAR) != 0;
      bool part = (n->Flags & EV_MASK_NODE_STAR_PART) != 0;
      if (n != first) {
        EXPECT_EQ(n->Parent, nullptr) << "only the first node of a list has the parent link";
        EXPECT_EQ(n->PrevSibling, previous);
      }
      EXPECT_EQ((n->Flags & EV_MASK_NODE_TERMINAL) != 0, n->Value != nullptr);
      EXPECT_EQ((n->Flags & EV_MASK_NODE_QUESTION) != 0, !part && !label.empty() && label[0] == u'?');
      EXPECT_TRUE(n->FirstChild != nullptr || n->Value != nullptr) << "a leaf must end a mask";
      EXPECT_EQ(n->LabelCount, label.size());
      if (n->Label != nullptr) {
        EXPECT_FALSE(label.empty());
        EXPECT_EQ(n->LabelLast, label.back());
        bool wantSkip = star && label.size() >= 2 && label.size() <= 128;
        EXPECT_EQ(n->Label->Skip != nullptr, wantSkip);
      }
      EXPECT_FALSE(star && part);
      bool shared = false;
      for (EvMaskTreeNode* c = n->FirstChild; c != nullptr; c = c->NextSibling) {
        shared = shared || (c->Flags & EV_MASK_NODE_STAR_PART) != 0;
      }
      EXPECT_EQ((n->Flags & EV_MASK_NODE_SHARED) != 0, star && shared) << "shared flag of '" << oxtest::Narrow(label) << "'";
      if (part) {
        parts++;
        EXPECT_TRUE(parentInStarLabel) << "a continuation continues a star label";
        EXPECT_TRUE(partStarts.insert(label[0]).second) << "two continuations start alike";
      } else if (star) {
        if (n->Label == nullptr) {
          bareStars++;
          EXPECT_EQ(n->FirstChild, nullptr) << "a bare star ends its mask";
        } else {
          EXPECT_TRUE(starStarts.insert(label[0]).second) << "two star labels start alike";
        }
      } else if (label[0] == u'?') {
        questions++;
        EXPECT_EQ(label.find_first_not_of(u'?'), std::u16string::npos);
      } else {
        EXPECT_EQ(label.find_first_of(u"?*"), std::u16string::npos) << "a literal label holds no wildcard";
        EXPECT_TRUE(literalStarts.insert(label[0]).second) << "two literal siblings start alike";
      }
      CheckEndsInLabel(n);
      EXPECT_EQ(n->FirstRun, n->FirstChild != nullptr ? n->FirstChild->Run : nullptr) << "the copy of the first run";
      if (n->FirstChild != nullptr) lists.push_back({n->FirstChild, n});
    }
    EXPECT_LE(questions, 1);
    EXPECT_LE(bareStars, 1);
    CheckRunIndex(first, indexMayLack, indexed);
  }
  EXPECT_EQ(static_cast<LONG>(nodes), tree->NodesCreated - tree->NodesFreed);
  return nodes;
}

// The walk forms a test runs in: the fast walk (with its fallback), and in debug builds the
// bounded walk from the first step as well.
std::vector<bool> WalkForms() {
#ifndef NDEBUG
  return {false, true};
#else
  return {false};
#endif
}

// Makes every walk take the bounded form while it lives (debug builds).
class ForceBoundedWalk {
 public:
  explicit ForceBoundedWalk(bool on) {
#ifndef NDEBUG
    InterlockedExchange(&gEvMaskWalkCounters.ForceBounded, on ? 1 : 0);
#else
    (void)on;
#endif
  }
  ~ForceBoundedWalk() {
#ifndef NDEBUG
    InterlockedExchange(&gEvMaskWalkCounters.ForceBounded, 0);
#endif
  }
};

std::u16string RandomText(std::mt19937& rng, const std::u16string& alphabet, size_t minLength, size_t maxLength) {
  size_t length = minLength + rng() % (maxLength - minLength + 1);
  std::u16string s;
  for (size_t i = 0; i < length; i++) s += alphabet[rng() % alphabet.size()];
  return s;
}

// Thousands of random masks and keys: after every insertion and removal the tree's links hold,
// and for every key the tree answers exactly as the masks matched one by one.
TEST_F(CollectionTest, MaskTree_RandomMasks_MatchAsTheMasksOneByOne) {
  std::mt19937 rng(77);
  size_t keysChecked = 0, matches = 0;
  for (bool fold : {false, true}) {
    // Few letters, so that masks share beginnings and labels recur in keys; 'A' and an accented
    // letter meet their lower-case forms when folding.
    std::u16string maskAlphabet = fold ? u"abA\u00e9\u00c9??**" : u"aab??**";
    std::u16string keyAlphabet = fold ? u"abAB\u00e9\u00c9?*" : u"ab?*";
    for (int round = 0; round < 12; round++) {
      SCOPED_TRACE("fold " + std::to_string(fold) + " round " + std::to_string(round));
      TestTree tree(fold);
      std::set<std::u16string> held;  // as stored (upcased when folding)
      for (int op = 0; op < 250; op++) {
        std::u16string mask = RandomText(rng, maskAlphabet, 1, 9);
        std::u16string stored = fold ? Upcase(mask) : mask;
        if (rng() % 4 != 0 || held.empty()) {
          NTSTATUS expected = held.count(stored) ? STATUS_UNSUCCESSFUL : STATUS_SUCCESS;
          ASSERT_EQ(tree.Insert(mask), expected) << oxtest::Narrow(mask);
          held.insert(stored);
        } else {
          if (rng() % 2 == 0) {  // mostly masks that are there
            auto it = held.begin();
            std::advance(it, rng() % held.size());
            mask = *it;
            stored = mask;
          }
          tree.Remove(mask);
          held.erase(stored);
        }
        CheckTree(tree.get());
        if (op % 25 != 24) continue;
        for (int k = 0; k < 40; k++) {
          std::u16string key = RandomText(rng, keyAlphabet, 0, 12);
          bool expected = false;
          for (const auto& m : held) expected = expected || RefMatch(m, key, fold);
          for (bool bounded : WalkForms()) {
            ForceBoundedWalk force(bounded);
            ASSERT_EQ(tree.Match(key), expected) << "key '" << oxtest::Narrow(key) << "' bounded " << bounded;
          }
          keysChecked++;
          matches += expected;
        }
      }
      std::vector<std::u16string> order = tree.TreeOrder();
      EXPECT_EQ(std::set<std::u16string>(order.begin(), order.end()), held);
      EXPECT_EQ(order.size(), held.size());
      EvClearMaskTree(tree.get());
      EXPECT_EQ(tree.get()->Root, nullptr);
      EXPECT_EQ(tree.get()->NodesCreated, tree.get()->NodesFreed) << "node counters after clear";
    }
  }
  EXPECT_GT(matches, keysChecked / 20) << "the keys must exercise matches, not only misses";
  EXPECT_LT(matches, keysChecked - keysChecked / 20);
}

// A mask of one to three parts over Letters, each a literal run, a star label or a '?' run
// before one (now and then a doubled star, whose second '*' is a character), perhaps a bare star
// at the end: nodes get many children of one kind, enough for an index, and now and then a star
// or a '?' run among them, which takes the index away again.
std::u16string StructuredMask(std::mt19937& rng, const std::u16string& letters) {
  std::u16string mask;
  int parts = 1 + static_cast<int>(rng() % 3);
  for (int i = 0; i < parts; i++) {
    switch (rng() % 8) {
      case 0:
      case 1:
        mask += u'*';
        break;
      case 2:
        mask += u'?';
        break;
      case 3:
        if (rng() % 4 == 0) mask += u"**";
        break;
      default:
        break;
    }
    mask += RandomText(rng, letters, 1, 3);
  }
  if (rng() % 4 == 0) mask += u'*';
  return mask;
}

// A key that a mask nearly or exactly matches: its wildcards filled in with Letters, then perhaps
// one character changed or one more added.
std::u16string KeyNear(std::mt19937& rng, const std::u16string& mask, const std::u16string& letters) {
  std::u16string key;
  for (char16_t ch : mask) {
    if (ch == u'*') {
      key += RandomText(rng, letters, 0, 3);
    } else if (ch == u'?') {
      key += letters[rng() % letters.size()];
    } else {
      key += ch;
    }
  }
  if (!key.empty() && rng() % 2 == 0) key[rng() % key.size()] = letters[rng() % letters.size()];
  if (rng() % 4 == 0) key.insert(key.begin() + static_cast<std::ptrdiff_t>(rng() % (key.size() + 1)), letters[0]);
  return key;
}

// Nodes with many children, which the walk reaches through their index by the next key
// character: after every change the indexes hold exactly the children, and every key is answered
// as the masks one by one answer it (a stale or missing entry misses a match).
TEST_F(CollectionTest, MaskTree_IndexedChildren_MatchAsTheMasksOneByOne) {
  std::mt19937 rng(1717);
  size_t keysChecked = 0, matches = 0, indexed = 0;
  for (bool fold : {false, true}) {
    const std::u16string maskLetters = fold ? u"abcdeFGH" : u"abcdefgh";
    const std::u16string keyLetters = fold ? u"abcdefghABCDEFGH" : u"abcdefgh";
    for (int round = 0; round < 6; round++) {
      SCOPED_TRACE("fold " + std::to_string(fold) + " round " + std::to_string(round));
      TestTree tree(fold);
      std::set<std::u16string> held;  // as stored (upcased when folding)
      for (int op = 0; op < 400; op++) {
        if (rng() % 5 != 0 || held.empty()) {
          std::u16string mask = StructuredMask(rng, maskLetters);
          std::u16string stored = fold ? Upcase(mask) : mask;
          ASSERT_EQ(tree.Insert(mask), held.count(stored) ? STATUS_UNSUCCESSFUL : STATUS_SUCCESS)
              << oxtest::Narrow(mask);
          held.insert(stored);
        } else {
          auto it = held.begin();
          std::advance(it, rng() % held.size());
          tree.Remove(*it);
          held.erase(it);
        }
        CheckTree(tree.get(), false, &indexed);
        if (op % 25 != 24) continue;
        std::vector<std::u16string> masks(held.begin(), held.end());
        for (int k = 0; k < 40; k++) {
          std::u16string key = KeyNear(rng, masks[rng() % masks.size()], keyLetters);
          bool expected = false;
          for (const auto& m : held) expected = expected || RefMatch(m, key, fold);
          for (bool bounded : WalkForms()) {
            ForceBoundedWalk force(bounded);
            ASSERT_EQ(tree.Match(key), expected) << "key '" << oxtest::Narrow(key) << "' bounded " << bounded;
          }
          keysChecked++;
          matches += expected;
        }
      }
    }
  }
  EXPECT_GT(matches, keysChecked / 10) << "the keys must exercise matches, not only misses";
  EXPECT_LT(matches, keysChecked - keysChecked / 10);
  EXPECT_GT(indexed, 0u) << "the masks must give nodes an index";
}

// An index that cannot be made leaves the node without one, never with the one it had before the
// change: the new child is still found.
TEST_F(CollectionTest, MaskTree_ChildIndexWithoutMemory_IsDroppedNotLeftStale) {
  TestTree tree(false);
  for (const char16_t* m : {u"x.a", u"x.b", u"x.c", u"x.d"}) ASSERT_EQ(tree.Insert(m), STATUS_SUCCESS);
  EvMaskTreeNode* x = tree.get()->Root;
  ASSERT_NE(x, nullptr);
  ASSERT_NE(x->FirstChild, nullptr);
  ASSERT_NE(x->FirstChild->Run, nullptr) << "four literal children are indexed";
  // Inserting 'x.e' allocates its label, its node and then the new index: the index fails.
  oxm::FailNthAllocation(2, "oxTi");
  ASSERT_EQ(tree.Insert(u"x.e"), STATUS_SUCCESS) << "the index is no part of the answer";
  oxm::ClearAllocationFailures();
  EXPECT_EQ(x->FirstChild->Run, nullptr);
  CheckTree(tree.get(), true);
  EXPECT_TRUE(tree.Match(u"x.e"));
  EXPECT_TRUE(tree.Match(u"x.a"));
  EXPECT_FALSE(tree.Match(u"x.f"));
  ASSERT_EQ(tree.Insert(u"x.f"), STATUS_SUCCESS);
  EXPECT_NE(x->FirstChild->Run, nullptr) << "the next change makes it again";
  CheckTree(tree.get());
  EXPECT_TRUE(tree.Match(u"x.f"));
}

// Sets where the walk, taken literally, answers differently from every mask alone.
TEST_F(CollectionTest, MaskTree_RetriedStarOccurrences_StayBelowTheirOwnNode) {
  struct Case {
    std::vector<std::u16string> masks;
    std::u16string key;
  };
  const Case cases[] = {
      {{u"*x", u"yz"}, u"xyz"},          // a retried star must not go on to its siblings
      {{u"*aba?", u"*abx"}, u"ababax"},  // a star label shared in part must not be retried in part
      {{u"*aab", u"*aac"}, u"aaab"},     // ... nor miss an occurrence that overlaps the first
      {{u"*?", u"*??"}, u"a?b"},         // a '?' in a star label is an ordinary character
      // An indexed star label passes an occurrence that no child takes and goes on from the next
      // position (the occurrences of a shared label overlap), or after it (they do not).
      {{u"*aab", u"*aac", u"*aad", u"*aae"}, u"aaab"},
      {{u"**ab", u"**bc", u"**cd", u"**de"}, u"x*y*bc"},
      {{u"**ab", u"**bc", u"**cd", u"**de"}, u"x**bc"},
  };
  for (const Case& c : cases) {
    TestTree tree(false);
    bool expected = false;
    for (const auto& m : c.masks) {
      ASSERT_EQ(tree.Insert(m), STATUS_SUCCESS);
      expected = expected || RefMatch(m, c.key, false);
    }
    CheckTree(tree.get());
    for (bool bounded : WalkForms()) {
      ForceBoundedWalk force(bounded);
      EXPECT_EQ(tree.Match(c.key), expected) << oxtest::Narrow(c.key) << " bounded " << bounded;
    }
  }
}

std::u16string Repeat(const std::u16string& part, size_t times, const std::u16string& tail = u"") {
  std::u16string s;
  for (size_t i = 0; i < times; i++) s += part;
  return s + tail;
}

// Masks and keys that make a walk without memory try a combination of star occurrences per star
// segment (n^k for k star segments): the walk stays within a few steps per node and key
// position, with the answer of the masks one by one (given here: the one-mask matcher itself
// needs the combinations).
TEST_F(CollectionTest, MaskTree_HostileMasksAndKeys_StayWithinNodesTimesKeyLength) {
  struct Case {
    bool fold;
    std::vector<std::u16string> masks;
    std::u16string key;
    bool matches;
  };
  const std::u16string a100 = Repeat(u"a", 100);
  const Case cases[] = {
      {false, {u"*a*a*a*a*a*a*b"}, a100, false},
      {false, {u"*a*a*a*a*a*a*b"}, Repeat(u"a", 32767), false},
      {false, {u"*a*a*a*a*a*a*b"}, Repeat(u"a", 32766, u"b"), true},
      {true, {u"*\\*\\*\\*\\*.tmp"}, Repeat(u"\\d", 404), false},
      {true, {u"*\\*\\*\\*\\*.tmp"}, Repeat(u"\\d", 16383, u"x"), false},
      {true, {u"*\\*\\*\\*\\*.tmp"}, Repeat(u"\\d", 16381, u".TMP"), true},
      // Star labels shared in part: 'ab' and 'ac' continue one star 'a'.
      {false, {u"*a*a*a*ab", u"*a*a*a*ac", u"*a*a*ax"}, Repeat(u"a", 32767), false},
      {false, {u"*a*a*a*ab", u"*a*a*a*ac", u"*a*a*ax"}, Repeat(u"a", 32765, u"ac"), true},
      {false, {u"*aa*aa*aa*aab*c", u"*aa*aa*aa*aad"}, Repeat(u"a", 32767), false},
      // '?' runs between the stars, and a star label with a '?' in it.
      {false, {u"*?a*?a*?a*?b", u"*a?*a?*a?*b?"}, Repeat(u"a", 32767), false},
      {false, {u"*a*a*a*a?"}, Repeat(u"a", 32767), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(oxtest::Narrow(c.masks[0]) + " against " + std::to_string(c.key.size()) + " characters");
    TestTree tree(c.fold);
    for (const auto& m : c.masks) ASSERT_EQ(tree.Insert(m), STATUS_SUCCESS);
    for (bool bounded : WalkForms()) {
      ForceBoundedWalk force(bounded);
#ifndef NDEBUG
      LONG64 before = gEvMaskWalkCounters.Steps;
#endif
      EXPECT_EQ(tree.Match(c.key), c.matches) << "bounded " << bounded;
#ifndef NDEBUG
      LONG64 steps = gEvMaskWalkCounters.Steps - before;
      LONG64 nodes = tree.get()->NodesCreated - tree.get()->NodesFreed;
      LONG64 bound = 4 * (nodes + 1) * (static_cast<LONG64>(c.key.size()) + 1);
      EXPECT_LE(steps, bound) << "bounded " << bounded << ", " << nodes << " nodes";
#endif
    }
  }
}

#ifndef NDEBUG
// A realistic set answers from the fast walk alone.
TEST_F(CollectionTest, MaskTree_RealisticMasks_NeedNoBoundedWalk) {
  TestTree tree(true);
  for (const char16_t* m : {u"*.exe", u"*.dll", u"c:\\windows\\*\\*.sys", u"*\\temp\\*.tmp", u"*\\~$*.doc?"}) {
    ASSERT_EQ(tree.Insert(m), STATUS_SUCCESS);
  }
  LONG before = gEvMaskWalkCounters.BoundedWalks;
  EXPECT_TRUE(tree.Match(u"C:\\Windows\\System32\\drivers\\null.sys"));
  EXPECT_TRUE(tree.Match(u"C:\\Users\\x\\AppData\\Local\\Temp\\a.tmp"));
  EXPECT_FALSE(tree.Match(u"C:\\Users\\x\\Documents\\report.txt"));
  EXPECT_EQ(gEvMaskWalkCounters.BoundedWalks, before);
}
#endif

TEST_F(CollectionTest, MaskTree_SplitAndRemoval_KeepTheLinks) {
  TestTree tree(false);
  ASSERT_EQ(tree.Insert(u"abc"), STATUS_SUCCESS);
  ASSERT_EQ(tree.Insert(u"x"), STATUS_SUCCESS);
  ASSERT_EQ(tree.Insert(u"abd"), STATUS_SUCCESS);
  EvMaskTreeNode* root = tree.get()->Root;
  ASSERT_NE(root, nullptr);
  EXPECT_EQ(LabelOf(root), u"ab");
  ASSERT_NE(root->FirstChild, nullptr);
  EXPECT_EQ(LabelOf(root->FirstChild), u"c");
  ASSERT_NE(root->FirstChild->NextSibling, nullptr);
  EXPECT_EQ(LabelOf(root->FirstChild->NextSibling), u"d");
  EXPECT_EQ(LabelOf(root->NextSibling), u"x");
  EXPECT_EQ(CheckTree(tree.get()), 4u);
  EXPECT_EQ(tree.TreeOrder(), (std::vector<std::u16string>{u"abc", u"abd", u"x"}));

  // 'c' goes: 'd' becomes the first child and must point at 'ab'; then 'd' goes and 'ab', which
  // ends nothing, goes with it.
  tree.Remove(u"abc");
  EXPECT_EQ(CheckTree(tree.get()), 3u);
  EXPECT_TRUE(tree.Match(u"abd"));
  EXPECT_FALSE(tree.Match(u"abc"));
  tree.Remove(u"abd");
  EXPECT_EQ(CheckTree(tree.get()), 1u);
  EXPECT_EQ(LabelOf(tree.get()->Root), u"x");

  // A split of a node that has children: they move below the lower part.
  ASSERT_EQ(tree.Insert(u"abc*"), STATUS_SUCCESS);
  ASSERT_EQ(tree.Insert(u"abc?"), STATUS_SUCCESS);
  ASSERT_EQ(tree.Insert(u"a"), STATUS_SUCCESS);
  CheckTree(tree.get());
  tree.Remove(u"abc*");
  tree.Remove(u"abc?");
  CheckTree(tree.get());
  EXPECT_TRUE(tree.Match(u"a"));
  EXPECT_FALSE(tree.Match(u"abcd"));
  tree.Remove(u"a");
  tree.Remove(u"x");
  EXPECT_EQ(tree.get()->Root, nullptr);
  EXPECT_EQ(tree.get()->NodesCreated, tree.get()->NodesFreed);
}

// Star labels with a common beginning share a star node; the rest of each continues below it.
TEST_F(CollectionTest, MaskTree_SharedStarLabels_ContinueBelowTheSharedBeginning) {
  TestTree tree(false);
  ASSERT_EQ(tree.Insert(u"*.sys"), STATUS_SUCCESS);
  ASSERT_EQ(tree.Insert(u"*.exe"), STATUS_SUCCESS);
  ASSERT_EQ(tree.Insert(u"*.x.exe"), STATUS_SUCCESS);
  // Every mask below the star ends in its labels: only the last 6 characters of a key can hold
  // an occurrence that leads to a match.
  ASSERT_NE(tree.get()->Root, nullptr);
  EXPECT_NE(tree.get()->Root->Flags & EV_MASK_NODE_ENDS_IN_LABEL, 0u);
  EXPECT_EQ(tree.get()->Root->LongestLabel, 6);
  EXPECT_TRUE(tree.Match(u"a.b.x.exe"));
  EXPECT_TRUE(tree.Match(u".sys.x.exe"));
  EXPECT_FALSE(tree.Match(u"a.exe.b"));
  tree.Remove(u"*.x.exe");
  ASSERT_EQ(tree.Insert(u"*.ex?"), STATUS_SUCCESS);
  EXPECT_EQ(tree.get()->Root->Flags & EV_MASK_NODE_ENDS_IN_LABEL, 0u) << "a '?' run now goes on after a label";
  EvMaskTreeNode* root = tree.get()->Root;
  ASSERT_NE(root, nullptr);
  EXPECT_EQ(LabelOf(root), u".");
  EXPECT_EQ(root->Flags & (EV_MASK_NODE_STAR | EV_MASK_NODE_SHARED), EV_MASK_NODE_STAR | EV_MASK_NODE_SHARED);
  EXPECT_EQ(root->NextSibling, nullptr);
  EXPECT_EQ(CheckTree(tree.get()), 5u);  // star '.', then 'sys', 'ex' with 'e' and the '?' segment
  EXPECT_EQ(tree.TreeOrder(), (std::vector<std::u16string>{u"*.sys", u"*.exe", u"*.ex?"}));

  EXPECT_TRUE(tree.Match(u"a.exe"));
  EXPECT_TRUE(tree.Match(u"b.exe"));
  EXPECT_TRUE(tree.Match(u"c.exz"));
  EXPECT_FALSE(tree.Match(u"c.ex")) << "the '?' after the label needs a character";
  EXPECT_FALSE(tree.Match(u"c.dll"));
  EvMaskTreeNode* sys = root->FirstChild;
  EXPECT_EQ(LabelOf(sys), u"sys");
  EXPECT_EQ(sys->HitCount, 0);
  EXPECT_EQ(LabelOf(sys->NextSibling->FirstChild), u"e");
  EXPECT_EQ(sys->NextSibling->FirstChild->HitCount, 2) << "hits are counted at the node that ends the mask";

  tree.Remove(u"*.sys");
  tree.Remove(u"*.exe");
  tree.Remove(u"*.ex?");
  EXPECT_EQ(tree.get()->Root, nullptr);
  EXPECT_EQ(tree.get()->NodesCreated, tree.get()->NodesFreed);
}

// A walk keeps its first pending alternatives on its own stack: without pool for walk-stack
// entries, a walk with few alternatives still answers, and asks the pool for nothing.
TEST_F(CollectionTest, MaskTree_WithoutWalkStackMemory_KeepsTheAlternativesOnItsOwnStack) {
  TestTree tree(false);
  ASSERT_EQ(tree.Insert(u"a*"), STATUS_SUCCESS);
  ASSERT_EQ(tree.Insert(u"b"), STATUS_SUCCESS);
  oxm::FailAllocationsWithTag("oxTt");
  const uint64_t refused = oxm::InjectedFailures();
  EXPECT_TRUE(tree.Match(u"b")) << "needs no pending alternative";
  EXPECT_TRUE(tree.Match(u"ac")) << "'a*' is reached through a pending alternative";
  EXPECT_FALSE(tree.Match(u"c"));
  EXPECT_EQ(oxm::InjectedFailures(), refused) << "no walk-stack entry came from the pool";
  oxm::ClearAllocationFailures();
  EXPECT_TRUE(tree.Match(u"ac"));
}

TEST_F(CollectionTest, MaskTree_InsertWithoutMemory_LeavesTheTreeWhole) {
  TestTree tree(false);
  ASSERT_EQ(tree.Insert(u"abc"), STATUS_SUCCESS);
  for (const char* tag : {"oxTi", "oxTc"}) {
    oxm::FailAllocationsWithTag(tag);
    EXPECT_EQ(tree.Insert(u"abd*x"), STATUS_INSUFFICIENT_RESOURCES) << tag;
    EXPECT_EQ(tree.Insert(u"zzz"), STATUS_INSUFFICIENT_RESOURCES) << tag;
    oxm::ClearAllocationFailures();
    CheckTree(tree.get());
    EXPECT_TRUE(tree.Match(u"abc"));
    EXPECT_FALSE(tree.Match(u"abdyx"));
  }
  oxm::FailNthAllocation(4, "oxTi");  // the split succeeds, the chain below it does not
  EXPECT_EQ(tree.Insert(u"abd*x?"), STATUS_INSUFFICIENT_RESOURCES);
  oxm::ClearAllocationFailures();
  CheckTree(tree.get());
  EXPECT_TRUE(tree.Match(u"abc"));
  EXPECT_EQ(tree.Insert(u"abd*x?"), STATUS_SUCCESS);
  EXPECT_TRUE(tree.Match(u"abdyxz"));
}

}  // namespace
