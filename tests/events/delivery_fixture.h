// Shared by the delivery tests: clients with filters, connections whose delivery callback answers
// by a script and records what it received, and a fixture that releases all of them after each
// test before the library stops.
#pragma once

#include <oxkrnl/machine.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "ev.h"
#include "filter_fixture.h"

namespace oxtest {

// What one indication looked like when the delivery callback received it.
struct SeenIndication {
  ULONG clientId = 0;
  ULONG filterId = 0;
  ULONG filterFlags = 0;
  ULONG indicationFlags = 0;
  ULONG verdict = 0;
  ULONG timeout = 0;
  GUID permanentId{};
  std::vector<std::pair<ULONG, Bytes>> matched;  // id, value
};

// One call of a delivery callback.
struct Delivery {
  std::vector<SeenIndication> indications;
  ULONG processingFlags = 0;
  KIRQL irql = 0;
  EvExtendedInfo info{};
};

// A connection whose callback records every call and answers through Answer, which may write
// into the indications (verdicts, extended verdicts) and returns the callback's status.
class ScriptedConnection {
 public:
  using Answer = std::function<NTSTATUS(EvFilterIndicationSet* set, ULONG processingFlags)>;

  explicit ScriptedConnection(ULONG properties = 0, bool open = true) {
    EXPECT_EQ(EvCreateConnection(this, &connection_), STATUS_SUCCESS);
    EvSetupConnectionProperty(connection_, &ScriptedConnection::Callback, properties);
    if (open) EvReinitializeConnection(connection_);
  }
  ~ScriptedConnection() {
    EvTeardownConnection(connection_);
    EvDereferenceObject(connection_);
  }
  EvConnection* get() const { return connection_; }
  void answer(Answer answer) {
    std::lock_guard<std::mutex> guard(lock_);
    answer_ = std::move(answer);
  }
  // Answers every indication with the verdict (and, when given, an extended verdict of one
  // entry of that type, whose reference the indication takes).
  void answerAll(ULONG verdict, ULONG exVerdictType = 0) {
    answer([verdict, exVerdictType](EvFilterIndicationSet* set, ULONG) {
      for (PLIST_ENTRY e = set->Indications.Flink; e != &set->Indications; e = e->Flink) {
        auto* indication = CONTAINING_RECORD(e, EvFilterIndication, Link);
        indication->Verdict = verdict;
        if (exVerdictType != 0) {
          EvExVerdictEntry entry = {8, exVerdictType};
          EvCreateExVerdict(&entry, sizeof(entry), 0, &indication->ExVerdict);
        }
      }
      return STATUS_SUCCESS;
    });
  }
  std::vector<Delivery> deliveries() {
    std::lock_guard<std::mutex> guard(lock_);
    return deliveries_;
  }
  size_t calls() const { return calls_.load(); }
  void clear() {
    std::lock_guard<std::mutex> guard(lock_);
    deliveries_.clear();
  }
  // Recording can be switched off for threads that deliver many events.
  bool record = true;

 private:
  static NTSTATUS Callback(PVOID context, EvEventParams* event, PVOID interceptorContext, EvFilterIndicationSet* set,
                           ULONG processingFlags) {
    auto* self = static_cast<ScriptedConnection*>(context);
    ++self->calls_;
    Answer answer;
    {
      std::lock_guard<std::mutex> guard(self->lock_);
      if (self->record) {
        Delivery delivery;
        delivery.processingFlags = processingFlags;
        delivery.irql = KeGetCurrentIrql();
        delivery.info = set->ExtendedInfo;
        for (PLIST_ENTRY e = set->Indications.Flink; e != &set->Indications; e = e->Flink) {
          auto* indication = CONTAINING_RECORD(e, EvFilterIndication, Link);
          SeenIndication seen;
          seen.clientId = indication->ClientId;
          seen.filterId = indication->FilterId;
          seen.filterFlags = indication->FilterFlags;
          seen.indicationFlags = indication->IndicationFlags;
          seen.verdict = indication->Verdict;
          seen.timeout = indication->Timeout;
          seen.permanentId = indication->PermanentId;
          const auto* param = reinterpret_cast<const uint8_t*>(indication->MatchedParameters);
          for (ULONG i = 0; i < indication->MatchedParameterCount; ++i) {
            EvEventParam header;
            std::memcpy(&header, param, sizeof(header));
            EXPECT_EQ(header.Kind, 2u);
            seen.matched.push_back({header.Id, Bytes(param + 12, param + 12 + header.Size)});
            param += 12 + header.Size;
          }
          delivery.indications.push_back(seen);
        }
        self->deliveries_.push_back(delivery);
      }
      answer = self->answer_;
    }
    return answer ? answer(set, processingFlags) : STATUS_SUCCESS;
  }

