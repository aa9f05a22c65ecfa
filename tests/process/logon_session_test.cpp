// Logon sessions: answers from the provider and from the cache, the SID rules, failures of the
// provider and of the kernel's end report, and the end of a session dropping its entry.
#include <oxkrnl/machine.h>

#include <atomic>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "frame/trace.h"
#include "lst.h"
#include "machine_fixture.h"

namespace {

class LogonSessionTest : public oxtest::LibraryTest {
 protected:
  void TearDown() override {
    oxm::SetLogonSessionQueryHook(nullptr);
    oxm::FailLogonSessionMark(STATUS_SUCCESS);
    oxm::FailLogonSessionRoutineRegistration(STATUS_SUCCESS);
    oxtest::LibraryTest::TearDown();
    // After the stop no routine and no "oxls" block remain.
    EXPECT_EQ(oxm::LogonSessionStatistics().registeredRoutines, 0u);
  }
  static uint64_t NewSession(oxm::LogonSessionSpec setup = {}) {
    uint64_t id = 0;
    EXPECT_EQ(oxm::CreateLogonSession(setup, &id), STATUS_SUCCESS);
    return id;
  }
  static NTSTATUS QueryType(uint64_t id, ULONG* type) {
    LUID luid{static_cast<ULONG>(id), static_cast<LONG>(id >> 32)};
    return LstQueryLogonSessionType(&luid, type);
  }
  static uint64_t Queries() { return oxm::LogonSessionStatistics().dataQueries; }
};

TEST_F(LogonSessionTest, SecondQuestionIsCached_UntilTheSessionEndsWithItsLastToken) {
  oxm::LogonSessionSpec setup;
  setup.logonType = 10;
  uint64_t id = NewSession(setup);
  oxm::ProcessSpec process;
  process.token.authenticationId = id;
  ULONG_PTR pid = oxm::CreateProcess(process).pid;

  ULONG type = 0;
  uint64_t before = Queries();
  ASSERT_EQ(QueryType(id, &type), STATUS_SUCCESS);
  EXPECT_EQ(type, 10u);
  EXPECT_EQ(Queries(), before + 1);
  EXPECT_EQ(QueryType(id, &type), STATUS_SUCCESS);
  EXPECT_EQ(Queries(), before + 1) << "the second question reached the provider";

  // Ended, but a token still names it: still live and cached.
  ASSERT_EQ(oxm::EndLogonSession(id), STATUS_SUCCESS);
  oxm::WaitForSystemWorkIdle();
  EXPECT_EQ(QueryType(id, &type), STATUS_SUCCESS);
  EXPECT_EQ(Queries(), before + 1);

  // The last token goes: the end report drops the entry, and the provider is asked again.
  oxm::TokenSpec other;
  ASSERT_EQ(oxm::ReplacePrimaryToken(pid, other), STATUS_SUCCESS);
  oxm::WaitForSystemWorkIdle();
  EXPECT_EQ(QueryType(id, &type), STATUS_NO_SUCH_LOGON_SESSION);
  EXPECT_EQ(Queries(), before + 2);
  EXPECT_EQ(oxm::LogonSessionStatistics().unfreedBuffers, 0u);
  oxm::ExitProcess(pid);
}

TEST_F(LogonSessionTest, ProviderAnswers_NoDataAndFailuresComeBackAndAreNotCached) {
  struct Case {
    const char* name;
    uint64_t id;
    NTSTATUS failure;  // injected for this session
    bool withoutData;
    bool everySession;  // the failure applies to every session
    NTSTATUS expected;
  } cases[] = {
      {"system session", SYSTEM_LUID, STATUS_SUCCESS, false, false, STATUS_INVALID_ACCOUNT_NAME},
      {"unknown session", 0x7777777, STATUS_SUCCESS, false, false, STATUS_NO_SUCH_LOGON_SESSION},
      {"provider failure", 0, STATUS_ACCESS_DENIED, false, false, STATUS_ACCESS_DENIED},
      {"provider failure for all", 0, STATUS_INTERNAL_ERROR, false, true, STATUS_INTERNAL_ERROR},
      {"no data", 0, STATUS_SUCCESS, true, false, STATUS_INVALID_ACCOUNT_NAME},
  };
  for (const Case& c : cases) {
    uint64_t id = c.id != 0 ? c.id : NewSession();
    if (c.failure != STATUS_SUCCESS) oxm::FailLogonSessionDataQuery(c.everySession ? oxm::kAllLogonSessions : id, c.failure);
    if (c.withoutData) oxm::AnswerLogonSessionWithoutData(id);
    for (int round = 0; round < 2; ++round) {
      uint64_t before = Queries();
      ULONG type = 0xAAAA;
      EXPECT_EQ(QueryType(id, &type), c.expected) << c.name;
      EXPECT_EQ(type, 0xAAAAu) << c.name;
      EXPECT_EQ(Queries(), before + 1) << c.name << ": a failed answer was cached";
    }
    if (c.everySession) oxm::FailLogonSessionDataQuery(oxm::kAllLogonSessions, STATUS_SUCCESS);
  }
  EXPECT_EQ(oxm::LogonSessionStatistics().unfreedBuffers, 0u);
}

// Provider SIDs and SID buffers, each asked first (from the provider) and then from the cache: the
// same answer both times.
TEST_F(LogonSessionTest, SidsAndBuffers_Table) {
  auto rawSid = [](UCHAR revision, UCHAR subAuthorities) {
    std::vector<uint8_t> sid(8 + 4 * subAuthorities, 0);
    sid[0] = revision;
    sid[1] = subAuthorities;
    sid[7] = 5;
    for (size_t i = 8; i < sid.size(); ++i) sid[i] = static_cast<uint8_t>(i);
    return sid;
  };
  struct Sid {
    const char* name;
    std::optional<std::vector<uint8_t>> raw;
    ULONG kept;
  } sids[] = {
      {"68 bytes", rawSid(1, 15), 68},
      {"72 bytes", rawSid(1, 16), 0},
      {"bad revision", rawSid(2, 1), 0},
      {"none", std::nullopt, 0},
  };
  enum Buffer { kExact, kOneLess, kNone };
  for (const Sid& sid : sids) {
    oxm::LogonSessionSpec setup;
    setup.logonType = 3;
    setup.logonTime = 0x01DA'0000'1234'5678LL;
    if (sid.raw) {
      setup.rawSid = sid.raw;
    } else {
      setup.sid.clear();
    }
    uint64_t id = NewSession(setup);
    LUID luid{static_cast<ULONG>(id), 0};
    for (Buffer buffer : {kExact, kOneLess, kNone}) {
      if (buffer == kOneLess && sid.kept == 0) continue;
      for (int round = 0; round < 2; ++round) {
        UCHAR out[80];
        std::memset(out, 0xCC, sizeof(out));
        ULONG size = buffer == kExact ? sid.kept : sid.kept - 1;
        ULONG type = 0, length = 0xFFFF;
        LONG64 time = 0;
        NTSTATUS status = LstGetLogonSessionData(&luid, &type, &time, size, buffer == kNone ? nullptr : out, &length);
        SCOPED_TRACE(std::string(sid.name) + " buffer " + std::to_string(buffer) + " round " + std::to_string(round));
        EXPECT_EQ(status, buffer == kOneLess ? STATUS_INVALID_BUFFER_SIZE : STATUS_SUCCESS);
        EXPECT_EQ(length, sid.kept);
        EXPECT_EQ(type, 3u);
        EXPECT_EQ(time, setup.logonTime);
        if (buffer == kExact) {
          EXPECT_TRUE(sid.kept == 0 || std::memcmp(out, sid.raw->data(), sid.kept) == 0);
          EXPECT_EQ(out[sid.kept], 0xCC) << "copied past the SID";
        }
        if (buffer == kOneLess) EXPECT_EQ(out[0], 0xCC) << "copied into a short buffer";
      }
    }
  }
}

TEST_F(LogonSessionTest, FailedMark_AnswersWithoutCaching) {
  uint64_t id = NewSession();
  oxm::FailLogonSessionMark(STATUS_UNSUCCESSFUL);
  ULONG type = 0;
  uint64_t before = Queries();
  EXPECT_EQ(QueryType(id, &type), STATUS_SUCCESS);
  EXPECT_EQ(QueryType(id, &type), STATUS_SUCCESS);
  EXPECT_EQ(Queries(), before + 2);
  EXPECT_EQ(oxm::LogonSessionStatistics().markedSessions, 0u);
}

// Under the logon-session flag alone: an entry cached, its end, and an answer not cached.
TEST_F(LogonSessionTest, Trace_LogonSessionFlag_RecordsCachingEndsAndRefusals) {
  oxm::EnableTrace(OxTraceControlGuid, OX_TRACE_LEVEL_VERBOSE, OX_TRACE_FLAG_LOGON_SESSIONS);
  oxm::ClearTraceRecords();
  uint64_t cached = NewSession();
  ULONG type = 0;
  ASSERT_EQ(QueryType(cached, &type), STATUS_SUCCESS);
  ASSERT_EQ(oxm::EndLogonSession(cached), STATUS_SUCCESS);
  oxm::WaitForSystemWorkIdle();
  oxm::FailLogonSessionMark(STATUS_UNSUCCESSFUL);
  ASSERT_EQ(QueryType(NewSession(), &type), STATUS_SUCCESS);
  std::vector<USHORT> messages;
  for (const oxm::TraceRecord& record : oxm::TraceRecords()) messages.push_back(record.messageNumber);
  EXPECT_EQ(messages, (std::vector<USHORT>{OxMsgLogonSessionCached, OxMsgLogonSessionEnded, OxMsgLogonSessionNotCached}));
  oxm::DisableTrace(OxTraceControlGuid);
}

TEST_F(LogonSessionTest, FailedEntryAllocation_LeavesNoProviderBuffer) {
  uint64_t id = NewSession();
  oxm::SetLookasideDepthLimit(0);
  oxm::FailNthAllocation(1, "oxls");
  ULONG type = 0;
  EXPECT_EQ(QueryType(id, &type), STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_EQ(oxm::LogonSessionStatistics().unfreedBuffers, 0u);
  EXPECT_EQ(QueryType(id, &type), STATUS_SUCCESS);
}

// The session ends (no token names it) between the data query and the mark: the question is
// answered from the data, and nothing is cached for the ended session.
TEST_F(LogonSessionTest, SessionEndedBeforeTheMark_IsAnsweredNotCached) {
  oxm::LogonSessionSpec setup;
  setup.logonType = 7;
  uint64_t id = NewSession(setup);
  oxm::SetLogonSessionQueryHook([id](uint64_t asked) {
    if (asked == id) oxm::EndLogonSession(id);
  });
  ULONG type = 0;
  EXPECT_EQ(QueryType(id, &type), STATUS_SUCCESS);
  EXPECT_EQ(type, 7u);
  uint64_t before = Queries();
  EXPECT_EQ(QueryType(id, &type), STATUS_NO_SUCH_LOGON_SESSION);
  EXPECT_EQ(Queries(), before + 1);
}

// A start without the session table or without the end routine caches nothing: every question
// asks the provider, and an ended session is never answered from a cache.
TEST_F(LogonSessionTest, FailedStart_CachesNothing) {
  for (bool tableFails : {false, true}) {
    SCOPED_TRACE(tableFails ? "no table" : "no end routine");
    StopLibrary();
    if (tableFails) {
      oxm::FailNthAllocation(1, "oxls");
    } else {
      oxm::FailLogonSessionRoutineRegistration(STATUS_INSUFFICIENT_RESOURCES);
    }
    ASSERT_EQ(StartLibrary(), STATUS_SUCCESS);
    oxm::ClearAllocationFailures();
    oxm::FailLogonSessionRoutineRegistration(STATUS_SUCCESS);
    uint64_t id = NewSession();
    ULONG type = 0;
    uint64_t before = Queries();
    EXPECT_EQ(QueryType(id, &type), STATUS_SUCCESS);
    EXPECT_EQ(QueryType(id, &type), STATUS_SUCCESS);
    EXPECT_EQ(Queries(), before + 2);
    EXPECT_EQ(oxm::LogonSessionStatistics().markedSessions, 0u);
    ASSERT_EQ(oxm::EndLogonSession(id), STATUS_SUCCESS);
    EXPECT_EQ(QueryType(id, &type), STATUS_NO_SUCH_LOGON_SESSION);
  }
}

TEST_F(LogonSessionTest, ManyThreadsAskingAboutOneNewSession_LeaveOneEntry) {
  oxm::SetLookasideDepthLimit(0);
  for (int iteration = 0; iteration < 50; ++iteration) {
    uint64_t id = NewSession();
    uint64_t tableAndEntries = oxm::LiveAllocations("oxls");
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&] {
        ULONG type = 0;
        if (QueryType(id, &type) != STATUS_SUCCESS || type != 2) failures.fetch_add(1);
      });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(oxm::LiveAllocations("oxls"), tableAndEntries + 1);
    EXPECT_EQ(oxm::LogonSessionStatistics().unfreedBuffers, 0u);
  }
}

}  // namespace
