// Pool, lookaside lists, doubly linked list checks and lock-free singly linked lists.
#include <oxkrnl/machine_memory.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <set>
#include <thread>
#include <vector>

#include "machine_fixture.h"
#include "memory/memory_room.h"

namespace {

const ULONG kTagA = OX_TAG("mtaa");
const ULONG kTagB = OX_TAG("mtab");

class MemoryPoolTest : public oxtest::MachineTest {};

// Runs body at DISPATCH_LEVEL and comes back to the previous level.
template <typename F>
void AtDispatch(F&& body) {
  KIRQL old;
  KeRaiseIrql(DISPATCH_LEVEL, &old);
  body();
  KeLowerIrql(old);
}

TEST_F(MemoryPoolTest, UsageAndLeakReportFollowLiveAllocationsPerTag) {
  PVOID a1 = ExAllocatePoolWithTag(NonPagedPoolNx, 100, kTagA);
  PVOID a2 = ExAllocatePoolWithTag(NonPagedPoolNx, 28, kTagA);
  PVOID b = ExAllocatePoolWithTag(PagedPool, 64, kTagB);
  ASSERT_TRUE(a1 && a2 && b);

  std::vector<oxm::PoolTagUsage> usage = oxm::PoolUsage("mt");
  ASSERT_EQ(usage.size(), 2u);
  EXPECT_EQ(usage[0].tag, "mtaa");
  EXPECT_EQ(usage[0].allocations, 2u);
  EXPECT_EQ(usage[0].bytes, 128u);
  EXPECT_EQ(usage[1].tag, "mtab");
  EXPECT_EQ(usage[1].allocations, 1u);
  EXPECT_EQ(usage[1].bytes, 64u);
  EXPECT_EQ(oxm::LiveAllocations("mt"), 3u);
  EXPECT_EQ(oxm::LiveAllocations("mtab"), 1u);

  std::string report = oxm::PoolLeakReport("mtab");
  char address[32];
  std::snprintf(address, sizeof(address), "%016llx", static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(b)));
  EXPECT_NE(report.find("mtab"), std::string::npos) << report;
  EXPECT_NE(report.find(" 64 bytes"), std::string::npos) << report;
  EXPECT_NE(report.find("PagedPool"), std::string::npos) << report;
  EXPECT_NE(report.find(address), std::string::npos) << report;
  EXPECT_EQ(std::count(report.begin(), report.end(), '\n'), 1);
  std::string all = oxm::PoolLeakReport("mt");
  EXPECT_EQ(std::count(all.begin(), all.end(), '\n'), 3);

  ExFreePoolWithTag(a1, kTagA);
  ExFreePool(a2);
  ExFreePoolWithTag(b, kTagB);
  EXPECT_TRUE(oxm::PoolUsage("mt").empty());
  EXPECT_EQ(oxm::LiveAllocations("mt"), 0u);
  EXPECT_EQ(oxm::PoolLeakReport("mt"), "");
}

TEST_F(MemoryPoolTest, BlocksFreedOnOtherThreadsLeaveNoCount) {
  constexpr int kThreads = 8, kBlocks = 500;
  std::vector<PVOID> blocks(kThreads * kBlocks);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kBlocks; ++i) blocks[t * kBlocks + i] = ExAllocatePoolWithTag(NonPagedPoolNx, 24, kTagA);
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(oxm::LiveAllocations("mtaa"), uint64_t{kThreads * kBlocks});
  threads.clear();
  // Each thread frees blocks that another thread allocated.
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      int source = (t + 1) % kThreads;
      for (int i = 0; i < kBlocks; ++i) ExFreePoolWithTag(blocks[source * kBlocks + i], kTagA);
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(oxm::LiveAllocations("mtaa"), 0u);
  EXPECT_EQ(oxm::PoolLeakReport("mtaa"), "");
}

