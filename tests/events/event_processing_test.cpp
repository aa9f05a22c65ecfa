// Event processing through the exported forms: verdicts decided by filters and by answers,
// passes per connection, put-back, the merge rules, the DPC-level forms, the caller's filter
// sets, matched parameters and the extended information.
#include <oxkrnl/machine.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "delivery_fixture.h"
#include "frame/modules.h"
#include "ef.h"
#include "pst.h"
#include "tmng.h"

namespace oxtest {
namespace {

constexpr ULONG kFinalA = 0x4;   // final bits whose meaning is the interceptor's
constexpr ULONG kFinalB = 0x20;
constexpr ULONG kOwnBit = 0x100;  // a bit the library passes through

class EventProcessingTest : public DeliveryTest {
 protected:
  ULONG Op(ULONG operation) { return TestEventId(operation); }
};

// Filter callbacks record their calls through this log.
struct CallbackLog {
  std::vector<std::pair<ULONG, ULONG>> filterCalls;      // filter id, verdict seen
  std::vector<EvFilter*> filtersCalled;
  std::vector<std::pair<ULONG, ULONG>> completionCalls;  // filter id, answered verdict
  ULONG clearFlags = 0;  // bits the filter callback clears from the flags
  ULONG setVerdict = 0;  // bits the filter callback adds to the verdict
};
CallbackLog* gLog = nullptr;

void LogFilterCallback(EvClient*, EvEventParams*, PVOID, EvFilter* filter, PULONG verdict, PULONG flags) {
  gLog->filterCalls.push_back({EvGetIdFilter(filter), *verdict});
  gLog->filtersCalled.push_back(filter);
  *flags &= ~gLog->clearFlags;
  *verdict |= gLog->setVerdict;
}

void LogCompletionCallback(EvClient*, EvEventParams*, PVOID, EvFilter* filter, ULONG verdict) {
  gLog->completionCalls.push_back({EvGetIdFilter(filter), verdict});
}

class CallbackTest : public EventProcessingTest {
 protected:
  void SetUp() override {
    EventProcessingTest::SetUp();
    gLog = &log_;
  }
  void TearDown() override {
    EventProcessingTest::TearDown();
    gLog = nullptr;
  }
  EvClient* MakeLoggingClient(ULONG id, ULONG priority = 0) {
    return MakeClient(id, priority, LogFilterCallback, LogCompletionCallback);
  }
  CallbackLog log_;
};

// ---------------------------------------------------------------------------------------------
// Verdicts without delivery.

TEST_F(EventProcessingTest, NoMatchingFilter_ReturnsExactlyNoneWithZeroResultFlagsAndNoExVerdict) {
  EvClient* client = MakeClient(7);
  AddFilter(client, Op(2), EvFilterNotify);
  Event event(0x10, 1);
  EXPECT_EQ(Process(event), EvVerdictNone);
  EXPECT_EQ(resultFlags_, 0u);
  EXPECT_FALSE(exVerdictWritten_);
}

// Events processed while the indication module is not running (it did not start, or stopped)
// make no indications and reach no connection, instead of dividing by the count of its lists.
TEST_F(EventProcessingTest, IndicationModuleNotRunning_EventsMakeNoIndications) {
  EvClient* client = MakeClient(7);
  AddFilter(client, Op(1), EvFilterNotify);
  ScriptedConnection* connection = MakeConnection();
  Attach(connection, client);
  Event event(0x10, 1);
  Process(event);
  ASSERT_EQ(connection->calls(), 1u);
  EvIndicationModuleStop();
  Process(event);  // its verdict reports the indication it could not make
  EXPECT_EQ(connection->calls(), 1u);
  ASSERT_EQ(EvIndicationModuleStart(), STATUS_SUCCESS);
  Process(event);
  EXPECT_EQ(connection->calls(), 2u);
}

TEST_F(EventProcessingTest, FilterVerdicts_DecideByPriorityWithoutDelivery) {
  struct Case {
    const char* name;
    std::vector<std::pair<ULONG, ULONG>> filters;  // priority, verdict (each with a verdict)
    ULONG expected;
  };
  const Case cases[] = {
      {"the first final verdict in priority order decides", {{9, kFinalA | kOwnBit}, {5, kFinalB}}, kFinalA | kOwnBit},
      {"a skip-client verdict decides when nothing final follows", {{9, EvVerdictSkipClient | kOwnBit}}, EvVerdictSkipClient | kOwnBit},
      {"a verdict neither final nor skipping decides nothing", {{9, kOwnBit}}, EvVerdictNone},
      {"SynchronousRequired in a filter's own verdict is cleared, so it is not final",
       {{9, EvVerdictSynchronousRequired | kOwnBit}}, EvVerdictNone},
  };
  ULONG operation = 10;
  for (const Case& c : cases) {
    ULONG id = Op(++operation);
    EvClient* client = MakeClient(100 + operation);
    for (auto [priority, verdict] : c.filters) AddFilter(client, id, 0, priority, true, verdict);
    Event event(0x10, operation);
    EXPECT_EQ(Process(event), c.expected) << c.name;
    EXPECT_TRUE(exVerdictWritten_) << c.name;
    EXPECT_EQ(resultFlags_, 0u) << c.name;
  }
}

TEST_F(EventProcessingTest, SkipClientVerdict_RemovesTheClientsLaterFiltersOnly) {
  EvClient* first = MakeClient(7, 9);
  EvClient* second = MakeClient(8, 1);
  AddFilter(first, Op(1), 0, 9, true, EvVerdictSkipClient);
  AddFilter(first, Op(1), 0, 5, true, kFinalA);  // skipped
  AddFilter(second, Op(1), 0, 5, true, kFinalB);
  Event event(0x10, 1);
  EXPECT_EQ(Process(event), kFinalB);
}

TEST_F(EventProcessingTest, ExcludedOrigins_ReturnZeroWithoutOutArgumentsUnlessNoExclusion) {
  EvClient* client = MakeClient(7);
  AddFilter(client, Op(1), 0, 0, true, kFinalA);

  oxm::ProcessResult counted = oxm::CreateProcess({});
  ASSERT_EQ(counted.status, STATUS_SUCCESS);
  ASSERT_EQ(EfAddProcessCounter(counted.pid, 1), STATUS_SUCCESS);
  oxm::ProcessResult threadCounted = oxm::CreateProcess({});
  ASSERT_EQ(EfAddThreadCounter(threadCounted.initialTid, 0), STATUS_SUCCESS);

  struct Case {
    const char* name;
    ULONG pid;
    ULONG tid;
    ULONG flags;
  };
  const Case cases[] = {
      {"no process id", 0, 0, EvProcessKeepIds},
      {"the System process", static_cast<ULONG>(oxm::kSystemProcessId), 8, 0},
      {"a process whose counter 1 is set", static_cast<ULONG>(counted.pid), static_cast<ULONG>(counted.initialTid), 0},
      {"a thread whose counter 0 is set", static_cast<ULONG>(threadCounted.pid),
       static_cast<ULONG>(threadCounted.initialTid), 0},
  };
  for (const Case& c : cases) {
    Event event(0x10, 1);
    event.Process(c.pid).Thread(c.tid);
    EXPECT_EQ(Process(event, c.flags), 0u) << c.name;
    EXPECT_EQ(resultFlags_, 0xDEADu) << c.name;
    EXPECT_FALSE(exVerdictWritten_) << c.name;
    EXPECT_EQ(Process(event, c.flags | EvProcessNoExclusion), kFinalA) << c.name;
  }
  EfForceReleaseProcessCounter(counted.pid, 1);
  EfForceReleaseThreadCounter(threadCounted.initialTid, 0);
  oxm::ExitProcess(counted.pid);
  oxm::ExitProcess(threadCounted.pid);
}

TEST_F(EventProcessingTest, Ids_CompletedFromTheCallingThreadUnlessKept) {
  oxm::ProcessResult process = oxm::CreateProcess({});
  ASSERT_EQ(process.status, STATUS_SUCCESS);
  EvClient* client = MakeClient(7);
  AddFilter(client, Op(1), EvFilterNotify | EvFilterOfflineQueueing, 0, true, kOwnBit);
  EvSetMaxQueueDepthClient(client, 8);
  EvSetOfflineLogModeClient(client, EvOfflineModeQueueing);

  auto queuedIds = [&](Event& event, ULONG flags) {
    oxm::RunAsThread(process.initialTid, [&] { Process(event, flags); });
    EvOfflineQueue queue;
    EvGetOfflineQueueClient(client, &queue);
    std::pair<ULONG, ULONG> ids{0xFFFF, 0xFFFF};
    if (!IsListEmpty(&queue.Events)) {
      auto* ref = CONTAINING_RECORD(queue.Events.Flink, EvQueuedFilterIndicationRef, Link);
      EvEventParams* copy = EvGetEventQueuedFilterIndication(ref->Indication);
      ids = {copy->ProcessId, copy->ThreadId};
    }
    EvClearQueuedFilterIndicationSet(&queue.Events);
    return ids;
  };
  Event unset(0x10, 1);
  unset.Process(0).Thread(0);
  EXPECT_EQ(queuedIds(unset, 0), std::make_pair(static_cast<ULONG>(process.pid), static_cast<ULONG>(process.initialTid)));
  Event threadOnly(0x10, 1);
  threadOnly.Process(0).Thread(static_cast<ULONG>(process.initialTid));
  EXPECT_EQ(queuedIds(threadOnly, 0).first, static_cast<ULONG>(process.pid));
  Event unknownThread(0x10, 1);
  unknownThread.Process(0).Thread(0x7FF0);
  // The kernel does not know the thread: the process id stays 0, and the event is excluded.
  EXPECT_EQ(queuedIds(unknownThread, 0).first, 0xFFFFu);
  EXPECT_EQ(queuedIds(unset, EvProcessKeepIds | EvProcessNoExclusion), std::make_pair(0u, 0u));
  oxm::ExitProcess(process.pid);
}

// ---------------------------------------------------------------------------------------------
// Delivery, passes and answers.

TEST_F(EventProcessingTest, NotifyFilterWithoutConnectionOrQueue_MakesNoIndicationAndNoError) {
  EvClient* client = MakeClient(7);
  AddFilter(client, Op(1), EvFilterNotify);
  Event event(0x10, 1);
  EXPECT_EQ(Process(event), EvVerdictNone);
  EXPECT_EQ(resultFlags_, 0u);
  EXPECT_TRUE(exVerdictWritten_);
  EXPECT_EQ(exVerdictType_, 0u);
}

TEST_F(EventProcessingTest, OneCallPerConnectionAndPass_CarriesEveryIndicationOfTheConnection) {
  EvClient* first = MakeClient(7, 2);
  EvClient* second = MakeClient(8, 1);
  EvFilter* a = AddFilter(first, Op(1), EvFilterNotify, 2, false, 0, nullptr, 250);
  EvFilter* b = AddFilter(first, Op(1), EvFilterSynchronous, 1);
  EvFilter* c = AddFilter(second, Op(1), EvFilterNotify, 5);
  ScriptedConnection* connection = MakeConnection();
  Attach(connection, first);
  Attach(connection, second);
  Event event(0x10, 1);
  EXPECT_EQ(Process(event), EvVerdictNone);
  EXPECT_EQ(resultFlags_, EvResultDelivered | EvResultDeliveredSynchronously);

  auto deliveries = connection->deliveries();
  ASSERT_EQ(deliveries.size(), 1u);
  const auto& seen = deliveries[0].indications;
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].filterId, EvGetIdFilter(a));
  EXPECT_EQ(seen[0].timeout, 250u);
  EXPECT_EQ(seen[0].indicationFlags, 0u);
  EXPECT_EQ(seen[1].filterId, EvGetIdFilter(b));
  EXPECT_EQ(seen[1].indicationFlags, EvIndicationSynchronous);
  EXPECT_EQ(seen[2].filterId, EvGetIdFilter(c));
  EXPECT_EQ(seen[2].clientId, 8u);
  EXPECT_NE(deliveries[0].processingFlags & EvDeliverySynchronous, 0u);
  EXPECT_EQ(deliveries[0].irql, PASSIVE_LEVEL);
}

