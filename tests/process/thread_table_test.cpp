// The thread table: entry and exit, first threads, tid reuse, counters, start module paths and
// the enumerations.
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "pst_fixture.h"

namespace {

using psttest::HeldProcess;
using psttest::HeldThread;
using psttest::PstTest;
using psttest::Take;

class ThreadTableTest : public PstTest {
 protected:
  static ULONG_PTR AddThread(ULONG_PTR pid, ULONG_PTR tid = 0, uint64_t win32Start = 0x7FFB00011000ULL) {
    oxm::ThreadSpec setup;
    setup.pid = pid;
    setup.tid = tid;
    setup.win32StartAddress = win32Start;
    ULONG_PTR created = 0;
    EXPECT_EQ(oxm::CreateThread(setup, &created), STATUS_SUCCESS);
    return created;
  }
  static PstThread* LookupThread(ULONG_PTR tid) {
    PstThread* thread = nullptr;
    EXPECT_EQ(PstLookupByTidThread(tid, &thread), STATUS_SUCCESS) << "tid " << tid;
    return thread;
  }
};

TEST_F(ThreadTableTest, CreateNotification_EntersTheThreadWithItsWin32StartAddress) {
  oxm::ProcessResult process = Spawn();
  const LONG64 now = oxm::SystemTime();
  ULONG_PTR tid = AddThread(process.pid, 0, 0x7FFB12340000ULL);
  HeldThread thread(LookupThread(tid));
  HeldProcess record(Lookup(process.pid));
  EXPECT_EQ(PstGetProcessThread(thread.get()), record.get());
  EXPECT_EQ(PstGetPidThread(thread.get()), process.pid);
  EXPECT_EQ(PstGetTidThread(thread.get()), tid);
  EXPECT_EQ(PstGetStartAddressThread(thread.get()), 0x7FFB12340000ULL);
  EXPECT_EQ(PstGetStartTimeThread(thread.get()), now);
  EXPECT_EQ(PstGetFlagsExThread(thread.get()), PST_THREAD_CREATED | PST_THREAD_IN_TABLE) << "not the first";
  HeldThread byUid;
  ASSERT_EQ(PstLookupThread(PstGetUidThread(thread.get()), byUid.Out()), STATUS_SUCCESS);
  EXPECT_EQ(byUid.get(), thread.get());
  PETHREAD object;
  ASSERT_EQ(PstReferenceObjectThread(thread.get(), &object), STATUS_SUCCESS);
  EXPECT_EQ(reinterpret_cast<ULONG_PTR>(PsGetThreadId(object)), tid);
  ObDereferenceObject(object);
}

TEST_F(ThreadTableTest, ExitedThread_LeavesTheTableAndItsProcessAtOnce) {
  oxm::ProcessResult process = Spawn();
  HeldThread initial(LookupThread(process.initialTid));
  EXPECT_NE(PstGetFlagsThread(initial.get()) & PST_THREAD_FIRST, 0u);
  ULONG_PTR second = AddThread(process.pid);
  HeldThread held(LookupThread(second));
  EXPECT_EQ(PstGetFlagsThread(held.get()) & PST_THREAD_FIRST, 0u);

  ASSERT_EQ(oxm::ExitThread(process.initialTid), STATUS_SUCCESS);
  EXPECT_NE(PstGetFlagsThread(initial.get()) & PST_THREAD_EXITED, 0u);
  EXPECT_EQ(PstGetFlagsThread(initial.get()) & PST_THREAD_IN_TABLE, 0u);
  PETHREAD object;
  EXPECT_EQ(PstReferenceObjectThread(initial.get(), &object), STATUS_UNSUCCESSFUL);
  PstThread* out;
  EXPECT_EQ(PstLookupByTidThread(process.initialTid, &out), STATUS_NOT_FOUND);
  HeldProcess record(Lookup(process.pid));
  HeldThread first;
  ASSERT_EQ(PstReferenceFirstThreadProcess(record.get(), first.Out()), STATUS_SUCCESS);
  EXPECT_EQ(first.get(), held.get()) << "the earliest linked thread still in the table";
}

TEST_F(ThreadTableTest, ProcessWithoutThreadsLeft_HasNoFirstThreadAndANewThreadIsFirst) {
  oxm::ProcessSpec setup;
  setup.initialThread = false;
  oxm::ProcessResult process = oxm::CreateProcess(setup);
  HeldProcess record(Lookup(process.pid));
  HeldThread first;
  EXPECT_EQ(PstReferenceFirstThreadProcess(record.get(), first.Out()), STATUS_INVALID_PARAMETER);
  HeldThread thread(LookupThread(AddThread(process.pid)));
  EXPECT_NE(PstGetFlagsThread(thread.get()) & PST_THREAD_FIRST, 0u);
}

TEST_F(ThreadTableTest, ReusedTid_GetsANewRecordWithANewUid) {
  oxm::ProcessResult process = Spawn();
  ULONG_PTR tid = AddThread(process.pid, 0x800);
  HeldThread old(LookupThread(tid));
  ASSERT_EQ(oxm::ExitThread(tid), STATUS_SUCCESS);
  PstThread* out;
  EXPECT_EQ(PstLookupByTidThread(tid, &out), STATUS_NOT_FOUND);
  const ULONG64 oldUid = PstGetUidThread(old.get());
  old.Reset();
  ASSERT_EQ(AddThread(process.pid, 0x800), 0x800u) << "the old thread object is gone";
  HeldThread fresh(LookupThread(0x800));
  EXPECT_NE(PstGetUidThread(fresh.get()), oldUid);
}

TEST_F(ThreadTableTest, ThreadOfAnUntrackedProcess_IsNotEntered) {
  PstTest::StopLibrary();
  oxm::ProcessResult early = Spawn();
  ASSERT_EQ(PstTest::StartLibrary(), STATUS_SUCCESS);
  HeldProcess record(Lookup(early.pid));
  ASSERT_EQ(PstUnregisterProcess(record.get()), STATUS_SUCCESS);
  ULONG_PTR tid = AddThread(early.pid);
  PstThread* out;
  EXPECT_EQ(PstLookupByTidThread(tid, &out), STATUS_NOT_FOUND);
}

TEST_F(ThreadTableTest, Counters_AreBoundedAndDecrementStopsAtZero) {
  oxm::ProcessResult process = Spawn();
  HeldThread thread(LookupThread(process.initialTid));
  EXPECT_EQ(PstDecrementCounterThread(thread.get(), 2), STATUS_NOT_FOUND);
  EXPECT_EQ(PstGetCounterThread(thread.get(), 2), 0u);
  EXPECT_EQ(PstIncrementCounterThread(thread.get(), 2), STATUS_SUCCESS);
  EXPECT_EQ(PstIncrementCounterThread(thread.get(), 15), STATUS_SUCCESS);
  EXPECT_EQ(PstGetCounterFlagsThread(thread.get()), (1u << 2) | (1u << 15));
  ULONG mask = 0;
  EXPECT_EQ(PstLookupFlagsByTidThread(process.initialTid, nullptr, &mask), STATUS_SUCCESS);
  EXPECT_EQ(mask, (1u << 2) | (1u << 15));
  EXPECT_EQ(PstResetCounterThread(thread.get(), 2), STATUS_SUCCESS);
  EXPECT_EQ(PstGetCounterThread(thread.get(), 2), 0u);
  for (ULONG index : {16u, 100u, 0xFFFFFFFFu}) {
    EXPECT_EQ(PstIncrementCounterThread(thread.get(), index), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(PstDecrementCounterThread(thread.get(), index), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(PstResetCounterThread(thread.get(), index), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(PstGetCounterThread(thread.get(), index), 0u);
  }
  EXPECT_EQ(PstGetCounterFlagsThread(thread.get()), 1u << 15) << "nothing outside the counters changed";
  EXPECT_EQ(PstUpdateFlagsThread(thread.get(), 0x100, PST_THREAD_CREATED) & PST_THREAD_CREATED, PST_THREAD_CREATED);
  EXPECT_EQ(PstGetFlagsThread(thread.get()) & (0x100 | PST_THREAD_CREATED), 0x100u);
}

TEST_F(ThreadTableTest, StartModuleImagePath_IsMadeOnFirstUseAndReplacedAfter) {
  oxm::ProcessResult process = Spawn();
  HeldThread thread(LookupThread(process.initialTid));
  EXPECT_EQ(PstReferenceStartModuleImagePathThread(thread.get()), nullptr);
  UNICODE_STRING first = RTL_CONSTANT_STRING(u"\\Windows\\System32\\ntdll.dll");
  UNICODE_STRING second = RTL_CONSTANT_STRING(u"\\Windows\\System32\\kernel32.dll");
  auto pagedStrings = [] {
    std::string report = oxm::PoolLeakReport("oxsr");
    size_t count = 0;
    for (size_t at = report.find("bytes PagedPool "); at != std::string::npos; at = report.find("bytes PagedPool ", at + 1)) {
      ++count;
    }
    return count;
  };
  const size_t pagedBefore = pagedStrings();
  ASSERT_EQ(PstSetStartModuleImagePathThread(thread.get(), &first), STATUS_SUCCESS);
  // The holder's name is read under its spin lock: it must not be pageable.
  EXPECT_EQ(pagedStrings(), pagedBefore);
  EXPECT_EQ(Take(PstReferenceStartModuleImagePathThread(thread.get())), psttest::Text(&first));
  ASSERT_EQ(PstSetStartModuleImagePathThread(thread.get(), &second), STATUS_SUCCESS);
  oxm::RunAtIrql(DISPATCH_LEVEL, [&] {
    OxStringRef* name = PstReferenceStartModuleImagePathThread(thread.get());
    ASSERT_NE(name, nullptr);
    EXPECT_EQ(OxGetStringRef(name)->Length, second.Length);
    OxDereferenceStringRef(name);
  });
  ASSERT_EQ(PstSetStartAddressThread(thread.get(), 0x1234), STATUS_SUCCESS);
  EXPECT_EQ(PstGetStartAddressThread(thread.get()), 0x1234u);
}

BOOLEAN CollectTid(PstThread* thread, PVOID context) {
  static_cast<std::vector<ULONG64>*>(context)->push_back(PstGetTidThread(thread));
  return TRUE;
}

TEST_F(ThreadTableTest, EnumerationByProcess_FollowsRegistrationOrder) {
  oxm::ProcessResult process = Spawn();
  ULONG_PTR second = AddThread(process.pid);
  ULONG_PTR third = AddThread(process.pid);
  HeldProcess record(Lookup(process.pid));
  std::vector<ULONG64> tids;
  ASSERT_EQ(PstEnumThreadsByProcess(record.get(), CollectTid, &tids), STATUS_SUCCESS);
  EXPECT_EQ(tids, (std::vector<ULONG64>{process.initialTid, second, third}));
  tids.clear();
  ASSERT_EQ(PstEnumThreads(CollectTid, &tids), STATUS_SUCCESS);
  EXPECT_EQ(tids.size(), 3u);
}

class ThreadTableConcurrencyTest : public ThreadTableTest {};

TEST_F(ThreadTableConcurrencyTest, FirstStartModulePaths_LeaveOneHolderWithTheLosersName) {
  oxm::ProcessResult process = Spawn();
  for (int round = 0; round < 20; ++round) {
    HeldThread thread(LookupThread(AddThread(process.pid)));
    UNICODE_STRING names[2] = {RTL_CONSTANT_STRING(u"\\a.dll"), RTL_CONSTANT_STRING(u"\\b.dll")};
    std::atomic<int> ready{0};
    std::vector<std::thread> racers;
    for (int i = 0; i < 2; ++i) {
      racers.emplace_back([&, i] {
        ++ready;
        while (ready.load() < 2) {
        }
        EXPECT_EQ(PstSetStartModuleImagePathThread(thread.get(), &names[i]), STATUS_SUCCESS);
      });
    }
    for (auto& racer : racers) racer.join();
    std::u16string name = Take(PstReferenceStartModuleImagePathThread(thread.get()));
    EXPECT_TRUE(name == u"\\a.dll" || name == u"\\b.dll") << "one holder, one of the names";
  }
}

}  // namespace