TEST_F(MemoryPoolTest, BlocksAreAlignedForTheirPoolType) {
  struct Case {
    POOL_TYPE type;
    uintptr_t alignment;
  } cases[] = {{NonPagedPool, 16}, {PagedPool, 16}, {NonPagedPoolNx, 16},
               {NonPagedPoolCacheAligned, 64}, {PagedPoolCacheAligned, 64}, {NonPagedPoolNxCacheAligned, 64}};
  for (const Case& c : cases) {
    for (SIZE_T size : {SIZE_T{0}, SIZE_T{1}, SIZE_T{100}, SIZE_T{4096}}) {
      PVOID p = ExAllocatePoolWithTag(c.type, size, kTagA);
      ASSERT_NE(p, nullptr);
      EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % c.alignment, 0u) << "type " << c.type << " size " << size;
      std::memset(p, 0, size);
      ExFreePoolWithTag(p, kTagA);
    }
  }
  EXPECT_EQ(oxm::LiveAllocations("mtaa"), 0u);
}

TEST_F(MemoryPoolTest, NonPagedPoolWorksAtDispatchLevel) {
  AtDispatch([] {
    PVOID p = ExAllocatePoolWithTag(NonPagedPoolNx, 32, kTagA);
    ASSERT_NE(p, nullptr);
    ExFreePoolWithTag(p, kTagA);
  });
}

#if defined(OXK_ASAN)
TEST_F(MemoryPoolTest, FreedMemoryIsPoisonedForTheSanitizer) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto* p = static_cast<volatile unsigned char*>(ExAllocatePoolWithTag(NonPagedPoolNx, 64, kTagA));
  ExFreePoolWithTag(const_cast<unsigned char*>(p), kTagA);
  EXPECT_DEATH((void)p[10], "use-after-poison");
}
#else
TEST_F(MemoryPoolTest, FreedMemoryIsFilledWithThePoison) {
  auto* p = static_cast<unsigned char*>(ExAllocatePoolWithTag(NonPagedPoolNx, 64, kTagA));
  std::memset(p, 0x11, 64);
  ExFreePoolWithTag(p, kTagA);
  // The block is still in quarantine, so its memory is still there to inspect.
  for (int i = 0; i < 64; ++i) ASSERT_EQ(p[i], oxk::kPoolFreedFill) << "byte " << i;
}

TEST_F(MemoryPoolTest, WriteAfterFreeStopsWhenTheBlockLeavesQuarantine) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        auto* p = static_cast<unsigned char*>(ExAllocatePoolWithTag(NonPagedPoolNx, 64, kTagA));
        ExFreePoolWithTag(p, kTagA);
        p[5] = 0;
        for (int i = 0; i < 64; ++i) ExFreePoolWithTag(ExAllocatePoolWithTag(NonPagedPoolNx, 8, kTagB), kTagB);
      },
      "STOP 0x000000CC \\(0x[0-9A-F]+, 0x0000000000000001, .*ExFreePoolWithTag");
}
#endif

TEST_F(MemoryPoolTest, BadFreesStopWithBadPoolCaller) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* name;
    void (*fault)();
    const char* stop;
  } cases[] = {
      {"wrong tag",
       [] { ExFreePoolWithTag(ExAllocatePoolWithTag(PagedPool, 16, kTagA), kTagB); },
       "STOP 0x000000C2 \\(0x000000000000000A, 0x[0-9A-F]+, 0x000000006161746D, 0x000000006261746D\\) "
       "ExFreePoolWithTag"},
      {"double free",
       [] {
         PVOID p = ExAllocatePoolWithTag(PagedPool, 16, kTagA);
         ExFreePoolWithTag(p, kTagA);
         ExFreePoolWithTag(p, kTagA);
       },
       "STOP 0x000000C2 \\(0x0000000000000007, .*ExFreePoolWithTag"},
      {"pointer into a block",
       [] { ExFreePool(static_cast<char*>(ExAllocatePoolWithTag(PagedPool, 256, kTagA)) + 128); },
       "STOP 0x000000C2 \\(0x0000000000000042, .*ExFreePool"},
      {"stack memory",
       [] {
         alignas(16) char buffer[256] = {};
         ExFreePool(buffer + 128);
       },
       "STOP 0x000000C2 \\(0x0000000000000042, .*ExFreePool"},
      {"null", [] { ExFreePoolWithTag(nullptr, kTagA); },
       "STOP 0x000000C2 \\(0x0000000000000042, 0x0000000000000000, .*ExFreePoolWithTag"},
  };
  for (const Case& c : cases) EXPECT_DEATH(c.fault(), c.stop) << c.name;
}