TEST_F(EventProcessingTest, OneIndicationPerCallConnection_GetsOneCallPerIndication) {
  EvClient* client = MakeClient(7);
  AddFilter(client, Op(1), EvFilterNotify, 3);
  AddFilter(client, Op(1), EvFilterNotify, 2);
  AddFilter(client, Op(1), EvFilterNotify, 1);
  ScriptedConnection* connection = MakeConnection(EvConnectionOneIndicationPerCall);
  Attach(connection, client);
  Event event(0x10, 1);
  Process(event);
  auto deliveries = connection->deliveries();
  ASSERT_EQ(deliveries.size(), 3u);
  for (const Delivery& delivery : deliveries) EXPECT_EQ(delivery.indications.size(), 1u);
}

TEST_F(EventProcessingTest, TwoConnections_AreCalledInPassesAndAFinalAnswerEndsProcessing) {
  EvClient* first = MakeClient(7, 2);
  EvClient* second = MakeClient(8, 1);
  AddFilter(first, Op(1), EvFilterSynchronous);
  AddFilter(second, Op(1), EvFilterSynchronous);
  ScriptedConnection* one = MakeConnection();
  ScriptedConnection* two = MakeConnection();
  Attach(one, first);
  Attach(two, second);
  Event event(0x10, 1);

  one->answerAll(kOwnBit);
  two->answerAll(kFinalA, 5);
  EXPECT_EQ(Process(event), kFinalA);
  EXPECT_EQ(exVerdictType_, 5u);
  EXPECT_EQ(one->deliveries().size(), 1u);
  EXPECT_EQ(two->deliveries().size(), 1u);

  one->answerAll(kFinalB, 3);
  EXPECT_EQ(Process(event), kFinalB);
  EXPECT_EQ(exVerdictType_, 3u);
  EXPECT_EQ(one->deliveries().size(), 2u);
  EXPECT_EQ(two->deliveries().size(), 1u);  // never called for the second event
}

