// Generic AVL tables: order, balance and links under random use, the allocate and free contracts,
// and the enumeration and positional routines.
#include <gtest/gtest.h>
#include <oxkrnl/kernel.h>

#include <algorithm>
#include <cstdlib>
#include <random>
#include <set>
#include <vector>

namespace {

struct Element {
  int key;
  int payload;
};

// A table of Elements with counting allocate and free routines that can be told to fail.
struct TestTable {
  RTL_AVL_TABLE table;
  int allocations = 0;
  int frees = 0;
  bool failAllocations = false;
  std::vector<CLONG> requestedSizes;
  std::set<void*> blocks;

  static RTL_GENERIC_COMPARE_RESULTS Compare(PRTL_AVL_TABLE, PVOID first, PVOID second) {
    int a = static_cast<Element*>(first)->key;
    int b = static_cast<Element*>(second)->key;
    if (a < b) return GenericLessThan;
    if (a > b) return GenericGreaterThan;
    return GenericEqual;
  }
  static PVOID Allocate(PRTL_AVL_TABLE table, CLONG size) {
    auto* self = static_cast<TestTable*>(table->TableContext);
    self->requestedSizes.push_back(size);
    if (self->failAllocations) return nullptr;
    void* block = std::malloc(size);
    self->blocks.insert(block);
    self->allocations++;
    return block;
  }
  static void Free(PRTL_AVL_TABLE table, PVOID block) {
    auto* self = static_cast<TestTable*>(table->TableContext);
    EXPECT_EQ(self->blocks.erase(block), 1u) << "free of a block the allocate routine did not return";
    self->frees++;
    std::free(block);
  }

  TestTable() { RtlInitializeGenericTableAvl(&table, Compare, Allocate, Free, this); }
  ~TestTable() {
    while (PVOID first = RtlGetElementGenericTableAvl(&table, 0)) RtlDeleteElementGenericTableAvl(&table, first);
  }

