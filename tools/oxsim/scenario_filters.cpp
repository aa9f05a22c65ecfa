#include "scenario_filters.h"

#include "timeline.h"

#include <oxkrnl/kernel.h>
#include <oxkrnl/machine.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <sstream>

#include "ev.h"
#include "ev_collection.h"
#include "events/diagnostics.h"
#include "scenario_delivery.h"
#include "named_values.h"
#include "text.h"

namespace oxsim {
namespace {

const Named kParameters[] = {
    {"processId", EV_PARAM_PROCESS_ID},
    {"imagePath", EV_PARAM_IMAGE_PATH},
    {"threadCounterMask", EV_PARAM_THREAD_COUNTER_MASK},
    {"processCounterMask", EV_PARAM_PROCESS_COUNTER_MASK},
    {"processFlags", EV_PARAM_PROCESS_FLAGS},
    {"threadFlags", EV_PARAM_THREAD_FLAGS},
    {"threadId", EV_PARAM_THREAD_ID},
    {"processAndThreadId", EV_PARAM_PROCESS_AND_THREAD_ID},
    {"privileges", EV_PARAM_PRIVILEGES},
};

const Named kTypes[] = {
    {"wildcardNoCase", 0}, {"wildcard", 1}, {"equal", 2}, {"anyBit", 3}, {"bytesAtLeast", 4},
    {"bytesAtMost", 5}, {"true", 6}, {"atMost", 7}, {"atLeast", 8}, {"masked", 9}, {"inList", 10},
    {"patternListNoCase", 13}, {"patternList", 14}, {"tokenUser", 15}, {"tokenGroup", 16}, {"knownNumber", 18},
    {"stringNoCase", 19}, {"string", 20}, {"inClientCollection", 21}, {"inCollection", 22}, {"equalParam", 23},
    {"present", 25},
};

const Named kPredicateFlags[] = {
    {"negate", EvPredicateNegate},
    {"required", EvPredicateRequired},
    {"report", EvPredicateReport},
    {"compareParam", EvPredicateCompareParam},
    {"upcasedPattern", EvPredicateUpcasedPattern},
};

const Named kFilterFlags[] = {
    {"dispatchLevel", EvFilterDispatchLevel},
    {"offlineQueueing", EvFilterOfflineQueueing},
    // The creator bits that event delivery reads.
    {"notify", EvFilterNotify},
    {"synchronous", EvFilterSynchronous},
    {"wantsProcessUid", EvFilterWantsProcessUid},
    {"wantsThreadUid", EvFilterWantsThreadUid},
    {"wantsImagePath", EvFilterWantsImagePath},
};

const char* const kDays[] = {"sunday", "monday", "tuesday", "wednesday", "thursday", "friday", "saturday"};

std::string NameOf(const Named* table, size_t count, uint32_t value) {
  for (size_t i = 0; i < count; ++i)
    if (table[i].value == value) return table[i].name;
  return std::to_string(value);
}

template <size_t N>
uint32_t ReadFlagWord(const JsonValue& v, const Named (&table)[N], const char* what) {
  if (!v.isArray()) return static_cast<uint32_t>(v.asUnsigned(0xFFFFFFFF));
  uint32_t flags = 0;
  for (const JsonValue& flag : v.asArray()) flags |= ReadNamed(flag, table, what);
  return flags;
}

template <typename T>
void Append(std::vector<uint8_t>* bytes, T value) {
  const auto* p = reinterpret_cast<const uint8_t*>(&value);
  bytes->insert(bytes->end(), p, p + sizeof(T));
}

void AppendText(std::vector<uint8_t>* bytes, const std::u16string& text) {
  const auto* p = reinterpret_cast<const uint8_t*>(text.data());
  bytes->insert(bytes->end(), p, p + text.size() * 2);
}

// "S-1-5-21-1-2-3" as a SID.
std::vector<uint8_t> ReadSid(const JsonValue& v) {
  const std::string& text = v.asString();
  std::vector<uint64_t> parts;
  if (text.rfind("S-", 0) != 0) v.fail("expected a SID such as \"S-1-5-18\"");
  size_t at = 2;
  while (at <= text.size()) {
    size_t end = text.find('-', at);
    std::string part = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
    if (part.empty() || part.find_first_not_of("0123456789") != std::string::npos) v.fail("expected a SID such as \"S-1-5-18\"");
    parts.push_back(std::stoull(part));
    if (end == std::string::npos) break;
    at = end + 1;
  }
  if (parts.size() < 2 || parts.size() > 17 || parts[0] != 1 || parts[1] > 0xFFFFFFFFFFFFULL)
    v.fail("expected a SID of revision 1 with at most 15 sub-authorities");
  std::vector<uint8_t> sid = {1, static_cast<uint8_t>(parts.size() - 2)};
  for (int shift = 40; shift >= 0; shift -= 8) sid.push_back(static_cast<uint8_t>(parts[1] >> shift));
  for (size_t i = 2; i < parts.size(); ++i) {
    if (parts[i] > 0xFFFFFFFF) v.fail("sub-authority out of range");
    Append(&sid, static_cast<uint32_t>(parts[i]));
  }
  return sid;
}

std::vector<uint8_t> ReadGuid(const JsonValue& v) {
  std::u16string text = Utf16(v.asString());
  UNICODE_STRING string{static_cast<USHORT>(text.size() * 2), static_cast<USHORT>(text.size() * 2), text.data()};
  GUID guid;
  if (!NT_SUCCESS(RtlGUIDFromString(&string, &guid))) v.fail("expected a GUID such as \"{01234567-89AB-CDEF-0123-456789ABCDEF}\"");
  std::vector<uint8_t> bytes(sizeof(guid));
  std::memcpy(bytes.data(), &guid, sizeof(guid));
  return bytes;
}

const std::vector<std::string> kValueForms = {"u8", "u16", "u32", "u64", "u32s", "u64s", "string", "stringZ",
                                              "strings", "sid", "guid", "hex"};

// A typed value: exactly one of the forms above.
std::vector<uint8_t> ReadValue(const JsonValue& holder, const std::vector<std::string>& others = {}) {
  const JsonValue* form = nullptr;
  std::string formName;
  for (const std::string& name : kValueForms) {
    if (const JsonValue* v = holder.find(name)) {
      if (form != nullptr) v->fail("give one value: " + formName + " or " + name);
      form = v;
      formName = name;
    }
  }
  std::vector<std::string> allowed = kValueForms;
  allowed.insert(allowed.end(), others.begin(), others.end());
  holder.allowOnly(allowed);
  std::vector<uint8_t> bytes;
  if (form == nullptr) return bytes;
  const JsonValue& v = *form;
  if (formName == "u8") Append(&bytes, static_cast<uint8_t>(v.asUnsigned(0xFF)));
  else if (formName == "u16") Append(&bytes, static_cast<uint16_t>(v.asUnsigned(0xFFFF)));
  else if (formName == "u32") Append(&bytes, static_cast<uint32_t>(v.asUnsigned(0xFFFFFFFF)));
  else if (formName == "u64") Append(&bytes, static_cast<uint64_t>(v.asUnsigned()));
  else if (formName == "u32s") for (const JsonValue& x : v.asArray()) Append(&bytes, static_cast<uint32_t>(x.asUnsigned(0xFFFFFFFF)));
  else if (formName == "u64s") for (const JsonValue& x : v.asArray()) Append(&bytes, static_cast<uint64_t>(x.asUnsigned()));
  else if (formName == "string") AppendText(&bytes, Utf16(v.asString()));
  else if (formName == "stringZ") AppendText(&bytes, Utf16(v.asString()) + u'\0');
  else if (formName == "strings") for (const JsonValue& x : v.asArray()) AppendText(&bytes, Utf16(x.asString()) + u'\0');
  else if (formName == "sid") bytes = ReadSid(v);
  else if (formName == "guid") bytes = ReadGuid(v);
  else bytes = ReadHexBytes(v);
  return bytes;
}

uint32_t ReadEventId(const JsonValue& holder) {
  if (const JsonValue* id = holder.find("eventId")) return static_cast<uint32_t>(id->asUnsigned(0xFFFFFFFF));
  auto field = [&](const char* name) {
    const JsonValue* v = holder.find(name);
    return v ? static_cast<uint32_t>(v->asUnsigned(0xFFFFFFFF)) : 0u;
  };
  if (holder.find("facility") == nullptr) holder.fail("give \"eventId\", or \"facility\" with \"operation\", \"suboperation\" and \"phase\"");
  return EvMakeEventId(field("facility"), field("operation"), field("suboperation"), field("phase"));
}

// "monday 08:30" as a minute of the week.
uint32_t ReadWeekMinute(const JsonValue& v) {
  char day[16];
  unsigned hour, minute;
  char extra;
  if (std::sscanf(v.asString().c_str(), "%15s %u:%u%c", day, &hour, &minute, &extra) != 3 || hour > 24 || minute > 59)
    v.fail("expected a time of the week such as \"monday 08:30\"");
  for (uint32_t d = 0; d < 7; ++d) {
    if (std::strncmp(kDays[d], day, 3) == 0 && std::strlen(day) >= 3 && std::strncmp(kDays[d], day, std::strlen(day)) == 0)
      return (d * 24 + hour) * 60 + minute;
  }
  v.fail("unknown day \"" + std::string(day) + "\"");
}

std::vector<uint8_t> ReadSchedule(const JsonValue& v) {
  v.allowOnly({"hours", "intervals", "kind", "hex"});
  std::vector<uint8_t> schedule;
  if (const JsonValue* hex = v.find("hex")) return ReadHexBytes(*hex);
  if (const JsonValue* hours = v.find("hours")) {
    Append(&schedule, static_cast<uint32_t>(EV_SCHEDULE_HOUR_MAP_SIZE));
    Append(&schedule, EV_SCHEDULE_HOUR_MAP);
    schedule.resize(EV_SCHEDULE_HOUR_MAP_SIZE, 0);
    for (const auto& [name, list] : hours->asObject()) {
      uint32_t day = 7;
      for (uint32_t d = 0; d < 7; ++d)
        if (name == kDays[d]) day = d;
      if (day == 7) hours->fail("unknown day \"" + name + "\"; expected sunday to saturday");
      for (const JsonValue& hour : list.asArray()) {
        uint32_t h = static_cast<uint32_t>(hour.asUnsigned(23));
        schedule[8 + 3 * day + h / 8] |= static_cast<uint8_t>(1u << (h % 8));
      }
    }
    return schedule;
  }
  if (const JsonValue* intervals = v.find("intervals")) {
    const auto& list = intervals->asArray();
    Append(&schedule, static_cast<uint32_t>(EV_SCHEDULE_INTERVALS_OFFSET + 8 * list.size()));
    Append(&schedule, EV_SCHEDULE_INTERVALS);
    Append(&schedule, static_cast<uint32_t>(list.size()));
    Append(&schedule, uint32_t{0});
    for (const JsonValue& pair : list) {
      const auto& ends = pair.asArray();
      if (ends.size() != 2) pair.fail("expected [start, end]");
      Append(&schedule, ReadWeekMinute(ends[0]));
      Append(&schedule, ReadWeekMinute(ends[1]));
    }
    return schedule;
  }
  Append(&schedule, uint32_t{8});
  Append(&schedule, static_cast<uint32_t>(v.at("kind").asUnsigned(0xFFFFFFFF)));
  return schedule;
}

std::vector<uint32_t> ReadProcessIds(const JsonValue& v) {
  std::vector<uint32_t> ids;
  for (const JsonValue& id : v.asArray()) ids.push_back(static_cast<uint32_t>(id.asUnsigned(0xFFFFFFFF)));
  return ids;
}

void ReadPredicate(const JsonValue& v, ScenarioFilter* filter) {
  std::vector<uint8_t> value;
  if (const JsonValue* constant = v.find("value")) value = ReadValue(*constant);
  v.allowOnly({"param", "type", "flags", "value"});
  EvPredicate header{ReadNamed(v.at("param"), kParameters, "parameter"), 0, ReadNamed(v.at("type"), kTypes, "type"),
                     static_cast<ULONG>(value.size())};
  if (const JsonValue* flags = v.find("flags")) header.Flags = ReadFlagWord(*flags, kPredicateFlags, "predicate flag");
  Append(&filter->predicates, header);
  filter->predicates.insert(filter->predicates.end(), value.begin(), value.end());
  ++filter->predicateCount;
}

ScenarioFilter ReadFilter(const JsonValue& v, const FilterScenario& scenario) {
  std::vector<std::string> keys = {"name", "client", "eventId", "facility", "operation", "suboperation", "phase",
                                   "priority", "flags", "verdict", "enabled", "predicates", "schedule",
                                   "includeProcesses", "excludeProcesses"};
  keys.insert(keys.end(), DeliveryFilterKeys().begin(), DeliveryFilterKeys().end());
  v.allowOnly(keys);
  ScenarioFilter filter;
  filter.name = v.at("name").asString();
  filter.client = v.at("client").asString();
  bool known = false;
  for (const ScenarioClient& client : scenario.clients) known = known || client.name == filter.client;
  if (!known) v.at("client").fail("no client named \"" + filter.client + "\"");
  filter.eventId = ReadEventId(v);
  if (const JsonValue* p = v.find("priority")) filter.priority = static_cast<uint32_t>(p->asUnsigned(0xFFFFFFFF));
  if (const JsonValue* f = v.find("flags")) filter.flags = ReadFlagWord(*f, kFilterFlags, "filter flag");
  if (const JsonValue* verdict = v.find("verdict")) {
    filter.hasVerdict = true;
    filter.verdict = static_cast<uint32_t>(verdict->asUnsigned(0xFFFFFFFF));
  }
  if (const JsonValue* e = v.find("enabled")) filter.enabled = e->asBool();
  if (const JsonValue* predicates = v.find("predicates")) {
    for (const JsonValue& predicate : predicates->asArray()) ReadPredicate(predicate, &filter);
  }
  if (const JsonValue* s = v.find("schedule")) filter.schedule = ReadSchedule(*s);
  if (const JsonValue* p = v.find("includeProcesses")) {
    filter.hasIncludeList = true;
    filter.includeProcesses = ReadProcessIds(*p);
  }
  if (const JsonValue* p = v.find("excludeProcesses")) {
    filter.hasExcludeList = true;
    filter.excludeProcesses = ReadProcessIds(*p);
  }
  return filter;
}

ScenarioEvent ReadEvent(const JsonValue& v) {
  v.allowOnly({"name", "eventId", "facility", "operation", "suboperation", "phase", "process", "thread", "params",
               "atDpcLevel"});
  ScenarioEvent event;
  event.name = v.at("name").asString();
  // The header carries the identifier's parts; an identifier given whole is split into them.
  uint32_t eventId = ReadEventId(v);
  EvEventParams header{};
  header.Phase = eventId & 1;
  header.Facility = (eventId & 0xFF) >> 1;
  header.Operation = (eventId >> 8) & 0xFF;
  header.Suboperation = eventId >> 16;
  if (const JsonValue* p = v.find("process")) header.ProcessId = static_cast<ULONG>(p->asUnsigned(0xFFFFFFFF));
  if (const JsonValue* t = v.find("thread")) {
    header.ThreadId = static_cast<ULONG>(t->asUnsigned(0xFFFFFFFF));
    event.threadGiven = true;
  }
  if (const JsonValue* d = v.find("atDpcLevel")) event.atDpcLevel = d->asBool();
  std::vector<uint8_t> params;
  if (const JsonValue* list = v.find("params")) {
    for (const JsonValue& param : list->asArray()) {
      std::vector<uint8_t> value = ReadValue(param, {"id"});
      EvEventParam entry{static_cast<ULONG>(value.size()), ReadNamed(param.at("id"), kParameters, "parameter"), 0};
      Append(&params, entry);
      params.insert(params.end(), value.begin(), value.end());
      ++header.ParameterCount;
    }
  }
  Append(&event.block, header);
  event.block.insert(event.block.end(), params.begin(), params.end());
  return event;
}

// ---------------------------------------------------------------------------------------------
// Running.

std::string FormatBytes(const uint8_t* bytes, uint32_t size, bool present = true) {
  if (!present) return "absent";
  std::ostringstream out;
  out << size << (size == 1 ? " byte" : " bytes");
  uint32_t shown = size < EV_EXPLAIN_VALUE_BYTES ? size : EV_EXPLAIN_VALUE_BYTES;
  if (size == 4 || size == 8) {
    uint64_t n = 0;
    std::memcpy(&n, bytes, size);
    out << " = " << n;
  }
  if (shown > 0 && shown % 2 == 0) {
    std::u16string text(reinterpret_cast<const char16_t*>(bytes), shown / 2);
    if (!text.empty() && text.back() == u'\0') text.pop_back();
    // Shown as text when it reads as text: no control characters, NULs only between strings.
    size_t nuls = 0;
    bool printable = !text.empty() && text[0] != u'\0';
    for (char16_t c : text) {
      if (c == u'\0') ++nuls;
      else printable = printable && c >= 0x20 && c < 0xD800;
    }
    printable = printable && nuls * 3 <= text.size();
    if (printable && size > 8) {
      for (char16_t& c : text)
        if (c == 0) c = u'|';
      out << " \"" << Utf8(text) << (shown < size ? "..." : "") << "\"";
    }
  }
  if (shown > 0) {
    out << " [";
    for (uint32_t i = 0; i < shown; ++i) {
      char hex[4];
      std::snprintf(hex, sizeof(hex), "%s%02x", i ? " " : "", bytes[i]);
      out << hex;
    }
    out << (shown < size ? " ...]" : "]");
  }
  return out.str();
}

std::string FlagNames(uint32_t flags) {
  std::string names;
  for (const Named& flag : kPredicateFlags) {
    if ((flags & flag.value) == 0) continue;
    names += (names.empty() ? "" : "|") + std::string(flag.name);
    flags &= ~flag.value;
  }
  if (flags != 0) names += (names.empty() ? "" : "|") + Hex32(flags);
  return names.empty() ? "none" : names;
}

// What decided one filter check, in words.
std::string DescribeExplanation(const EvFilterExplanation& e, bool matched) {
  if (matched) return "matched";
  switch (e.Step) {
    case EvFilterCheckSchedule:
      return "its schedule does not hold now";
    case EvFilterCheckInclusiveList:
      return "process " + std::to_string(e.ProcessId) + " is not in its inclusive process list";
    case EvFilterCheckExclusiveList:
      return "process " + std::to_string(e.ProcessId) + " is in its exclusive process list";
    default:
      break;
  }
  std::ostringstream out;
  out << "predicate " << e.PredicateIndex << " (parameter " << NameOf(kParameters, std::size(kParameters), e.ParameterId)
      << ", type " << NameOf(kTypes, std::size(kTypes), e.Type) << ", flags " << FlagNames(e.Flags) << ") did not hold: ";
  switch (e.Outcome) {
    case EvPredicateRequiredAbsent:
      out << "the parameter is absent and required";
      return out.str();
    case EvPredicateOtherParamAbsent:
      out << "the parameter it compares with is absent";
      return out.str();
    case EvPredicatePresenceFailed:
      out << (e.ValuePresent ? "the parameter is present" : "the parameter is absent");
      return out.str();
    case EvPredicateNegatedComparison:
      out << "the comparison held and the predicate negates it";
      break;
    default:
      out << "the comparison did not hold";
      break;
  }
  if (e.UnsupportedHere) out << " (this type does not hold at DISPATCH_LEVEL)";
  if (e.NoCollection) out << " (the predicate has no collection)";
  out << "; event value " << FormatBytes(e.Value, e.ValueSize, e.ValuePresent) << ", constant "
      << FormatBytes(e.Constant, e.ConstantSize);
  return out.str();
}

template <typename Call>
void AtIrql(bool dpc, Call&& call) {
  if (!dpc) return call();
  KIRQL irql;
  KeRaiseIrql(DISPATCH_LEVEL, &irql);
  call();
  KeLowerIrql(irql);
}

std::vector<EvFilter*> SetMembers(EvFilterSet* set) {
  std::vector<EvFilter*> filters;
  for (PLIST_ENTRY e = set->Head.Flink; e != &set->Head; e = e->Flink) filters.push_back(CONTAINING_RECORD(e, EvFilterRef, Link)->Filter);
  return filters;
}

NTSTATUS AttachProcessList(EvFilter* filter, const std::vector<uint32_t>& ids, bool inclusive) {
  EvCollection* list;
  NTSTATUS status = EvCreateCollection(EvCollectionValue32, 0, &list);
  if (!NT_SUCCESS(status)) return status;
  for (uint32_t id : ids) {
    status = EvAddItemCollection(list, &id, sizeof(id));
    if (!NT_SUCCESS(status)) {
      EvDereferenceObject(list);
      return status;
    }
  }
  status = inclusive ? EvAttachInclusiveProcessListFilter(filter, list) : EvAttachExclusiveProcessListFilter(filter, list);
  EvDereferenceObject(list);
  return status;
}

}  // namespace

NTSTATUS AttachScenarioFilterParts(EvFilter* filter, const ScenarioFilter& f, std::string* step) {
  NTSTATUS status = STATUS_SUCCESS;
  auto attach = [&](const char* what, NTSTATUS result) {
    if (NT_SUCCESS(status) && !NT_SUCCESS(result)) {
      status = result;
      *step = what;
    }
  };
  if (f.predicateCount != 0) attach("predicates", EvAttachPredicateFilter(filter, f.predicateCount, f.predicates.data()));
  if (!f.schedule.empty()) attach("schedule", EvAttachScheduleBlockFilter(filter, f.schedule.data(), f.schedule.size()));
  if (f.hasVerdict) attach("verdict", EvAttachVerdictFilter(filter, f.verdict));
  if (f.hasIncludeList) attach("inclusive process list", AttachProcessList(filter, f.includeProcesses, true));
  if (f.hasExcludeList) attach("exclusive process list", AttachProcessList(filter, f.excludeProcesses, false));
  return status;
}

FilterScenario ReadFilterScenario(const JsonValue& scenario) {
  FilterScenario result;
  if (const JsonValue* clients = scenario.find("clients")) {
    for (const JsonValue& v : clients->asArray()) {
      std::vector<std::string> keys = {"name", "id", "priority"};
      keys.insert(keys.end(), DeliveryClientKeys().begin(), DeliveryClientKeys().end());
      v.allowOnly(keys);
      ScenarioClient client;
      client.name = v.at("name").asString();
      client.id = static_cast<uint32_t>(v.at("id").asUnsigned(0xFFFFFFFF));
      if (const JsonValue* p = v.find("priority")) client.priority = static_cast<uint32_t>(p->asUnsigned(0xFFFFFFFF));
      result.clients.push_back(client);
    }
  }
  if (const JsonValue* filters = scenario.find("filters")) {
    for (const JsonValue& v : filters->asArray()) result.filters.push_back(ReadFilter(v, result));
  }
  if (const JsonValue* events = scenario.find("events")) {
    for (const JsonValue& v : events->asArray()) result.events.push_back(ReadEvent(v));
  }
  return result;
}

void RunFilterScenario(const FilterScenario& scenario, bool explain, nlohmann::json* report) {
  nlohmann::json out;
  out["clients"] = nlohmann::json::array();
  out["filters"] = nlohmann::json::array();
  out["events"] = nlohmann::json::array();
  std::map<std::string, EvClient*> clients;
  for (const ScenarioClient& c : scenario.clients) {
    EvClient* client = nullptr;
    NTSTATUS status = EvCreateExClient(0, c.priority, &client);
    if (NT_SUCCESS(status)) status = EvRegisterClient(client, c.id);
    out["clients"].push_back({{"name", c.name}, {"id", c.id}, {"priority", c.priority}, {"status", StatusText(status)}});
    if (client != nullptr) clients[c.name] = client;
    if (client != nullptr && RunObserver::Active()) RunObserver::Active()->NameClient(client, c.name);
  }

  std::vector<std::pair<const ScenarioFilter*, EvFilter*>> filters;
  for (const ScenarioFilter& f : scenario.filters) {
    EvFilter* filter = nullptr;
    NTSTATUS status = clients.count(f.client) ? EvCreateFilter(clients[f.client], f.eventId, f.flags, 0, f.priority, &filter)
                                              : STATUS_NOT_FOUND;
    std::string step = "create";
    if (filter != nullptr) {
      if (NT_SUCCESS(status)) status = AttachScenarioFilterParts(filter, f, &step);
      if (f.enabled) EvEnableFilter(filter);
      filters.push_back({&f, filter});
      if (RunObserver::Active()) RunObserver::Active()->NameFilter(filter, f.name);
    }
    nlohmann::json entry = {{"name", f.name}, {"eventId", Hex32(f.eventId)}, {"enabled", filter != nullptr && f.enabled},
                            {"status", StatusText(status)}};
    if (!NT_SUCCESS(status)) entry["failedStep"] = step;
    if (filter != nullptr) entry["priority"] = Hex64(EvGetPriorityFilter(filter));
    out["filters"].push_back(entry);
  }
  auto nameOf = [&](EvFilter* filter) {
    for (const auto& [definition, made] : filters)
      if (made == filter) return definition->name;
    return std::string("?");
  };

  for (const ScenarioEvent& e : scenario.events) {
    std::vector<uint8_t> bytes = e.block;
    auto* block = reinterpret_cast<EvEventParams*>(bytes.data());
    // Without a thread, the event belongs to the first live thread of its process.
    if (!e.threadGiven) {
      for (const oxm::ProcessInfo& process : oxm::Processes()) {
        if (process.pid == block->ProcessId && !process.exited && !process.threads.empty())
          block->ThreadId = static_cast<ULONG>(process.threads.front().tid);
      }
    }
    ULONG eventId = EvGetEventId(block);
    nlohmann::json entry = {{"name", e.name},
                            {"eventId", Hex32(eventId)},
                            {"process", block->ProcessId},
                            {"thread", block->ThreadId},
                            {"atDpcLevel", e.atDpcLevel}};
    EvFilterSet set;
    EvInitializeFilterSet(&set);
    RunObserver* observer = RunObserver::Active();
    if (observer != nullptr)
      observer->PlayThread("process " + std::to_string(block->ProcessId) + ", thread " + std::to_string(block->ThreadId));
    {
      ObservedSpan span("filter " + e.name, "event");
      AtIrql(e.atDpcLevel, [&] { e.atDpcLevel ? EvFilterEventAtDpcLevel(block, &set) : EvFilterEvent(block, &set); });
    }
    if (observer != nullptr) observer->PlayThread("");
    entry["matched"] = nlohmann::json::array();
    for (EvFilter* filter : SetMembers(&set)) entry["matched"].push_back(nameOf(filter));
    EvClearFilterSet(&set);

    if (explain) {
      // Every filter of the identifier: the enabled ones in the registry's order, then the others.
      std::vector<EvFilter*> order;
      AtIrql(e.atDpcLevel, [&] { e.atDpcLevel ? EvFilterByEventIdAtDpcLevel(eventId, &set) : EvFilterByEventId(eventId, &set); });
      order = SetMembers(&set);
      for (const auto& [definition, made] : filters) {
        if (definition->eventId == eventId && std::find(order.begin(), order.end(), made) == order.end()) order.push_back(made);
      }
      entry["explain"] = nlohmann::json::array();
      for (EvFilter* filter : order) {
        nlohmann::json line = {{"filter", nameOf(filter)}, {"enabled", (EvGetFlagsFilter(filter) & EvFilterEnabled) != 0}};
        bool inIndex = !e.atDpcLevel || (EvGetFlagsFilter(filter) & EvFilterDispatchLevel) != 0;
        if (!inIndex) {
          line["matched"] = false;
          line["text"] = "not built for DISPATCH_LEVEL: the DISPATCH_LEVEL lookups never see it";
          entry["explain"].push_back(line);
          continue;
        }
        EvFilterExplanation explanation;
        bool matched = false;
        AtIrql(e.atDpcLevel, [&] { matched = EvExplainFilter(filter, block, e.atDpcLevel, &explanation) != FALSE; });
        line["matched"] = matched;
        line["text"] = DescribeExplanation(explanation, matched);
        entry["explain"].push_back(line);
      }
      EvClearFilterSet(&set);
    }
    out["events"].push_back(entry);
  }

  for (const auto& [definition, filter] : filters) {
    EvDisableFilter(filter);
    EvDereferenceObject(filter);
  }
  for (const auto& [name, client] : clients) {
    EvUnregisterClient(client);
    EvDereferenceObject(client);
  }
  (*report)["filtering"] = out;
}

std::string RenderFilterReport(const nlohmann::json& r) {
  if (!r.contains("filtering")) return "";
  const nlohmann::json& f = r["filtering"];
  std::ostringstream out;
  for (const auto& c : f["clients"])
    out << "client " << c["name"].get<std::string>() << " (id " << c["id"].get<unsigned>() << ", priority "
        << c["priority"].get<unsigned>() << "): " << c["status"].get<std::string>() << "\n";
  for (const auto& filter : f["filters"]) {
    out << "filter " << filter["name"].get<std::string>() << " on " << filter["eventId"].get<std::string>();
    if (filter.contains("priority")) out << ", priority " << filter["priority"].get<std::string>();
    out << (filter["enabled"].get<bool>() ? ", enabled" : ", not enabled") << ": " << filter["status"].get<std::string>();
    if (filter.contains("failedStep")) out << " (attaching its " << filter["failedStep"].get<std::string>() << ")";
    out << "\n";
  }
  for (const auto& e : f["events"]) {
    out << "event " << e["name"].get<std::string>() << " (" << e["eventId"].get<std::string>() << ", process "
        << e["process"].get<unsigned>() << ", thread " << e["thread"].get<unsigned>()
        << (e["atDpcLevel"].get<bool>() ? ", at DISPATCH_LEVEL" : "") << "): ";
    if (e["matched"].empty()) {
      out << "no filter matched\n";
    } else {
      out << "matched";
      for (const auto& name : e["matched"]) out << " " << name.get<std::string>();
      out << "\n";
    }
    if (!e.contains("explain")) continue;
    if (e["explain"].empty()) out << "  no filter has this identifier\n";
    for (const auto& line : e["explain"]) {
      out << "  " << line["filter"].get<std::string>() << (line["enabled"].get<bool>() ? "" : " (not enabled)") << ": "
          << line["text"].get<std::string>() << "\n";
    }
  }
  return out.str();
}

}  // namespace oxsim