TEST_F(EventProcessingTest, MergeRules_TableOfAnswers) {
  // Two synchronous filters of client 7 and one of client 8 share a connection; the answers of
  // the first and third indication are given, the second answers kOwnBit.
  struct Case {
    const char* name;
    ULONG first;
    ULONG third;
    ULONG expected;
  };
  const Case cases[] = {
      {"a final answer decides", kFinalA, kFinalB, kFinalA},
      {"final with advisory is recorded without 0x40 and a later final replaces it", kFinalA | EvVerdictAdvisory,
       kFinalB, kFinalB},
      {"final with advisory stays when nothing else decides", kFinalA | EvVerdictAdvisory, kOwnBit, kFinalA},
      {"advisory alone decides nothing", EvVerdictAdvisory | kOwnBit, 0, EvVerdictNone},
      {"skip-client is recorded as a client decision", EvVerdictSkipClient | kOwnBit, 0,
       EvVerdictSkipClient | kOwnBit},
      {"a later skip-client replaces an earlier one", EvVerdictSkipClient, EvVerdictSkipClient | kOwnBit,
       EvVerdictSkipClient | kOwnBit},
      {"an error answer sets the error and counts", kFinalA | EvVerdictError, 0, kFinalA | EvVerdictError},
      {"SynchronousRequired and None in an answer are cleared", kOwnBit | EvVerdictSynchronousRequired | EvVerdictNone,
       kFinalB, kFinalB},
  };
  ULONG operation = 20;
  for (const Case& c : cases) {
    ULONG id = Op(++operation);
    EvClient* a = MakeClient(200 + operation * 2, 5);
    EvClient* b = MakeClient(201 + operation * 2, 1);
    AddFilter(a, id, EvFilterSynchronous, 9);
    AddFilter(a, id, EvFilterSynchronous, 8);
    AddFilter(b, id, EvFilterSynchronous, 7);
    ScriptedConnection* connection = MakeConnection();
    Attach(connection, a);
    Attach(connection, b);
    connection->answer([&c](EvFilterIndicationSet* set, ULONG) {
      int index = 0;
      for (PLIST_ENTRY e = set->Indications.Flink; e != &set->Indications; e = e->Flink, ++index) {
        auto* indication = CONTAINING_RECORD(e, EvFilterIndication, Link);
        indication->Verdict = index == 0 ? c.first : index == 1 ? kOwnBit : c.third;
      }
      return STATUS_SUCCESS;
    });
    Event event(0x10, operation);
    EXPECT_EQ(Process(event), c.expected) << c.name;
    EXPECT_EQ((resultFlags_ & EvResultError) != 0, (c.expected & EvVerdictError) != 0) << c.name;
  }
}

