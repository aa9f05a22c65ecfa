// Value collections: sorted and insertion-order sets, their array operations and statuses, the
// process-exit entry, guarded content copies, and memory failures.
#include <algorithm>
#include <atomic>
#include <random>
#include <thread>

#include "collection_fixture.h"

namespace {

using oxtest::CollectionRef;
using oxtest::CollectionTest;

// What a value set holds and answers, written the slow and obvious way.
struct ValueModel {
  bool sorted = true;
  std::vector<ULONG64> values;

  bool Contains(ULONG64 x) const { return std::find(values.begin(), values.end(), x) != values.end(); }
  NTSTATUS Add(ULONG64 x) {
    if (Contains(x)) return STATUS_OBJECT_NAME_COLLISION;
    values.insert(sorted ? std::lower_bound(values.begin(), values.end(), x) : values.end(), x);
    return STATUS_SUCCESS;
  }
  NTSTATUS Remove(ULONG64 x) {
    if (values.empty()) return STATUS_SUCCESS;
    auto it = std::find(values.begin(), values.end(), x);
    if (it == values.end()) return STATUS_NOT_FOUND;
    values.erase(it);
    return STATUS_SUCCESS;
  }
  NTSTATUS AddRemove(const std::vector<ULONG64>& remove, const std::vector<ULONG64>& add) {
    NTSTATUS status = STATUS_SUCCESS;
    for (ULONG64 x : remove) {
      if (values.empty()) break;
      status = Remove(x);
    }
    for (ULONG64 x : add) status = Add(x);
    return status;
  }
  NTSTATUS Update(const std::vector<ULONG64>& add) {
    values.clear();
    return AddRemove({}, add);
  }
};

// Values in the item width of a type, as the caller's array.
std::vector<uint8_t> Array(ULONG type, const std::vector<ULONG64>& values) {
  std::vector<uint8_t> bytes;
  for (ULONG64 v : values) {
    if (type == EvCollectionValue64) {
      bytes.insert(bytes.end(), reinterpret_cast<uint8_t*>(&v), reinterpret_cast<uint8_t*>(&v) + 8);
    } else {
      auto narrow = static_cast<ULONG>(v);
      bytes.insert(bytes.end(), reinterpret_cast<uint8_t*>(&narrow), reinterpret_cast<uint8_t*>(&narrow) + 4);
    }
  }
  return bytes;
}

std::vector<ULONG64> Values(EvCollection* c) {
  ULONG needed = 0;
  EvGetContentUniformCollection(c, nullptr, 0, &needed);
  std::vector<uint8_t> buffer(needed);
  EXPECT_EQ(EvGetContentUniformCollection(c, buffer.data(), needed, &needed), STATUS_SUCCESS);
  std::vector<ULONG64> values;
  bool wide = EvGetTypeCollection(c) == EvCollectionValue64;
  for (size_t at = 0; at < buffer.size(); at += wide ? 8 : 4) {
    ULONG64 v = 0;
    std::memcpy(&v, buffer.data() + at, wide ? 8 : 4);
    values.push_back(v);
  }
  return values;
}

NTSTATUS AddValue(EvCollection* c, ULONG64 v) {
  auto item = Array(EvGetTypeCollection(c), {v});
  return EvAddItemCollection(c, item.data(), (ULONG)item.size());
}
NTSTATUS RemoveValue(EvCollection* c, ULONG64 v) {
  auto item = Array(EvGetTypeCollection(c), {v});
  return EvRemoveItemCollection(c, item.data(), (ULONG)item.size());
}
bool MatchValue(EvCollection* c, ULONG64 v, bool atDpcLevel = false) {
  auto item = Array(EvGetTypeCollection(c), {v});
  if (!atDpcLevel) return EvMatchCollection(c, item.data(), (ULONG)item.size());
  KIRQL old;
  KeRaiseIrql(DISPATCH_LEVEL, &old);
  bool match = EvMatchCollectionAtDpcLevel(c, item.data(), (ULONG)item.size());
  KeLowerIrql(old);
  return match;
}
NTSTATUS AddRemove(EvCollection* c, const std::vector<ULONG64>& remove, const std::vector<ULONG64>& add) {
  auto r = Array(EvGetTypeCollection(c), remove);
  auto a = Array(EvGetTypeCollection(c), add);
  return EvAddRemoveItemsUniformCollection(c, r.data(), (ULONG)r.size(), a.data(), (ULONG)a.size());
}
NTSTATUS Update(EvCollection* c, const std::vector<ULONG64>& add) {
  auto a = Array(EvGetTypeCollection(c), add);
  return EvUpdateUniformCollection(c, a.data(), (ULONG)a.size());
}

TEST_F(CollectionTest, SortedSet_KeepsAscendingUnsignedOrderWithoutDuplicates) {
  CollectionRef narrow(Create(EvCollectionValue32));
  for (ULONG64 v : {5, 3, 9}) EXPECT_EQ(AddValue(narrow, v), STATUS_SUCCESS);
  EXPECT_EQ(AddValue(narrow, 5), STATUS_OBJECT_NAME_COLLISION);
  EXPECT_EQ(Values(narrow), (std::vector<ULONG64>{3, 5, 9}));

  CollectionRef wide(Create(EvCollectionValue64));
  for (ULONG64 v : {0xFFFFFFFFFFFFFFFFULL, 1ULL, 0x8000000000000000ULL, 0x100000000ULL}) {
    EXPECT_EQ(AddValue(wide, v), STATUS_SUCCESS);
  }
  EXPECT_EQ(Values(wide), (std::vector<ULONG64>{1, 0x100000000ULL, 0x8000000000000000ULL, 0xFFFFFFFFFFFFFFFFULL}));
  EXPECT_TRUE(MatchValue(wide, 0x8000000000000000ULL));
  EXPECT_FALSE(MatchValue(wide, 0x80000000ULL));
  EXPECT_TRUE(MatchValue(wide, 0x100000000ULL, true));
}

TEST_F(CollectionTest, ProcessIdSet_KeepsInsertionOrder) {
  CollectionRef pids(Create(EvCollectionProcessIds));
  for (ULONG64 v : {40, 8, 1200, 8}) AddValue(pids, v);
  EXPECT_EQ(Values(pids), (std::vector<ULONG64>{40, 8, 1200}));
  EXPECT_EQ(RemoveValue(pids, 8), STATUS_SUCCESS);
  EXPECT_EQ(Values(pids), (std::vector<ULONG64>{40, 1200}));
  EXPECT_TRUE(MatchValue(pids, 1200, true));
  EXPECT_FALSE(MatchValue(pids, 8));
}

TEST_F(CollectionTest, ProcessExit_RemovesTheIdFromEveryProcessIdSetOnly) {
  CollectionRef first(Create(EvCollectionProcessIds));
  CollectionRef second(Create(EvCollectionProcessIds));
  CollectionRef empty(Create(EvCollectionProcessIds));
  CollectionRef values(Create(EvCollectionValue32));
  for (EvCollection* c : {first.get(), second.get(), values.get()}) {
    ASSERT_EQ(Update(c, {100, 200, 300}), STATUS_SUCCESS);
  }
  EvRemoveExitedProcessIdCollections(200);
  EvRemoveExitedProcessIdCollections(999);  // in no set
  EXPECT_EQ(Values(first), (std::vector<ULONG64>{100, 300}));
  EXPECT_EQ(Values(second), (std::vector<ULONG64>{100, 300}));
  EXPECT_EQ(Values(values), (std::vector<ULONG64>{100, 200, 300})) << "only process-id sets follow process exits";
  EXPECT_TRUE(Values(empty).empty());

  // A destroyed set has left the list: later exits do not touch it.
  first.Reset();
  EvRemoveExitedProcessIdCollections(100);
  EXPECT_EQ(Values(second), (std::vector<ULONG64>{300}));
}

TEST_F(CollectionTest, Remove_FromAnEmptySetSucceedsAndAnAbsentValueIsNotFound) {
  for (ULONG type : {2u, 3u, 4u}) {
    CollectionRef c(Create(type));
    EXPECT_EQ(RemoveValue(c, 1), STATUS_SUCCESS) << type;
    AddValue(c, 2);
    EXPECT_EQ(RemoveValue(c, 1), STATUS_NOT_FOUND) << type;
    EXPECT_EQ(RemoveValue(c, 2), STATUS_SUCCESS) << type;
    EXPECT_FALSE(MatchValue(c, 2)) << type;
  }
}

TEST_F(CollectionTest, UniformContent_CopiesWhatFitsAndAlwaysReportsTheNeededSize) {
  CollectionRef c(Create(EvCollectionValue32));
  ASSERT_EQ(Update(c, {9, 3, 5}), STATUS_SUCCESS);
  ULONG buffer[3] = {0xAAAAAAAA, 0xAAAAAAAA, 0xAAAAAAAA};
  ULONG needed = 0;
  EXPECT_EQ(EvGetContentUniformCollection(c, buffer, 8, &needed), STATUS_BUFFER_TOO_SMALL);
  EXPECT_EQ(needed, 12u);
  EXPECT_EQ(buffer[0], 3u);
  EXPECT_EQ(buffer[1], 5u);
  EXPECT_EQ(buffer[2], 0xAAAAAAAAu);

  CollectionRef empty(Create(EvCollectionValue64));
  needed = 77;
  oxm::MakeBufferFault(buffer, sizeof(buffer));  // an empty set must not touch the buffer at all
  EXPECT_EQ(EvGetContentUniformCollection(empty, buffer, sizeof(buffer), &needed), STATUS_SUCCESS);
  EXPECT_EQ(needed, 0u);
}

TEST_F(CollectionTest, UniformContent_FaultInTheCallersBufferReturnsTheFaultStatus) {
  CollectionRef c(Create(EvCollectionValue64));
  ASSERT_EQ(Update(c, {1, 2}), STATUS_SUCCESS);
  ULONG64 buffer[2] = {};
  oxm::MakeBufferFault(&buffer[1], sizeof(buffer[1]));
  ULONG needed = 0;
  EXPECT_EQ(EvGetContentUniformCollection(c, buffer, sizeof(buffer), &needed), STATUS_ACCESS_VIOLATION);
  EXPECT_EQ(needed, 16u);
}

// The status of an array operation is that of its last single removal or addition.
struct StatusCase {
  const char* name;
  std::vector<ULONG64> initial, remove, add;
  NTSTATUS expected;
};

TEST_F(CollectionTest, UniformAddRemove_ReportsTheLastOperationsStatus) {
  const StatusCase cases[] = {
      {"nothing to do", {1}, {}, {}, STATUS_SUCCESS},
      {"last removal absent", {1, 2}, {1, 7}, {}, STATUS_NOT_FOUND},
      {"last removal present", {1, 2}, {7, 2}, {}, STATUS_SUCCESS},
      {"removal taken by an earlier one", {1, 2}, {2, 2}, {}, STATUS_NOT_FOUND},
      {"set emptied before the absent ones", {1, 2}, {2, 1, 7, 8}, {}, STATUS_SUCCESS},
      {"empty set", {}, {7}, {}, STATUS_SUCCESS},
      {"last addition new", {1}, {7}, {2}, STATUS_SUCCESS},
      {"last addition present", {1}, {}, {2, 1}, STATUS_OBJECT_NAME_COLLISION},
      {"last addition repeats an earlier one", {}, {}, {4, 5, 4}, STATUS_OBJECT_NAME_COLLISION},
      {"collision before a new last one", {1}, {}, {1, 2}, STATUS_SUCCESS},
      {"value removed then added back", {1, 2}, {2}, {2}, STATUS_SUCCESS},
  };
  // Each case alone, then again behind enough leading values that the array operations take the
  // bulk path; the leading values change the content but not the status.
  for (bool bulk : {false, true}) {
    for (ULONG type : {2u, 3u, 4u}) {
      for (const StatusCase& s : cases) {
        SCOPED_TRACE(std::string(s.name) + (bulk ? " (bulk)" : "") + " type " + std::to_string(type));
        std::vector<ULONG64> remove = s.remove, add = s.add;
        if (bulk) {
          std::vector<ULONG64> lead;
          for (ULONG64 i = 0; i < 40; i++) lead.push_back(1000 + (i * 7919) % 40);
          if (!remove.empty()) remove.insert(remove.begin(), lead.begin(), lead.end());
          if (!add.empty()) add.insert(add.begin(), lead.begin(), lead.end());
        }
        CollectionRef c(Create(type));
        ValueModel model{type != EvCollectionProcessIds, {}};
        ASSERT_EQ(Update(c, s.initial), STATUS_SUCCESS);
        model.Update(s.initial);
        EXPECT_EQ(AddRemove(c, remove, add), s.expected);
        EXPECT_EQ(model.AddRemove(remove, add), s.expected) << "the model disagrees with the table";
        EXPECT_EQ(Values(c), model.values);
      }
    }
  }
}

// Random operations of every kind against the model, with few distinct values so that
// collisions, absent removals and emptied sets are common, and arrays on both paths.
TEST_F(CollectionTest, RandomOperations_AgreeWithTheModel) {
  std::mt19937_64 rng(2024);
  for (ULONG type : {2u, 3u, 4u}) {
    SCOPED_TRACE(type);
    CollectionRef c(Create(type));
    ValueModel model{type != EvCollectionProcessIds, {}};
    auto randomValue = [&]() -> ULONG64 {
      ULONG64 v = rng() % 300;
      return type == EvCollectionValue64 ? v << 40 | (rng() % 2) : v;  // high bits matter in 64-bit sets
    };
    auto randomArray = [&]() {
      std::vector<ULONG64> a(rng() % 3 == 0 ? rng() % 400 : rng() % 12);
      for (auto& v : a) v = randomValue();
      return a;
    };
    for (int step = 0; step < 600; step++) {
      switch (rng() % 5) {
        case 0: {
          ULONG64 v = randomValue();
          ASSERT_EQ(AddValue(c, v), model.Add(v)) << step;
          break;
        }
        case 1: {
          ULONG64 v = randomValue();
          ASSERT_EQ(RemoveValue(c, v), model.Remove(v)) << step;
          break;
        }
        case 2:
        case 3: {
          auto remove = randomArray();
          auto add = randomArray();
          ASSERT_EQ(AddRemove(c, remove, add), model.AddRemove(remove, add)) << step;
          break;
        }
        default: {
          auto add = randomArray();
          ASSERT_EQ(Update(c, add), model.Update(add)) << step;
        }
      }
      ASSERT_EQ(Values(c), model.values) << step;
      ULONG64 probe = randomValue();
      ASSERT_EQ(MatchValue(c, probe, step % 2 == 0), model.Contains(probe)) << step;
    }
  }
}

// A failed addition is reported even when a later one succeeds.
TEST_F(CollectionTest, UniformAdd_MemoryFailureIsNeverReportedAsSuccess) {
  for (ULONG type : {2u, 4u}) {
    SCOPED_TRACE(type);
    CollectionRef c(Create(type));
    std::vector<ULONG64> full;
    for (ULONG64 i = 0; i < 128; i++) full.push_back(i);
    ASSERT_EQ(Update(c, full), STATUS_SUCCESS);  // exactly one growth step: the array is full
    oxm::FailNthAllocation(1, "oxcs");           // the growth for 500 fails, the one for 501 works
    EXPECT_EQ(AddRemove(c, {}, {500, 501}), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_FALSE(MatchValue(c, 500));
    EXPECT_TRUE(MatchValue(c, 501));
  }
}

// The bulk path needs scratch memory and perhaps a grown array; without them it gives the same
// result value by value. Only when the array itself cannot grow is the failure reported, with
// the values that fitted added.
TEST_F(CollectionTest, BulkAdd_WithoutScratchMemory_GivesTheSameResult) {
  struct FailCase {
    ULONG type;
    int failingAllocation;  // among the operation's "oxcs" allocations; 0: all of them fail
  };
  // Sorted sets allocate the copy, the sort's scratch, then the grown array; the process-id set
  // its working block, the two sorts' scratch, then the grown array.
  const FailCase cases[] = {{2, 1}, {2, 2}, {2, 3}, {3, 2}, {4, 1}, {4, 2}, {4, 3}, {4, 4}, {2, 0}, {4, 0}};
  std::vector<ULONG64> initial = {5, 1, 9};
  std::vector<ULONG64> add;
  for (ULONG64 i = 0; i < 300; i++) add.push_back((i * 37) % 301);
  for (const FailCase& f : cases) {
    SCOPED_TRACE(std::to_string(f.type) + " failing allocation " + std::to_string(f.failingAllocation));
    CollectionRef c(Create(f.type));
    ValueModel model{f.type != EvCollectionProcessIds, {}};
    ASSERT_EQ(Update(c, initial), STATUS_SUCCESS);
    model.Update(initial);
    NTSTATUS expected = model.AddRemove({}, add);
    if (f.failingAllocation == 0) {
      oxm::FailAllocationsWithTag("oxcs");
      expected = STATUS_INSUFFICIENT_RESOURCES;
      model.Update(initial);
      // The array of 128 slots fills up; every later new value fails.
      for (ULONG64 v : add) {
        if (model.values.size() < 128 || model.Contains(v)) model.Add(v);
      }
    } else {
      oxm::FailNthAllocation(f.failingAllocation, "oxcs");
    }
    EXPECT_EQ(AddRemove(c, {}, add), expected);
    oxm::ClearAllocationFailures();
    EXPECT_EQ(Values(c), model.values);
  }
}

// Bulk additions that exactly fill the 128 slots stay in place; one more value needs a new array.
TEST_F(CollectionTest, BulkAdd_AtTheEdgeOfTheArray_GrowsOnlyWhenFull) {
  for (ULONG type : {2u, 4u}) {
    for (ULONG64 extra : {28u, 29u}) {
      CollectionRef c(Create(type));
      ValueModel model{type != EvCollectionProcessIds, {}};
      std::vector<ULONG64> first, more;
      for (ULONG64 i = 0; i < 100; i++) first.push_back(i * 2);
      for (ULONG64 i = 0; i < extra; i++) more.push_back(i * 2 + 1);
      ASSERT_EQ(Update(c, first), STATUS_SUCCESS);
      model.Update(first);
      EXPECT_EQ(AddRemove(c, {}, more), STATUS_SUCCESS);
      model.AddRemove({}, more);
      EXPECT_EQ(Values(c), model.values) << type << " " << extra;
    }
  }
}

TEST_F(CollectionTest, Clear_EmptiesAndKeepsTheSetUsable) {
  CollectionRef c(Create(EvCollectionValue32));
  ASSERT_EQ(Update(c, {4, 2}), STATUS_SUCCESS);
  EXPECT_EQ(EvClearCollection(c), STATUS_SUCCESS);
  EXPECT_TRUE(Values(c).empty());
  EXPECT_FALSE(MatchValue(c, 4));
  EXPECT_EQ(AddValue(c, 4), STATUS_SUCCESS);
  EXPECT_EQ(Values(c), (std::vector<ULONG64>{4}));
}

}  // namespace

namespace {

using CollectionConcurrencyTest = oxtest::CollectionTest;

// Readers below and at DISPATCH_LEVEL match a value and a string that every state of the sets
// holds, while a writer replaces the contents in bulk and process exits run beside sets being
// made and destroyed. A value-set operation is one change under the spin lock: readers at
// DISPATCH_LEVEL never see it half done.
TEST_F(CollectionConcurrencyTest, ValueAndStringSets_MatchesDuringChanges_SeeWholeStates) {
  CollectionRef values(Create(EvCollectionValue32));
  CollectionRef strings(Create(EvCollectionString));
  std::vector<ULONG64> first, second;
  for (ULONG64 i = 0; i < 200; i++) {
    first.push_back(i * 3);
    second.push_back(i * 5 + 1);
  }
  first.push_back(7);
  second.push_back(7);
  auto listA = oxtest::ItemList({u"kept", u"a1", u"a2"});
  auto listB = oxtest::ItemList({u"b1", u"kept"});
  ASSERT_EQ(Update(values, first), STATUS_SUCCESS);
  ASSERT_EQ(EvUpdateCollection(strings, listA.data(), (ULONG)listA.size()), STATUS_SUCCESS);

  std::atomic<bool> stop{false};
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int r = 0; r < 4; r++) {
    threads.emplace_back([&, r] {
      bool atDpc = r % 2 == 1;
      while (!stop) {
        if (!MatchValue(values, 7, atDpc)) wrong++;
        // A string update changes the table one element at a time under the spin lock: only
        // readers below DISPATCH_LEVEL, who wait on the push lock, see it whole.
        if (atDpc) {
          oxtest::MatchStringAtDpcLevel(strings, u"kept");
        } else if (!oxtest::MatchString(strings, u"kept")) {
          wrong++;
        }
      }
    });
  }
  threads.emplace_back([&] {
    while (!stop) {
      CollectionRef pids(oxtest::CollectionTest::Create(EvCollectionProcessIds));
      AddValue(pids, 12);
      EvRemoveExitedProcessIdCollections(12);
      if (MatchValue(pids, 12)) wrong++;
    }
  });
  threads.emplace_back([&] {
    while (!stop) EvRemoveExitedProcessIdCollections(99);
  });
  for (int i = 0; i < 200; i++) {
    ASSERT_EQ(Update(values, i % 2 == 0 ? second : first), STATUS_SUCCESS);
    ASSERT_EQ(AddRemove(values, {7, 1000}, {7, 2000}), STATUS_SUCCESS);
    const auto& list = i % 2 == 0 ? listB : listA;
    ASSERT_EQ(EvUpdateCollection(strings, list.data(), (ULONG)list.size()), STATUS_SUCCESS);
  }
  stop = true;
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong, 0);
}

}  // namespace
