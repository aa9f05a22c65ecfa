// The process table: entry from the notifications, the snapshot and registration; lookups;
// retention and trimming of exited records; pid reuse; environment strings; subsystem processes.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "ev_collection.h"
#include "pst_fixture.h"

namespace {

using psttest::HeldProcess;
using psttest::PstTest;
using psttest::Take;
using psttest::Text;

class ProcessTableTest : public PstTest {};

TEST_F(ProcessTableTest, CreateNotification_EntersALiveRecordWithTheCreatorAndTheProcessFacts) {
  oxm::ProcessResult parent = Spawn(u"\\Device\\HarddiskVolume2\\Windows\\explorer.exe");
  oxm::ProcessSpec setup;
  setup.creatorTid = parent.initialTid;
  setup.imagePath = u"\\Device\\HarddiskVolume2\\Windows\\notepad.exe";
  setup.commandLine = u"notepad.exe C:\\a.txt";
  setup.currentDirectory = u"C:\\Users\\u\\";
  setup.sessionId = 2;
  oxm::ProcessResult child = oxm::CreateProcess(setup);

  HeldProcess parentRecord(Lookup(parent.pid));
  HeldProcess record(Lookup(child.pid));
  ASSERT_TRUE(record);
  EXPECT_EQ(PstGetPidProcess(record.get()), child.pid);
  EXPECT_EQ(PstGetParentPidProcess(record.get()), parent.pid);
  EXPECT_EQ(PstGetParentUidProcess(record.get()), PstGetUidProcess(parentRecord.get()));
  EXPECT_EQ(PstGetInheritedFromUidProcess(record.get()), PstGetUidProcess(parentRecord.get()));
  EXPECT_EQ(PstGetSessionIdProcess(record.get()), 2u);
  EXPECT_EQ(Take(PstReferenceImagePathProcess(record.get())), setup.imagePath);
  EXPECT_EQ(Text(PstGetCommandLineProcess(record.get())), setup.commandLine);
  EXPECT_EQ(Text(PstGetStartingCurrentDirectoryProcess(record.get())), setup.currentDirectory);
  EXPECT_EQ(PstGetFlagsExProcess(record.get()), PST_PROCESS_CREATED | PST_PROCESS_IN_TABLE);
  EXPECT_EQ(PstGetExitTimeProcess(record.get()), 0);

  PEPROCESS kernelProcess;
  ASSERT_EQ(PsLookupProcessByProcessId(reinterpret_cast<HANDLE>(child.pid), &kernelProcess), STATUS_SUCCESS);
  HeldProcess byPointer;
  EXPECT_EQ(PstLookupByPointerProcess(kernelProcess, byPointer.Out()), STATUS_SUCCESS);
  EXPECT_EQ(byPointer.get(), record.get());
  EXPECT_EQ(PsGetProcessCreateTimeQuadPart(kernelProcess), PstGetStartTimeProcess(record.get()));
  ObDereferenceObject(kernelProcess);
  HeldProcess byUid;
  EXPECT_EQ(PstLookupProcess(PstGetUidProcess(record.get()), byUid.Out()), STATUS_SUCCESS);
  EXPECT_EQ(byUid.get(), record.get());
  ULONG64 uid = 0;
  EXPECT_EQ(PstLookupUidByPidProcess(child.pid, &uid), STATUS_SUCCESS);
  EXPECT_EQ(uid, PstGetUidProcess(record.get()));
  PFILE_OBJECT file;
  ASSERT_EQ(PstReferenceProcessFileObject(record.get(), &file), STATUS_SUCCESS);
  ObDereferenceObject(file);
}

// A UID holds bit 63, the start time's own bits 16 to 62 and the sequence number's low 16 bits:
// start times within one window of 2^16 x 100 ns share the middle bits, others do not.
TEST_F(ProcessTableTest, Uid_CarriesTheStartTimesBitsAndTheSequenceNumber) {
  const LONGLONG base = 0x01D9'1234'5678'0000LL;
  struct Case {
    LONGLONG startTime;
    bool sameWindowAsBase;
  } cases[] = {{base, true}, {base + 0xFFFF, true}, {base + 0x10000, false}, {base - 1, false},
               {base | (1LL << 62), false}};
  ULONG64 previousSequence = 0;
  for (const Case& c : cases) {
    oxm::ProcessSpec facts;
    facts.createTime = c.startTime;
    HeldProcess record(Lookup(oxm::CreateProcess(facts).pid));
    ASSERT_EQ(PstGetStartTimeProcess(record.get()), c.startTime);
    const ULONG64 uid = PstGetUidProcess(record.get());
    EXPECT_EQ(uid >> 63, 1u);
    EXPECT_EQ(uid & 0x7FFFFFFFFFFF0000ULL, static_cast<ULONG64>(c.startTime) & 0x7FFFFFFFFFFF0000ULL) << std::hex << uid;
    EXPECT_EQ((uid & 0x7FFFFFFFFFFF0000ULL) == (static_cast<ULONG64>(base) & 0x7FFFFFFFFFFF0000ULL), c.sameWindowAsBase)
        << std::hex << c.startTime;
    if (previousSequence != 0) EXPECT_EQ(uid & 0xFFFF, (previousSequence + 1) & 0xFFFF);
    previousSequence = uid & 0xFFFF;
  }
}

TEST_F(ProcessTableTest, LookupsOfNothing_ReturnNotFoundAndLeaveTheOutputAlone) {
  auto* sentinel = reinterpret_cast<PstProcess*>(0x1234);
  PstProcess* out = sentinel;
  EXPECT_EQ(PstLookupByPidProcess(0, &out), STATUS_NOT_FOUND);
  EXPECT_EQ(PstLookupByPidProcess(0x9990, &out), STATUS_NOT_FOUND);
  EXPECT_EQ(PstLookupByPidAndTimestampProcess(0x9990, oxm::SystemTime(), &out), STATUS_NOT_FOUND);
  EXPECT_EQ(PstLookupByPointerProcess(nullptr, &out), STATUS_NOT_FOUND);
  EXPECT_EQ(PstLookupProcess(0, &out), STATUS_NOT_FOUND);
  EXPECT_EQ(out, sentinel);
  EXPECT_EQ(PstLookupFlagsByPidProcess(0x9990, nullptr, nullptr), STATUS_NOT_FOUND);
}

TEST_F(ProcessTableTest, SystemProcess_FromTheSnapshotStartsWhenTheLibraryStarted) {
  HeldProcess system(Lookup(oxm::kSystemProcessId));
  EXPECT_EQ(PstGetStartTimeProcess(system.get()), oxm::SystemTime()) << "its kernel create time is 0";
  EXPECT_EQ(PstGetFlagsProcess(system.get()) & PST_PROCESS_CREATED, PST_PROCESS_CREATED);
  EXPECT_EQ(PstGetCommandLineProcess(system.get()), nullptr);
}

TEST_F(ProcessTableTest, ExitedRecord_IsFoundByUidAndTimeOnlyUntil300SecondsAfterItsExit) {
  oxm::ProcessResult result = Spawn();
  HeldProcess record(Lookup(result.pid));
  const ULONG64 uid = PstGetUidProcess(record.get());
  const LONG64 started = PstGetStartTimeProcess(record.get());
  PEPROCESS kernelProcess;
  ASSERT_EQ(PsLookupProcessByProcessId(reinterpret_cast<HANDLE>(result.pid), &kernelProcess), STATUS_SUCCESS);
  AdvanceSeconds(5);
  ASSERT_EQ(oxm::ExitProcess(result.pid), STATUS_SUCCESS);
  EXPECT_EQ(PstGetExitTimeProcess(record.get()), oxm::SystemTime());
  EXPECT_EQ(PstGetFlagsProcess(record.get()) & PST_PROCESS_EXITED, PST_PROCESS_EXITED);
  PEPROCESS object;
  EXPECT_EQ(PstReferenceObjectProcess(record.get(), &object), STATUS_UNSUCCESSFUL);
  PFILE_OBJECT file;
  EXPECT_EQ(PstReferenceProcessFileObject(record.get(), &file), STATUS_INVALID_PARAMETER);
  record.Reset();

  PstProcess* out;
  EXPECT_EQ(PstLookupByPidProcess(result.pid, &out), STATUS_NOT_FOUND);
  EXPECT_EQ(PstLookupByPointerProcess(kernelProcess, &out), STATUS_NOT_FOUND);
  EXPECT_EQ(PstLookupUidByPidProcess(result.pid, nullptr), STATUS_NOT_FOUND);
  EXPECT_EQ(PstLookupFlagsByPidProcess(result.pid, nullptr, nullptr), STATUS_NOT_FOUND);
  ObDereferenceObject(kernelProcess);
  HeldProcess byTime;
  EXPECT_EQ(PstLookupByPidAndTimestampProcess(result.pid, started + 1, byTime.Out()), STATUS_SUCCESS);
  byTime.Reset();

  // No new process: nothing trims, however long.
  AdvanceSeconds(600);
  HeldProcess kept;
  EXPECT_EQ(PstLookupProcess(uid, kept.Out()), STATUS_SUCCESS);
  kept.Reset();

  // The trim rides on the next entry into the tables.
  Spawn();
  EXPECT_EQ(PstLookupProcess(uid, &out), STATUS_NOT_FOUND);
}

TEST_F(ProcessTableTest, Trim_TakesExactlyTheRecordsWhoseRetentionEnded) {
  oxm::ProcessResult first = Spawn();
  oxm::ProcessResult second = Spawn();
  ULONG64 firstUid = 0;
  ULONG64 secondUid = 0;
  PstLookupUidByPidProcess(first.pid, &firstUid);
  PstLookupUidByPidProcess(second.pid, &secondUid);
  ASSERT_EQ(oxm::ExitProcess(first.pid), STATUS_SUCCESS);
  AdvanceSeconds(10);
  ASSERT_EQ(oxm::ExitProcess(second.pid), STATUS_SUCCESS);

  AdvanceSeconds(289);  // 299 s after the first exit
  Spawn();
  HeldProcess held;
  EXPECT_EQ(PstLookupProcess(firstUid, held.Out()), STATUS_SUCCESS);
  held.Reset();
  AdvanceSeconds(1);  // exactly 300 s
  Spawn();
  EXPECT_EQ(PstLookupProcess(firstUid, held.Out()), STATUS_NOT_FOUND);
  EXPECT_EQ(PstLookupProcess(secondUid, held.Out()), STATUS_SUCCESS);
}

TEST_F(ProcessTableTest, ReusedPid_IsResolvedByPidAndTime) {
  const LONG64 t0 = oxm::SystemTime();
  oxm::ProcessSpec setup;
  setup.pid = 0x400;
  ASSERT_EQ(oxm::CreateProcess(setup).status, STATUS_SUCCESS);
  HeldProcess old(Lookup(0x400));
  AdvanceSeconds(10);
  ASSERT_EQ(oxm::ExitProcess(0x400), STATUS_SUCCESS);  // t0 + 10 s
  AdvanceSeconds(10);
  ASSERT_EQ(oxm::CreateProcess(setup).status, STATUS_SUCCESS) << "the old object is gone: nothing kept it";
  HeldProcess fresh(Lookup(0x400));  // started at t0 + 20 s
  ASSERT_NE(fresh.get(), old.get());
  EXPECT_NE(PstGetUidProcess(fresh.get()), PstGetUidProcess(old.get()));

  struct Case {
    LONG64 time;
    PstProcess* expected;
    const char* what;
  } cases[] = {
      {t0 + 5 * oxm::kSecond, old.get(), "within the old life"},
      {t0 + 10 * oxm::kSecond, old.get(), "at the old exit"},
      {t0 + 25 * oxm::kSecond, fresh.get(), "after the new start"},
      {t0 - oxm::kSecond, old.get(), "before every start: the nearest start"},
      {t0 + 12 * oxm::kSecond, old.get(), "between exit and start, nearer the exit"},
      {t0 + 18 * oxm::kSecond, fresh.get(), "between exit and start, nearer the start"},
      {t0 + 15 * oxm::kSecond, fresh.get(), "a tie: the more recently entered"},
  };
  for (const Case& c : cases) {
    HeldProcess found;
    ASSERT_EQ(PstLookupByPidAndTimestampProcess(0x400, c.time, found.Out()), STATUS_SUCCESS) << c.what;
    EXPECT_EQ(found.get(), c.expected) << c.what;
  }
}

TEST_F(ProcessTableTest, RegistrationBeforeTheNotification_LeavesOneUpdatedRecord) {
  PstProcess* registered = nullptr;
  oxm::ProcessSpec setup;
  setup.imagePath = u"\\Device\\HarddiskVolume2\\Windows\\real.exe";
  setup.commandLine = u"real.exe";
  setup.beforeNotify = [&](PEPROCESS process) {
    UNICODE_STRING name = RTL_CONSTANT_STRING(u"\\Device\\HarddiskVolume2\\registered.exe");
    ASSERT_EQ(PstRegisterProcess(process, 0x44, &name, &registered), STATUS_SUCCESS);
    EXPECT_EQ(PstGetFlagsProcess(registered) & PST_PROCESS_CREATED, 0u);
    EXPECT_EQ(PstGetCommandLineProcess(registered), nullptr) << "registration captures nothing";
    PstProcess* second = nullptr;
    EXPECT_EQ(PstRegisterProcess(process, 0x44, &name, &second), STATUS_ALREADY_REGISTERED);
    EXPECT_EQ(second, nullptr);
  };
  oxm::ProcessResult result = oxm::CreateProcess(setup);
  ASSERT_NE(registered, nullptr);
  HeldProcess found(Lookup(result.pid));
  EXPECT_EQ(found.get(), registered);
  EXPECT_EQ(PstGetParentPidProcess(registered), 0x44u);
  EXPECT_EQ(Take(PstReferenceImagePathProcess(registered)), setup.imagePath) << "the notification's name replaces it";
  EXPECT_EQ(Text(PstGetCommandLineProcess(registered)), setup.commandLine) << "captured by the notification";
  EXPECT_EQ(PstGetFlagsProcess(registered) & PST_PROCESS_CREATED, PST_PROCESS_CREATED);
  PstDereferenceProcess(registered);
}

TEST_F(ProcessTableTest, Unregister_TakesTheRecordOutAndKeepsTheCallersReference) {
  oxm::ProcessResult result = Spawn();
  HeldProcess record(Lookup(result.pid));
  EXPECT_EQ(PstUnregisterProcess(record.get()), STATUS_SUCCESS);
  EXPECT_EQ(PstUnregisterProcess(record.get()), STATUS_NOT_FOUND);
  EXPECT_EQ(PstGetFlagsProcess(record.get()) & PST_PROCESS_IN_TABLE, 0u);
  PstProcess* out;
  EXPECT_EQ(PstLookupByPidProcess(result.pid, &out), STATUS_NOT_FOUND);
  EXPECT_EQ(oxm::ExitProcess(result.pid), STATUS_SUCCESS) << "an exit of an unknown pid changes nothing";
}

TEST_F(ProcessTableTest, Exit_DropsThePidFromProcessIdCollections) {
  oxm::ProcessResult leaving = Spawn();
  oxm::ProcessResult staying = Spawn();
  EvCollection* pids = nullptr;
  ASSERT_EQ(EvCreateCollection(EvCollectionProcessIds, 0, &pids), STATUS_SUCCESS);
  for (ULONG pid : {static_cast<ULONG>(leaving.pid), static_cast<ULONG>(staying.pid)}) {
    ASSERT_EQ(EvAddItemCollection(pids, &pid, sizeof(pid)), STATUS_SUCCESS);
  }
  ASSERT_EQ(oxm::ExitProcess(leaving.pid), STATUS_SUCCESS);
  const ULONG left = static_cast<ULONG>(leaving.pid);
  const ULONG kept = static_cast<ULONG>(staying.pid);
  EXPECT_FALSE(EvMatchCollection(pids, &left, sizeof(left)));
  EXPECT_TRUE(EvMatchCollection(pids, &kept, sizeof(kept)));
  EvDereferenceObject(pids);
}

BOOLEAN CollectPid(PstProcess* process, PVOID context) {
  static_cast<std::vector<ULONG64>*>(context)->push_back(PstGetPidProcess(process));
  return TRUE;
}

BOOLEAN StopAtFirst(PstProcess* process, PVOID context) {
  ++*static_cast<int*>(context);
  return FALSE;
}

TEST_F(ProcessTableTest, Enumeration_ListsLiveRecordsUntilTheCallbackStops) {
  oxm::ProcessResult a = Spawn();
  oxm::ProcessResult b = Spawn();
  ASSERT_EQ(oxm::ExitProcess(a.pid), STATUS_SUCCESS);
  std::vector<ULONG64> pids;
  ASSERT_EQ(PstEnumProcesses(CollectPid, &pids), STATUS_SUCCESS);
  std::sort(pids.begin(), pids.end());
  EXPECT_EQ(pids, (std::vector<ULONG64>{oxm::kSystemProcessId, b.pid}));
  int calls = 0;
  PstEnumProcesses(StopAtFirst, &calls);
  EXPECT_EQ(calls, 1);
}

TEST_F(ProcessTableTest, LookupsAtDispatchLevel_UseTheTableSpinLock) {
  oxm::ProcessResult result = Spawn();
  ASSERT_EQ(EfAddProcessCounter(result.pid, 3), STATUS_SUCCESS);
  oxm::RunAtIrql(DISPATCH_LEVEL, [&] {
    PstProcess* process = nullptr;
    EXPECT_EQ(PstLookupByPidProcess(result.pid, &process), STATUS_SUCCESS);
    ULONG flags = 0;
    ULONG mask = 0;
    EXPECT_EQ(PstLookupFlagsByPidProcess(result.pid, &flags, &mask), STATUS_SUCCESS);
    EXPECT_EQ(mask, 1u << 3);
    EXPECT_EQ(flags & PST_PROCESS_CREATED, PST_PROCESS_CREATED);
    PstThread* thread = nullptr;
    EXPECT_EQ(PstLookupByTidThread(result.initialTid, &thread), STATUS_SUCCESS);
    if (thread != nullptr) PstDereferenceThreadDeferDelete(thread);
    if (process != nullptr) PstDereferenceProcessDeferDelete(process);
  });
}

TEST_F(ProcessTableTest, SubtreeMark_IsClearedThroughMarkedDescendantsEvenPastAnExitedOne) {
  oxm::ProcessResult a = Spawn();
  oxm::ProcessResult b = Spawn(u"\\b.exe", a.initialTid);
  oxm::ProcessResult c = Spawn(u"\\c.exe", b.initialTid);
  oxm::ProcessResult d = Spawn(u"\\d.exe", a.initialTid);
  HeldProcess ra(Lookup(a.pid));
  HeldProcess rb(Lookup(b.pid));
  HeldProcess rc(Lookup(c.pid));
  HeldProcess rd(Lookup(d.pid));
  PstUpdateFlagsProcess(rc.get(), PST_PROCESS_SUBTREE_MARK, 0);
  ASSERT_EQ(oxm::ExitProcess(b.pid), STATUS_SUCCESS);  // unmarked: nothing to clear
  EXPECT_NE(PstGetFlagsProcess(rc.get()) & PST_PROCESS_SUBTREE_MARK, 0u);
  PstUpdateFlagsProcess(ra.get(), PST_PROCESS_SUBTREE_MARK, 0);
  PstUpdateFlagsProcess(rb.get(), PST_PROCESS_SUBTREE_MARK, 0);
  ASSERT_EQ(oxm::ExitProcess(a.pid), STATUS_SUCCESS);
  for (PstProcess* p : {ra.get(), rb.get(), rc.get()}) EXPECT_EQ(PstGetFlagsProcess(p) & PST_PROCESS_SUBTREE_MARK, 0u);
  EXPECT_EQ(PstGetFlagsProcess(rd.get()) & PST_PROCESS_SUBTREE_MARK, 0u) << "never marked";
}

// ---------------------------------------------------------------------------------------------
// Environment strings from user memory.

TEST_F(ProcessTableTest, UnnormalizedParameters_AreReadAsOffsetsFromTheBlock) {
  oxm::ProcessSpec setup;
  setup.commandLine = u"tool.exe -x";
  setup.currentDirectory = u"D:\\build\\";
  setup.unnormalizedParameters = true;
  oxm::ProcessResult result = oxm::CreateProcess(setup);
  HeldProcess record(Lookup(result.pid));
  EXPECT_EQ(Text(PstGetCommandLineProcess(record.get())), setup.commandLine);
  EXPECT_EQ(Text(PstGetStartingCurrentDirectoryProcess(record.get())), setup.currentDirectory);
}

// The legacy notification gives no command line, so both strings come from user memory.
class EnvironmentFaultTest : public PstTest {
 protected:
  oxm::MachineConfig MachineConfiguration() const override {
    oxm::MachineConfig config = PstTest::MachineConfiguration();
    config.missingRoutines = {"PsSetCreateProcessNotifyRoutineEx2", "PsSetCreateProcessNotifyRoutineEx"};
    return config;
  }
  void TearDown() override {
    oxm::SetUserMemoryReadHook(nullptr);
    PstTest::TearDown();
  }
};

TEST_F(EnvironmentFaultTest, ParametersPointerOutsideUserMemory_EndsTheCaptureQuietly) {
  oxm::ProcessSpec setup;
  setup.commandLine = u"victim.exe";
  setup.beforeNotify = [](PEPROCESS process) {
    ULONG_PTR pid = reinterpret_cast<ULONG_PTR>(PsGetProcessId(process));
    auto [peb, size] = oxm::UserRegionOf(pid, oxm::UserRegion::Peb);
    ULONG_PTR kernelAddress = 0xFFFFF80000400000ULL;
    ASSERT_EQ(oxm::WriteUserMemory(pid, static_cast<char*>(peb) + OXK_PEB_PROCESS_PARAMETERS_OFFSET, &kernelAddress,
                                   sizeof(kernelAddress)),
              STATUS_SUCCESS);
  };
  oxm::ProcessResult result = oxm::CreateProcess(setup);
  HeldProcess record(Lookup(result.pid));
  EXPECT_EQ(PstGetCommandLineProcess(record.get()), nullptr);
  EXPECT_EQ(PstGetStartingCurrentDirectoryProcess(record.get()), nullptr);
}

TEST_F(EnvironmentFaultTest, FaultingStringText_EndsTheCaptureAndKeepsWhatCameBefore) {
  struct Case {
    oxm::UserRegion faulting;
    bool lineKept;
  } cases[] = {{oxm::UserRegion::CommandLine, false}, {oxm::UserRegion::CurrentDirectory, true}};
  for (const Case& c : cases) {
    oxm::ProcessSpec setup;
    setup.commandLine = u"cmd.exe /c dir";
    setup.currentDirectory = u"C:\\Temp\\";
    setup.beforeNotify = [&](PEPROCESS process) {
      ULONG_PTR pid = reinterpret_cast<ULONG_PTR>(PsGetProcessId(process));
      auto [text, size] = oxm::UserRegionOf(pid, c.faulting);
      oxm::MakeUserMemoryFault(pid, static_cast<char*>(text) + 2, 2);
    };
    oxm::ProcessResult result = oxm::CreateProcess(setup);
    HeldProcess record(Lookup(result.pid));
    EXPECT_EQ(PstGetCommandLineProcess(record.get()) != nullptr, c.lineKept);
    EXPECT_EQ(PstGetStartingCurrentDirectoryProcess(record.get()), nullptr);
  }
}

TEST_F(EnvironmentFaultTest, LengthChangedAfterItWasRead_IsNotReadAgain) {
  // A user thread of the process makes the directory's length huge once its header was read.
  oxm::ProcessSpec setup;
  setup.commandLine = u"a.exe";
  setup.currentDirectory = u"C:\\Short\\";
  std::pair<void*, size_t> parameters{};
  setup.beforeNotify = [&](PEPROCESS process) {
    parameters = oxm::UserRegionOf(reinterpret_cast<ULONG_PTR>(PsGetProcessId(process)), oxm::UserRegion::Parameters);
  };
  bool headerRead = false;
  bool rewritten = false;
  oxm::SetUserMemoryReadHook([&](ULONG_PTR pid, const void* address, size_t length) {
    if (parameters.first == nullptr) return;
    char* header = static_cast<char*>(parameters.first) + OXK_PARAMETERS_CURRENT_DIRECTORY_OFFSET;
    if (address == header) {
      headerRead = true;  // read now: change it before the next read
      return;
    }
    if (headerRead && !rewritten) {
      USHORT huge = 0xFFF0;
      oxm::WriteUserMemory(pid, header, &huge, sizeof(huge));
      oxm::WriteUserMemory(pid, header + 2, &huge, sizeof(huge));
      rewritten = true;
    }
  });
  oxm::ProcessResult result = oxm::CreateProcess(setup);
  oxm::SetUserMemoryReadHook(nullptr);
  ASSERT_TRUE(rewritten);
  HeldProcess record(Lookup(result.pid));
  EXPECT_EQ(Text(PstGetStartingCurrentDirectoryProcess(record.get())), setup.currentDirectory);
  EXPECT_EQ(Text(PstGetCommandLineProcess(record.get())), setup.commandLine);
}

// ---------------------------------------------------------------------------------------------
// Subsystem processes.

TEST_F(ProcessTableTest, SubsystemCommandLine_IsJoinedFromItsArguments) {
  struct Case {
    std::u16string arguments;
    const char16_t* joined;  // null: no command line
  } cases[] = {
      {std::u16string(u"ls\0a b\0\0", 8), u"ls \"a b\" \"\""},
      {std::u16string(u"a\"b\0", 4), u"a\\\"b"},
      {std::u16string(u"c:\\x\0y", 6), u"c:\\\\x y"},
      {std::u16string(u"\0", 1), u"\"\""},
      {std::u16string(), nullptr},
  };
  for (const Case& c : cases) {
    oxm::ProcessSpec setup;
    setup.subsystem = oxm::Subsystem::Linux;
    setup.commandLine = c.arguments;
    oxm::ProcessResult result = oxm::CreateProcess(setup);
    HeldProcess record(Lookup(result.pid));
    PCUNICODE_STRING line = PstGetCommandLineProcess(record.get());
    if (c.joined == nullptr) {
      EXPECT_EQ(line, nullptr);
      continue;
    }
    EXPECT_EQ(Text(line), std::u16string(c.joined));
    EXPECT_EQ(PstGetFlagsExProcess(record.get()) & (PST_PROCESS_SUBSYSTEM | PST_PROCESS_NO_IMAGE_AT_CREATE),
              PST_PROCESS_SUBSYSTEM | PST_PROCESS_NO_IMAGE_AT_CREATE);
    EXPECT_EQ(PstGetStartingCurrentDirectoryProcess(record.get()), nullptr) << "no environment capture";
  }
}

// ---------------------------------------------------------------------------------------------
// The start-up snapshot.

class SnapshotTest : public PstTest {
 protected:
  bool StartsLibrary() const override { return false; }
};

TEST_F(SnapshotTest, RunningProcesses_AreEnteredParentsFirstWithTheirThreadsAndReleasedAtExit) {
  oxm::ProcessResult parent = Spawn(u"\\Device\\HarddiskVolume2\\parent.exe");
  oxm::ProcessSpec setup;
  setup.creatorTid = parent.initialTid;
  setup.commandLine = u"child.exe /s";
  setup.win32StartAddress = 0x140001000ULL;
  oxm::ProcessResult child = oxm::CreateProcess(setup);
  ULONG_PTR second = 0;
  oxm::ThreadSpec thread;
  thread.pid = child.pid;
  thread.win32StartAddress = 0;
  thread.startAddress = 0x7FFB00020000ULL;
  ASSERT_EQ(oxm::CreateThread(thread, &second), STATUS_SUCCESS);
  AdvanceSeconds(3);
  ASSERT_EQ(StartLibrary(), STATUS_SUCCESS);

  HeldProcess parentRecord(Lookup(parent.pid));
  HeldProcess childRecord(Lookup(child.pid));
  EXPECT_EQ(PstGetParentPidProcess(childRecord.get()), parent.pid) << "the inherited-from process";
  EXPECT_EQ(PstGetParentUidProcess(childRecord.get()), PstGetUidProcess(parentRecord.get()));
  EXPECT_EQ(PstGetFlagsProcess(childRecord.get()) & (PST_PROCESS_CREATED | PST_PROCESS_NO_IMAGE_AT_CREATE),
            PST_PROCESS_CREATED);
  EXPECT_EQ(Text(PstGetCommandLineProcess(childRecord.get())), setup.commandLine) << "captured from user memory";

  psttest::HeldThread first;
  ASSERT_EQ(PstLookupByTidThread(child.initialTid, first.Out()), STATUS_SUCCESS);
  EXPECT_EQ(PstGetStartAddressThread(first.get()), setup.win32StartAddress);
  EXPECT_EQ(PstGetFlagsThread(first.get()) & (PST_THREAD_CREATED | PST_THREAD_FIRST), PST_THREAD_CREATED | PST_THREAD_FIRST);
  psttest::HeldThread other;
  ASSERT_EQ(PstLookupByTidThread(second, other.Out()), STATUS_SUCCESS);
  EXPECT_EQ(PstGetStartAddressThread(other.get()), thread.startAddress) << "the start address when Win32's is 0";
  EXPECT_EQ(PstGetStartTimeThread(other.get()), oxm::SystemTime() - 3 * oxm::kSecond) << "its kernel create time";
  first.Reset();
  other.Reset();

  // The snapshot kept no reference of its own on the kernel objects: once the processes exit,
  // nothing holds them.
  ASSERT_EQ(oxm::ExitProcess(child.pid), STATUS_SUCCESS);
  ASSERT_EQ(oxm::ExitProcess(parent.pid), STATUS_SUCCESS);
  for (const oxm::ProcessInfo& info : oxm::Processes()) EXPECT_FALSE(info.exited) << "process " << info.pid << " kept";
}

TEST_F(SnapshotTest, ModuleWithoutItsTables_LeavesTheLibraryRunningWithoutProcesses) {
  oxm::FailAllocationsWithTag("oxtl");
  ASSERT_EQ(StartLibrary(), STATUS_SUCCESS);
  oxm::ClearAllocationFailures();
  Spawn();
  PstProcess* out;
  EXPECT_EQ(PstLookupByPidProcess(oxm::kSystemProcessId, &out), STATUS_NOT_FOUND);
  PstFilterRegistration registration = {};
  registration.ProcessCreateNotify = [](PVOID, PstProcess*, ULONG_PTR) -> NTSTATUS { return STATUS_SUCCESS; };
  registration.ProcessExitNotify = [](PVOID, PstProcess*) -> NTSTATUS { return STATUS_SUCCESS; };
  PstFilter* filter;
  EXPECT_EQ(PstRegisterFilter(&registration, nullptr, &filter), STATUS_FLT_DELETING_OBJECT);
  EXPECT_EQ(oxm::ProcessNotifyRoutineCount(), 0u);
}

// ---------------------------------------------------------------------------------------------
// Older systems.

class LegacyNotificationTest : public PstTest {
 protected:
  oxm::MachineConfig MachineConfiguration() const override {
    oxm::MachineConfig config = PstTest::MachineConfiguration();
    config.missingRoutines = {"PsSetCreateProcessNotifyRoutineEx2", "PsSetCreateProcessNotifyRoutineEx",
                              "PsSetCreateThreadNotifyRoutineEx"};
    return config;
  }
};

TEST_F(LegacyNotificationTest, Creation_IsTrackedWithoutImageNameAndTheCurrentProcessAsCreator) {
  oxm::ProcessResult parent = Spawn();
  oxm::ProcessResult child = Spawn(u"\\child.exe", parent.initialTid);
  HeldProcess record(Lookup(child.pid));
  EXPECT_EQ(PstGetParentPidProcess(record.get()), parent.pid);
  EXPECT_NE(PstGetFlagsExProcess(record.get()) & PST_PROCESS_NO_IMAGE_AT_CREATE, 0u);
  EXPECT_EQ(PstReferenceImagePathProcess(record.get()), nullptr);
  EXPECT_EQ(Text(PstGetCommandLineProcess(record.get())), u"app.exe --run") << "captured from user memory";
}

// ---------------------------------------------------------------------------------------------
// Concurrency.

class ProcessTableConcurrencyTest : public PstTest {};

TEST_F(ProcessTableConcurrencyTest, CreationsExitsAndLookups_RunTogether) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 40;
  std::atomic<bool> done{false};
  std::thread reader([&] {
    while (!done.load()) {
      for (ULONG64 pid = 1000; pid < 1000 + 4 * kThreads * kRounds; pid += 4) {
        PstProcess* process;
        if (NT_SUCCESS(PstLookupByPidProcess(pid, &process))) {
          PstGetCounterFlagsProcess(process);
          PstDereferenceProcess(process);
        }
        PstLookupFlagsByPidProcess(pid, nullptr, nullptr);
      }
    }
  });
  std::vector<std::thread> workers;
  for (int t = 0; t < kThreads; ++t) {
    workers.emplace_back([&] {
      for (int round = 0; round < kRounds; ++round) {
        oxm::ProcessResult result = oxm::CreateProcess({});
        EXPECT_EQ(result.status, STATUS_SUCCESS);
        EXPECT_EQ(oxm::ExitProcess(result.pid), STATUS_SUCCESS);
      }
    });
  }
  for (auto& worker : workers) worker.join();
  done = true;
  reader.join();
}

}  // namespace