TEST_F(CallbackTest, SkipClientAnswer_DropsTheClientsLaterIndicationsWithoutCompletionUnlessAdvisory) {
  struct Case {
    ULONG answer;
    size_t completions;  // completion calls of client 7
    ULONG expected;
  };
  const Case cases[] = {
      {EvVerdictSkipClient | EvVerdictNotifyClient, 1, EvVerdictSkipClient | EvVerdictNotifyClient},
      {EvVerdictSkipClient | EvVerdictAdvisory | EvVerdictNotifyClient, 3, EvVerdictSkipClient | EvVerdictNotifyClient},
  };
  ULONG operation = 40;
  for (const Case& c : cases) {
    log_.completionCalls.clear();
    ULONG id = Op(++operation);
    EvClient* client = MakeLoggingClient(300 + operation);
    AddFilter(client, id, EvFilterSynchronous, 3);
    AddFilter(client, id, EvFilterSynchronous, 2);
    AddFilter(client, id, EvFilterSynchronous, 1);
    ScriptedConnection* connection = MakeConnection();
    Attach(connection, client);
    connection->answerAll(c.answer);
    Event event(0x10, operation);
    EXPECT_EQ(Process(event), c.expected);
    EXPECT_EQ(log_.completionCalls.size(), c.completions) << std::hex << c.answer;
  }
}

TEST_F(CallbackTest, CompletionCallback_OnlyForNotifyClientAnswersAndNeverNonBlocking) {
  EvClient* client = MakeLoggingClient(7);
  EvFilter* filter = AddFilter(client, Op(1), EvFilterNotify);
  ScriptedConnection* connection = MakeConnection();
  Attach(connection, client);
  Event event(0x10, 1);

  connection->answerAll(kOwnBit);
  Process(event);
  EXPECT_TRUE(log_.completionCalls.empty());
  connection->answerAll(kOwnBit | EvVerdictNotifyClient);
  Process(event);
  ASSERT_EQ(log_.completionCalls.size(), 1u);
  EXPECT_EQ(log_.completionCalls[0], std::make_pair(EvGetIdFilter(filter), static_cast<ULONG>(kOwnBit | EvVerdictNotifyClient)));
  Process(event, EvProcessNonBlocking);
  EXPECT_EQ(log_.completionCalls.size(), 1u);
  EXPECT_EQ(log_.filterCalls.size(), 2u);  // the non-blocking event called no client callback
}

TEST_F(CallbackTest, FilterCallback_ChangesOnlyThisEvent) {
  EvClient* client = MakeLoggingClient(7);
  EvFilter* filter = AddFilter(client, Op(1), EvFilterNotify | EvFilterSynchronous, 0, true, kOwnBit);
  ScriptedConnection* connection = MakeConnection();
  Attach(connection, client);
  Event event(0x10, 1);

  log_.clearFlags = EvFilterNotify | EvFilterSynchronous;
  EXPECT_EQ(Process(event), EvVerdictNone);
  EXPECT_TRUE(connection->deliveries().empty());
  EXPECT_EQ(EvGetFlagsFilter(filter) & (EvFilterNotify | EvFilterSynchronous), EvFilterNotify | EvFilterSynchronous);

  // The adjusted verdict travels in the indication; the indication keeps the stored flags.
  log_.clearFlags = EvFilterSynchronous;
  log_.setVerdict = 0x800;
  Process(event);
  auto deliveries = connection->deliveries();
  ASSERT_EQ(deliveries.size(), 1u);
  EXPECT_EQ(deliveries[0].indications[0].verdict, kOwnBit | 0x800u);
  EXPECT_EQ(deliveries[0].indications[0].filterFlags, EvGetFlagsFilter(filter));
  EXPECT_EQ(deliveries[0].indications[0].indicationFlags, 0u);  // delivered as notify only
  EXPECT_EQ(EvGetVerdictFilter(filter), kOwnBit);
}

TEST_F(CallbackTest, OfflineFilterMeetingASynchronousIndication_GoesToTheNextPassAndIsCalledBackAgain) {
  EvClient* client = MakeLoggingClient(7);
  EvFilter* sync = AddFilter(client, Op(1), EvFilterSynchronous, 5);
  EvFilter* offline = AddFilter(client, Op(1), EvFilterNotify | EvFilterOfflineQueueing, 1);
  ScriptedConnection* connection = MakeConnection();
  Attach(connection, client);
  Event event(0x10, 1);
  EXPECT_EQ(Process(event), EvVerdictNone);
  auto deliveries = connection->deliveries();
  ASSERT_EQ(deliveries.size(), 2u);
  EXPECT_EQ(deliveries[0].indications.at(0).filterId, EvGetIdFilter(sync));
  EXPECT_EQ(deliveries[1].indications.at(0).filterId, EvGetIdFilter(offline));
  EXPECT_EQ(log_.filtersCalled, (std::vector<EvFilter*>{sync, offline, offline}));
}

TEST_F(CallbackTest, FilterOfAnotherConnection_IsPutBackAndCalledBackAgain) {
  EvClient* first = MakeLoggingClient(7, 2);
  EvClient* second = MakeLoggingClient(8, 1);
  AddFilter(first, Op(1), EvFilterNotify);
  EvFilter* other = AddFilter(second, Op(1), EvFilterNotify);
  ScriptedConnection* one = MakeConnection();
  ScriptedConnection* two = MakeConnection();
  Attach(one, first);
  Attach(two, second);
  Event event(0x10, 1);
  Process(event);
  EXPECT_EQ(one->deliveries().size(), 1u);
  EXPECT_EQ(two->deliveries().size(), 1u);
  EXPECT_EQ(std::count(log_.filtersCalled.begin(), log_.filtersCalled.end(), other), 2);
}

