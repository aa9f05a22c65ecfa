// Simulated processes, threads and tokens: notifications, ids and lookups, token queries, user
// memory with guarded reads, and the system's process list.
#include <gtest/gtest.h>
#include <oxkrnl/kernel.h>
#include <oxkrnl/machine.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "machine_fixture.h"

namespace {

class ProcessRoomTest : public oxtest::MachineTest {};

ULONG_PTR Id(HANDLE handle) { return reinterpret_cast<ULONG_PTR>(handle); }

// What the notify routines saw, in call order.
struct Call {
  std::string routine;
  ULONG_PTR pid = 0;
  ULONG_PTR other = 0;  // parent (legacy process), creating process (Ex), thread (threads)
  bool create = false;
  ULONG_PTR currentPid = 0;
  ULONG_PTR currentTid = 0;
  std::u16string image;
  std::u16string commandLine;
  ULONG flags = 0;
};
std::vector<Call> gCalls;
NTSTATUS gRefuseWith = STATUS_SUCCESS;

void Record(Call call) {
  call.currentPid = Id(PsGetCurrentProcessId());
  call.currentTid = Id(PsGetCurrentThreadId());
  gCalls.push_back(std::move(call));
}

std::u16string Text(PCUNICODE_STRING s) { return s ? std::u16string(s->Buffer, s->Length / 2) : u"<null>"; }

void LegacyProcess(HANDLE parent, HANDLE pid, BOOLEAN create) { Record({"legacy", Id(pid), Id(parent), create != 0}); }

void ExProcess(PEPROCESS process, HANDLE pid, PPS_CREATE_NOTIFY_INFO info) {
  Call call{"ex", Id(pid), info ? Id(info->CreatingThreadId.UniqueProcess) : 0, info != nullptr};
  if (info != nullptr) {
    call.image = Text(info->ImageFileName);
    call.commandLine = Text(info->CommandLine);
    call.flags = info->Flags;
    if (gRefuseWith != STATUS_SUCCESS) info->CreationStatus = gRefuseWith;
  }
  Record(call);
}

void Ex2Process(PEPROCESS process, HANDLE pid, PPS_CREATE_NOTIFY_INFO info) {
  Call call{"ex2", Id(pid), 0, info != nullptr};
  if (info != nullptr) call.flags = info->Flags;
  Record(call);
}

void LegacyThread(HANDLE pid, HANDLE tid, BOOLEAN create) { Record({"thread", Id(pid), Id(tid), create != 0}); }
void ExThread(HANDLE pid, HANDLE tid, BOOLEAN create) { Record({"thread-ex", Id(pid), Id(tid), create != 0}); }

class NotifyTest : public ProcessRoomTest {
 protected:
  void SetUp() override {
    ProcessRoomTest::SetUp();
    gCalls.clear();
    gRefuseWith = STATUS_SUCCESS;
  }
};

TEST_F(NotifyTest, ProcessCreation_CallsEachFormInOrderOnTheCreatingThread) {
  ASSERT_EQ(PsSetCreateProcessNotifyRoutine(LegacyProcess, FALSE), STATUS_SUCCESS);
  ASSERT_EQ(PsSetCreateProcessNotifyRoutineEx(ExProcess, FALSE), STATUS_SUCCESS);
  ASSERT_EQ(PsSetCreateProcessNotifyRoutineEx2(PsCreateProcessNotifySubsystems, reinterpret_cast<PVOID>(Ex2Process), FALSE),
            STATUS_SUCCESS);
  EXPECT_EQ(PsSetCreateProcessNotifyRoutineEx(ExProcess, FALSE), STATUS_INVALID_PARAMETER) << "registered twice";

  oxm::ProcessSpec parentSpec;
  parentSpec.imagePath = u"\\Device\\HarddiskVolume2\\Windows\\explorer.exe";
  oxm::ProcessResult parent = oxm::CreateProcess(parentSpec);
  ASSERT_EQ(parent.status, STATUS_SUCCESS);
  gCalls.clear();

  oxm::ProcessSpec setup;
  setup.creatorTid = parent.initialTid;
  setup.imagePath = u"\\Device\\HarddiskVolume2\\Windows\\notepad.exe";
  setup.commandLine = u"notepad.exe a.txt";
  oxm::ProcessResult child = oxm::CreateProcess(setup);
  ASSERT_EQ(child.status, STATUS_SUCCESS);
  EXPECT_EQ(child.pid % 4, 0u);
  EXPECT_EQ(child.initialTid % 4, 0u);

  ASSERT_EQ(gCalls.size(), 3u);
  EXPECT_EQ(gCalls[0].routine, "legacy");
  EXPECT_EQ(gCalls[0].other, parent.pid) << "parent id";
  EXPECT_EQ(gCalls[1].routine, "ex");
  EXPECT_EQ(gCalls[1].other, parent.pid) << "creating process";
  EXPECT_EQ(gCalls[1].image, setup.imagePath);
  EXPECT_EQ(gCalls[1].commandLine, setup.commandLine);
  EXPECT_EQ(gCalls[1].flags & 1, 1u) << "FileOpenNameAvailable";
  EXPECT_EQ(gCalls[2].routine, "ex2");
  for (const Call& call : gCalls) {
    EXPECT_TRUE(call.create);
    EXPECT_EQ(call.currentPid, parent.pid);
    EXPECT_EQ(call.currentTid, parent.initialTid);
  }

  gCalls.clear();
  ASSERT_EQ(oxm::ExitProcess(child.pid), STATUS_SUCCESS);
  ASSERT_EQ(gCalls.size(), 3u);
  for (const Call& call : gCalls) {
    EXPECT_FALSE(call.create);
    EXPECT_EQ(call.currentTid, child.initialTid) << call.routine << " runs on the last thread";
  }
  EXPECT_EQ(oxm::ExitProcess(child.pid), STATUS_INVALID_CID) << "exited already";
  EXPECT_EQ(PsSetCreateProcessNotifyRoutine(LegacyProcess, TRUE), STATUS_SUCCESS);
  EXPECT_EQ(PsSetCreateProcessNotifyRoutine(LegacyProcess, TRUE), STATUS_INVALID_PARAMETER);
}

TEST_F(NotifyTest, RefusedCreation_FailsTheProcessAndSendsItsExit) {
  ASSERT_EQ(PsSetCreateProcessNotifyRoutineEx(ExProcess, FALSE), STATUS_SUCCESS);
  ASSERT_EQ(PsSetCreateThreadNotifyRoutine(LegacyThread), STATUS_SUCCESS);
  gRefuseWith = STATUS_ACCESS_DENIED;
  oxm::ProcessResult result = oxm::CreateProcess({});
  EXPECT_EQ(result.status, STATUS_ACCESS_DENIED);
  ASSERT_EQ(gCalls.size(), 2u) << "no thread notification for a process that never started";
  EXPECT_TRUE(gCalls[0].create);
  EXPECT_FALSE(gCalls[1].create);
  EXPECT_EQ(gCalls[1].pid, result.pid);
  PEPROCESS process;
  EXPECT_EQ(PsLookupProcessByProcessId(reinterpret_cast<HANDLE>(result.pid), &process), STATUS_INVALID_CID)
      << "nothing holds the refused process";
}

TEST_F(NotifyTest, SubsystemProcesses_ReachOnlyTheEx2Form) {
  ASSERT_EQ(PsSetCreateProcessNotifyRoutineEx(ExProcess, FALSE), STATUS_SUCCESS);
  ASSERT_EQ(PsSetCreateProcessNotifyRoutineEx2(PsCreateProcessNotifySubsystems, reinterpret_cast<PVOID>(Ex2Process), FALSE),
            STATUS_SUCCESS);
  oxm::ProcessSpec setup;
  setup.subsystem = oxm::Subsystem::Linux;
  setup.commandLine = std::u16string(u"ls\0-l\0", 6);
  ASSERT_EQ(oxm::CreateProcess(setup).status, STATUS_SUCCESS);
  ASSERT_EQ(gCalls.size(), 1u);
  EXPECT_EQ(gCalls[0].routine, "ex2");
  EXPECT_EQ(gCalls[0].flags & 2, 2u) << "IsSubsystemProcess";
}

TEST_F(NotifyTest, ThreadNotifications_RunOnTheCreatorOrTheNewThread) {
  oxm::ProcessResult process = oxm::CreateProcess({});
  ASSERT_EQ(PsSetCreateThreadNotifyRoutine(LegacyThread), STATUS_SUCCESS);
  ASSERT_EQ(PsSetCreateThreadNotifyRoutineEx(PsCreateThreadNotifyNonSystem, reinterpret_cast<PVOID>(ExThread)),
            STATUS_SUCCESS);
  oxm::ThreadSpec setup;
  setup.pid = process.pid;
  setup.creatorTid = process.initialTid;
  ULONG_PTR tid = 0;
  ASSERT_EQ(oxm::CreateThread(setup, &tid), STATUS_SUCCESS);
  ASSERT_EQ(gCalls.size(), 2u);
  EXPECT_EQ(gCalls[0].currentTid, process.initialTid) << "legacy: the creator";
  EXPECT_EQ(gCalls[1].currentTid, tid) << "Ex: the new thread";
  EXPECT_EQ(gCalls[1].other, tid);

  gCalls.clear();
  ASSERT_EQ(oxm::ExitThread(tid), STATUS_SUCCESS);
  ASSERT_EQ(gCalls.size(), 2u);
  for (const Call& call : gCalls) {
    EXPECT_FALSE(call.create);
    EXPECT_EQ(call.currentTid, tid);
  }
  EXPECT_EQ(oxm::ExitThread(process.initialTid), STATUS_INVALID_PARAMETER) << "the last thread ends with the process";
  EXPECT_EQ(PsRemoveCreateThreadNotifyRoutine(LegacyThread), STATUS_SUCCESS);
  EXPECT_EQ(PsRemoveCreateThreadNotifyRoutine(LegacyThread), STATUS_PROCEDURE_NOT_FOUND);
}

std::atomic<int> gSlowCalls{0};
std::atomic<bool> gRelease{false};
void SlowProcess(PEPROCESS, HANDLE, PPS_CREATE_NOTIFY_INFO) {
  ++gSlowCalls;
  while (!gRelease.load()) std::this_thread::yield();
}

class NotifyConcurrencyTest : public NotifyTest {};

TEST_F(NotifyConcurrencyTest, Removal_WaitsForACallInProgress) {
  ASSERT_EQ(PsSetCreateProcessNotifyRoutineEx(SlowProcess, FALSE), STATUS_SUCCESS);
  gSlowCalls = 0;
  gRelease = false;
  std::thread creator([] { oxm::CreateProcess({}); });
  while (gSlowCalls.load() == 0) std::this_thread::yield();
  std::atomic<bool> removed{false};
  std::thread remover([&] {
    PsSetCreateProcessNotifyRoutineEx(SlowProcess, TRUE);
    removed = true;
  });
  for (int i = 0; i < 1000; ++i) std::this_thread::yield();
  EXPECT_FALSE(removed.load());
  gRelease = true;
  remover.join();
  creator.join();
  EXPECT_TRUE(removed.load());
}

TEST_F(ProcessRoomTest, Ids_AreMultiplesOfFourAndStayInUseUntilTheObjectIsGone) {
  EXPECT_EQ(Id(PsGetProcessId(PsInitialSystemProcess)), oxm::kSystemProcessId);
  oxm::ProcessSpec setup;
  setup.pid = 0x200;
  oxm::ProcessResult first = oxm::CreateProcess(setup);
  ASSERT_EQ(first.status, STATUS_SUCCESS);
  EXPECT_EQ(first.pid, 0x200u);
  EXPECT_EQ(oxm::CreateProcess(setup).status, STATUS_OBJECT_NAME_COLLISION);
  setup.pid = 0x201;
  EXPECT_EQ(oxm::CreateProcess(setup).status, STATUS_INVALID_PARAMETER);

  PEPROCESS held;
  ASSERT_EQ(PsLookupProcessByProcessId(reinterpret_cast<HANDLE>(0x200), &held), STATUS_SUCCESS);
  ASSERT_EQ(oxm::ExitProcess(0x200), STATUS_SUCCESS);
  EXPECT_EQ(PsGetProcessExitStatus(held), STATUS_SUCCESS);
  setup.pid = 0x200;
  EXPECT_EQ(oxm::CreateProcess(setup).status, STATUS_OBJECT_NAME_COLLISION) << "still referenced";
  ObDereferenceObject(held);
  EXPECT_EQ(oxm::CreateProcess(setup).status, STATUS_SUCCESS) << "the id is free again";

  PETHREAD thread;
  EXPECT_EQ(PsLookupThreadByThreadId(reinterpret_cast<HANDLE>(first.initialTid), &thread), STATUS_INVALID_CID);
  EXPECT_EQ(PsLookupProcessByProcessId(reinterpret_cast<HANDLE>(0x999 * 4), &held), STATUS_INVALID_CID);
}

TEST_F(ProcessRoomTest, ProcessFacts_AreThoseOfTheSpec) {
  oxm::ProcessSpec setup;
  setup.imagePath = u"\\Device\\HarddiskVolume2\\Program Files\\A Very Long Name Indeed.exe";
  setup.sessionId = 3;
  setup.createTime = oxm::SystemTimeFromDate(2026, 1, 5, 7, 0, 0);
  setup.win32StartAddress = 0x7FF612345678ULL;
  oxm::ProcessResult result = oxm::CreateProcess(setup);
  PEPROCESS process;
  ASSERT_EQ(PsLookupProcessByProcessId(reinterpret_cast<HANDLE>(result.pid), &process), STATUS_SUCCESS);
  EXPECT_EQ(PsGetProcessCreateTimeQuadPart(process), setup.createTime);
  EXPECT_EQ(PsGetProcessSessionId(process), 3u);
  EXPECT_EQ(Id(PsGetProcessInheritedFromUniqueProcessId(process)), oxm::kSystemProcessId) << "created by a host thread";
  EXPECT_STREQ(PsGetProcessImageFileName(process), "A Very Long Na");
  EXPECT_NE(PsGetProcessSectionBaseAddress(process), nullptr);
  EXPECT_EQ(PsGetProcessCreateTimeQuadPart(PsInitialSystemProcess), 0);

  HANDLE handle;
  ASSERT_EQ(ObOpenObjectByPointer(process, OBJ_KERNEL_HANDLE, nullptr, PROCESS_QUERY_LIMITED_INFORMATION, *PsProcessType,
                                  KernelMode, &handle),
            STATUS_SUCCESS);
  PROCESS_BASIC_INFORMATION basic;
  EXPECT_EQ(ZwQueryInformationProcess(handle, ProcessBasicInformation, &basic, sizeof(basic), nullptr),
            STATUS_ACCESS_DENIED)
      << "the basic information needs PROCESS_QUERY_INFORMATION";
  ULONG subsystem = 99;
  EXPECT_EQ(ZwQueryInformationProcess(handle, ProcessSubsystemInformation, &subsystem, sizeof(subsystem), nullptr),
            STATUS_SUCCESS);
  EXPECT_EQ(subsystem, static_cast<ULONG>(SubsystemInformationTypeWin32));
  ZwClose(handle);

  PETHREAD thread;
  ASSERT_EQ(PsLookupThreadByThreadId(reinterpret_cast<HANDLE>(result.initialTid), &thread), STATUS_SUCCESS);
  EXPECT_EQ(Id(PsGetThreadProcessId(thread)), result.pid);
  ASSERT_EQ(ObOpenObjectByPointer(thread, OBJ_KERNEL_HANDLE, nullptr, THREAD_QUERY_LIMITED_INFORMATION, *PsThreadType,
                                  KernelMode, &handle),
            STATUS_SUCCESS);
  ULONG64 start = 0;
  EXPECT_EQ(ZwQueryInformationThread(handle, ThreadQuerySetWin32StartAddress, &start, sizeof(start), nullptr),
            STATUS_SUCCESS);
  EXPECT_EQ(start, setup.win32StartAddress);
  ZwClose(handle);
  ObDereferenceObject(thread);
  ObDereferenceObject(process);
}

TEST_F(ProcessRoomTest, RunAsThread_ChangesWhoTheHostThreadIsForTheCall) {
  oxm::ProcessResult result = oxm::CreateProcess({});
  HANDLE before = PsGetCurrentThreadId();
  ULONG_PTR seenPid = 0;
  ULONG_PTR seenTid = 0;
  ASSERT_EQ(oxm::RunAsThread(result.initialTid, [&] {
              seenPid = Id(PsGetCurrentProcessId());
              seenTid = Id(PsGetCurrentThreadId());
            }),
            STATUS_SUCCESS);
  EXPECT_EQ(seenPid, result.pid);
  EXPECT_EQ(seenTid, result.initialTid);
  EXPECT_EQ(PsGetCurrentThreadId(), before);
  EXPECT_EQ(oxm::RunAsThread(0x7777 * 4, [] {}), STATUS_INVALID_CID);
}

// ---------------------------------------------------------------------------------------------
// Tokens.

TEST_F(ProcessRoomTest, TokenQueries_AnswerTheSpecAndFailWhereTold) {
  oxm::ProcessSpec setup;
  setup.token.user = "S-1-5-21-1-2-3-1001";
  setup.token.privileges = {{23, 3}, {0x100000005ULL, 0}};
  setup.token.authenticationId = 0x1234'0000ABCDULL;
  setup.token.integrityLevel = 0x3000;
  oxm::ProcessResult result = oxm::CreateProcess(setup);
  PEPROCESS process;
  ASSERT_EQ(PsLookupProcessByProcessId(reinterpret_cast<HANDLE>(result.pid), &process), STATUS_SUCCESS);
  PACCESS_TOKEN token = PsReferencePrimaryToken(process);
  ASSERT_NE(token, nullptr);
  EXPECT_EQ(token, oxm::PrimaryToken(result.pid));

  PVOID answer = nullptr;
  ASSERT_EQ(SeQueryInformationToken(token, TokenUser, &answer), STATUS_SUCCESS);
  auto* sid = static_cast<SID*>(static_cast<PTOKEN_USER>(answer)->User.Sid);
  EXPECT_EQ(RtlLengthSid(sid), 8u + 5 * 4);
  EXPECT_EQ(sid->SubAuthority[4], 1001u);
  ExFreePool(answer);
  ASSERT_EQ(SeQueryInformationToken(token, TokenPrivileges, &answer), STATUS_SUCCESS);
  auto* privileges = static_cast<PTOKEN_PRIVILEGES>(answer);
  ASSERT_EQ(privileges->PrivilegeCount, 2u);
  EXPECT_EQ(privileges->Privileges[1].Luid.HighPart, 1);
  EXPECT_EQ(privileges->Privileges[1].Luid.LowPart, 5u);
  ExFreePool(answer);
  ASSERT_EQ(SeQueryInformationToken(token, TokenStatistics, &answer), STATUS_SUCCESS);
  EXPECT_EQ(static_cast<PTOKEN_STATISTICS>(answer)->AuthenticationId.LowPart, 0xABCDu);
  EXPECT_EQ(static_cast<PTOKEN_STATISTICS>(answer)->AuthenticationId.HighPart, 0x1234);
  ExFreePool(answer);
  EXPECT_EQ(SeQueryInformationToken(token, TokenIntegrityLevel, &answer), STATUS_INVALID_INFO_CLASS)
      << "the integrity level is answered by handle only";

  HANDLE handle;
  ASSERT_EQ(ObOpenObjectByPointer(token, OBJ_KERNEL_HANDLE, nullptr, TOKEN_QUERY, *SeTokenObjectType, KernelMode, &handle),
            STATUS_SUCCESS);
  alignas(8) UCHAR buffer[64];
  ULONG returned = 0;
  EXPECT_EQ(ZwQueryInformationToken(handle, TokenIntegrityLevel, buffer, 8, &returned), STATUS_BUFFER_TOO_SMALL);
  ASSERT_EQ(ZwQueryInformationToken(handle, TokenIntegrityLevel, buffer, sizeof(buffer), &returned), STATUS_SUCCESS);
  auto* label = static_cast<SID*>(reinterpret_cast<PTOKEN_MANDATORY_LABEL>(buffer)->Label.Sid);
  EXPECT_EQ(label->SubAuthority[0], 0x3000u);
  ZwClose(handle);
  PsDereferencePrimaryToken(token);
  ObDereferenceObject(process);

  oxm::TokenSpec broken;
  broken.failingQueries = {TokenUser};
  ASSERT_EQ(oxm::ReplacePrimaryToken(result.pid, broken), STATUS_SUCCESS);
  EXPECT_EQ(SeQueryInformationToken(oxm::PrimaryToken(result.pid), TokenUser, &answer), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(oxm::LiveAllocations("SeTi"), 0u);
}

TEST_F(ProcessRoomTest, ReplacedToken_HandsItsAddressToTheNextToken) {
  oxm::ProcessResult a = oxm::CreateProcess({});
  oxm::ProcessResult b = oxm::CreateProcess({});
  PACCESS_TOKEN old = oxm::PrimaryToken(a.pid);
  ASSERT_EQ(oxm::ReplacePrimaryToken(a.pid, {}), STATUS_SUCCESS);
  EXPECT_NE(oxm::PrimaryToken(a.pid), old);
  ASSERT_EQ(oxm::ReplacePrimaryToken(b.pid, {}), STATUS_SUCCESS);
  EXPECT_EQ(oxm::PrimaryToken(b.pid), old) << "the freed token's memory went to the next token";
}

TEST_F(ProcessRoomTest, Impersonation_IsSeenUntilReverted) {
  oxm::ProcessResult result = oxm::CreateProcess({});
  PETHREAD thread;
  ASSERT_EQ(PsLookupThreadByThreadId(reinterpret_cast<HANDLE>(result.initialTid), &thread), STATUS_SUCCESS);
  BOOLEAN copyOnOpen, effectiveOnly;
  SECURITY_IMPERSONATION_LEVEL level;
  EXPECT_EQ(PsReferenceImpersonationToken(thread, &copyOnOpen, &effectiveOnly, &level), nullptr);
  oxm::TokenSpec other;
  other.user = "S-1-5-21-9-9-9-500";
  ASSERT_EQ(oxm::SetImpersonationToken(result.initialTid, &other, SecurityDelegation), STATUS_SUCCESS);
  PACCESS_TOKEN token = PsReferenceImpersonationToken(thread, &copyOnOpen, &effectiveOnly, &level);
  ASSERT_NE(token, nullptr);
  EXPECT_EQ(level, SecurityDelegation);
  PsDereferenceImpersonationToken(token);
  ASSERT_EQ(oxm::SetImpersonationToken(result.initialTid, nullptr), STATUS_SUCCESS);
  EXPECT_EQ(PsReferenceImpersonationToken(thread, &copyOnOpen, &effectiveOnly, &level), nullptr);
  ObDereferenceObject(thread);
}

// ---------------------------------------------------------------------------------------------
// User memory.

struct ReadContext {
  const void* source;
  size_t length;
  UCHAR bytes[64];
};

NTSTATUS ProbeAndRead(PVOID context) {
  auto* read = static_cast<ReadContext*>(context);
  ProbeForRead(read->source, read->length, 1);
  OxkReadUserMemory(read->bytes, read->source, read->length);
  return STATUS_SUCCESS;
}

TEST_F(ProcessRoomTest, UserMemory_IsReadableOnlyInItsProcessAndFaultsWhereTold) {
  oxm::ProcessSpec setup;
  setup.commandLine = u"app.exe --flag";
  oxm::ProcessResult result = oxm::CreateProcess(setup);
  auto [text, size] = oxm::UserRegionOf(result.pid, oxm::UserRegion::CommandLine);
  ASSERT_EQ(size, setup.commandLine.size() * 2);
  ReadContext read{text, 8, {}};

  EXPECT_EQ(OxkCallGuarded(ProbeAndRead, &read), STATUS_ACCESS_VIOLATION) << "not attached";

  PEPROCESS process;
  ASSERT_EQ(PsLookupProcessByProcessId(reinterpret_cast<HANDLE>(result.pid), &process), STATUS_SUCCESS);
  KAPC_STATE state;
  KeStackAttachProcess(reinterpret_cast<PRKPROCESS>(process), &state);
  EXPECT_EQ(OxkCallGuarded(ProbeAndRead, &read), STATUS_SUCCESS);
  EXPECT_EQ(std::memcmp(read.bytes, u"app.", 8), 0);

  ASSERT_EQ(oxm::MakeUserMemoryFault(result.pid, static_cast<char*>(text) + 4, 2), STATUS_SUCCESS);
  std::memset(read.bytes, 0, sizeof(read.bytes));
  EXPECT_EQ(OxkCallGuarded(ProbeAndRead, &read), STATUS_ACCESS_VIOLATION);
  EXPECT_EQ(std::memcmp(read.bytes, u"ap", 4), 0) << "the bytes before the fault were copied";

  ReadContext kernel{reinterpret_cast<const void*>(0xFFFFF80000001000ULL), 8, {}};
  EXPECT_EQ(OxkCallGuarded(ProbeAndRead, &kernel), STATUS_ACCESS_VIOLATION) << "the probe refuses kernel addresses";
  KeUnstackDetachProcess(&state);
  ObDereferenceObject(process);

  EXPECT_EQ(OxkCallGuarded(ProbeAndRead, &read), STATUS_ACCESS_VIOLATION) << "detached again";
  EXPECT_EQ(OxkCallGuarded([](PVOID) -> NTSTATUS {
              ProbeForRead(reinterpret_cast<PVOID>(0x1001), 4, 4);
              return STATUS_SUCCESS;
            },
                           nullptr),
            STATUS_DATATYPE_MISALIGNMENT);
}

TEST_F(ProcessRoomTest, ParametersBlock_HoldsTheStringsNormalizedOrAsOffsets) {
  for (bool unnormalized : {false, true}) {
    oxm::ProcessSpec setup;
    setup.commandLine = u"cmd.exe /c";
    setup.currentDirectory = u"C:\\Work\\";
    setup.unnormalizedParameters = unnormalized;
    oxm::ProcessResult result = oxm::CreateProcess(setup);
    auto [parameters, size] = oxm::UserRegionOf(result.pid, oxm::UserRegion::Parameters);
    auto [line, lineSize] = oxm::UserRegionOf(result.pid, oxm::UserRegion::CommandLine);
    UNICODE_STRING header;
    std::memcpy(&header, static_cast<char*>(parameters) + OXK_PARAMETERS_COMMAND_LINE_OFFSET, sizeof(header));
    EXPECT_EQ(header.Length, lineSize);
    auto expected = unnormalized ? static_cast<uintptr_t>(static_cast<char*>(line) - static_cast<char*>(parameters))
                                 : reinterpret_cast<uintptr_t>(line);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(header.Buffer), expected) << "unnormalized " << unnormalized;
  }
}

class ProcessRoomDeathTest : public ProcessRoomTest {
 protected:
  void SetUp() override {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    ProcessRoomTest::SetUp();
  }
};

TEST_F(ProcessRoomDeathTest, FaultOutsideAGuardedRegion_StopsTheMachine) {
  EXPECT_DEATH(ProbeForRead(reinterpret_cast<PVOID>(0xFFFFF80000000000ULL), 8, 1),
               "STOP 0x0000001E \\(0x00000000C0000005");
}

NTSTATUS ReadWithoutProbe(PVOID context) {
  auto* read = static_cast<ReadContext*>(context);
  OxkReadUserMemory(read->bytes, read->source, read->length);
  return STATUS_SUCCESS;
}

void ReadAttachedWithoutProbe(ULONG_PTR pid) {
  PEPROCESS process;
  PsLookupProcessByProcessId(reinterpret_cast<HANDLE>(pid), &process);
  KAPC_STATE state;
  KeStackAttachProcess(reinterpret_cast<PRKPROCESS>(process), &state);
  ReadContext read{oxm::UserRegionOf(pid, oxm::UserRegion::Peb).first, 8, {}};
  OxkCallGuarded(ReadWithoutProbe, &read);
}

TEST_F(ProcessRoomDeathTest, UserReadWithoutAProbe_StopsTheMachine) {
  oxm::ProcessResult result = oxm::CreateProcess({});
  EXPECT_DEATH(ReadAttachedWithoutProbe(result.pid), "STOP 0x000000C4 \\(0x0000000000002001");
}

void DetachOuterFirst(ULONG_PTR a, ULONG_PTR b) {
  PEPROCESS first;
  PEPROCESS second;
  PsLookupProcessByProcessId(reinterpret_cast<HANDLE>(a), &first);
  PsLookupProcessByProcessId(reinterpret_cast<HANDLE>(b), &second);
  KAPC_STATE outer;
  KAPC_STATE inner;
  KeStackAttachProcess(reinterpret_cast<PRKPROCESS>(first), &outer);
  KeStackAttachProcess(reinterpret_cast<PRKPROCESS>(second), &inner);
  KeUnstackDetachProcess(&outer);
}

TEST_F(ProcessRoomDeathTest, DetachingOutOfOrder_StopsTheMachine) {
  oxm::ProcessResult a = oxm::CreateProcess({});
  oxm::ProcessResult b = oxm::CreateProcess({});
  EXPECT_DEATH(DetachOuterFirst(a.pid, b.pid), "STOP 0x00000006");
}

// ---------------------------------------------------------------------------------------------
// The process list.

TEST_F(ProcessRoomTest, ProcessList_HasIdleSystemAndEveryRunningProcessWithItsThreads) {
  oxm::ProcessSpec setup;
  setup.imagePath = u"\\Device\\HarddiskVolume2\\Windows\\svchost.exe";
  oxm::ProcessResult running = oxm::CreateProcess(setup);
  ULONG_PTR second = 0;
  oxm::ThreadSpec threadSpec;
  threadSpec.pid = running.pid;
  threadSpec.win32StartAddress = 0x1234;
  ASSERT_EQ(oxm::CreateThread(threadSpec, &second), STATUS_SUCCESS);
  oxm::ProcessResult ended = oxm::CreateProcess({});
  ASSERT_EQ(oxm::ExitProcess(ended.pid), STATUS_SUCCESS);

  ULONG needed = 0;
  ASSERT_EQ(ZwQuerySystemInformation(SystemExtendedProcessInformation, nullptr, 0, &needed), STATUS_INFO_LENGTH_MISMATCH);
  std::vector<uint64_t> storage((needed + 7) / 8);
  ULONG small = 0;
  EXPECT_EQ(ZwQuerySystemInformation(SystemExtendedProcessInformation, storage.data(), needed - 8, &small),
            STATUS_INFO_LENGTH_MISMATCH);
  ASSERT_EQ(ZwQuerySystemInformation(SystemExtendedProcessInformation, storage.data(), needed, &needed), STATUS_SUCCESS);

  std::vector<ULONG_PTR> pids;
  const SYSTEM_PROCESS_INFORMATION* svchost = nullptr;
  auto* bytes = reinterpret_cast<const UCHAR*>(storage.data());
  for (ULONG offset = 0;;) {
    auto* entry = reinterpret_cast<const SYSTEM_PROCESS_INFORMATION*>(bytes + offset);
    pids.push_back(Id(entry->UniqueProcessId));
    if (Id(entry->UniqueProcessId) == running.pid) svchost = entry;
    if (entry->NextEntryOffset == 0) break;
    offset += entry->NextEntryOffset;
  }
  EXPECT_EQ(pids, (std::vector<ULONG_PTR>{0, oxm::kSystemProcessId, running.pid}));
  ASSERT_NE(svchost, nullptr);
  EXPECT_EQ(Text(&svchost->ImageName), u"svchost.exe");
  ASSERT_EQ(svchost->NumberOfThreads, 2u);
  auto* threads = reinterpret_cast<const SYSTEM_EXTENDED_THREAD_INFORMATION*>(svchost + 1);
  EXPECT_EQ(Id(threads[1].ThreadInfo.ClientId.UniqueThread), second);
  EXPECT_EQ(reinterpret_cast<ULONG_PTR>(threads[1].Win32StartAddress), 0x1234u);
}

}  // namespace