TEST_F(MemoryPoolTest, PoolAboveItsIrqlStopsNamingTheRoutine) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(AtDispatch([] { ExAllocatePoolWithTag(PagedPool, 8, kTagA); }),
               "STOP 0x0000000A \\(0x0000000000000000, 0x0000000000000002, .*ExAllocatePoolWithTag");
  EXPECT_DEATH(AtDispatch([] { ExAllocatePoolWithTag(PagedPoolCacheAligned, 8, kTagA); }),
               "STOP 0x0000000A .*ExAllocatePoolWithTag");
  EXPECT_DEATH(
      {
        PVOID p = ExAllocatePoolWithTag(PagedPool, 8, kTagA);
        AtDispatch([p] { ExFreePoolWithTag(p, kTagA); });
      },
      "STOP 0x0000000A \\(0x0000000000000000, 0x0000000000000002, .*ExFreePoolWithTag");
  EXPECT_DEATH(
      {
        KIRQL old;
        KeRaiseIrql(HIGH_LEVEL, &old);
        ExAllocatePoolWithTag(NonPagedPoolNx, 8, kTagA);
      },
      "STOP 0x0000000A \\(0x0000000000000000, 0x000000000000000F, .*ExAllocatePoolWithTag");
}

// Allocates with the tag and frees at once; whether the allocation succeeded.
bool Allocates(ULONG tag) {
  PVOID p = ExAllocatePoolWithTag(NonPagedPoolNx, 16, tag);
  if (p) ExFreePoolWithTag(p, tag);
  return p != nullptr;
}

TEST_F(MemoryPoolTest, NthAllocationFailsOnceCountingOnlyItsTag) {
  oxm::FailNthAllocation(3);
  EXPECT_TRUE(Allocates(kTagA));
  EXPECT_TRUE(Allocates(kTagB));
  EXPECT_FALSE(Allocates(kTagA));
  EXPECT_TRUE(Allocates(kTagA));
  EXPECT_EQ(oxm::InjectedFailures(), 1u);

  oxm::FailNthAllocation(2, "mtab");
  EXPECT_TRUE(Allocates(kTagB));
  EXPECT_TRUE(Allocates(kTagA));
  EXPECT_TRUE(Allocates(kTagA));
  EXPECT_FALSE(Allocates(kTagB));
  EXPECT_TRUE(Allocates(kTagB));
  EXPECT_EQ(oxm::InjectedFailures(), 2u);
  EXPECT_EQ(oxm::LiveAllocations("mt"), 0u);
}

TEST_F(MemoryPoolTest, TagFailuresLastUntilCleared) {
  oxm::FailAllocationsWithTag("mtab");
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(Allocates(kTagB));
  EXPECT_TRUE(Allocates(kTagA));
  oxm::ClearAllocationFailures();
  EXPECT_TRUE(Allocates(kTagB));
  EXPECT_EQ(oxm::InjectedFailures(), 5u);
}