// A non-synchronous final verdict of a lower priority than a synchronous indication of the same
// pass waits for that answer; it decides when the answer does not.
TEST_F(EventProcessingTest, FinalFilterVerdictAfterASynchronousIndication_StaysInForce) {
  EvClient* consumer = MakeClient(7, 5);
  EvClient* blocker = MakeClient(8, 1);
  AddFilter(consumer, Op(1), EvFilterSynchronous);
  AddFilter(blocker, Op(1), 0, 0, true, kFinalB);
  ScriptedConnection* connection = MakeConnection();
  Attach(connection, consumer);
  Event event(0x10, 1);

  connection->answerAll(kOwnBit);
  EXPECT_EQ(Process(event), kFinalB);
  connection->answerAll(kFinalA, 9);
  EXPECT_EQ(Process(event), kFinalA);
  EXPECT_EQ(exVerdictType_, 9u);
}

TEST_F(EventProcessingTest, FailedDeliveryCallback_SetsErrorWhileItsAnswersCount) {
  EvClient* client = MakeClient(7);
  AddFilter(client, Op(1), EvFilterSynchronous);
  ScriptedConnection* connection = MakeConnection();
  Attach(connection, client);
  connection->answer([](EvFilterIndicationSet* set, ULONG) {
    CONTAINING_RECORD(set->Indications.Flink, EvFilterIndication, Link)->Verdict = kFinalA;
    return STATUS_UNSUCCESSFUL;
  });
  Event event(0x10, 1);
  EXPECT_EQ(Process(event), kFinalA | EvVerdictError);
  EXPECT_EQ(resultFlags_, EvResultError | EvResultDelivered | EvResultDeliveredSynchronously);
}

TEST_F(EventProcessingTest, SynchronousFilterWithoutBlockingDelivery_YieldsExactlySynchronousRequired) {
  EvClient* client = MakeClient(7);
  AddFilter(client, Op(1), EvFilterSynchronous | EvFilterDispatchLevel, 5);
  AddFilter(client, Op(1), EvFilterDispatchLevel, 1, true, kFinalA);  // never reached
  ScriptedConnection* connection = MakeConnection();
  Attach(connection, client);
  struct Case {
    const char* name;
    std::function<ULONG(EvEventParams*, PULONG)> process;
  };
  const Case cases[] = {
      {"non-blocking", [&](EvEventParams* e, PULONG r) { return EvProcessEventEx4(e, nullptr, nullptr, EvProcessNonBlocking, r, nullptr); }},
      {"filter only", [&](EvEventParams* e, PULONG r) { return EvProcessEventEx4(e, nullptr, nullptr, EvProcessFilterOnly, r, nullptr); }},
      {"DPC level", [&](EvEventParams* e, PULONG r) {
         ULONG verdict = 0;
         oxm::RunAtIrql(DISPATCH_LEVEL, [&] { verdict = EvProcessEventEx4AtDpcLevel(e, nullptr, nullptr, 0, r, nullptr); });
         return verdict;
       }},
  };
  for (const Case& c : cases) {
    Event event(0x10, 1);
    std::vector<uint8_t> block(reinterpret_cast<const uint8_t*>(event.block()),
                               reinterpret_cast<const uint8_t*>(event.block()) + sizeof(EvEventParams));
    ULONG result = 0xDEAD;
    EXPECT_EQ(c.process(reinterpret_cast<EvEventParams*>(block.data()), &result), EvVerdictSynchronousRequired) << c.name;
    EXPECT_EQ(result, 0u) << c.name;
  }
  EXPECT_TRUE(connection->deliveries().empty());
}

TEST_F(CallbackTest, DpcLevelForms_DeliverAtDispatchLevelWithoutClientCallbacks) {
  EvClient* client = MakeLoggingClient(7);
  AddFilter(client, Op(1), EvFilterNotify | EvFilterDispatchLevel);
  AddFilter(client, Op(2), EvFilterNotify);  // not indexed for DISPATCH_LEVEL
  ScriptedConnection* connection = MakeConnection();
  Attach(connection, client);
  connection->answerAll(EvVerdictNotifyClient | kFinalA);
  for (ULONG operation : {1u, 2u}) {
    Event event(0x10, operation);
    std::vector<uint8_t> block(reinterpret_cast<const uint8_t*>(event.block()),
                               reinterpret_cast<const uint8_t*>(event.block()) + sizeof(EvEventParams));
    ULONG verdict = 0;
    oxm::RunAtIrql(DISPATCH_LEVEL, [&] {
      verdict = EvProcessEventExAtDpcLevel(reinterpret_cast<EvEventParams*>(block.data()), nullptr, 0, 0, nullptr);
    });
    EXPECT_EQ(verdict, operation == 1 ? (EvVerdictNotifyClient | kFinalA) : EvVerdictNone);
  }
  auto deliveries = connection->deliveries();
  ASSERT_EQ(deliveries.size(), 1u);
  EXPECT_EQ(deliveries[0].irql, DISPATCH_LEVEL);
  EXPECT_NE(deliveries[0].processingFlags & EvDeliveryNonBlocking, 0u);
  EXPECT_TRUE(log_.filterCalls.empty());
  EXPECT_TRUE(log_.completionCalls.empty());
}

