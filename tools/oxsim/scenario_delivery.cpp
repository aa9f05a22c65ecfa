#include "scenario_delivery.h"

#include <optional>

#include "timeline.h"

#include <oxkrnl/kernel.h>
#include <oxkrnl/machine.h>

#include <functional>
#include <map>
#include <memory>
#include <sstream>

#include "ev.h"
#include "ev_collection.h"
#include "events/diagnostics.h"
#include "named_values.h"
#include "text.h"

namespace oxsim {

struct FilterRule {
  std::string filter;  // empty: every filter of the client
  uint32_t setVerdict = 0;
  uint32_t clearVerdict = 0;
  uint32_t setFlags = 0;
  uint32_t clearFlags = 0;
};

struct ClientExtra {
  std::vector<FilterRule> rules;
  bool hasCallback = false;
  bool completion = false;
  uint32_t flags = 0;
  bool hasDepth = false;
  uint32_t depth = 0;
  int64_t timeout = 0;
  bool hasMode = false;
  uint32_t mode = 0;
  uint32_t offlineFlags = 0;
};

struct FilterExtra {
  uint32_t timeout = 0;
  bool permanent = false;
  GUID permanentId{};
};

struct ScriptedAnswer {
  bool hasVerdict = false;
  uint32_t verdict = 0;
  std::map<std::string, uint32_t> byFilter;
  bool hasExVerdict = false;
  std::vector<uint8_t> exVerdict;  // the entries
  uint32_t exVerdictFlags = 0;
  NTSTATUS status = STATUS_SUCCESS;
};

struct ScenarioConnection {
  std::string name;
  std::vector<std::string> clients;
  bool oneIndicationPerCall = false;
  bool open = true;
  std::vector<ScriptedAnswer> answers;  // one per call, in order; then no answer
};

struct DeliveryStep {
  enum Kind { Send, Connection, Client, AdvanceClock, Note } kind = Note;
  std::string target;  // event, connection or client name
  std::string action;
  std::string variant = "EvProcessEventEx4";
  uint32_t callerFlags = 0;
  KIRQL irql = PASSIVE_LEVEL;
  uint32_t clientId = 0;
  bool hasSet = false;
  std::vector<std::string> set;
  uint64_t eventTime = 0;
  std::string client;   // for connection attach and detach
  uint32_t value = 0;   // mode, clock milliseconds
  std::string note;
  int line = 0;
};

struct DeliveryScenario {
  std::vector<ClientExtra> clients;  // by the filter part's client index
  std::vector<FilterExtra> filters;  // by its filter index
  std::vector<ScenarioConnection> connections;
  std::vector<DeliveryStep> steps;
};

namespace {

const Named kVerdictBits[] = {
    {"skipClient", EvVerdictSkipClient},   {"final(0x4)", 0x4},
    {"final(0x20)", 0x20},                 {"advisory", EvVerdictAdvisory},
    {"final(0x200)", 0x200},               {"notifyClient", EvVerdictNotifyClient},
    {"synchronousRequired", EvVerdictSynchronousRequired}, {"error", EvVerdictError},
    {"none", EvVerdictNone},
};

const Named kResultBits[] = {
    {"error", EvResultError},
    {"delivered", EvResultDelivered},
    {"deliveredSynchronously", EvResultDeliveredSynchronously},
    {"offline", EvResultOffline},
};

const Named kProcessingBits[] = {
    {"nonBlocking", EvDeliveryNonBlocking}, {"decided", EvDeliveryDecided},         {"error", EvDeliveryError},
    {"synchronous", EvDeliverySynchronous}, {"clientDecided", EvDeliveryClientDecided}, {"noDelivery", EvDeliveryNoDelivery},
    {"offline", EvDeliveryOffline},
};

const Named kFilterBits[] = {
    {"enabled", EvFilterEnabled},
    {"dispatchLevel", EvFilterDispatchLevel},
    {"registered", EvFilterRegistered},
    {"permanent", EvFilterPermanent},
    {"hasVerdict", EvFilterHasVerdict},
    {"notify", EvFilterNotify},
    {"reportsValues", EvFilterReportsValues},
    {"hasSchedule", EvFilterHasSchedule},
    {"enableOnResume", EvFilterEnableOnResume},
    {"synchronous", EvFilterSynchronous},
    {"offlineQueueing", EvFilterOfflineQueueing},
    {"hasCollections", EvFilterHasCollections},
    {"wantsProcessUid", EvFilterWantsProcessUid},
    {"wantsThreadUid", EvFilterWantsThreadUid},
    {"wantsImagePath", EvFilterWantsImagePath},
};

const Named kCallerFlags[] = {
    {"noExclusion", EvProcessNoExclusion},
    {"nonBlocking", EvProcessNonBlocking},
    {"keepIds", EvProcessKeepIds},
    {"filterOnly", EvProcessFilterOnly},
};

const Named kOfflineFlags[] = {
    {"detachToOff", EvOfflineDetachToOff},
    {"restoreToOff", EvOfflineRestoreToOff},
    {"persistent", EvOfflinePersistent},
    {"dropNewest", EvOfflineDropNewest},
};

const Named kOfflineModes[] = {{"off", EvOfflineModeOff}, {"queueing", EvOfflineModeQueueing}, {"ready", EvOfflineModeReady}};

const Named kClientFlags[] = {{"suspended", EvClientSuspended}};

const char* const kVariants[] = {
    "EvProcessEventEx",           "EvProcessEventEx2",           "EvProcessEventEx3",
    "EvProcessEventEx4",          "EvProcessEventWithSet",       "EvProcessEventWithSetEx",
    "EvProcessEventWithSetEx2",   "EvProcessEventExAtDpcLevel",  "EvProcessEventEx3AtDpcLevel",
    "EvProcessEventEx4AtDpcLevel", "EvProcessEventWithSetAtDpcLevel", "EvProcessEventWithSetEx2AtDpcLevel",
};

bool IsDpcVariant(const std::string& variant) { return variant.size() > 10 && variant.rfind("AtDpcLevel") == variant.size() - 10; }
bool IsSetVariant(const std::string& variant) { return variant.find("WithSet") != std::string::npos; }
bool HasResultFlags(const std::string& variant) {
  return variant == "EvProcessEventEx4" || variant == "EvProcessEventWithSetEx2" || variant == "EvProcessEventEx4AtDpcLevel" ||
         variant == "EvProcessEventWithSetEx2AtDpcLevel";
}
bool TakesClientId(const std::string& variant) {
  return variant == "EvProcessEventEx" || variant == "EvProcessEventEx2" || variant == "EvProcessEventEx3" ||
         variant == "EvProcessEventExAtDpcLevel" || variant == "EvProcessEventEx3AtDpcLevel";
}

template <size_t N>
std::string Bits(uint32_t word, const Named (&table)[N]) {
  std::string names;
  for (const Named& bit : table) {
    if ((word & bit.value) == 0) continue;
    names += (names.empty() ? "" : "|") + std::string(bit.name);
    word &= ~bit.value;
  }
  if (word != 0) names += (names.empty() ? "" : "|") + Hex32(word);
  return names.empty() ? "no bits" : names;
}

// A word given as a number or as a list of names (and numbers).
template <size_t N>
uint32_t ReadWord(const JsonValue& v, const Named (&table)[N], const char* what) {
  if (!v.isArray()) return ReadNamed(v, table, what);
  uint32_t word = 0;
  for (const JsonValue& item : v.asArray()) word |= ReadNamed(item, table, what);
  return word;
}

GUID ReadGuidText(const JsonValue& v) {
  std::u16string text = Utf16(v.asString());
  UNICODE_STRING string{static_cast<USHORT>(text.size() * 2), static_cast<USHORT>(text.size() * 2), text.data()};
  GUID guid;
  if (!NT_SUCCESS(RtlGUIDFromString(&string, &guid))) v.fail("expected a GUID such as \"{01234567-89AB-CDEF-0123-456789ABCDEF}\"");
  return guid;
}

NTSTATUS ReadStatus(const JsonValue& v) {
  if (v.isString() && v.asString().rfind("STATUS_", 0) == 0) {
    static const std::pair<const char*, NTSTATUS> kStatuses[] = {
        {"STATUS_SUCCESS", STATUS_SUCCESS},
        {"STATUS_UNSUCCESSFUL", STATUS_UNSUCCESSFUL},
        {"STATUS_INSUFFICIENT_RESOURCES", STATUS_INSUFFICIENT_RESOURCES},
        {"STATUS_TIMEOUT", STATUS_TIMEOUT},
        {"STATUS_NOT_SUPPORTED", STATUS_NOT_SUPPORTED},
    };
    for (auto [name, status] : kStatuses)
      if (v.asString() == name) return status;
    v.fail("unknown status name; give STATUS_SUCCESS, STATUS_UNSUCCESSFUL, STATUS_INSUFFICIENT_RESOURCES, "
           "STATUS_TIMEOUT, STATUS_NOT_SUPPORTED or a number");
  }
  return static_cast<NTSTATUS>(v.asUnsigned(0xFFFFFFFF));
}

ClientExtra ReadClientExtra(const JsonValue& v, const FilterScenario& filters) {
  ClientExtra extra;
  if (const JsonValue* rules = v.find("callback")) {
    extra.hasCallback = true;
    for (const JsonValue& r : rules->asArray()) {
      r.allowOnly({"filter", "setVerdict", "clearVerdict", "setFlags", "clearFlags"});
      FilterRule rule;
      if (const JsonValue* f = r.find("filter")) {
        rule.filter = f->asString();
        bool known = false;
        for (const ScenarioFilter& filter : filters.filters) known = known || filter.name == rule.filter;
        if (!known) f->fail("no filter named \"" + rule.filter + "\"");
      }
      if (const JsonValue* x = r.find("setVerdict")) rule.setVerdict = ReadWord(*x, kVerdictBits, "verdict bit");
      if (const JsonValue* x = r.find("clearVerdict")) rule.clearVerdict = ReadWord(*x, kVerdictBits, "verdict bit");
      if (const JsonValue* x = r.find("setFlags")) rule.setFlags = ReadWord(*x, kFilterBits, "filter flag");
      if (const JsonValue* x = r.find("clearFlags")) rule.clearFlags = ReadWord(*x, kFilterBits, "filter flag");
      extra.rules.push_back(rule);
    }
  }
  if (const JsonValue* c = v.find("completion")) extra.completion = c->asBool();
  if (const JsonValue* f = v.find("flags")) extra.flags = ReadWord(*f, kClientFlags, "client flag");
  if (const JsonValue* q = v.find("queue")) {
    q->allowOnly({"depth", "timeoutMs", "mode", "flags"});
    if (const JsonValue* d = q->find("depth")) {
      extra.hasDepth = true;
      extra.depth = static_cast<uint32_t>(d->asUnsigned(0xFFFFFFFF));
      if (extra.depth == 0) d->fail("a depth must be at least 1 (leave it out for the depth of 0 a new client has)");
    }
    if (const JsonValue* t = q->find("timeoutMs")) extra.timeout = static_cast<int64_t>(t->asUnsigned(1ULL << 40)) * oxm::kMillisecond;
    if (const JsonValue* m = q->find("mode")) {
      extra.hasMode = true;
      extra.mode = ReadNamed(*m, kOfflineModes, "offline mode");
    }
    if (const JsonValue* f = q->find("flags")) extra.offlineFlags = ReadWord(*f, kOfflineFlags, "offline flag");
  }
  return extra;
}

ScriptedAnswer ReadAnswer(const JsonValue& v, const FilterScenario& filters) {
  v.allowOnly({"verdict", "byFilter", "exVerdict", "status"});
  ScriptedAnswer answer;
  if (const JsonValue* x = v.find("verdict")) {
    answer.hasVerdict = true;
    answer.verdict = ReadWord(*x, kVerdictBits, "verdict bit");
  }
  if (const JsonValue* by = v.find("byFilter")) {
    for (const auto& [name, verdict] : by->asObject()) {
      bool known = false;
      for (const ScenarioFilter& filter : filters.filters) known = known || filter.name == name;
      if (!known) verdict.fail("no filter named \"" + name + "\"");
      answer.byFilter[name] = ReadWord(verdict, kVerdictBits, "verdict bit");
    }
  }
  if (const JsonValue* x = v.find("exVerdict")) {
    x->allowOnly({"type", "hex", "flags"});
    answer.hasExVerdict = true;
    std::vector<uint8_t> data;
    if (const JsonValue* h = x->find("hex")) data = ReadHexBytes(*h);
    uint32_t size = static_cast<uint32_t>(8 + data.size());
    uint32_t type = static_cast<uint32_t>(x->at("type").asUnsigned(0xFFFFFFFF));
    answer.exVerdict.resize(8);
    std::memcpy(answer.exVerdict.data(), &size, 4);
    std::memcpy(answer.exVerdict.data() + 4, &type, 4);
    answer.exVerdict.insert(answer.exVerdict.end(), data.begin(), data.end());
    if (const JsonValue* f = x->find("flags")) answer.exVerdictFlags = static_cast<uint32_t>(f->asUnsigned(0xFFFFFFFF));
  }
  if (const JsonValue* s = v.find("status")) answer.status = ReadStatus(*s);
  return answer;
}

ScenarioConnection ReadConnection(const JsonValue& v, const FilterScenario& filters) {
  v.allowOnly({"name", "clients", "oneIndicationPerCall", "open", "answers"});
  ScenarioConnection connection;
  connection.name = v.at("name").asString();
  if (const JsonValue* list = v.find("clients")) {
    for (const JsonValue& c : list->asArray()) {
      bool known = false;
      for (const ScenarioClient& client : filters.clients) known = known || client.name == c.asString();
      if (!known) c.fail("no client named \"" + c.asString() + "\"");
      connection.clients.push_back(c.asString());
    }
  }
  if (const JsonValue* o = v.find("oneIndicationPerCall")) connection.oneIndicationPerCall = o->asBool();
  if (const JsonValue* o = v.find("open")) connection.open = o->asBool();
  if (const JsonValue* answers = v.find("answers")) {
    for (const JsonValue& a : answers->asArray()) connection.answers.push_back(ReadAnswer(a, filters));
  }
  return connection;
}

DeliveryStep ReadStep(const JsonValue& v, const FilterScenario& filters, const DeliveryScenario& delivery) {
  DeliveryStep step;
  step.line = v.line();
  auto knownClient = [&](const JsonValue& name) {
    for (const ScenarioClient& client : filters.clients)
      if (client.name == name.asString()) return;
    name.fail("no client named \"" + name.asString() + "\"");
  };
  if (const JsonValue* send = v.find("send")) {
    v.allowOnly({"send", "variant", "flags", "irql", "clientId", "set", "eventTime"});
    step.kind = DeliveryStep::Send;
    step.target = send->asString();
    bool known = false;
    for (const ScenarioEvent& event : filters.events) known = known || event.name == step.target;
    if (!known) send->fail("no event named \"" + step.target + "\"");
    bool atDpcLevel = false;
    for (const ScenarioEvent& event : filters.events)
      if (event.name == step.target) atDpcLevel = event.atDpcLevel;
    if (atDpcLevel) step.variant = "EvProcessEventEx4AtDpcLevel";
    if (const JsonValue* variant = v.find("variant")) {
      step.variant = variant->asString();
      bool valid = false;
      for (const char* name : kVariants) valid = valid || step.variant == name;
      if (!valid) variant->fail("unknown event-processing form \"" + step.variant + "\"");
    }
    step.irql = IsDpcVariant(step.variant) ? DISPATCH_LEVEL : PASSIVE_LEVEL;
    if (const JsonValue* irql = v.find("irql")) {
      const std::string& name = irql->asString();
      KIRQL level = name == "passive" ? PASSIVE_LEVEL : name == "apc" ? APC_LEVEL : name == "dispatch" ? DISPATCH_LEVEL : 0xFF;
      if (level == 0xFF) irql->fail("expected \"passive\", \"apc\" or \"dispatch\"");
      if (level == DISPATCH_LEVEL && !IsDpcVariant(step.variant))
        irql->fail("only the AtDpcLevel forms may be called at DISPATCH_LEVEL");
      step.irql = level;
    }
    if (const JsonValue* f = v.find("flags")) step.callerFlags = ReadWord(*f, kCallerFlags, "caller flag");
    if (const JsonValue* c = v.find("clientId")) {
      if (!TakesClientId(step.variant)) c->fail(step.variant + " takes no client id");
      step.clientId = static_cast<uint32_t>(c->asUnsigned(0xFFFFFFFF));
    }
    if (const JsonValue* set = v.find("set")) {
      if (!IsSetVariant(step.variant)) set->fail(step.variant + " takes no filter set");
      step.hasSet = true;
      for (const JsonValue& name : set->asArray()) {
        bool knownFilter = false;
        for (const ScenarioFilter& filter : filters.filters) knownFilter = knownFilter || filter.name == name.asString();
        if (!knownFilter) name.fail("no filter named \"" + name.asString() + "\"");
        step.set.push_back(name.asString());
      }
    } else if (IsSetVariant(step.variant)) {
      v.fail(step.variant + " needs a \"set\" of filter names");
    }
    if (const JsonValue* t = v.find("eventTime")) step.eventTime = t->asUnsigned();
    return step;
  }
  if (const JsonValue* connection = v.find("connection")) {
    v.allowOnly({"connection", "do", "client"});
    step.kind = DeliveryStep::Connection;
    step.target = connection->asString();
    bool known = false;
    for (const ScenarioConnection& c : delivery.connections) known = known || c.name == step.target;
    if (!known) connection->fail("no connection named \"" + step.target + "\"");
    step.action = v.at("do").asString();
    static const char* const kActions[] = {"reinitialize", "rundown", "teardown", "attach", "detach"};
    bool valid = false;
    for (const char* action : kActions) valid = valid || step.action == action;
    if (!valid) v.at("do").fail("expected reinitialize, rundown, teardown, attach or detach");
    if (step.action == "attach" || step.action == "detach") {
      knownClient(v.at("client"));
      step.client = v.at("client").asString();
    }
    return step;
  }
  if (const JsonValue* client = v.find("client")) {
    v.allowOnly({"client", "do", "mode"});
    step.kind = DeliveryStep::Client;
    knownClient(*client);
    step.target = client->asString();
    step.action = v.at("do").asString();
    static const char* const kActions[] = {"suspend", "resume", "unregister", "takeQueue", "setMode"};
    bool valid = false;
    for (const char* action : kActions) valid = valid || step.action == action;
    if (!valid) v.at("do").fail("expected suspend, resume, unregister, takeQueue or setMode");
    if (step.action == "setMode") step.value = ReadNamed(v.at("mode"), kOfflineModes, "offline mode");
    return step;
  }
  if (const JsonValue* ms = v.find("advanceClock")) {
    v.allowOnly({"advanceClock"});
    step.kind = DeliveryStep::AdvanceClock;
    step.value = static_cast<uint32_t>(ms->asUnsigned(0xFFFFFFFF));
    return step;
  }
  v.allowOnly({"note"});
  step.kind = DeliveryStep::Note;
  step.note = v.at("note").asString();
  return step;
}

// ---------------------------------------------------------------------------------------------
// Running.

struct RunConnection;

struct RunState {
  const FilterScenario* filters = nullptr;
  const DeliveryScenario* delivery = nullptr;
  std::map<std::string, EvClient*> clients;
  std::map<EvClient*, size_t> clientIndex;
  std::map<std::string, EvFilter*> filterByName;
  std::vector<std::unique_ptr<RunConnection>> connections;
  nlohmann::json* sendReport = nullptr;  // the report of the event being sent