TEST_F(MemoryPoolTest, RateFailuresAreSeededAndLimitedToThePrefix) {
  auto pattern = [](uint64_t seed) {
    oxm::ClearAllocationFailures();
    oxm::FailAllocationsAtRate(0.25, seed, "mtr");
    std::vector<bool> failed;
    for (int i = 0; i < 400; ++i) {
      failed.push_back(!Allocates(OX_TAG("mtra")));
      EXPECT_TRUE(Allocates(kTagA));
    }
    return failed;
  };
  std::vector<bool> first = pattern(42);
  long failures = std::count(first.begin(), first.end(), true);
  EXPECT_GT(failures, 60);
  EXPECT_LT(failures, 140);
  EXPECT_EQ(pattern(42), first);
  EXPECT_NE(pattern(43), first);
}

TEST_F(MemoryPoolTest, BootResetsAccountingAndInjection) {
  PVOID kept = ExAllocatePoolWithTag(NonPagedPoolNx, 40, kTagA);
  oxm::FailAllocationsWithTag("mtab");
  EXPECT_FALSE(Allocates(kTagB));
  oxm::Shutdown();
  // Shutdown frees nothing: the block is still listed.
  EXPECT_EQ(oxm::LiveAllocations("mtaa"), 1u);
  oxm::Boot(MachineConfiguration());
  EXPECT_EQ(oxm::LiveAllocations("mt"), 0u);
  EXPECT_EQ(oxm::InjectedFailures(), 0u);
  EXPECT_TRUE(Allocates(kTagB));
  // A block from the previous machine can still be freed, without disturbing the new counts.
  PVOID fresh = ExAllocatePoolWithTag(NonPagedPoolNx, 8, kTagA);
  ExFreePoolWithTag(kept, kTagA);
  EXPECT_EQ(oxm::LiveAllocations("mtaa"), 1u);
  ExFreePoolWithTag(fresh, kTagA);
  EXPECT_EQ(oxm::LiveAllocations("mtaa"), 0u);
}

TEST_F(MemoryPoolTest, TagNamesRoundTrip) {
  EXPECT_EQ(oxm::TagName(OX_TAG("oxbr")), "oxbr");
  EXPECT_EQ(oxm::TagValue("oxbr"), OX_TAG("oxbr"));
  EXPECT_EQ(oxm::TagValue("ox"), OX_TAG("ox  "));
  EXPECT_EQ(oxm::TagName(0x00786F), "ox??");
}

// ---------------------------------------------------------------------------------------------
// Lookaside lists, every family through one adapter.

struct LookasideFamily {
  const char* name;
  POOL_TYPE type;
  void (*initialize)(PLOOKASIDE_LIST_EX, SIZE_T size, ULONG tag, USHORT depth);
  PVOID (*allocate)(PLOOKASIDE_LIST_EX);
  void (*free)(PLOOKASIDE_LIST_EX, PVOID);
  void (*destroy)(PLOOKASIDE_LIST_EX);
};

const LookasideFamily kFamilies[] = {
    {"Ex", PagedPool,
     [](PLOOKASIDE_LIST_EX l, SIZE_T size, ULONG tag, USHORT depth) {
       ASSERT_EQ(ExInitializeLookasideListEx(l, nullptr, nullptr, PagedPool, 0, size, tag, depth), STATUS_SUCCESS);
     },
     ExAllocateFromLookasideListEx, ExFreeToLookasideListEx, ExDeleteLookasideListEx},
    {"NPaged", NonPagedPool,
     [](PLOOKASIDE_LIST_EX l, SIZE_T size, ULONG tag, USHORT depth) {
       ExInitializeNPagedLookasideList(l, nullptr, nullptr, 0, size, tag, depth);
     },
     ExAllocateFromNPagedLookasideList, ExFreeToNPagedLookasideList, ExDeleteNPagedLookasideList},
    {"Paged", PagedPool,
     [](PLOOKASIDE_LIST_EX l, SIZE_T size, ULONG tag, USHORT depth) {
       ExInitializePagedLookasideList(l, nullptr, nullptr, 0, size, tag, depth);
     },
     ExAllocateFromPagedLookasideList, ExFreeToPagedLookasideList, ExDeletePagedLookasideList},
};