TEST_F(EventProcessingTest, IndicationWithoutMemory_SetsErrorAndProcessingGoesOn) {
  oxm::SetLookasideDepthLimit(0);
  EvClient* client = MakeClient(7);
  AddFilter(client, Op(1), EvFilterNotify, 5);
  AddFilter(client, Op(1), 0, 1, true, kFinalA);
  ScriptedConnection* connection = MakeConnection();
  Attach(connection, client);
  Event event(0x10, 1);
  oxm::FailAllocationsWithTag("oxfi");
  EXPECT_EQ(Process(event), kFinalA | EvVerdictError);
  EXPECT_EQ(resultFlags_, EvResultError);
  oxm::ClearAllocationFailures();
  EXPECT_TRUE(connection->deliveries().empty());
}

// A filter that matched but could not join the set for want of memory is a lost event for its
// client: the processing says so with the error bits, in the form for all clients and the form for
// one client alike.
TEST_F(EventProcessingTest, FilterSetWithoutMemory_SetsError) {
  oxm::SetLookasideDepthLimit(0);
  EvClient* client = MakeClient(7);
  AddFilter(client, Op(1), 0, 1, true, kFinalA);
  Event event(0x10, 1);
  std::vector<uint8_t> block(reinterpret_cast<const uint8_t*>(event.block()),
                             reinterpret_cast<const uint8_t*>(event.block()) + sizeof(EvEventParams));
  auto* e = reinterpret_cast<EvEventParams*>(block.data());
  for (ULONG clientId : {0UL, 7UL}) {
    oxm::FailAllocationsWithTag("oxfr");
    EXPECT_EQ(EvProcessEventEx(e, nullptr, clientId, 0, nullptr), EvVerdictNone | EvVerdictError) << clientId;
    oxm::ClearAllocationFailures();
    EXPECT_EQ(EvProcessEventEx(e, nullptr, clientId, 0, nullptr), kFinalA) << clientId;
  }
  oxm::FailAllocationsWithTag("oxfr");
  EXPECT_EQ(Process(event), EvVerdictNone | EvVerdictError);
  oxm::ClearAllocationFailures();
  EXPECT_EQ(resultFlags_, EvResultError);
}

// ---------------------------------------------------------------------------------------------
// The forms: by client, the caller's set, and given extended information.

TEST_F(EventProcessingTest, ByClientId_OnlyThatClientsFiltersTakePart) {
  EvClient* first = MakeClient(7, 9);
  EvClient* second = MakeClient(8, 1);
  AddFilter(first, Op(1), 0, 0, true, kFinalA);
  AddFilter(second, Op(1), 0, 0, true, kFinalB);
  Event event(0x10, 1);
  std::vector<uint8_t> block(reinterpret_cast<const uint8_t*>(event.block()),
                             reinterpret_cast<const uint8_t*>(event.block()) + sizeof(EvEventParams));
  auto* e = reinterpret_cast<EvEventParams*>(block.data());
  EXPECT_EQ(EvProcessEventEx(e, nullptr, 0, 0, nullptr), kFinalA);
  EXPECT_EQ(EvProcessEventEx(e, nullptr, 8, 0, nullptr), kFinalB);
  EXPECT_EQ(EvProcessEventEx2(e, nullptr, 1234, 8, 0, nullptr), kFinalB);
  EXPECT_EQ(EvProcessEventEx(e, nullptr, 9, 0, nullptr), EvVerdictNone);
  ULONG verdict = 0;
  oxm::RunAtIrql(DISPATCH_LEVEL, [&] { verdict = EvProcessEventEx3AtDpcLevel(e, nullptr, nullptr, 8, 0, nullptr); });
  EXPECT_EQ(verdict, EvVerdictNone);  // no filter is indexed for DISPATCH_LEVEL
}

TEST_F(EventProcessingTest, CallersSet_IsConsumedUpToTheDecision) {
  EvClient* client = MakeClient(7);
  EvFilter* notify = AddFilter(client, Op(1), EvFilterNotify, 3);
  EvFilter* sync = AddFilter(client, Op(1), EvFilterSynchronous, 2);
  EvFilter* later = AddFilter(client, Op(1), 0, 1, true, kFinalB);
  ScriptedConnection* connection = MakeConnection(EvConnectionOneIndicationPerCall);
  Attach(connection, client);
  connection->answerAll(kFinalA);
  Event event(0x10, 1);
  std::vector<uint8_t> block(reinterpret_cast<const uint8_t*>(event.block()),
                             reinterpret_cast<const uint8_t*>(event.block()) + sizeof(EvEventParams));
  auto* e = reinterpret_cast<EvEventParams*>(block.data());

  ScopedFilterSet set;
  for (EvFilter* filter : {notify, sync, later}) ASSERT_EQ(EvAddToFilterSet(set.get(), filter), STATUS_SUCCESS);
  ULONG result = 0;
  // The notify indication's answer decides in the first pass; the others stay.
  EXPECT_EQ(EvProcessEventWithSetEx2(e, nullptr, nullptr, set.get(), 0, &result, nullptr), kFinalA);
  EXPECT_EQ(set.members(), (std::vector<EvFilter*>{sync, later}));

  // A final filter verdict empties the set.
  EvClearFilterSet(set.get());
  ASSERT_EQ(EvAddToFilterSet(set.get(), later), STATUS_SUCCESS);
  ASSERT_EQ(EvAddToFilterSet(set.get(), notify), STATUS_SUCCESS);
  EXPECT_EQ(EvProcessEventWithSet(e, nullptr, set.get(), 0, nullptr), kFinalB);
  EXPECT_TRUE(set.members().empty());

  // At DISPATCH_LEVEL the synchronous filter ends processing and stays behind the ones processed.
  ASSERT_EQ(EvAddToFilterSet(set.get(), sync), STATUS_SUCCESS);
  ASSERT_EQ(EvAddToFilterSet(set.get(), later), STATUS_SUCCESS);
  ULONG verdict = 0;
  oxm::RunAtIrql(DISPATCH_LEVEL, [&] { verdict = EvProcessEventWithSetAtDpcLevel(e, nullptr, set.get(), 0, nullptr); });
  EXPECT_EQ(verdict, EvVerdictSynchronousRequired);
  EXPECT_EQ(set.members(), (std::vector<EvFilter*>{later}));
  EvClearFilterSet(set.get());
  ASSERT_EQ(EvAddToFilterSet(set.get(), later), STATUS_SUCCESS);
  oxm::RunAtIrql(DISPATCH_LEVEL, [&] {
    verdict = EvProcessEventWithSetEx2AtDpcLevel(e, nullptr, nullptr, set.get(), 0, &result, nullptr);
  });
  EXPECT_EQ(verdict, kFinalB);
  EXPECT_EQ(EvProcessEventWithSetEx(e, nullptr, nullptr, set.get(), 0, nullptr), EvVerdictNone);
}

