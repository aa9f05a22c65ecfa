// Token snapshots: their contents, refresh when the primary token changes, and the lookup of a
// process by its token object.
#include <atomic>
#include <thread>
#include <vector>

#include "pst_fixture.h"

namespace {

using psttest::HeldProcess;
using psttest::PstTest;

class TokenInformationTest : public PstTest {};

// The token snapshot of a record, released at scope end.
struct HeldToken {
  explicit HeldToken(OxTokenInformation* information) : information(information) {}
  ~HeldToken() {
    if (information != nullptr) EvDereferenceObject(information);
  }
  OxTokenInformation* information;
};

TEST_F(TokenInformationTest, Snapshot_HoldsUserLogonSessionIntegrityAndPrivileges) {
  oxm::ProcessSpec setup;
  setup.token.user = "S-1-5-21-7-8-9-1001";
  setup.token.authenticationId = 0x2'0000'0042ULL;
  setup.token.integrityLevel = 0x2000;
  setup.token.privileges = {{23, 3}, {19, 0}, {0x200000001ULL, 2}};
  HeldProcess record(Lookup(oxm::CreateProcess(setup).pid));
  HeldToken token(PstReferenceTokenInformationProcess(record.get()));
  ASSERT_NE(token.information, nullptr);
  auto* sid = static_cast<SID*>(OxGetUserSidTokenInformation(token.information));
  ASSERT_NE(sid, nullptr);
  EXPECT_EQ(sid->SubAuthorityCount, 5);
  EXPECT_EQ(sid->SubAuthority[4], 1001u);
  EXPECT_EQ(OxGetLogonSessionIdTokenInformation(token.information), 0x2'0000'0042ULL);
  EXPECT_EQ(OxGetIntegrityLevelTokenInformation(token.information), 0x2000u);
  PTOKEN_PRIVILEGES privileges = OxGetPrivilegesTokenInformation(token.information);
  ASSERT_NE(privileges, nullptr);
  ASSERT_EQ(privileges->PrivilegeCount, 3u);
  EXPECT_EQ(privileges->Privileges[2].Luid.HighPart, 2);
  EXPECT_EQ(privileges->Privileges[2].Attributes, 2u);
  EXPECT_EQ(OxGetGroupsTokenInformation(token.information), nullptr);
  EXPECT_EQ(oxm::LiveAllocations("SeTi"), 0u) << "the kernel's answers were freed";
}

TEST_F(TokenInformationTest, UnreadableUser_LeavesTheRestOfTheSnapshot) {
  oxm::ProcessSpec setup;
  setup.token.failingQueries = {TokenUser, TokenPrivileges};
  HeldProcess record(Lookup(oxm::CreateProcess(setup).pid));
  HeldToken token(PstReferenceTokenInformationProcess(record.get()));
  ASSERT_NE(token.information, nullptr);
  EXPECT_EQ(OxGetUserSidTokenInformation(token.information), nullptr);
  EXPECT_EQ(OxGetPrivilegesTokenInformation(token.information), nullptr);
  EXPECT_EQ(OxGetIntegrityLevelTokenInformation(token.information), setup.token.integrityLevel);
}

TEST_F(TokenInformationTest, Refresh_MakesANewSnapshotOnlyWhenTheTokenChanged) {
  oxm::ProcessResult result = Spawn();
  HeldProcess record(Lookup(result.pid));
  PACCESS_TOKEN original = oxm::PrimaryToken(result.pid);
  OxTokenInformation* fresh = reinterpret_cast<OxTokenInformation*>(1);
  OxTokenInformation* previous = reinterpret_cast<OxTokenInformation*>(1);
  EXPECT_EQ(PstUpdateTokenInformationProcess2(record.get(), &fresh, &previous), STATUS_SUCCESS);
  EXPECT_EQ(fresh, nullptr);
  EXPECT_EQ(previous, nullptr);

  oxm::TokenSpec elevated;
  elevated.integrityLevel = 0x3000;
  // Keep the old token alive so that the new one cannot take its address.
  ObReferenceObject(original);
  ASSERT_EQ(oxm::ReplacePrimaryToken(result.pid, elevated), STATUS_SUCCESS);
  HeldProcess byOld(PstLookupProcessByTokenObject(original));
  EXPECT_EQ(byOld.get(), record.get()) << "found by the old pointer until the refresh";
  EXPECT_EQ(PstLookupProcessByTokenObject(oxm::PrimaryToken(result.pid)), nullptr);

  ASSERT_EQ(PstUpdateTokenInformationProcess2(record.get(), &fresh, &previous), STATUS_SUCCESS);
  ASSERT_NE(fresh, nullptr);
  ASSERT_NE(previous, nullptr);
  EXPECT_EQ(OxGetIntegrityLevelTokenInformation(fresh), 0x3000u);
  EXPECT_EQ(OxGetIntegrityLevelTokenInformation(previous), 0x2000u);
  EvDereferenceObject(fresh);
  EvDereferenceObject(previous);
  HeldProcess byNew(PstLookupProcessByTokenObject(oxm::PrimaryToken(result.pid)));
  EXPECT_EQ(byNew.get(), record.get());
  EXPECT_EQ(PstLookupProcessByTokenObject(original), nullptr);
  ObDereferenceObject(original);

  PstUpdateTokenInformationProcess(record.get());  // does nothing
  ASSERT_EQ(oxm::ExitProcess(result.pid), STATUS_SUCCESS);
  EXPECT_EQ(PstUpdateTokenInformationProcess2(record.get(), &fresh, nullptr), STATUS_UNSUCCESSFUL);
}

// The record holds no reference on its token, so after two replacements the current token can
// sit at the address recorded for the first: the refresh must still see the change.
TEST_F(TokenInformationTest, Refresh_SeesAChangedTokenAtTheOldAddress) {
  oxm::ProcessResult result = Spawn();
  HeldProcess record(Lookup(result.pid));
  PACCESS_TOKEN original = oxm::PrimaryToken(result.pid);
  oxm::TokenSpec second, third;
  second.user = "S-1-5-21-1-2-3-2002";
  second.integrityLevel = 0x1000;
  third.user = "S-1-5-21-1-2-3-3003";
  third.integrityLevel = 0x3000;
  ASSERT_EQ(oxm::ReplacePrimaryToken(result.pid, second), STATUS_SUCCESS);
  ASSERT_EQ(oxm::ReplacePrimaryToken(result.pid, third), STATUS_SUCCESS);
  ASSERT_EQ(oxm::PrimaryToken(result.pid), original) << "the machine hands the freed address on";

  OxTokenInformation* fresh = nullptr;
  OxTokenInformation* previous = nullptr;
  ASSERT_EQ(PstUpdateTokenInformationProcess2(record.get(), &fresh, &previous), STATUS_SUCCESS);
  ASSERT_NE(fresh, nullptr) << "the change went unseen";
  ASSERT_NE(previous, nullptr);
  EXPECT_EQ(OxGetIntegrityLevelTokenInformation(fresh), 0x3000u);
  EXPECT_EQ(OxGetIntegrityLevelTokenInformation(previous), 0x2000u);
  auto* sid = static_cast<SID*>(OxGetUserSidTokenInformation(fresh));
  ASSERT_NE(sid, nullptr);
  EXPECT_EQ(sid->SubAuthority[sid->SubAuthorityCount - 1], 3003u);
  EvDereferenceObject(fresh);
  EvDereferenceObject(previous);
  // Refreshed once, the same token is no change.
  ASSERT_EQ(PstUpdateTokenInformationProcess2(record.get(), &fresh, &previous), STATUS_SUCCESS);
  EXPECT_EQ(fresh, nullptr);
  EXPECT_EQ(previous, nullptr);
}

// Bucket of a pid in the by-pid table.
ULONG PidBucket(ULONG_PTR pid) { return __builtin_bswap32(static_cast<ULONG>(pid >> 2) * 0x9E370001u) & 511; }

TEST_F(TokenInformationTest, TokenAddressReused_FindsTheLiveProcessNotTheExitedOne) {
  // The exited process comes first in the walk, so only preferring the live match finds the right one.
  ULONG_PTR exitedPid = 0x1000;
  ULONG_PTR livePid = exitedPid + 4;
  while (PidBucket(livePid) <= PidBucket(exitedPid)) livePid += 4;
  oxm::ProcessSpec setup;
  setup.pid = exitedPid;
  ASSERT_EQ(oxm::CreateProcess(setup).status, STATUS_SUCCESS);
  PACCESS_TOKEN token = oxm::PrimaryToken(exitedPid);
  ASSERT_EQ(oxm::ExitProcess(exitedPid), STATUS_SUCCESS);  // its token goes with its object
  setup.pid = livePid;
  ASSERT_EQ(oxm::CreateProcess(setup).status, STATUS_SUCCESS);
  ASSERT_EQ(oxm::PrimaryToken(livePid), token) << "the new token took the freed address";

  HeldProcess found(PstLookupProcessByTokenObject(token));
  ASSERT_TRUE(found);
  EXPECT_EQ(PstGetPidProcess(found.get()), livePid);
}

TEST_F(TokenInformationTest, ExitedProcess_IsStillFoundByItsTokenWhenNothingLiveMatches) {
  oxm::ProcessResult result = Spawn();
  PACCESS_TOKEN token = oxm::PrimaryToken(result.pid);
  ObReferenceObject(token);
  ASSERT_EQ(oxm::ExitProcess(result.pid), STATUS_SUCCESS);
  HeldProcess found(PstLookupProcessByTokenObject(token));
  ASSERT_TRUE(found);
  EXPECT_EQ(PstGetPidProcess(found.get()), result.pid);
  ObDereferenceObject(token);
}

class TokenInformationConcurrencyTest : public TokenInformationTest {};

TEST_F(TokenInformationConcurrencyTest, TwoRefreshesAfterOneChange_InstallOneSnapshot) {
  oxm::ProcessResult result = Spawn();
  HeldProcess record(Lookup(result.pid));
  for (int round = 0; round < 50; ++round) {
    oxm::TokenSpec next;
    next.integrityLevel = 0x1000 + round;
    ASSERT_EQ(oxm::ReplacePrimaryToken(result.pid, next), STATUS_SUCCESS);
    std::atomic<int> ready{0};
    OxTokenInformation* installed[2] = {};
    NTSTATUS statuses[2] = {};
    std::vector<std::thread> refreshers;
    for (int i = 0; i < 2; ++i) {
      refreshers.emplace_back([&, i] {
        ++ready;
        while (ready.load() < 2) {
        }
        OxTokenInformation* previous = nullptr;
        statuses[i] = PstUpdateTokenInformationProcess2(record.get(), &installed[i], &previous);
        if (previous != nullptr) EvDereferenceObject(previous);
      });
    }
    for (auto& refresher : refreshers) refresher.join();
    EXPECT_EQ(statuses[0], STATUS_SUCCESS);
    EXPECT_EQ(statuses[1], STATUS_SUCCESS);
    EXPECT_EQ((installed[0] != nullptr) + (installed[1] != nullptr), 1) << "round " << round;
    for (OxTokenInformation* information : installed) {
      if (information == nullptr) continue;
      EXPECT_EQ(OxGetIntegrityLevelTokenInformation(information), 0x1000u + round);
      EvDereferenceObject(information);
    }
    OxTokenInformation* current = PstReferenceTokenInformationProcess(record.get());
    EXPECT_EQ(OxGetIntegrityLevelTokenInformation(current), 0x1000u + round);
    EvDereferenceObject(current);
  }
}

}  // namespace