class MemoryLookasideTest : public oxtest::MachineTest, public ::testing::WithParamInterface<LookasideFamily> {};

const ULONG kListTag = OX_TAG("mtla");

TEST_P(MemoryLookasideTest, CachesUpToItsDepthAndDeleteReturnsTheCache) {
  const LookasideFamily& f = GetParam();
  oxm::SetLookasideDepthLimit(1000);
  LOOKASIDE_LIST_EX list;
  f.initialize(&list, 40, kListTag, 2);
  PVOID e[4];
  for (PVOID& p : e) {
    p = f.allocate(&list);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 16, 0u);
  }
  std::vector<oxm::PoolTagUsage> usage = oxm::PoolUsage("mtla");
  ASSERT_EQ(usage.size(), 1u);
  EXPECT_EQ(usage[0].allocations, 4u);
  EXPECT_EQ(usage[0].bytes, 160u);
  EXPECT_NE(oxm::PoolLeakReport("mtla").find(f.type == PagedPool ? "bytes PagedPool" : "bytes NonPagedPool"),
            std::string::npos);

  for (PVOID p : e) f.free(&list, p);
  EXPECT_EQ(ExQueryDepthSList(&list.ListHead), 2);
  EXPECT_EQ(oxm::LiveAllocations("mtla"), 2u);  // the cached two
  EXPECT_EQ(list.TotalFrees, 4u);
  EXPECT_EQ(list.FreeMisses, 2u);

  // The first two frees filled the cache; it hands them out again, the later one first.
  EXPECT_EQ(f.allocate(&list), e[1]);
  EXPECT_EQ(f.allocate(&list), e[0]);
  EXPECT_EQ(list.TotalAllocates, 6u);
  EXPECT_EQ(list.AllocateMisses, 4u);
  f.free(&list, e[1]);
  f.free(&list, e[0]);

  f.destroy(&list);
  EXPECT_EQ(oxm::LiveAllocations("mtla"), 0u);
}

TEST_P(MemoryLookasideTest, MachineDepthLimitCapsTheCache) {
  const LookasideFamily& f = GetParam();
  LOOKASIDE_LIST_EX list;
  f.initialize(&list, 16, kListTag, 0);
  for (unsigned limit : {0u, 3u}) {
    oxm::SetLookasideDepthLimit(limit);
    std::vector<PVOID> entries;
    for (int i = 0; i < 8; ++i) entries.push_back(f.allocate(&list));
    for (PVOID p : entries) f.free(&list, p);
    EXPECT_EQ(ExQueryDepthSList(&list.ListHead), limit);
    EXPECT_EQ(oxm::LiveAllocations("mtla"), limit);
  }
  f.destroy(&list);
  EXPECT_EQ(oxm::LiveAllocations("mtla"), 0u);
}

TEST_P(MemoryLookasideTest, InjectedFailureReachesCallersOnlyWhenTheCacheIsEmpty) {
  const LookasideFamily& f = GetParam();
  oxm::SetLookasideDepthLimit(1000);
  LOOKASIDE_LIST_EX list;
  f.initialize(&list, 16, kListTag, 4);
  f.free(&list, f.allocate(&list));
  oxm::FailAllocationsWithTag("mtla");
  PVOID cached = f.allocate(&list);
  EXPECT_NE(cached, nullptr);
  EXPECT_EQ(f.allocate(&list), nullptr);
  oxm::ClearAllocationFailures();
  f.free(&list, cached);
  f.destroy(&list);
  EXPECT_EQ(oxm::LiveAllocations("mtla"), 0u);
}

TEST_P(MemoryLookasideTest, UseAfterDeleteStops) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const LookasideFamily& f = GetParam();
  LOOKASIDE_LIST_EX list;
  f.initialize(&list, 16, kListTag, 4);
  f.destroy(&list);
  EXPECT_DEATH(f.allocate(&list), "STOP 0x000000C4 \\(0x0000000000004C41, .*Allocate");
}

