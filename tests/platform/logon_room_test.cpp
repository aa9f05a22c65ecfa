// The emulated kernel's logon sessions: the boot sessions, the provider's data, termination once
// the session was ended and its last token went, and the end reports.
#include <oxkrnl/kernel.h>
#include <oxkrnl/machine.h>

#include <atomic>
#include <thread>

#include "machine_fixture.h"

namespace {

// Drives the emulated logon-session routines and checks the returned data, the statuses and the
// termination reports. CountReport and HeldReport are the callbacks handed to the machine; they
// share file-level atomics with the test bodies, which reset them before registering. A report
// needs a registered routine, a marked session, its end and no token left that names it, so the
// tests take these steps in that order.
class LogonRoomTest : public oxtest::MachineTest {};

LUID Luid(uint64_t id) { return LUID{static_cast<ULONG>(id), static_cast<LONG>(id >> 32)}; }

std::atomic<int> gReports{0};
std::atomic<uint64_t> gLastReported{0};
// Puts the id back together from the halves Luid made, and stores it before raising the count, so
// a thread that sees the new count also sees its id.
NTSTATUS CountReport(PLUID id) {
  gLastReported = (static_cast<uint64_t>(id->HighPart) << 32) | id->LowPart;
  gReports.fetch_add(1);
  return STATUS_SUCCESS;
}

TEST_F(LogonRoomTest, BootSessions_SystemHasNoData_ServiceSessionsHaveTheirSids) {
  LUID system = Luid(SYSTEM_LUID);
  // A non-null start value, so the null check below proves that the routine wrote the pointer.
  PSECURITY_LOGON_SESSION_DATA data = reinterpret_cast<PSECURITY_LOGON_SESSION_DATA>(1);
  EXPECT_EQ(LsaGetLogonSessionData(&system, &data), STATUS_SUCCESS);
  EXPECT_EQ(data, nullptr);
  for (uint64_t id : {uint64_t{LOCALSERVICE_LUID}, uint64_t{NETWORKSERVICE_LUID}}) {
    LUID luid = Luid(id);
    ASSERT_EQ(LsaGetLogonSessionData(&luid, &data), STATUS_SUCCESS);
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(data->LogonId.LowPart, id);
    ASSERT_NE(data->Sid, nullptr);
    EXPECT_EQ(static_cast<SID*>(data->Sid)->SubAuthority[0], id == LOCALSERVICE_LUID ? 19u : 20u);
    // Exactly one in both passes: the previous pass gave its buffer back, and the null answer for
    // the system session left nothing to free.
    EXPECT_EQ(oxm::LogonSessionStatistics().unfreedBuffers, 1u);
    EXPECT_EQ(LsaFreeReturnBuffer(data), STATUS_SUCCESS);
  }
  LUID unknown = Luid(0x123456);
  EXPECT_EQ(LsaGetLogonSessionData(&unknown, &data), STATUS_NO_SUCH_LOGON_SESSION);
  EXPECT_EQ(SeMarkLogonSessionForTerminationNotification(&unknown), STATUS_NOT_FOUND);
  EXPECT_EQ(oxm::LogonSessionStatistics().unfreedBuffers, 0u);
  EXPECT_DEATH(oxm::RunAtIrql(APC_LEVEL, [&] { LsaGetLogonSessionData(&system, &data); }), "LsaGetLogonSessionData");
}

// Marked sessions are reported once they were ended and their last token went; unmarked ones
// terminate silently.
TEST_F(LogonRoomTest, Termination_WaitsForTheLastToken_AndReportsMarkedSessionsOnly) {
  gReports = 0;
  ASSERT_EQ(SeRegisterLogonSessionTerminatedRoutine(CountReport), STATUS_SUCCESS);
  uint64_t marked = 0, unmarked = 0;
  ASSERT_EQ(oxm::CreateLogonSession({}, &marked), STATUS_SUCCESS);
  ASSERT_EQ(oxm::CreateLogonSession({}, &unmarked), STATUS_SUCCESS);
  LUID markedLuid = Luid(marked);
  ASSERT_EQ(SeMarkLogonSessionForTerminationNotification(&markedLuid), STATUS_SUCCESS);
  oxm::ProcessSpec process;
  // The process's primary token names the marked session and keeps it alive past EndLogonSession.
  process.token.authenticationId = marked;
  ULONG_PTR pid = oxm::CreateProcess(process).pid;

  ASSERT_EQ(oxm::EndLogonSession(marked), STATUS_SUCCESS);
  ASSERT_EQ(oxm::EndLogonSession(unmarked), STATUS_SUCCESS);
  oxm::WaitForSystemWorkIdle();
  EXPECT_EQ(gReports.load(), 0);
  PSECURITY_LOGON_SESSION_DATA data = nullptr;
  ASSERT_EQ(LsaGetLogonSessionData(&markedLuid, &data), STATUS_SUCCESS) << "live while a token names it";
  LsaFreeReturnBuffer(data);

  // The new token names another session, so the last reference to the marked one goes here.
  ASSERT_EQ(oxm::ReplacePrimaryToken(pid, oxm::TokenSpec{}), STATUS_SUCCESS);
  oxm::WaitForSystemWorkIdle();
  EXPECT_EQ(gReports.load(), 1);
  EXPECT_EQ(gLastReported.load(), marked);
  EXPECT_EQ(LsaGetLogonSessionData(&markedLuid, &data), STATUS_NO_SUCH_LOGON_SESSION);
  EXPECT_EQ(SeMarkLogonSessionForTerminationNotification(&markedLuid), STATUS_NOT_FOUND);
  EXPECT_EQ(oxm::EndLogonSession(marked), STATUS_NO_SUCH_LOGON_SESSION);
  EXPECT_EQ(SeUnregisterLogonSessionTerminatedRoutine(CountReport), STATUS_SUCCESS);
  EXPECT_EQ(SeUnregisterLogonSessionTerminatedRoutine(CountReport), STATUS_NOT_FOUND);
  oxm::ExitProcess(pid);
}

std::atomic<bool> gInside{false};
std::atomic<bool> gRelease{false};
NTSTATUS HeldReport(PLUID) {
  // Tells the test that the call has begun; the callback then stays inside until gRelease is set.
  gInside = true;
  while (!gRelease) std::this_thread::yield();
  return STATUS_SUCCESS;
}

TEST_F(LogonRoomTest, Threads_Unregister_WaitsForTheCallInProgress) {
  gInside = false;
  gRelease = false;
  ASSERT_EQ(SeRegisterLogonSessionTerminatedRoutine(HeldReport), STATUS_SUCCESS);
  uint64_t id = 0;
  ASSERT_EQ(oxm::CreateLogonSession({}, &id), STATUS_SUCCESS);
  LUID luid = Luid(id);
  ASSERT_EQ(SeMarkLogonSessionForTerminationNotification(&luid), STATUS_SUCCESS);
  // No token was ever made for this session, so ending it is enough to start the report.
  ASSERT_EQ(oxm::EndLogonSession(id), STATUS_SUCCESS);
  while (!gInside) std::this_thread::yield();
  std::atomic<bool> returned{false};
  // Unregistering blocks while HeldReport runs. On the test's own thread it would never return,
  // since gRelease is set only further down.
  std::thread unregister([&] {
    SeUnregisterLogonSessionTerminatedRoutine(HeldReport);
    returned = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(returned.load());
  // Must come before the join, or both threads would wait forever.
  gRelease = true;
  unregister.join();
  EXPECT_TRUE(returned.load());
  EXPECT_EQ(oxm::LogonSessionStatistics().registeredRoutines, 0u);
}

}  // namespace