  std::string FilterName(EvFilter* filter) const {
    for (const auto& [name, made] : filterByName)
      if (made == filter) return name;
    return "?";
  }
  std::string ClientName(EvClient* client) const {
    for (const auto& [name, made] : clients)
      if (made == client) return name;
    return "?";
  }
};

struct RunConnection {
  const ScenarioConnection* definition = nullptr;
  RunState* state = nullptr;
  EvConnection* connection = nullptr;
  size_t calls = 0;
};

RunState* gRun = nullptr;  // the run in progress; scenarios run on one thread

nlohmann::json WordJson(uint32_t word, std::string (*bits)(uint32_t)) { return {{"value", Hex32(word)}, {"bits", bits(word)}}; }

void FilterCallback(EvClient* client, EvEventParams*, PVOID, EvFilter* filter, PULONG verdict, PULONG flags) {
  RunState* run = gRun;
  const ClientExtra& extra = run->delivery->clients[run->clientIndex[client]];
  std::string name = run->FilterName(filter);
  ObservedSpan span("filter callback of " + run->ClientName(client) + " for " + name, "callback");
  uint32_t before = *verdict;
  uint32_t beforeFlags = *flags;
  for (const FilterRule& rule : extra.rules) {
    if (!rule.filter.empty() && rule.filter != name) continue;
    *verdict = (*verdict & ~rule.clearVerdict) | rule.setVerdict;
    *flags = (*flags & ~rule.clearFlags) | rule.setFlags;
  }
  if (*verdict != before) {
    span.endArgs["verdict"] = VerdictBits(*verdict);
    if (RunObserver* observer = RunObserver::Active()) observer->CountVerdict(filter);
  }
  if (run->sendReport != nullptr) {
    nlohmann::json call = {{"client", run->ClientName(client)}, {"filter", name}};
    if (*verdict != before) call["verdict"] = Hex32(before) + " -> " + Hex32(*verdict) + " (" + VerdictBits(*verdict) + ")";
    if (*flags != beforeFlags) call["flags"] = Bits(beforeFlags, kFilterBits) + " -> " + Bits(*flags, kFilterBits);
    (*run->sendReport)["timeline"].push_back({{"filterCallback", call}});
  }
}

void CompletionCallback(EvClient* client, EvEventParams*, PVOID, EvFilter* filter, ULONG verdict) {
  RunState* run = gRun;
  ObservedSpan span("completion callback of " + run->ClientName(client) + " for " + run->FilterName(filter), "callback",
                    {{"verdict", VerdictBits(verdict)}});
  if (run->sendReport == nullptr) return;
  nlohmann::json call = {{"client", run->ClientName(client)}, {"filter", run->FilterName(filter)},
                         {"verdict", WordJson(verdict, VerdictBits)}};
  (*run->sendReport)["timeline"].push_back({{"completion", call}});
}

NTSTATUS DeliveryCallback(PVOID context, EvEventParams*, PVOID, EvFilterIndicationSet* set, ULONG processingFlags) {
  auto* connection = static_cast<RunConnection*>(context);
  RunState* run = connection->state;
  const ScriptedAnswer* answer =
      connection->calls < connection->definition->answers.size() ? &connection->definition->answers[connection->calls] : nullptr;
  ++connection->calls;
  ObservedSpan span("pass " + std::to_string(connection->calls) + " to " + connection->definition->name, "pass",
                    {{"processingFlags", ProcessingBits(processingFlags)}});
  RunObserver* observer = RunObserver::Active();
  nlohmann::json pass = {{"connection", connection->definition->name},
                         {"processingFlags", WordJson(processingFlags, ProcessingBits)},
                         {"indications", nlohmann::json::array()}};
  // A consumer that cannot make the extended verdict it answers with reports the failure.
  NTSTATUS answerStatus = STATUS_SUCCESS;
  for (PLIST_ENTRY e = set->Indications.Flink; e != &set->Indications; e = e->Flink) {
    auto* indication = CONTAINING_RECORD(e, EvFilterIndication, Link);
    std::string filterName = run->FilterName(indication->Filter);
    if (observer != nullptr) observer->CountIndication(indication->Filter);
    nlohmann::json line = {{"filter", filterName},
                           {"client", run->ClientName(EvGetClientFilter(indication->Filter))},
                           {"clientId", indication->ClientId},
                           {"filterId", indication->FilterId},
                           {"synchronous", (indication->IndicationFlags & EvIndicationSynchronous) != 0},
                           {"filterFlags", Bits(indication->FilterFlags, kFilterBits)},
                           {"verdict", WordJson(indication->Verdict, VerdictBits)}};
    if (indication->MatchedParameterCount != 0) {
      line["matchedParameters"] = nlohmann::json::array();
      const auto* param = reinterpret_cast<const uint8_t*>(indication->MatchedParameters);
      for (ULONG i = 0; i < indication->MatchedParameterCount; ++i) {
        EvEventParam header;
        std::memcpy(&header, param, sizeof(header));
        line["matchedParameters"].push_back({{"id", header.Id}, {"size", header.Size}});
        param += sizeof(header) + header.Size;
      }
    }
    if (answer != nullptr) {
      bool answered = false;
      if (answer->byFilter.count(filterName)) {
        indication->Verdict = answer->byFilter.at(filterName);
        answered = true;
      } else if (answer->hasVerdict) {
        indication->Verdict = answer->verdict;
        answered = true;
      }
      if (answered) {
        line["answer"] = WordJson(indication->Verdict, VerdictBits);
        span.endArgs["answer " + filterName] = VerdictBits(indication->Verdict);
        if (observer != nullptr) observer->CountVerdict(indication->Filter);
      }
      if (answered && answer->hasExVerdict && indication->ExVerdict == nullptr) {
        NTSTATUS made = EvCreateExVerdict(answer->exVerdict.data(), static_cast<ULONG>(answer->exVerdict.size()),
                                          answer->exVerdictFlags, &indication->ExVerdict);
        if (!NT_SUCCESS(made)) {
          line["answerExVerdictStatus"] = StatusText(made);
          answerStatus = made;
        }
        EvExVerdictEntry entry;
        std::memcpy(&entry, answer->exVerdict.data(), sizeof(entry));
        line["answerExVerdictType"] = entry.Type;
      }
    }
    pass["indications"].push_back(line);
  }
  NTSTATUS status = answer != nullptr ? answer->status : STATUS_SUCCESS;
  if (NT_SUCCESS(status) && !NT_SUCCESS(answerStatus)) status = answerStatus;
  pass["status"] = StatusText(status);
  span.endArgs["status"] = StatusName(status);
  if (run->sendReport != nullptr) (*run->sendReport)["timeline"].push_back({{"pass", pass}});
  return status;
}

template <typename Call>
void AtIrql(KIRQL irql, Call&& call) {
  KIRQL previous = KeGetCurrentIrql();
  if (irql == previous) return call();
  KIRQL old;
  KeRaiseIrql(irql, &old);
  call();
  KeLowerIrql(old);
}

nlohmann::json Send(RunState* run, const DeliveryStep& step) {
  const ScenarioEvent* event = nullptr;
  for (const ScenarioEvent& e : run->filters->events)
    if (e.name == step.target) event = &e;
  std::vector<uint8_t> block = event->block;
  auto* params = reinterpret_cast<EvEventParams*>(block.data());
  nlohmann::json report = {{"send", step.target},
                           {"variant", step.variant},
                           {"irql", step.irql == PASSIVE_LEVEL ? "PASSIVE_LEVEL" : step.irql == APC_LEVEL ? "APC_LEVEL" : "DISPATCH_LEVEL"},
                           {"timeline", nlohmann::json::array()}};
  if (step.callerFlags != 0) report["callerFlags"] = Bits(step.callerFlags, kCallerFlags);
  run->sendReport = &report;
  // The event is played on the simulated thread it comes from.
  RunObserver* observer = RunObserver::Active();
  if (observer != nullptr)
    observer->PlayThread("process " + std::to_string(params->ProcessId) + ", thread " + std::to_string(params->ThreadId));
  std::optional<ObservedSpan> span;
  span.emplace("send " + step.target + " (" + step.variant + ")", "event");

  EvFilterSet set;
  EvInitializeFilterSet(&set);
  for (const std::string& name : step.set) {
    // A filter that was not made is left out of the set, not passed as null.
    auto it = run->filterByName.find(name);
    if (it != run->filterByName.end()) EvAddToFilterSet(&set, it->second);
  }
  EvExtendedInfo info{};
  info.EventTime = step.eventTime;
  const EvExtendedInfo* givenInfo = step.eventTime != 0 ? &info : nullptr;
  const uint32_t kUnwritten = 0xFFFFFFFF;
  ULONG resultFlags = kUnwritten;
  auto* unwritten = reinterpret_cast<EvExVerdict*>(static_cast<ULONG_PTR>(1));
  EvExVerdict* exVerdict = unwritten;
  ULONG verdict = 0;
  const std::string& v = step.variant;
  ULONG flags = step.callerFlags;
  ULONG id = step.clientId;
  AtIrql(step.irql, [&] {
    if (v == "EvProcessEventEx") verdict = EvProcessEventEx(params, run, id, flags, &exVerdict);
    else if (v == "EvProcessEventEx2") verdict = EvProcessEventEx2(params, run, step.eventTime, id, flags, &exVerdict);
    else if (v == "EvProcessEventEx3") verdict = EvProcessEventEx3(params, run, givenInfo, id, flags, &exVerdict);
    else if (v == "EvProcessEventEx4") verdict = EvProcessEventEx4(params, run, givenInfo, flags, &resultFlags, &exVerdict);
    else if (v == "EvProcessEventWithSet") verdict = EvProcessEventWithSet(params, run, &set, flags, &exVerdict);
    else if (v == "EvProcessEventWithSetEx") verdict = EvProcessEventWithSetEx(params, run, givenInfo, &set, flags, &exVerdict);
    else if (v == "EvProcessEventWithSetEx2")
      verdict = EvProcessEventWithSetEx2(params, run, givenInfo, &set, flags, &resultFlags, &exVerdict);
    else if (v == "EvProcessEventExAtDpcLevel") verdict = EvProcessEventExAtDpcLevel(params, run, id, flags, &exVerdict);
    else if (v == "EvProcessEventEx3AtDpcLevel") verdict = EvProcessEventEx3AtDpcLevel(params, run, givenInfo, id, flags, &exVerdict);
    else if (v == "EvProcessEventEx4AtDpcLevel")
      verdict = EvProcessEventEx4AtDpcLevel(params, run, givenInfo, flags, &resultFlags, &exVerdict);
    else if (v == "EvProcessEventWithSetAtDpcLevel") verdict = EvProcessEventWithSetAtDpcLevel(params, run, &set, flags, &exVerdict);
    else verdict = EvProcessEventWithSetEx2AtDpcLevel(params, run, givenInfo, &set, flags, &resultFlags, &exVerdict);
  });
  run->sendReport = nullptr;
  span->endArgs["verdict"] = VerdictBits(verdict);
  span.reset();
  if (observer != nullptr) observer->PlayThread("");

  report["verdict"] = WordJson(verdict, VerdictBits);
  if (HasResultFlags(v)) {
    report["resultFlags"] = resultFlags == kUnwritten ? nlohmann::json("not written") : WordJson(resultFlags, ResultBits);
  }
  if (exVerdict == unwritten) {
    report["exVerdict"] = "not written";
  } else if (exVerdict == nullptr) {
    report["exVerdict"] = nullptr;
  } else {
    EvExVerdictEntry entry{};
    if (EvGetBufferLengthExVerdict(exVerdict) >= sizeof(entry)) std::memcpy(&entry, EvGetBufferExVerdict(exVerdict), sizeof(entry));
    report["exVerdict"] = {{"type", entry.Type}, {"length", EvGetBufferLengthExVerdict(exVerdict)}};
    EvDereferenceObject(exVerdict);
  }
  if (step.hasSet) {
    report["setLeft"] = nlohmann::json::array();
    for (PLIST_ENTRY e = set.Head.Flink; e != &set.Head; e = e->Flink) {
      report["setLeft"].push_back(run->FilterName(CONTAINING_RECORD(e, EvFilterRef, Link)->Filter));
    }
  }
  EvClearFilterSet(&set);
  return report;
}

nlohmann::json TakeQueue(RunState* run, EvClient* client) {
  EvOfflineQueue queue;
  EvGetOfflineQueueClient(client, &queue);
  nlohmann::json events = nlohmann::json::array();
  for (PLIST_ENTRY e = queue.Events.Flink; e != &queue.Events; e = e->Flink) {
    EvQueuedFilterIndication* queued = CONTAINING_RECORD(e, EvQueuedFilterIndicationRef, Link)->Indication;
    EvEventParams* copy = EvGetEventQueuedFilterIndication(queued);
    EvExtendedInfo* info = EvGetExtendedInfoQueuedFilterIndication(queued);
    events.push_back({{"eventId", Hex32(EvGetEventId(copy))},
                      {"process", copy->ProcessId},
                      {"filterId", EvGetFilterIndicationQueuedFilterIndication(queued)->FilterId},
                      {"sequence", info->SequenceNumber}});
  }
  EvClearQueuedFilterIndicationSet(&queue.Events);
  return {{"events", events}, {"eventsLost", queue.EventsLost}};
}

// The client of that name, or null when it was not made (its creation failed): nothing is called
// on a client that a failed call did not return.
EvClient* FindClient(RunState* run, const std::string& name) {
  auto it = run->clients.find(name);
  return it == run->clients.end() ? nullptr : it->second;
}

const char kClientNotMade[] = "the client was not made";

RunConnection* FindConnection(RunState* run, const std::string& name) {
  for (auto& connection : run->connections)
    if (connection->definition->name == name) return connection.get();
  return nullptr;
}

}  // namespace

const std::vector<std::string>& DeliveryClientKeys() {
  static const std::vector<std::string> keys = {"callback", "completion", "queue", "flags"};
  return keys;
}

const std::vector<std::string>& DeliveryFilterKeys() {
  static const std::vector<std::string> keys = {"timeout", "permanentId"};
  return keys;
}

std::string VerdictBits(uint32_t verdict) { return Bits(verdict, kVerdictBits); }
std::string ResultBits(uint32_t resultFlags) { return Bits(resultFlags, kResultBits); }
std::string ProcessingBits(uint32_t processingFlags) { return Bits(processingFlags, kProcessingBits); }

std::shared_ptr<const DeliveryScenario> ReadDeliveryScenario(const JsonValue& scenario, const FilterScenario& filters) {
  const JsonValue* connections = scenario.find("connections");
  const JsonValue* steps = scenario.find("delivery");
  if (connections == nullptr && steps == nullptr) return nullptr;
  auto delivery = std::make_shared<DeliveryScenario>();
  const JsonValue* clients = scenario.find("clients");
  for (size_t i = 0; i < filters.clients.size(); ++i) delivery->clients.push_back(ReadClientExtra(clients->asArray()[i], filters));
  const JsonValue* filterList = scenario.find("filters");
  for (size_t i = 0; i < filters.filters.size(); ++i) {
    const JsonValue& v = filterList->asArray()[i];
    FilterExtra extra;
    if (const JsonValue* t = v.find("timeout")) extra.timeout = static_cast<uint32_t>(t->asUnsigned(0xFFFFFFFF));
    if (const JsonValue* p = v.find("permanentId")) {
      extra.permanent = true;
      extra.permanentId = ReadGuidText(*p);
    }
    delivery->filters.push_back(extra);
  }
  if (connections != nullptr) {
    for (const JsonValue& v : connections->asArray()) delivery->connections.push_back(ReadConnection(v, filters));
  }
  if (steps != nullptr) {
    for (const JsonValue& v : steps->asArray()) delivery->steps.push_back(ReadStep(v, filters, *delivery));
  }
  return delivery;
}

void RunDeliveryScenario(const FilterScenario& filters, const DeliveryScenario& delivery, nlohmann::json* report) {
  RunState run;
  run.filters = &filters;
  run.delivery = &delivery;
  gRun = &run;
  nlohmann::json out = {{"clients", nlohmann::json::array()},
                        {"filters", nlohmann::json::array()},
                        {"connections", nlohmann::json::array()},
                        {"steps", nlohmann::json::array()}};

  for (size_t i = 0; i < filters.clients.size(); ++i) {
    const ScenarioClient& c = filters.clients[i];
    const ClientExtra& extra = delivery.clients[i];
    EvClient* client = nullptr;
    NTSTATUS status = EvCreateClient(extra.flags, c.priority, extra.hasCallback ? FilterCallback : nullptr,
                                     extra.completion ? CompletionCallback : nullptr, &client);
    if (NT_SUCCESS(status) && c.id != 0) status = EvRegisterClient(client, c.id);
    if (client != nullptr) {
      if (extra.hasDepth) EvSetMaxQueueDepthClient(client, extra.depth);
      EvSetOfflineQueueTimeoutClient(client, extra.timeout);
      EvUpdateOfflineLogFlagsClient(client, extra.offlineFlags, 0);
      if (extra.hasMode) EvSetOfflineLogModeClient(client, extra.mode);
      run.clients[c.name] = client;
      run.clientIndex[client] = i;
      if (RunObserver* observer = RunObserver::Active()) observer->NameClient(client, c.name);
    }
    out["clients"].push_back({{"name", c.name}, {"id", c.id}, {"priority", c.priority}, {"status", StatusText(status)}});
  }

  for (size_t i = 0; i < filters.filters.size(); ++i) {
    const ScenarioFilter& f = filters.filters[i];
    const FilterExtra& extra = delivery.filters[i];
    EvClient* client = FindClient(&run, f.client);
    EvFilter* filter = nullptr;
    NTSTATUS status = client != nullptr ? EvCreateFilter(client, f.eventId, f.flags, extra.timeout, f.priority, &filter)
                                        : STATUS_NOT_FOUND;
    std::string step = "create";
    auto attach = [&](const char* what, NTSTATUS result) {
      if (NT_SUCCESS(status) && !NT_SUCCESS(result)) {
        status = result;
        step = what;
      }
    };
    if (filter != nullptr) {
      if (NT_SUCCESS(status)) {
        std::string partStep;
        NTSTATUS parts = AttachScenarioFilterParts(filter, f, &partStep);
        attach(partStep.c_str(), parts);
        if (!NT_SUCCESS(parts)) step = partStep;
      }
      if (extra.permanent) attach("permanent id", EvAttachPermanentIdFilter(filter, &extra.permanentId));
      attach("registration with its client", EvRegisterFilterClient(client, filter));
      if (f.enabled) attach("enabling", EvEnableFilterClient(client, filter));
      run.filterByName[f.name] = filter;
      if (RunObserver* observer = RunObserver::Active()) observer->NameFilter(filter, f.name);
    }
    nlohmann::json entry = {{"name", f.name}, {"client", f.client}, {"eventId", Hex32(f.eventId)}, {"status", StatusText(status)}};
    if (filter != nullptr) {
      entry["filterId"] = EvGetIdFilter(filter);
      entry["flags"] = Bits(EvGetFlagsFilter(filter), kFilterBits);
      if (f.hasVerdict) entry["verdict"] = WordJson(f.verdict, VerdictBits);
    }
    if (!NT_SUCCESS(status)) entry["failedStep"] = step;
    out["filters"].push_back(entry);
  }

  for (const ScenarioConnection& c : delivery.connections) {
    auto connection = std::make_unique<RunConnection>();
    connection->definition = &c;
    connection->state = &run;
    NTSTATUS status = EvCreateConnection(connection.get(), &connection->connection);
    nlohmann::json entry = {{"name", c.name}, {"status", StatusText(status)}, {"clients", nlohmann::json::array()}};
    if (NT_SUCCESS(status)) {
      EvSetupConnectionProperty(connection->connection, DeliveryCallback,
                                c.oneIndicationPerCall ? EvConnectionOneIndicationPerCall : 0);
      for (const std::string& name : c.clients) {
        EvClient* client = FindClient(&run, name);
        if (client == nullptr) {
          entry["clients"].push_back({{"client", name}, {"id", 0}, {"status", kClientNotMade}});
          continue;
        }
        NTSTATUS attached = EvRegisterClientConnection(connection->connection, client);
        entry["clients"].push_back({{"client", name}, {"id", EvGetIdClient(client)}, {"status", StatusText(attached)}});
      }
      if (c.open) EvReinitializeConnection(connection->connection);
      entry["open"] = c.open;
      run.connections.push_back(std::move(connection));
    }
    out["connections"].push_back(entry);
  }

  for (const DeliveryStep& step : delivery.steps) {
    switch (step.kind) {
      case DeliveryStep::Send:
        out["steps"].push_back(Send(&run, step));
        break;
      case DeliveryStep::Connection: {
        RunConnection* connection = FindConnection(&run, step.target);
        nlohmann::json line = {{"connection", step.target}, {"do", step.action}};
        EvClient* stepClient = step.client.empty() ? nullptr : FindClient(&run, step.client);
        if (connection == nullptr) {
          line["result"] = "the connection was not made";
        } else if ((step.action == "attach" || step.action == "detach") && stepClient == nullptr) {
          line["client"] = step.client;
          line["result"] = kClientNotMade;
        } else if (step.action == "reinitialize") {
          EvReinitializeConnection(connection->connection);
        } else if (step.action == "rundown") {
          EvRundownConnection(connection->connection);
        } else if (step.action == "teardown") {
          EvTeardownConnection(connection->connection);
        } else if (step.action == "attach") {
          line["client"] = step.client;
          line["result"] = StatusText(EvRegisterClientConnection(connection->connection, stepClient));
          line["id"] = EvGetIdClient(stepClient);
        } else {
          line["client"] = step.client;
          line["result"] = StatusText(EvUnregisterClientConnection(connection->connection, stepClient));
          line["mode"] = EvGetOfflineLogModeClient(stepClient);
        }
        out["steps"].push_back(line);
        break;
      }
      case DeliveryStep::Client: {
        EvClient* client = FindClient(&run, step.target);
        nlohmann::json line = {{"client", step.target}, {"do", step.action}};
        if (client == nullptr) {
          line["result"] = kClientNotMade;
          out["steps"].push_back(line);
          break;
        }
        if (step.action == "suspend") line["result"] = StatusText(EvSuspendClient(client));
        else if (step.action == "resume") line["result"] = StatusText(EvResumeClient(client));
        else if (step.action == "unregister") line["result"] = StatusText(EvUnregisterClient(client));
        else if (step.action == "setMode") line["result"] = StatusText(EvSetOfflineLogModeClient(client, step.value));
        else {
          ObservedSpan span("take " + step.target + "'s queue", "queue");
          line["queue"] = TakeQueue(&run, client);
        }
        line["mode"] = EvGetOfflineLogModeClient(client);
        out["steps"].push_back(line);
        break;
      }
      case DeliveryStep::AdvanceClock: {
        ObservedSpan span("advance the clock " + std::to_string(step.value) + " ms", "step");
        oxm::AdvanceClock(static_cast<LONGLONG>(step.value) * oxm::kMillisecond);
        out["steps"].push_back({{"advanceClock", step.value}});
        break;
      }
      case DeliveryStep::Note:
        out["steps"].push_back({{"note", step.note}});
        break;
    }
  }

  // Releasing: connections first (their teardown drops their clients), then filters and clients.
  for (auto& connection : run.connections) {
    EvTeardownConnection(connection->connection);
    EvDereferenceObject(connection->connection);
  }
  for (const auto& [name, client] : run.clients) {
    EvUnregisterAllFiltersClient(client);
    EvUnregisterClient(client);
  }
  // The runner's own references on the filters go before the clients, whose destruction waits
  // for their last filter.
  for (const auto& [name, filter] : run.filterByName) {
    EvDisableFilter(filter);
    EvDereferenceObject(filter);
  }
  for (const auto& [name, client] : run.clients) EvDereferenceObject(client);
  gRun = nullptr;
  (*report)["delivery"] = out;
}

std::string RenderDeliveryReport(const nlohmann::json& r) {
  if (!r.contains("delivery")) return "";
  const nlohmann::json& d = r["delivery"];
  std::ostringstream out;
  auto word = [](const nlohmann::json& w) { return w["value"].get<std::string>() + " (" + w["bits"].get<std::string>() + ")"; };
  for (const auto& c : d["clients"])
    out << "client " << c["name"].get<std::string>() << " (id " << c["id"].get<unsigned>() << ", priority "
        << c["priority"].get<unsigned>() << "): " << c["status"].get<std::string>() << "\n";
  for (const auto& f : d["filters"]) {
    out << "filter " << f["name"].get<std::string>() << " of " << f["client"].get<std::string>() << " on "
        << f["eventId"].get<std::string>();
    if (f.contains("filterId")) out << ", id " << f["filterId"].get<unsigned>() << ", flags " << f["flags"].get<std::string>();
    if (f.contains("verdict")) out << ", verdict " << word(f["verdict"]);
    out << ": " << f["status"].get<std::string>();
    if (f.contains("failedStep")) out << " (" << f["failedStep"].get<std::string>() << ")";
    out << "\n";
  }
  for (const auto& c : d["connections"]) {
    out << "connection " << c["name"].get<std::string>() << ": " << c["status"].get<std::string>();
    if (c.contains("open")) out << (c["open"].get<bool>() ? ", open" : ", run down");
    out << "\n";
    for (const auto& a : c["clients"])
      out << "  attached " << a["client"].get<std::string>() << " (id " << Hex32(a["id"].get<uint32_t>()) << "): "
          << a["status"].get<std::string>() << "\n";
  }
  for (const auto& s : d["steps"]) {
    if (s.contains("note")) {
      out << "note: " << s["note"].get<std::string>() << "\n";
    } else if (s.contains("advanceClock")) {
      out << "advanced the clock by " << s["advanceClock"].get<unsigned>() << " ms\n";
    } else if (s.contains("connection")) {
      out << "connection " << s["connection"].get<std::string>() << ": " << s["do"].get<std::string>();
      if (s.contains("client")) out << " " << s["client"].get<std::string>();
      if (s.contains("result")) out << " -> " << s["result"].get<std::string>();
      if (s.contains("mode")) out << ", offline mode " << s["mode"].get<unsigned>();
      out << "\n";
    } else if (s.contains("client")) {
      out << "client " << s["client"].get<std::string>() << ": " << s["do"].get<std::string>();
      if (s.contains("result")) out << " -> " << s["result"].get<std::string>();
      if (s.contains("mode")) out << ", offline mode " << s["mode"].get<unsigned>();
      out << "\n";
      if (s.contains("queue")) {
        out << "  " << s["queue"]["events"].size() << " queued events, " << s["queue"]["eventsLost"].get<unsigned>()
            << " lost\n";
        for (const auto& e : s["queue"]["events"])
          out << "    event " << e["eventId"].get<std::string>() << " of process " << e["process"].get<unsigned>()
              << ", filter " << e["filterId"].get<unsigned>() << ", sequence " << e["sequence"].get<uint64_t>() << "\n";
      }
    } else {
      out << "send " << s["send"].get<std::string>() << " through " << s["variant"].get<std::string>() << " at "
          << s["irql"].get<std::string>();
      if (s.contains("callerFlags")) out << " with " << s["callerFlags"].get<std::string>();
      out << "\n";
      int number = 0;
      for (const auto& item : s["timeline"]) {
        if (item.contains("filterCallback")) {
          const auto& call = item["filterCallback"];
          out << "  filter callback of " << call["client"].get<std::string>() << " for " << call["filter"].get<std::string>();
          if (call.contains("verdict")) out << ": verdict " << call["verdict"].get<std::string>();
          if (call.contains("flags")) out << ": flags " << call["flags"].get<std::string>();
          out << "\n";
        } else if (item.contains("completion")) {
          const auto& c = item["completion"];
          out << "  completion callback of " << c["client"].get<std::string>() << " for " << c["filter"].get<std::string>()
              << ": " << word(c["verdict"]) << "\n";
        } else {
          const auto& pass = item["pass"];
          out << "  pass " << ++number << " to " << pass["connection"].get<std::string>() << " (processing flags "
              << pass["processingFlags"]["bits"].get<std::string>() << "): " << pass["status"].get<std::string>() << "\n";
          for (const auto& i : pass["indications"]) {
            out << "    " << i["client"].get<std::string>() << "/" << i["filter"].get<std::string>()
                << (i["synchronous"].get<bool>() ? " synchronous" : " notify") << ", verdict " << word(i["verdict"]);
            if (i.contains("answer")) out << " -> answered " << word(i["answer"]);
            if (i.contains("answerExVerdictType")) out << " with extended verdict type " << i["answerExVerdictType"].get<unsigned>();
            if (i.contains("matchedParameters")) {
              out << ", matched parameters";
              for (const auto& p : i["matchedParameters"])
                out << " " << p["id"].get<unsigned>() << " (" << p["size"].get<unsigned>() << " bytes)";
            }
            out << "\n";
          }
        }
      }
      out << "  verdict " << word(s["verdict"]);
      if (s.contains("resultFlags")) {
        out << ", result flags "
            << (s["resultFlags"].is_string() ? s["resultFlags"].get<std::string>() : word(s["resultFlags"]));
      }
      const auto& x = s["exVerdict"];
      out << ", extended verdict ";
      if (x.is_null()) out << "none";
      else if (x.is_string()) out << x.get<std::string>();
      else out << "type " << x["type"].get<unsigned>() << " (" << x["length"].get<unsigned>() << " bytes)";
      out << "\n";
      if (s.contains("setLeft")) {
        out << "  left in the set:";
        if (s["setLeft"].empty()) out << " nothing";
        for (const auto& name : s["setLeft"]) out << " " << name.get<std::string>();
        out << "\n";
      }
    }
  }
  return out.str();
}

}  // namespace oxsim