INSTANTIATE_TEST_SUITE_P(Families, MemoryLookasideTest, ::testing::ValuesIn(kFamilies),
                         [](const ::testing::TestParamInfo<LookasideFamily>& info) { return info.param.name; });

class MemoryLookasideExTest : public oxtest::MachineTest {};

std::atomic<int> gCustomAllocations{0};
std::atomic<int> gCustomFrees{0};

PVOID CustomAllocate(POOL_TYPE type, SIZE_T bytes, ULONG tag, PLOOKASIDE_LIST_EX list) {
  ++gCustomAllocations;
  return ExAllocatePoolWithTag(type, bytes, OX_TAG("mtcu"));
}

void CustomFree(PVOID buffer, PLOOKASIDE_LIST_EX list) {
  ++gCustomFrees;
  ExFreePoolWithTag(buffer, OX_TAG("mtcu"));
}

TEST_F(MemoryLookasideExTest, CustomRoutinesServeMissesAndDelete) {
  oxm::SetLookasideDepthLimit(1000);
  gCustomAllocations = 0;
  gCustomFrees = 0;
  LOOKASIDE_LIST_EX list;
  ASSERT_EQ(ExInitializeLookasideListEx(&list, CustomAllocate, CustomFree, NonPagedPoolNx, 0, 24, kListTag, 1),
            STATUS_SUCCESS);
  PVOID a = ExAllocateFromLookasideListEx(&list);
  PVOID b = ExAllocateFromLookasideListEx(&list);
  EXPECT_EQ(gCustomAllocations, 2);
  EXPECT_EQ(oxm::LiveAllocations("mtcu"), 2u);
  ExFreeToLookasideListEx(&list, a);  // cached
  ExFreeToLookasideListEx(&list, b);  // past the depth: the free routine
  EXPECT_EQ(gCustomFrees, 1);
  ExDeleteLookasideListEx(&list);
  EXPECT_EQ(gCustomFrees, 2);
  EXPECT_EQ(oxm::LiveAllocations("mtcu"), 0u);
}

TEST_F(MemoryLookasideExTest, ContradictoryFlagsAreRejected) {
  LOOKASIDE_LIST_EX list;
  EXPECT_EQ(ExInitializeLookasideListEx(&list, nullptr, nullptr, NonPagedPoolNx,
                                        EX_LOOKASIDE_LIST_EX_FLAGS_RAISE_ON_FAIL |
                                            EX_LOOKASIDE_LIST_EX_FLAGS_FAIL_NO_RAISE,
                                        16, kListTag, 0),
            OX_STATUS(0xC00000F3));
  EXPECT_EQ(ExInitializeLookasideListEx(&list, nullptr, nullptr, NonPagedPoolNx, 0x100, 16, kListTag, 0),
            OX_STATUS(0xC00000F3));
}