  EvConnection* connection_ = nullptr;
  std::mutex lock_;
  Answer answer_;
  std::vector<Delivery> deliveries_;
  std::atomic<size_t> calls_{0};
};

// A library with helpers to make clients and their filters; everything made through them is
// released after the test, connections first.
class DeliveryTest : public LibraryTest {
 protected:
  void TearDown() override {
    connections_.clear();
    for (EvClient* client : clients_) {
      EvUnregisterAllFiltersClient(client);
      EvUnregisterClient(client);
      EvDereferenceObject(client);
    }
    clients_.clear();
    LibraryTest::TearDown();
  }

  // A client registered with the id (0: not registered).
  EvClient* MakeClient(ULONG id, ULONG priority = 0, EvClientFilterCallback* filterCallback = nullptr,
                       EvClientCompletionCallback* completionCallback = nullptr, ULONG flags = 0) {
    EvClient* client = nullptr;
    EXPECT_EQ(EvCreateClient(flags, priority, filterCallback, completionCallback, &client), STATUS_SUCCESS);
    if (client == nullptr) return nullptr;
    if (id != 0) EXPECT_EQ(EvRegisterClient(client, id), STATUS_SUCCESS);
    clients_.push_back(client);
    return client;
  }

  // A filter of the client for the event identifier, registered and enabled. The client's
  // filter list keeps it; the test's reference is dropped at once.
  EvFilter* AddFilter(EvClient* client, ULONG eventId, ULONG flags, ULONG priority = 0, bool hasVerdict = false,
                      ULONG verdict = 0, const Predicates* predicates = nullptr, ULONG timeout = 0) {
    EvFilter* filter = nullptr;
    EXPECT_EQ(EvCreateFilter(client, eventId, flags, timeout, priority, &filter), STATUS_SUCCESS);
    if (filter == nullptr) return nullptr;
    if (hasVerdict) EXPECT_EQ(EvAttachVerdictFilter(filter, verdict), STATUS_SUCCESS);
    if (predicates != nullptr) {
      EXPECT_EQ(EvAttachPredicateFilter(filter, predicates->count(), predicates->data()), STATUS_SUCCESS);
    }
    EXPECT_EQ(EvRegisterFilterClient(client, filter), STATUS_SUCCESS);
    EXPECT_EQ(EvEnableFilterClient(client, filter), STATUS_SUCCESS);
    EvDereferenceObject(filter);
    return filter;
  }

  ScriptedConnection* MakeConnection(ULONG properties = 0, bool open = true) {
    connections_.push_back(std::make_unique<ScriptedConnection>(properties, open));
    return connections_.back().get();
  }

  void Attach(ScriptedConnection* connection, EvClient* client) {
    EXPECT_EQ(EvRegisterClientConnection(connection->get(), client), STATUS_SUCCESS);
  }

  // Processes the event through EvProcessEventEx4 and returns the verdict; the result flags and
  // the extended verdict (whose reference the fixture drops) are kept for the test.
  ULONG Process(Event& event, ULONG flags = 0) {
    std::vector<uint8_t> block(reinterpret_cast<const uint8_t*>(event.block()),
                               reinterpret_cast<const uint8_t*>(event.block()) + BlockSize(event.block()));
    resultFlags_ = 0xDEAD;
    EvExVerdict* exVerdict = reinterpret_cast<EvExVerdict*>(1);
    ULONG verdict = EvProcessEventEx4(reinterpret_cast<EvEventParams*>(block.data()), &context_, nullptr, flags,
                                      &resultFlags_, &exVerdict);
    exVerdictWritten_ = exVerdict != reinterpret_cast<EvExVerdict*>(1);
    exVerdictType_ = 0;
    if (exVerdictWritten_ && exVerdict != nullptr) {
      EvExVerdictEntry first;
      std::memcpy(&first, EvGetBufferExVerdict(exVerdict), sizeof(first));
      exVerdictType_ = first.Type;
      EvDereferenceObject(exVerdict);
    }
    return verdict;
  }

  static size_t BlockSize(const EvEventParams* block) {
    return sizeof(EvEventParams) + EvCalcEventParamsSize(block->ParameterCount, EvGetFirstEventParam(block));
  }

  std::vector<EvClient*> clients_;
  std::vector<std::unique_ptr<ScriptedConnection>> connections_;
  int context_ = 0;
  ULONG resultFlags_ = 0;
  bool exVerdictWritten_ = false;
  ULONG exVerdictType_ = 0;  // type of the deciding extended verdict's entry, or 0
};

}  // namespace oxtest
