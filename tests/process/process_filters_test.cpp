// Process and thread filters: order of calls, catch-up of existing processes and threads, refusal,
// validation, contexts and their release.
#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "pst_fixture.h"

namespace {

using psttest::HeldProcess;
using psttest::PstTest;

// One filter's observations. Routines may run on several host threads.
struct Observer {
  std::string name;
  NTSTATUS refuse = STATUS_SUCCESS;
  ULONG_PTR contextValue = 0;  // returned by the context routines (0: none)
  std::vector<std::string>* journal = nullptr;
  std::mutex lock;
  std::vector<ULONG64> created;
  std::vector<ULONG64> exited;
  std::vector<ULONG64> threadsCreated;
  std::vector<ULONG64> threadsExited;
  std::map<ULONG_PTR, int> freed;  // context value -> times freed
  std::vector<ULONG_PTR> seenContexts;
  std::atomic<bool>* gate = nullptr;  // when set, catch-up calls wait for it
  std::atomic<bool> registering{true};
  std::atomic<bool> inCatchUp{false};  // a catch-up call is waiting at the gate

  void Log(const std::string& what) {
    if (journal != nullptr) journal->push_back(name + ":" + what);
  }
};
std::mutex gJournalLock;

NTSTATUS OnProcessCreate(PVOID context, PstProcess* process, ULONG_PTR value) {
  auto* o = static_cast<Observer*>(context);
  if (o->gate != nullptr && o->registering) {
    o->inCatchUp = true;
    while (!o->gate->load()) std::this_thread::yield();
  }
  std::lock_guard<std::mutex> guard(o->lock);
  o->created.push_back(PstGetPidProcess(process));
  o->seenContexts.push_back(value);
  {
    std::lock_guard<std::mutex> journal(gJournalLock);
    o->Log("create " + std::to_string(PstGetPidProcess(process)));
  }
  return o->refuse;
}

NTSTATUS OnProcessExit(PVOID context, PstProcess* process) {
  auto* o = static_cast<Observer*>(context);
  std::lock_guard<std::mutex> guard(o->lock);
  o->exited.push_back(PstGetPidProcess(process));
  std::lock_guard<std::mutex> journal(gJournalLock);
  o->Log("exit");
  return STATUS_SUCCESS;
}

ULONG_PTR OnProcessContextCreate(PVOID context, PstProcess* process) {
  auto* o = static_cast<Observer*>(context);
  return o->contextValue == 0 ? 0 : o->contextValue + PstGetPidProcess(process);
}

void OnProcessContextFree(PVOID context, PstProcess* process, ULONG_PTR value) {
  auto* o = static_cast<Observer*>(context);
  std::lock_guard<std::mutex> guard(o->lock);
  ++o->freed[value];
}

NTSTATUS OnThreadCreate(PVOID context, PstThread* thread, ULONG_PTR value) {
  auto* o = static_cast<Observer*>(context);
  std::lock_guard<std::mutex> guard(o->lock);
  o->threadsCreated.push_back(PstGetTidThread(thread));
  return STATUS_SUCCESS;
}

void OnThreadExit(PVOID context, PstThread* thread) {
  auto* o = static_cast<Observer*>(context);
  std::lock_guard<std::mutex> guard(o->lock);
  o->threadsExited.push_back(PstGetTidThread(thread));
}

ULONG_PTR OnThreadContextCreate(PVOID context, PstThread* thread) { return 0x10000 + PstGetTidThread(thread); }

void OnThreadContextFree(PVOID context, PstThread* thread, ULONG_PTR value) {
  auto* o = static_cast<Observer*>(context);
  std::lock_guard<std::mutex> guard(o->lock);
  ++o->freed[value];
}

PstFilterRegistrationEx FullRegistration(ULONG priority) {
  PstFilterRegistrationEx registration = {};
  registration.Version = 1;
  registration.Priority = priority;
  registration.ProcessCreateNotify = OnProcessCreate;
  registration.ProcessExitNotify = OnProcessExit;
  registration.ProcessContextCreate = OnProcessContextCreate;
  registration.ProcessContextFree = OnProcessContextFree;
  registration.ThreadCreateNotify = OnThreadCreate;
  registration.ThreadExitNotify = OnThreadExit;
  return registration;
}

BOOLEAN CollectThreadContext(PstThread* thread, ULONG_PTR value, PVOID context) {
  static_cast<std::vector<ULONG_PTR>*>(context)->push_back(value);
  return TRUE;
}

class ProcessFiltersTest : public PstTest {
 protected:
  PstFilter* Register(Observer* observer, ULONG priority, PstFilterRegistrationEx registration = {}) {
    if (registration.ProcessCreateNotify == nullptr) registration = FullRegistration(priority);
    PstFilter* filter = nullptr;
    EXPECT_EQ(PstRegisterExFilter(&registration, observer, &filter), STATUS_SUCCESS);
    observer->registering = false;
    return filter;
  }
};

TEST_F(ProcessFiltersTest, Passes_CallHigherPrioritiesFirstAndEqualOnesInRegistrationOrder) {
  std::vector<std::string> journal;
  Observer low{"10"}, first{"20a"}, second{"20b"};
  for (Observer* o : {&low, &first, &second}) o->journal = &journal;
  PstFilter* filters[] = {Register(&low, 10), Register(&first, 20), Register(&second, 20)};
  journal.clear();
  oxm::ProcessResult process = Spawn();
  ASSERT_EQ(oxm::ExitProcess(process.pid), STATUS_SUCCESS);
  const std::string pid = std::to_string(process.pid);
  EXPECT_EQ(journal, (std::vector<std::string>{"20a:create " + pid, "20b:create " + pid, "10:create " + pid, "20a:exit",
                                               "20b:exit", "10:exit"}));
  EXPECT_EQ(first.threadsCreated, (std::vector<ULONG64>{process.initialTid}));
  EXPECT_EQ(first.threadsExited, (std::vector<ULONG64>{process.initialTid}));
  for (PstFilter* filter : filters) EXPECT_EQ(PstUnregisterFilter(filter), STATUS_SUCCESS);
}

TEST_F(ProcessFiltersTest, Refusal_FailsTheCreationAndReachesNoLowerFilter) {
  Observer refuser{"refuser"}, lower{"lower"};
  refuser.refuse = STATUS_ACCESS_DENIED;
  PstFilter* a = Register(&refuser, 20);
  PstFilter* b = Register(&lower, 10);
  lower.created.clear();
  oxm::ProcessResult result = oxm::CreateProcess({});
  EXPECT_EQ(result.status, STATUS_ACCESS_DENIED);
  EXPECT_TRUE(lower.created.empty());
  EXPECT_EQ(lower.exited, (std::vector<ULONG64>{result.pid})) << "the failed process still exits";
  HeldProcess record;
  ASSERT_EQ(PstLookupByPidAndTimestampProcess(result.pid, oxm::SystemTime(), record.Out()), STATUS_SUCCESS);
  EXPECT_EQ(PstGetFlagsProcess(record.get()) & (PST_PROCESS_CREATED | PST_PROCESS_EXITED), PST_PROCESS_EXITED);
  PstUnregisterFilter(a);
  PstUnregisterFilter(b);
}

class LegacyRefusalTest : public ProcessFiltersTest {
 protected:
  oxm::MachineConfig MachineConfiguration() const override {
    oxm::MachineConfig config = ProcessFiltersTest::MachineConfiguration();
    config.missingRoutines = {"PsSetCreateProcessNotifyRoutineEx2", "PsSetCreateProcessNotifyRoutineEx"};
    return config;
  }
};

TEST_F(LegacyRefusalTest, Refusal_TerminatesTheProcessWithTheFiltersStatus) {
  Observer refuser{"refuser"};
  refuser.refuse = STATUS_ACCESS_DENIED;
  PstFilter* filter = Register(&refuser, 1);
  oxm::ProcessResult result = oxm::CreateProcess({});
  EXPECT_EQ(result.status, STATUS_ACCESS_DENIED);
  EXPECT_EQ(refuser.exited, (std::vector<ULONG64>{result.pid}));
  PstUnregisterFilter(filter);
}

TEST_F(ProcessFiltersTest, Registration_CatchesUpExistingProcessesInStartOrderParentsFirstThenThreads) {
  const LONG64 base = oxm::SystemTime() - 100 * oxm::kSecond;
  auto spawnAt = [](LONG64 time, ULONG_PTR creatorTid) {
    oxm::ProcessSpec setup;
    setup.createTime = time;
    setup.creatorTid = creatorTid;
    return oxm::CreateProcess(setup);
  };
  oxm::ProcessResult later = spawnAt(base + 5 * oxm::kSecond, 0);
  oxm::ProcessResult earlier = spawnAt(base + 1 * oxm::kSecond, 0);
  oxm::ProcessResult parent = spawnAt(base + 3 * oxm::kSecond, 0);
  oxm::ProcessResult child = spawnAt(base + 3 * oxm::kSecond, parent.initialTid);
  ASSERT_EQ(oxm::ExitProcess(later.pid), STATUS_SUCCESS);
  oxm::ProcessResult last = spawnAt(base + 9 * oxm::kSecond, 0);

  Observer observer{"catch-up"};
  PstFilter* filter = Register(&observer, 5);
  auto at = [&](ULONG64 pid) {
    return std::find(observer.created.begin(), observer.created.end(), pid) - observer.created.begin();
  };
  EXPECT_EQ(std::count(observer.created.begin(), observer.created.end(), later.pid), 0) << "exited: not caught up";
  EXPECT_LT(at(earlier.pid), at(parent.pid));
  EXPECT_LT(at(parent.pid), at(child.pid)) << "same start time: the parent first";
  EXPECT_LT(at(child.pid), at(last.pid));
  EXPECT_LT(at(last.pid), at(oxm::kSystemProcessId)) << "the system process started with the library";
  std::vector<ULONG64> tids = observer.threadsCreated;
  std::sort(tids.begin(), tids.end());
  std::vector<ULONG64> expected = {earlier.initialTid, parent.initialTid, child.initialTid, last.initialTid};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(tids, expected);
  PstUnregisterFilter(filter);
}

TEST_F(ProcessFiltersTest, Registration_ChecksTheRecordInOrder) {
  auto none = [] { return PstFilterRegistrationEx{}; };
  struct Case {
    const char* what;
    PstFilterRegistrationEx registration;
    NTSTATUS expected;
  } cases[] = {
      {"no exit routine", [&] { auto r = FullRegistration(1); r.ProcessExitNotify = nullptr; return r; }(),
       STATUS_INVALID_PARAMETER},
      {"version 1 without thread routines",
       [&] { auto r = FullRegistration(1); r.ThreadCreateNotify = nullptr; r.ThreadExitNotify = nullptr; return r; }(),
       STATUS_INVALID_PARAMETER},
      {"version 0 without thread routines",
       [&] { auto r = FullRegistration(1); r.Version = 0; r.ThreadCreateNotify = nullptr; r.ThreadExitNotify = nullptr; return r; }(),
       STATUS_SUCCESS},
      {"only a process context free", [&] { auto r = FullRegistration(1); r.ProcessContextCreate = nullptr; return r; }(),
       STATUS_INVALID_PARAMETER_1},
      {"only a thread context free", [&] { auto r = FullRegistration(1); r.ThreadContextFree = OnThreadContextFree; return r; }(),
       STATUS_INVALID_PARAMETER_2},
      {"both context errors: the process one first",
       [&] { auto r = FullRegistration(1); r.ProcessContextFree = nullptr; r.ThreadContextCreate = OnThreadContextCreate; return r; }(),
       STATUS_INVALID_PARAMETER_1},
      {"nothing", none(), STATUS_INVALID_PARAMETER},
  };
  for (const Case& c : cases) {
    Observer observer{c.what};
    PstFilter* filter = nullptr;
    EXPECT_EQ(PstRegisterExFilter(&c.registration, &observer, &filter), c.expected) << c.what;
    if (NT_SUCCESS(c.expected)) PstUnregisterFilter(filter);
  }
  PstFilterRegistration old = {};
  old.Priority = 1;
  old.ProcessCreateNotify = OnProcessCreate;
  PstFilter* filter = nullptr;
  EXPECT_EQ(PstRegisterFilter(&old, nullptr, &filter), STATUS_INVALID_PARAMETER) << "the older record without an exit routine";
}

TEST_F(ProcessFiltersTest, Contexts_AreHandedOutAndFreedOnceAtDestructionOrUnregistration) {
  Observer observer{"contexts"};
  observer.contextValue = 0x5000000;
  PstFilterRegistrationEx registration = FullRegistration(1);
  registration.ThreadContextCreate = OnThreadContextCreate;
  registration.ThreadContextFree = OnThreadContextFree;
  PstFilter* filter = Register(&observer, 1, registration);
  oxm::ProcessResult gone = Spawn();
  oxm::ProcessResult staying = Spawn();
  {
    HeldProcess record(Lookup(staying.pid));
    EXPECT_EQ(PstGetContextProcess(record.get(), filter), 0x5000000 + staying.pid);
    EXPECT_EQ(PstGetContextProcess(record.get(), nullptr), 0u);
    psttest::HeldThread thread;
    ASSERT_EQ(PstLookupByTidThread(staying.initialTid, thread.Out()), STATUS_SUCCESS);
    EXPECT_EQ(PstGetContextThread(thread.get(), filter), 0x10000 + staying.initialTid);
    std::vector<ULONG_PTR> values;
    PstEnumThreadsByProcessEx(record.get(), filter, CollectThreadContext, &values);
    EXPECT_EQ(values, (std::vector<ULONG_PTR>{0x10000 + staying.initialTid}));
  }
  EXPECT_EQ(observer.seenContexts.back(), 0x5000000 + staying.pid) << "the create notification gets the value";

  ASSERT_EQ(oxm::ExitProcess(gone.pid), STATUS_SUCCESS);
  EXPECT_EQ(observer.freed[0x10000 + gone.initialTid], 1) << "thread context at the thread's destruction";
  AdvanceSeconds(300);
  Spawn();  // trims the exited record, which destroys it
  EXPECT_EQ(observer.freed[0x5000000 + gone.pid], 1);

  ASSERT_EQ(PstUnregisterFilter(filter), STATUS_SUCCESS);
  EXPECT_EQ(observer.freed[0x5000000 + staying.pid], 1);
  EXPECT_EQ(observer.freed[0x10000 + staying.initialTid], 1);
  for (const auto& [value, count] : observer.freed) EXPECT_EQ(count, 1) << std::hex << value;
}

TEST_F(ProcessFiltersTest, ContextOfZero_LeavesNoEntryAndNoEntryMemory_FreesTheValueAtOnce) {
  Observer zero{"zero"};
  PstFilter* zeroFilter = Register(&zero, 2);
  Observer value{"value"};
  value.contextValue = 0x7000000;
  PstFilter* valueFilter = Register(&value, 1);
  oxm::FailAllocationsWithTag("oxic");
  oxm::ProcessResult result = Spawn();
  oxm::ClearAllocationFailures();
  HeldProcess record(Lookup(result.pid));
  EXPECT_EQ(PstGetContextProcess(record.get(), zeroFilter), 0u);
  EXPECT_EQ(PstGetContextProcess(record.get(), valueFilter), 0u);
  EXPECT_EQ(value.freed[0x7000000 + result.pid], 1) << "freed when its entry could not be made";
  EXPECT_TRUE(zero.freed.empty());
  PstUnregisterFilter(zeroFilter);
  PstUnregisterFilter(valueFilter);
  EXPECT_EQ(value.freed[0x7000000 + result.pid], 1);
}

BOOLEAN CollectContext(PstProcess* process, ULONG_PTR value, PVOID context) {
  static_cast<std::vector<ULONG_PTR>*>(context)->push_back(value);
  return TRUE;
}

TEST_F(ProcessFiltersTest, EnumerationEx_HandsEachRecordsContext) {
  Observer observer{"enum"};
  observer.contextValue = 0x100000;
  PstFilter* filter = Register(&observer, 1);
  oxm::ProcessResult result = Spawn();
  std::vector<ULONG_PTR> values;
  PstEnumProcessesEx(filter, CollectContext, &values);
  std::sort(values.begin(), values.end());
  EXPECT_EQ(values, (std::vector<ULONG_PTR>{0x100000 + oxm::kSystemProcessId, 0x100000 + result.pid}));
  PstUnregisterFilter(filter);
}

class ProcessFiltersConcurrencyTest : public ProcessFiltersTest {};

TEST_F(ProcessFiltersConcurrencyTest, NewProcess_WaitsUntilARegisteringFilterCaughtUp) {
  std::vector<std::string> journal;
  Spawn();
  Observer observer{"f"};
  observer.journal = &journal;
  std::atomic<bool> gate{false};
  observer.gate = &gate;
  PstFilterRegistrationEx registration = FullRegistration(1);
  PstFilter* filter = nullptr;
  std::thread registrar([&] {
    ASSERT_EQ(PstRegisterExFilter(&registration, &observer, &filter), STATUS_SUCCESS);
  });
  std::atomic<ULONG_PTR> newPid{0};
  std::thread creator([&] {
    // Starts once the filter is on the list: the registrar is held in its catch-up.
    while (!observer.inCatchUp.load()) std::this_thread::yield();
    newPid = oxm::CreateProcess({}).pid;
  });
  for (int i = 0; i < 20000 && newPid.load() == 0; ++i) std::this_thread::yield();
  gate = true;
  registrar.join();
  creator.join();
  std::lock_guard<std::mutex> guard(gJournalLock);
  ASSERT_FALSE(journal.empty());
  EXPECT_EQ(journal.back(), "f:create " + std::to_string(newPid.load())) << "after every catch-up call";
  PstUnregisterFilter(filter);
}

TEST_F(ProcessFiltersConcurrencyTest, UnregistrationRacingDestruction_FreesEachContextOnce) {
  for (int round = 0; round < 30; ++round) {
    Observer observer{"race"};
    observer.contextValue = 0x1000000;
    PstFilter* filter = Register(&observer, 1);
    std::vector<PstProcess*> records;
    for (int i = 0; i < 8; ++i) {
      oxm::ProcessResult result = Spawn();
      PstProcess* record = Lookup(result.pid);
      PstUnregisterProcess(record);  // the lookup's reference is now the last
      records.push_back(record);
      oxm::ExitProcess(result.pid);
    }
    std::atomic<int> ready{0};
    std::thread dropper([&] {
      ++ready;
      while (ready.load() < 2) {
      }
      for (PstProcess* record : records) PstDereferenceProcess(record);
    });
    std::thread unregistrar([&] {
      ++ready;
      while (ready.load() < 2) {
      }
      EXPECT_EQ(PstUnregisterFilter(filter), STATUS_SUCCESS);
    });
    dropper.join();
    unregistrar.join();
    size_t total = 0;
    for (const auto& [value, count] : observer.freed) {
      EXPECT_EQ(count, 1) << std::hex << value;
      total += count;
    }
    EXPECT_EQ(total, records.size() + 1) << "every process context, and the system process's";
  }
}

}  // namespace