TEST_F(MemoryLookasideExTest, SharedListUnderManyThreadsKeepsItsDepthAndLosesNothing) {
  oxm::SetLookasideDepthLimit(1000);
  NPAGED_LOOKASIDE_LIST list;
  ExInitializeNPagedLookasideList(&list, nullptr, nullptr, 0, 64, kListTag, 16);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      PVOID held[8];
      for (int round = 0; round < 2000; ++round) {
        for (PVOID& p : held) {
          p = ExAllocateFromNPagedLookasideList(&list);
          ASSERT_NE(p, nullptr);
          std::memset(p, round & 0xFF, 64);
        }
        for (PVOID p : held) ExFreeToNPagedLookasideList(&list, p);
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_LE(ExQueryDepthSList(&list.ListHead), 16);
  EXPECT_EQ(oxm::LiveAllocations("mtla"), ExQueryDepthSList(&list.ListHead));
  EXPECT_EQ(list.TotalAllocates, 8u * 2000 * 8);
  EXPECT_EQ(list.TotalFrees, list.TotalAllocates);
  ExDeleteNPagedLookasideList(&list);
  EXPECT_EQ(oxm::LiveAllocations("mtla"), 0u);
}

#if defined(OXK_ASAN)
TEST_F(MemoryLookasideExTest, SanitizerBuildsSendEveryFreeToPool) {
  NPAGED_LOOKASIDE_LIST list;
  ExInitializeNPagedLookasideList(&list, nullptr, nullptr, 0, 64, kListTag, 16);
  ExFreeToNPagedLookasideList(&list, ExAllocateFromNPagedLookasideList(&list));
  EXPECT_EQ(ExQueryDepthSList(&list.ListHead), 0);
  EXPECT_EQ(list.FreeMisses, 1u);
  ExDeleteNPagedLookasideList(&list);
}
#endif

// ---------------------------------------------------------------------------------------------
// Doubly linked lists: the inline routines fast-fail on a broken neighbour.

TEST(MemoryListEntryTest, CorruptNeighbourFastFails) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* name;
    void (*operation)(PLIST_ENTRY head, PLIST_ENTRY entry);
  } cases[] = {
      {"RemoveEntryList", [](PLIST_ENTRY, PLIST_ENTRY e) { RemoveEntryList(e); }},
      {"RemoveHeadList", [](PLIST_ENTRY h, PLIST_ENTRY) { RemoveHeadList(h); }},
      {"RemoveTailList", [](PLIST_ENTRY h, PLIST_ENTRY) { RemoveTailList(h); }},
      {"InsertTailList", [](PLIST_ENTRY h, PLIST_ENTRY) {
         LIST_ENTRY extra;
         InsertTailList(h, &extra);
       }},
      {"InsertHeadList", [](PLIST_ENTRY h, PLIST_ENTRY) {
         LIST_ENTRY extra;
         InsertHeadList(h, &extra);
       }},
  };
  // A list of one entry whose links no longer point back at the head.
  auto corruptThen = [](void (*operation)(PLIST_ENTRY, PLIST_ENTRY)) {
    LIST_ENTRY head;
    LIST_ENTRY entry;
    LIST_ENTRY stray;
    InitializeListHead(&head);
    InsertTailList(&head, &entry);
    entry.Flink = &stray;
    entry.Blink = &stray;
    stray.Flink = stray.Blink = &stray;
    operation(&head, &entry);
  };
  for (const Case& c : cases) EXPECT_DEATH(corruptThen(c.operation), "STOP 0x00000139 \\(0x0000000000000003") << c.name;
}

TEST(MemoryListEntryTest, InsertAndRemoveKeepOrder) {
  LIST_ENTRY head, e[3];
  InitializeListHead(&head);
  InsertTailList(&head, &e[1]);
  InsertHeadList(&head, &e[0]);
  InsertTailList(&head, &e[2]);
  EXPECT_EQ(RemoveHeadList(&head), &e[0]);
  EXPECT_EQ(RemoveTailList(&head), &e[2]);
  EXPECT_TRUE(RemoveEntryList(&e[1]));
  EXPECT_TRUE(IsListEmpty(&head));
}

// ---------------------------------------------------------------------------------------------
// Lock-free singly linked lists.

struct alignas(16) Node {
  SLIST_ENTRY link;
  std::atomic<int> holders{0};
  int id = 0;
  long uses = 0;  // plain: only the thread holding the node touches it
};

class SListTest : public oxtest::MachineTest {};