TEST_F(EventProcessingTest, ExtendedInformation_CompletedOncePerEventAndCallersCopyUnchanged) {
  EvClient* client = MakeClient(7);
  AddFilter(client, Op(1), EvFilterNotify);
  ScriptedConnection* connection = MakeConnection();
  Attach(connection, client);
  Event event(0x10, 1);
  Process(event);
  Process(event);

  UNICODE_STRING path = RTL_CONSTANT_STRING(u"\\Device\\HarddiskVolume2\\given.exe");
  OxStringRef* imagePath;
  ASSERT_EQ(OxAllocateStringRef(&path, PagedPool, &imagePath), STATUS_SUCCESS);
  EvExtendedInfo given{};
  given.SequenceNumber = 77;
  given.ProcessUid = 0x8000000000001234ULL;
  given.ImagePath = imagePath;
  std::vector<uint8_t> block(reinterpret_cast<const uint8_t*>(event.block()),
                             reinterpret_cast<const uint8_t*>(event.block()) + sizeof(EvEventParams));
  EvProcessEventEx3(reinterpret_cast<EvEventParams*>(block.data()), nullptr, &given, 0, 0, nullptr);
  EXPECT_EQ(given.SequenceNumber, 77u);
  EXPECT_EQ(given.EventTime, 0u);
  EXPECT_EQ(given.ImagePath, imagePath);
  OxDereferenceStringRef(imagePath);  // the call kept no reference

  auto deliveries = connection->deliveries();
  ASSERT_EQ(deliveries.size(), 3u);
  EXPECT_EQ(deliveries[0].info.SequenceNumber, 1u);
  EXPECT_EQ(deliveries[1].info.SequenceNumber, 2u);
  EXPECT_EQ(deliveries[2].info.SequenceNumber, 77u);
  EXPECT_EQ(deliveries[2].info.ProcessUid, 0x8000000000001234ULL);
  EXPECT_EQ(deliveries[2].info.ImagePath, imagePath);
  EXPECT_NE(deliveries[0].info.LoadStamp, 0u);
  EXPECT_EQ(deliveries[0].info.LoadStamp, deliveries[1].info.LoadStamp);
  EXPECT_EQ(static_cast<LONGLONG>(deliveries[0].info.EventTime), oxm::SystemTime());
  // Without a filter asking, no origin is looked up.
  EXPECT_EQ(deliveries[0].info.ProcessUid, 0u);
  EXPECT_EQ(deliveries[0].info.ImagePath, nullptr);
}

TEST_F(EventProcessingTest, OriginFields_LookedUpWhenAFilterAsksAndOnlyBelowDispatchLevel) {
  oxm::ProcessSpec setup;
  setup.imagePath = u"\\Device\\HarddiskVolume2\\Windows\\notepad.exe";
  oxm::ProcessResult process = oxm::CreateProcess(setup);
  ASSERT_EQ(process.status, STATUS_SUCCESS);
  PstProcess* record;
  ASSERT_EQ(PstLookupByPidProcess(process.pid, &record), STATUS_SUCCESS);
  ULONG64 processUid = PstGetUidProcess(record);
  const uint8_t privileges[] = {1, 2, 3};
  OxBufferRef* buffer;
  ASSERT_EQ(OxAllocateBufferRef(privileges, sizeof(privileges), NonPagedPoolNx, &buffer), STATUS_SUCCESS);
  PstUpdateHipsPrivilegesProcess(record, buffer, nullptr);
  OxDereferenceBufferRef(buffer);
  PstThread* thread;
  ASSERT_EQ(PstLookupByTidThread(process.initialTid, &thread), STATUS_SUCCESS);
  ULONG64 threadUid = PstGetUidThread(thread);
  PstDereferenceThread(thread);

  EvClient* client = MakeClient(7);
  ULONG wants = EvFilterWantsProcessUid | EvFilterWantsThreadUid | EvFilterWantsImagePath;
  AddFilter(client, Op(1), EvFilterNotify | EvFilterDispatchLevel | wants);
  ScriptedConnection* connection = MakeConnection();
  Attach(connection, client);
  oxm::AdvanceClock(oxm::kSecond);
  Event event(0x10, 1);
  event.Process(static_cast<ULONG>(process.pid)).Thread(static_cast<ULONG>(process.initialTid));
  Process(event);
  std::vector<uint8_t> block(reinterpret_cast<const uint8_t*>(event.block()),
                             reinterpret_cast<const uint8_t*>(event.block()) + sizeof(EvEventParams));
  oxm::RunAtIrql(DISPATCH_LEVEL, [&] {
    EvProcessEventExAtDpcLevel(reinterpret_cast<EvEventParams*>(block.data()), nullptr, 0, 0, nullptr);
  });
  auto deliveries = connection->deliveries();
  ASSERT_EQ(deliveries.size(), 2u);
  EXPECT_EQ(deliveries[0].info.ProcessUid, processUid);
  EXPECT_EQ(deliveries[0].info.ThreadUid, threadUid);
  ASSERT_NE(deliveries[0].info.ImagePath, nullptr);
  ASSERT_NE(deliveries[0].info.Privileges, nullptr);
  // At DISPATCH_LEVEL only the privileges are looked up.
  EXPECT_EQ(deliveries[1].info.ProcessUid, 0u);
  EXPECT_EQ(deliveries[1].info.ThreadUid, 0u);
  EXPECT_EQ(deliveries[1].info.ImagePath, nullptr);
  EXPECT_NE(deliveries[1].info.Privileges, nullptr);
  PstDereferenceProcess(record);
  oxm::ExitProcess(process.pid);
}