  PVOID Insert(int key, int payload, BOOLEAN* isNew = nullptr) {
    Element e{key, payload};
    return RtlInsertElementGenericTableAvl(&table, &e, sizeof(e), isNew);
  }
  BOOLEAN Delete(int key) {
    Element e{key, 0};
    return RtlDeleteElementGenericTableAvl(&table, &e);
  }
  Element* Lookup(int key) {
    Element e{key, 0};
    return static_cast<Element*>(RtlLookupElementGenericTableAvl(&table, &e));
  }
};

PRTL_BALANCED_LINKS LinksOf(PVOID element) {
  return reinterpret_cast<PRTL_BALANCED_LINKS>(static_cast<PUCHAR>(element) - sizeof(RTL_BALANCED_LINKS));
}

// Checks parent links, order and balance of the subtree; returns its height.
int CheckSubtree(PRTL_BALANCED_LINKS node, PRTL_BALANCED_LINKS parent, std::vector<int>* keys) {
  if (node == nullptr) return 0;
  EXPECT_EQ(node->Parent, parent);
  int left = CheckSubtree(node->LeftChild, node, keys);
  keys->push_back(reinterpret_cast<Element*>(node + 1)->key);
  int right = CheckSubtree(node->RightChild, node, keys);
  EXPECT_EQ(node->Balance, right - left) << "stored balance differs from the heights";
  EXPECT_LE(std::abs(right - left), 1) << "subtree out of balance";
  return 1 + (left > right ? left : right);
}

void ExpectTableMatches(TestTable& t, const std::set<int>& model) {
  std::vector<int> keys;
  CheckSubtree(t.table.BalancedRoot.RightChild, &t.table.BalancedRoot, &keys);
  EXPECT_EQ(keys, std::vector<int>(model.begin(), model.end()));
  EXPECT_EQ(RtlNumberGenericTableElementsAvl(&t.table), model.size());
  EXPECT_EQ(RtlIsGenericTableEmptyAvl(&t.table), model.empty() ? TRUE : FALSE);
}

TEST(AvlTable, RandomInsertsAndDeletes_KeepOrderBalanceAndLinks) {
  TestTable t;
  std::set<int> model;
  std::mt19937 rng(12345);
  for (int i = 0; i < 4000; i++) {
    int key = static_cast<int>(rng() % 600);
    if (rng() % 3 != 0) {
      BOOLEAN isNew = 2;
      auto* e = static_cast<Element*>(t.Insert(key, i, &isNew));
      ASSERT_NE(e, nullptr);
      EXPECT_EQ(e->key, key);
      EXPECT_EQ(isNew, model.insert(key).second ? TRUE : FALSE);
    } else {
      EXPECT_EQ(t.Delete(key), model.erase(key) == 1 ? TRUE : FALSE);
    }
    if (i % 50 == 0) ExpectTableMatches(t, model);
  }
  ExpectTableMatches(t, model);
  for (int key = 0; key < 600; key++) EXPECT_EQ(t.Lookup(key) != nullptr, model.count(key) == 1) << key;
  EXPECT_EQ(t.allocations - t.frees, static_cast<int>(model.size()));
}

TEST(AvlTable, Insert_CopiesIntoABlockWithRoomForTheLinks) {
  TestTable t;
  Element e{7, 70};
  auto* stored = static_cast<Element*>(RtlInsertElementGenericTableAvl(&t.table, &e, sizeof(e), nullptr));
  ASSERT_NE(stored, nullptr);
  EXPECT_NE(static_cast<void*>(stored), static_cast<void*>(&e));
  EXPECT_EQ(stored->payload, 70);
  ASSERT_EQ(t.requestedSizes.size(), 1u);
  EXPECT_EQ(t.requestedSizes[0], sizeof(RTL_BALANCED_LINKS) + sizeof(Element));
  EXPECT_EQ(t.blocks.count(LinksOf(stored)), 1u) << "the element must follow the links in its block";
}

TEST(AvlTable, InsertOfAnEqualElement_ReturnsTheExistingOneWithoutAllocating) {
  TestTable t;
  auto* first = static_cast<Element*>(t.Insert(5, 1));
  BOOLEAN isNew = TRUE;
  auto* second = static_cast<Element*>(t.Insert(5, 2, &isNew));
  EXPECT_EQ(second, first);
  EXPECT_EQ(isNew, FALSE);
  EXPECT_EQ(second->payload, 1) << "the existing element must not be overwritten";
  EXPECT_EQ(t.allocations, 1);
}

TEST(AvlTable, FailedAllocation_ReturnsNullAndLeavesTheTableUnchanged) {
  TestTable t;
  t.Insert(1, 0);
  t.Insert(3, 0);
  t.failAllocations = true;
  BOOLEAN isNew = TRUE;
  EXPECT_EQ(t.Insert(2, 0, &isNew), nullptr);
  EXPECT_EQ(isNew, FALSE);
  ExpectTableMatches(t, {1, 3});
  EXPECT_NE(t.Insert(3, 0), nullptr) << "an existing element is still found without allocating";
}

TEST(AvlTable, Delete_HandsTheBlockToTheFreeRoutine_AndAnAbsentKeyIsFalse) {
  TestTable t;
  for (int k : {4, 2, 6, 1, 3, 5, 7}) t.Insert(k, 0);
  EXPECT_EQ(t.Delete(9), FALSE);
  EXPECT_EQ(t.frees, 0);
  EXPECT_EQ(t.Delete(4), TRUE);  // a node with two children
  EXPECT_EQ(t.frees, 1);
  ExpectTableMatches(t, {1, 2, 3, 5, 6, 7});
}

TEST(AvlTable, EnumerationAndPositions_FollowTheOrder) {
  TestTable t;
  std::vector<int> keys = {50, 20, 80, 10, 30, 70, 90, 60, 40};
  for (int k : keys) t.Insert(k, 0);
  std::sort(keys.begin(), keys.end());

  std::vector<int> seen;
  for (PVOID p = RtlEnumerateGenericTableAvl(&t.table, TRUE); p != nullptr; p = RtlEnumerateGenericTableAvl(&t.table, FALSE)) {
    seen.push_back(static_cast<Element*>(p)->key);
  }
  EXPECT_EQ(seen, keys);
  EXPECT_EQ(RtlEnumerateGenericTableAvl(&t.table, FALSE), nullptr) << "the end stays the end";

  seen.clear();
  PVOID restart = nullptr;
  for (PVOID p = RtlEnumerateGenericTableWithoutSplayingAvl(&t.table, &restart); p != nullptr;
       p = RtlEnumerateGenericTableWithoutSplayingAvl(&t.table, &restart)) {
    seen.push_back(static_cast<Element*>(p)->key);
  }
  EXPECT_EQ(seen, keys);

  // Positions in any order, near and far from the last one asked.
  for (ULONG i : {0u, 8u, 4u, 5u, 3u, 7u, 1u}) {
    auto* e = static_cast<Element*>(RtlGetElementGenericTableAvl(&t.table, i));
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->key, keys[i]) << i;
  }
  EXPECT_EQ(RtlGetElementGenericTableAvl(&t.table, 9), nullptr);
  t.Delete(10);
  EXPECT_EQ(static_cast<Element*>(RtlGetElementGenericTableAvl(&t.table, 0))->key, 20) << "positions follow changes";
}

TEST(AvlTable, EmptyTable_EnumeratesAndIndexesNothing) {
  TestTable t;
  PVOID restart = nullptr;
  EXPECT_EQ(RtlEnumerateGenericTableAvl(&t.table, TRUE), nullptr);
  EXPECT_EQ(RtlEnumerateGenericTableWithoutSplayingAvl(&t.table, &restart), nullptr);
  EXPECT_EQ(RtlGetElementGenericTableAvl(&t.table, 0), nullptr);
  EXPECT_EQ(t.Lookup(1), nullptr);
  EXPECT_EQ(t.Delete(1), FALSE);
}

}  // namespace