TEST_F(SListTest, PushPopFlushAndDepth) {
  SLIST_HEADER head;
  InitializeSListHead(&head);
  Node n[3];
  EXPECT_EQ(InterlockedPopEntrySList(&head), nullptr);
  EXPECT_EQ(InterlockedPushEntrySList(&head, &n[0].link), nullptr);
  EXPECT_EQ(InterlockedPushEntrySList(&head, &n[1].link), &n[0].link);
  EXPECT_EQ(InterlockedPushEntrySList(&head, &n[2].link), &n[1].link);
  EXPECT_EQ(ExQueryDepthSList(&head), 3);
  EXPECT_EQ(InterlockedPopEntrySList(&head), &n[2].link);
  EXPECT_EQ(ExQueryDepthSList(&head), 2);
  PSLIST_ENTRY chain = InterlockedFlushSList(&head);
  ASSERT_EQ(chain, &n[1].link);
  EXPECT_EQ(chain->Next, &n[0].link);
  EXPECT_EQ(chain->Next->Next, nullptr);
  EXPECT_EQ(ExQueryDepthSList(&head), 0);
  EXPECT_EQ(InterlockedFlushSList(&head), nullptr);
  EXPECT_EQ(InterlockedPopEntrySList(&head), nullptr);
}

TEST_F(SListTest, MisalignedEntryStops) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  SLIST_HEADER head;
  InitializeSListHead(&head);
  alignas(16) unsigned char storage[48];
  EXPECT_DEATH(InterlockedPushEntrySList(&head, reinterpret_cast<PSLIST_ENTRY>(storage + 8)),
               "STOP 0x00000139 \\(0x0000000000000005, .*ExpInterlockedPushEntrySList");
}

// Threads pop nodes, hold them alone for a moment and push them back; some flush the whole list
// and push the nodes back one by one. No node may ever be held by two threads, and at the end
// every node is in the list exactly once.
TEST_F(SListTest, ManyThreadsNeverLoseOrDuplicateEntries) {
  constexpr int kNodes = 256, kThreads = 8, kRounds = 20000;
  std::vector<Node> nodes(kNodes);
  SLIST_HEADER head;
  InitializeSListHead(&head);
  for (int i = 0; i < kNodes; ++i) {
    nodes[i].id = i;
    InterlockedPushEntrySList(&head, &nodes[i].link);
  }
  std::atomic<int> duplicates{0};
  std::atomic<long> pops{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int round = 0; round < kRounds; ++round) {
        if (t == 0 && round % 500 == 0) {
          PSLIST_ENTRY chain = InterlockedFlushSList(&head);
          while (chain) {
            PSLIST_ENTRY next = chain->Next;
            InterlockedPushEntrySList(&head, chain);
            chain = next;
          }
          continue;
        }
        PSLIST_ENTRY entry = InterlockedPopEntrySList(&head);
        if (!entry) continue;
        Node* node = CONTAINING_RECORD(entry, Node, link);
        if (node->holders.fetch_add(1) != 0) ++duplicates;
        ++node->uses;
        ++pops;
        node->holders.fetch_sub(1);
        InterlockedPushEntrySList(&head, entry);
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(duplicates, 0);
  EXPECT_EQ(ExQueryDepthSList(&head), kNodes);
  std::set<int> seen;
  long uses = 0;
  for (PSLIST_ENTRY e = InterlockedFlushSList(&head); e; e = e->Next) {
    EXPECT_TRUE(seen.insert(CONTAINING_RECORD(e, Node, link)->id).second);
    uses += CONTAINING_RECORD(e, Node, link)->uses;
  }
  EXPECT_EQ(seen.size(), size_t{kNodes});
  EXPECT_EQ(uses, pops.load());
}

TEST(RtlCompareMemoryTest, CountsMatchingLeadingBytes) {
  const char a[] = "abcdefgh";
  const char b[] = "abcXefgh";
  EXPECT_EQ(RtlCompareMemory(a, a, 8), 8u);
  EXPECT_EQ(RtlCompareMemory(a, b, 8), 3u);
  EXPECT_EQ(RtlCompareMemory(a, b, 2), 2u);
  EXPECT_EQ(RtlCompareMemory(a, b, 0), 0u);
}

}  // namespace