TEST_F(EventProcessingTest, MatchedParameters_CarryTheEventsValuesOfReportingPredicates) {
  EvClient* client = MakeClient(7);
  Predicates predicates;
  predicates.Add(501, EvPredicateWildcardNoCase, EvPredicateReport, Text(u"*.EXE"))
      .Add(502, EvPredicateAtLeast, 0, U32(1))
      .Add(EV_PARAM_PROCESS_ID, EvPredicateTrue, EvPredicateReport, {})
      .Add(503, EvPredicateTrue, EvPredicateReport, {});  // absent from the event: not reported
  AddFilter(client, Op(1), EvFilterNotify, 0, false, 0, &predicates);
  ScriptedConnection* connection = MakeConnection();
  Attach(connection, client);
  Event event(0x10, 1);
  event.Param(501, Text(u"x.exe")).Param(502, U32(7));
  Process(event);
  auto deliveries = connection->deliveries();
  ASSERT_EQ(deliveries.size(), 1u);
  const auto& matched = deliveries[0].indications.at(0).matched;
  ASSERT_EQ(matched.size(), 2u);
  EXPECT_EQ(matched[0], std::make_pair(501u, Text(u"x.exe")));
  EXPECT_EQ(matched[1], std::make_pair(static_cast<ULONG>(EV_PARAM_PROCESS_ID), U32(100)));

  // Without memory for the array the indication goes without it, and that is no error.
  oxm::FailAllocationsWithTag("oxmp");
  Process(event);
  oxm::ClearAllocationFailures();
  EXPECT_EQ(resultFlags_, EvResultDelivered);
  EXPECT_TRUE(connection->deliveries().at(1).indications.at(0).matched.empty());
}

TEST_F(EventProcessingTest, PermanentFilter_IndicationCarriesItsPermanentId) {
  EvClient* client = MakeClient(7);
  EvFilter* filter = nullptr;
  ASSERT_EQ(EvCreateFilter(client, Op(1), EvFilterNotify, 0, 0, &filter), STATUS_SUCCESS);
  const GUID permanentId = {0x11223344, 0x5566, 0x7788, {1, 2, 3, 4, 5, 6, 7, 8}};
  ASSERT_EQ(EvAttachPermanentIdFilter(filter, &permanentId), STATUS_SUCCESS);
  ASSERT_EQ(EvRegisterFilterClient(client, filter), STATUS_SUCCESS);
  ASSERT_EQ(EvEnableFilterClient(client, filter), STATUS_SUCCESS);
  EvDereferenceObject(filter);
  ScriptedConnection* connection = MakeConnection();
  Attach(connection, client);
  Event event(0x10, 1);
  Process(event);
  ASSERT_EQ(connection->deliveries().size(), 1u);
  EXPECT_TRUE(IsEqualGUID(connection->deliveries()[0].indications.at(0).permanentId, permanentId));
}

// ---------------------------------------------------------------------------------------------
// Timing of delivery callbacks.

TEST_F(EventProcessingTest, DeliveryCallbacks_AreTimedUnderTheEventsKeyAsKindSeven) {
  ULONG size = 0;
  ASSERT_EQ(TmngGetData(0, nullptr, &size), STATUS_DEVICE_NOT_READY);  // switches measuring on
  EvClient* client = MakeClient(7);
  AddFilter(client, EvMakeEventId(0x10, 1, 0, 3 & 1), EvFilterNotify);
  ScriptedConnection* connection = MakeConnection();
  Attach(connection, client);
  connection->answer([](EvFilterIndicationSet*, ULONG) {
    oxm::AdvanceClock(oxm::kMillisecond);  // the consumer takes a millisecond
    return STATUS_SUCCESS;
  });
  Event event(0x10, 1, 0, 3);  // phase 3: bit 0 of the identifier is cleared in the key
  Process(event);
  oxm::AdvanceClock(200 * oxm::kMillisecond);
  // The timing worker folds the sample on a thread of its own.
  ULONG64 key = (EvMakeEventId(0x10, 1, 0, 3) & ~1ULL) | (7ULL << 32);
  const TmngEntry* found = nullptr;
  std::vector<TmngEntry> entries;
  for (int attempt = 0; attempt < 2000 && found == nullptr; ++attempt) {
    entries.assign(16, TmngEntry{});
    TmngGetData(static_cast<ULONG>(entries.size() * sizeof(TmngEntry)), entries.data(), &size);
    entries.resize(size / sizeof(TmngEntry));
    for (const TmngEntry& entry : entries) {
      if (entry.Key == key) found = &entry;
    }
    if (found == nullptr) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->Count, 1u);
  EXPECT_EQ(found->Total, static_cast<ULONG64>(oxm::kMillisecond));
}

}  // namespace
}  // namespace oxtest
