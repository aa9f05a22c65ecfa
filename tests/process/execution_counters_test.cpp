// Execution counters by id: the operations, inheritance of counter 1, exited processes, and
// indexes past the counters.
#include <functional>

#include "pst_fixture.h"

namespace {

using psttest::HeldProcess;
using psttest::PstTest;

class ExecutionCountersTest : public PstTest {};

TEST_F(ExecutionCountersTest, ProcessCounter_AddsReleasesAndForceReleases) {
  oxm::ProcessResult process = Spawn();
  EXPECT_EQ(EfAddProcessCounter(process.pid, 4), STATUS_SUCCESS);
  EXPECT_EQ(EfAddProcessCounter(process.pid, 4), STATUS_SUCCESS);
  EXPECT_EQ(EfReleaseProcessCounter(process.pid, 4), STATUS_SUCCESS);
  EXPECT_EQ(EfGetProcessCounter(process.pid, 4), 1u);
  EXPECT_EQ(EfGet2ProcessCounters(process.pid, 4, 4), 2u);
  EXPECT_EQ(EfReleaseProcessCounter(process.pid, 4), STATUS_SUCCESS);
  EXPECT_EQ(EfReleaseProcessCounter(process.pid, 4), STATUS_NOT_FOUND) << "already 0";
  for (int i = 0; i < 5; ++i) EfAddProcessCounter(process.pid, 7);
  EXPECT_EQ(EfForceReleaseProcessCounter(process.pid, 7), STATUS_SUCCESS);
  EXPECT_EQ(EfGetProcessCounter(process.pid, 7), 0u);
}

TEST_F(ExecutionCountersTest, ThreadCounter_AndItsMask) {
  oxm::ProcessResult process = Spawn();
  const ULONG64 tid = process.initialTid;
  EXPECT_EQ(EfAddThreadCounter(tid, 0), STATUS_SUCCESS);
  EXPECT_EQ(EfAddThreadCounter(tid, 9), STATUS_SUCCESS);
  EXPECT_EQ(EfAddThreadCounter(tid, 9), STATUS_SUCCESS);
  EXPECT_EQ(EfGetThreadFlags(tid), (1u << 0) | (1u << 9));
  EXPECT_EQ(EfGet2ThreadCounters(tid, 0, 9), 3u);
  EXPECT_EQ(EfReleaseThreadCounter(tid, 0), STATUS_SUCCESS);
  EXPECT_EQ(EfReleaseThreadCounter(tid, 0), STATUS_NOT_FOUND);
  EXPECT_EQ(EfForceReleaseThreadCounter(tid, 9), STATUS_SUCCESS);
  EXPECT_EQ(EfGetThreadCounter(tid, 9), 0u);
  EXPECT_EQ(EfGetThreadFlags(tid), 0u);
}

TEST_F(ExecutionCountersTest, CounterOne_PassesToProcessesCreatedAfterwards) {
  oxm::ProcessResult creator = Spawn();
  oxm::ProcessResult before = Spawn(u"\\before.exe", creator.initialTid);
  ASSERT_EQ(EfAddProcessCounter(creator.pid, 1), STATUS_SUCCESS);
  ASSERT_EQ(EfAddProcessCounter(creator.pid, 0), STATUS_SUCCESS);
  oxm::ProcessResult after = Spawn(u"\\after.exe", creator.initialTid);
  oxm::ProcessResult grandchild = Spawn(u"\\grandchild.exe", after.initialTid);
  EXPECT_EQ(EfGetProcessCounter(before.pid, 1), 0u);
  EXPECT_EQ(EfGetProcessCounter(after.pid, 1), 1u);
  EXPECT_EQ(EfGetProcessCounter(after.pid, 0), 0u) << "counter 0 marks one process";
  EXPECT_EQ(EfGetProcessCounter(grandchild.pid, 1), 1u) << "a tree of later descendants";
}

TEST_F(ExecutionCountersTest, ExitedProcessPid_BehavesAsAnUnknownPid) {
  oxm::ProcessResult process = Spawn();
  ASSERT_EQ(EfAddProcessCounter(process.pid, 2), STATUS_SUCCESS);
  ASSERT_EQ(oxm::ExitProcess(process.pid), STATUS_SUCCESS);
  for (ULONG64 pid : std::initializer_list<ULONG64>{process.pid, 0x99990ULL}) {
    EXPECT_EQ(EfAddProcessCounter(pid, 2), STATUS_NOT_FOUND);
    EXPECT_EQ(EfReleaseProcessCounter(pid, 2), STATUS_NOT_FOUND);
    EXPECT_EQ(EfForceReleaseProcessCounter(pid, 2), STATUS_NOT_FOUND);
    EXPECT_EQ(EfGetProcessCounter(pid, 2), 0u);
    EXPECT_EQ(EfGet2ProcessCounters(pid, 2, 2), 0u);
  }
  for (ULONG64 tid : std::initializer_list<ULONG64>{process.initialTid, 0x99990ULL}) {
    EXPECT_EQ(EfAddThreadCounter(tid, 2), STATUS_NOT_FOUND);
    EXPECT_EQ(EfGetThreadFlags(tid), 0u);
  }
}

TEST_F(ExecutionCountersTest, IndexPastTheCounters_ChangesNothing) {
  oxm::ProcessResult process = Spawn();
  ASSERT_EQ(EfAddProcessCounter(process.pid, 15), STATUS_SUCCESS);
  for (ULONG index : {16u, 31u, 0x80000000u}) {
    EXPECT_EQ(EfAddProcessCounter(process.pid, index), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(EfReleaseProcessCounter(process.pid, index), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(EfForceReleaseProcessCounter(process.pid, index), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(EfGetProcessCounter(process.pid, index), 0u);
    EXPECT_EQ(EfGet2ProcessCounters(process.pid, 15, index), 0u);
    EXPECT_EQ(EfAddThreadCounter(process.initialTid, index), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(EfGet2ThreadCounters(process.initialTid, index, 0), 0u);
  }
  HeldProcess record(Lookup(process.pid));
  EXPECT_EQ(PstGetCounterFlagsProcess(record.get()), 1u << 15);
  EXPECT_EQ(PstGetFlagsExProcess(record.get()), PST_PROCESS_CREATED | PST_PROCESS_IN_TABLE) << "the flags are untouched";
}

}  // namespace

namespace {

// The reads skip the table while no record holds a counter: one record giving its counter back,
// or a forced release of a counter already at zero, or another record going away, must leave a
// second holder's value visible.
TEST_F(ExecutionCountersTest, OneHolderLeaving_KeepsTheOtherHoldersVisible) {
  struct Case {
    const char* name;
    std::function<void(const oxm::ProcessResult& leaving)> leave;
  };
  const Case cases[] = {
      {"released to zero", [](const oxm::ProcessResult& p) {
         EfReleaseProcessCounter(p.pid, 1);
         EfReleaseThreadCounter(p.initialTid, 0);
       }},
      {"forced release, twice", [](const oxm::ProcessResult& p) {
         for (int i = 0; i < 2; ++i) {
           EfForceReleaseProcessCounter(p.pid, 1);
           EfForceReleaseThreadCounter(p.initialTid, 0);
         }
       }},
      {"released below zero", [](const oxm::ProcessResult& p) {
         EfReleaseProcessCounter(p.pid, 1);
         EfReleaseProcessCounter(p.pid, 1);
         EfReleaseThreadCounter(p.initialTid, 0);
         EfReleaseThreadCounter(p.initialTid, 0);
       }},
  };
  for (const Case& c : cases) {
    oxm::ProcessResult leaving = Spawn();
    oxm::ProcessResult staying = Spawn();
    for (const oxm::ProcessResult* p : {&leaving, &staying}) {
      ASSERT_EQ(EfAddProcessCounter(p->pid, 1), STATUS_SUCCESS);
      ASSERT_EQ(EfAddThreadCounter(p->initialTid, 0), STATUS_SUCCESS);
    }
    c.leave(leaving);
    EXPECT_EQ(EfGet2ProcessCounters(leaving.pid, 0, 1), 0u) << c.name;
    EXPECT_EQ(EfGet2ProcessCounters(staying.pid, 0, 1), 1u) << c.name;
    EXPECT_EQ(EfGetThreadCounter(staying.initialTid, 0), 1u) << c.name;
    EfForceReleaseProcessCounter(staying.pid, 1);
    EfForceReleaseThreadCounter(staying.initialTid, 0);
    EXPECT_EQ(EfGet2ProcessCounters(staying.pid, 0, 1), 0u) << c.name;
  }
}

}  // namespace
