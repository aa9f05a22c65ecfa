// Persistence in scenarios: see scenario_persistence.h.
#include "scenario_persistence.h"

#include <oxkrnl/machine.h>

#include <cstring>
#include <map>
#include <sstream>

#include "ev.h"
#include "named_values.h"
#include "scenario.h"
#include "scenario_delivery.h"
#include "text.h"

namespace oxsim {
namespace {

const Named kCollectionTypes[] = {{"value32", EvCollectionValue32},         {"value64", EvCollectionValue64},
                                  {"processIds", EvCollectionProcessIds},   {"stringNoCase", EvCollectionStringNoCase},
                                  {"string", EvCollectionString},           {"maskNoCase", EvCollectionMaskNoCase},
                                  {"mask", EvCollectionMask}};
const Named kCollectionFlags[] = {{"persistent", EvCollectionPersistent}, {"persistContent", EvCollectionPersistContent}};
const Named kClientFlags[] = {{"suspended", EvClientSuspended}};
const Named kFilterFlags[] = {{"notify", EvFilterNotify},
                              {"synchronous", EvFilterSynchronous},
                              {"offlineQueueing", EvFilterOfflineQueueing}};
const Named kOfflineFlags[] = {{"detachToOff", EvOfflineDetachToOff},
                               {"restoreToOff", EvOfflineRestoreToOff},
                               {"persistent", EvOfflinePersistent},
                               {"dropNewest", EvOfflineDropNewest}};
const Named kModes[] = {{"off", EvOfflineModeOff}, {"queueing", EvOfflineModeQueueing}, {"ready", EvOfflineModeReady}};
const char16_t kServiceKey[] = u"\\REGISTRY\\MACHINE\\SYSTEM\\CurrentControlSet\\Services\\oxflt";

template <size_t N>
uint32_t ReadFlags(const JsonValue& v, const Named (&table)[N], const char* what) {
  if (!v.isArray()) return ReadNamed(v, table, what);
  uint32_t flags = 0;
  for (const JsonValue& flag : v.asArray()) flags |= ReadNamed(flag, table, what);
  return flags;
}

GUID ReadGuidValue(const JsonValue& v) {
  std::u16string text = Utf16(v.asString());
  UNICODE_STRING string{static_cast<USHORT>(text.size() * 2), static_cast<USHORT>(text.size() * 2),
                        reinterpret_cast<PWCH>(text.data())};
  GUID guid;
  if (!NT_SUCCESS(RtlGUIDFromString(&string, &guid))) v.fail("expected a GUID such as \"{01234567-89AB-CDEF-0123-456789ABCDEF}\"");
  return guid;
}

std::string GuidText(const GUID& guid) {
  UNICODE_STRING text;
  if (!NT_SUCCESS(RtlStringFromGUID(guid, &text))) return "?";
  std::string out = Utf8(&text);
  RtlFreeUnicodeString(&text);
  return out;
}

std::vector<uint8_t> Utf16Bytes(const std::string& s) {
  std::u16string text = Utf16(s);
  const auto* p = reinterpret_cast<const uint8_t*>(text.data());
  return std::vector<uint8_t>(p, p + text.size() * 2);
}

// One parameter of an event: a string (UTF-16 with its NUL) or a u32.
std::vector<uint8_t> ReadParameter(const JsonValue& v, ULONG* id) {
  v.allowOnly({"id", "string", "u32"});
  *id = static_cast<ULONG>(v.at("id").asUnsigned(0xFFFFFFFF));
  if (const JsonValue* s = v.find("string")) {
    std::vector<uint8_t> bytes = Utf16Bytes(s->asString());
    bytes.push_back(0);
    bytes.push_back(0);
    return bytes;
  }
  uint32_t value = static_cast<uint32_t>(v.at("u32").asUnsigned(0xFFFFFFFF));
  return std::vector<uint8_t>(reinterpret_cast<uint8_t*>(&value), reinterpret_cast<uint8_t*>(&value) + 4);
}

}  // namespace

struct PersistentCollection {
  std::string name;
  GUID guid{};
  ULONG type = 0;
  ULONG flags = 0;
  std::vector<std::vector<uint8_t>> items;
  bool save = false;
};

struct PersistentFilter {
  GUID permanentId{};
  ULONG eventId = 0;
  ULONG flags = 0;
  bool enabled = true;
  bool hasCollection = false;  // a "parameter in the collection with the GUID" predicate
  ULONG collectionParam = 0;
  GUID collection{};
};

struct PersistentClient {
  std::string name;
  GUID guid{};
  ULONG priority = 0;
  ULONG flags = 0;
  ULONG depth = 0;
  LONG64 timeout = 0;
  ULONG offlineFlags = 0;
  bool hasMode = false;
  ULONG mode = 0;
  std::vector<PersistentFilter> filters;
  bool save = false;
};

struct PersistenceStep {
  enum Kind { Reboot, Send, Client, Collection, Note } kind = Note;
  std::string target;  // client or collection name
  std::string action;  // save, delete, takeQueue, suspend, resume; save, unregister
  std::vector<uint8_t> event;
  std::string text;
};

struct PersistenceScenario {
  std::vector<PersistentCollection> collections;
  std::vector<PersistentClient> clients;
  std::vector<PersistenceStep> steps;
};

std::shared_ptr<const PersistenceScenario> ReadPersistenceScenario(const JsonValue& scenario) {
  const JsonValue* section = scenario.find("persistence");
  if (section == nullptr) return nullptr;
  section->allowOnly({"collections", "clients", "steps"});
  auto result = std::make_shared<PersistenceScenario>();
  if (const JsonValue* list = section->find("collections")) {
    for (const JsonValue& v : list->asArray()) {
      v.allowOnly({"name", "guid", "type", "flags", "items", "save"});
      PersistentCollection c;
      c.name = v.at("name").asString();
      c.guid = ReadGuidValue(v.at("guid"));
      c.type = ReadNamed(v.at("type"), kCollectionTypes, "collection type");
      if (const JsonValue* f = v.find("flags")) c.flags = ReadFlags(*f, kCollectionFlags, "collection flag");
      if (const JsonValue* items = v.find("items")) {
        for (const JsonValue& item : items->asArray()) {
          if (item.isString()) {
            c.items.push_back(Utf16Bytes(item.asString()));
          } else if (c.type == EvCollectionValue64) {
            uint64_t value = item.asUnsigned();
            c.items.emplace_back(reinterpret_cast<uint8_t*>(&value), reinterpret_cast<uint8_t*>(&value) + 8);
          } else {
            uint32_t value = static_cast<uint32_t>(item.asUnsigned(0xFFFFFFFF));
            c.items.emplace_back(reinterpret_cast<uint8_t*>(&value), reinterpret_cast<uint8_t*>(&value) + 4);
          }
        }
      }
      if (const JsonValue* s = v.find("save")) c.save = s->asBool();
      result->collections.push_back(std::move(c));
    }
  }
  if (const JsonValue* list = section->find("clients")) {
    for (const JsonValue& v : list->asArray()) {
      v.allowOnly({"name", "guid", "priority", "flags", "queue", "filters", "save"});
      PersistentClient c;
      c.name = v.at("name").asString();
      c.guid = ReadGuidValue(v.at("guid"));
      if (const JsonValue* p = v.find("priority")) c.priority = static_cast<ULONG>(p->asUnsigned(0xFFFFFFFF));
      if (const JsonValue* f = v.find("flags")) c.flags = ReadFlags(*f, kClientFlags, "client flag");
      if (const JsonValue* q = v.find("queue")) {
        q->allowOnly({"depth", "timeoutMs", "mode", "flags"});
        if (const JsonValue* d = q->find("depth")) c.depth = static_cast<ULONG>(d->asUnsigned(0xFFFFFFFF));
        if (const JsonValue* t = q->find("timeoutMs")) c.timeout = static_cast<LONG64>(t->asUnsigned(1ULL << 40)) * 10000;
        if (const JsonValue* m = q->find("mode")) {
          c.hasMode = true;
          c.mode = ReadNamed(*m, kModes, "offline mode");
        }
        if (const JsonValue* f = q->find("flags")) c.offlineFlags = ReadFlags(*f, kOfflineFlags, "offline flag");
      }
      if (const JsonValue* filters = v.find("filters")) {
        for (const JsonValue& fv : filters->asArray()) {
          fv.allowOnly({"permanentId", "facility", "operation", "flags", "enabled", "inCollection", "repeat"});
          PersistentFilter f;
          f.permanentId = ReadGuidValue(fv.at("permanentId"));
          f.eventId = EvMakeEventId(static_cast<ULONG>(fv.at("facility").asUnsigned(0x7F)),
                                    static_cast<ULONG>(fv.at("operation").asUnsigned(0xFF)), 0, 0);
          if (const JsonValue* fl = fv.find("flags")) f.flags = ReadFlags(*fl, kFilterFlags, "filter flag");
          if (const JsonValue* e = fv.find("enabled")) f.enabled = e->asBool();
          if (const JsonValue* in = fv.find("inCollection")) {
            in->allowOnly({"param", "guid"});
            f.hasCollection = true;
            f.collectionParam = static_cast<ULONG>(in->at("param").asUnsigned(0xFFFFFFFF));
            f.collection = ReadGuidValue(in->at("guid"));
          }
          // "repeat": n filters alike, their permanent ids counting up from the one given.
          uint64_t repeat = fv.find("repeat") ? fv.at("repeat").asUnsigned(1000000) : 1;
          for (uint64_t i = 0; i < repeat; ++i) {
            PersistentFilter copy = f;
            copy.permanentId.Data1 += static_cast<ULONG>(i);
            c.filters.push_back(copy);
          }
        }
      }
      if (const JsonValue* s = v.find("save")) c.save = s->asBool();
      result->clients.push_back(std::move(c));
    }
  }
  auto knownClient = [&](const JsonValue& name) {
    for (const PersistentClient& c : result->clients)
      if (c.name == name.asString()) return;
    name.fail("no persistent client named \"" + name.asString() + "\"");
  };
  auto knownCollection = [&](const JsonValue& name) {
    for (const PersistentCollection& c : result->collections)
      if (c.name == name.asString()) return;
    name.fail("no persistent collection named \"" + name.asString() + "\"");
  };
  if (const JsonValue* steps = section->find("steps")) {
    for (const JsonValue& v : steps->asArray()) {
      PersistenceStep step;
      if (v.find("reboot") != nullptr) {
        v.allowOnly({"reboot"});
        step.kind = PersistenceStep::Reboot;
      } else if (const JsonValue* note = v.find("note")) {
        v.allowOnly({"note"});
        step.text = note->asString();
      } else if (const JsonValue* send = v.find("send")) {
        v.allowOnly({"send"});
        send->allowOnly({"facility", "operation", "process", "thread", "params"});
        step.kind = PersistenceStep::Send;
        EvEventParams header{};
        header.Facility = static_cast<ULONG>(send->at("facility").asUnsigned(0x7F));
        header.Operation = static_cast<ULONG>(send->at("operation").asUnsigned(0xFF));
        header.ProcessId = send->find("process") ? static_cast<ULONG>(send->at("process").asUnsigned(0xFFFFFFFF)) : 100;
        header.ThreadId = send->find("thread") ? static_cast<ULONG>(send->at("thread").asUnsigned(0xFFFFFFFF)) : 104;
        std::vector<uint8_t> block(sizeof(header));
        if (const JsonValue* params = send->find("params")) {
          for (const JsonValue& p : params->asArray()) {
            ULONG id;
            std::vector<uint8_t> data = ReadParameter(p, &id);
            EvEventParam entry{static_cast<ULONG>(data.size()), id, 0};
            const auto* e = reinterpret_cast<const uint8_t*>(&entry);
            block.insert(block.end(), e, e + sizeof(entry));
            block.insert(block.end(), data.begin(), data.end());
            ++header.ParameterCount;
          }
        }
        std::memcpy(block.data(), &header, sizeof(header));
        step.event = std::move(block);
      } else if (const JsonValue* client = v.find("client")) {
        v.allowOnly({"client", "do"});
        knownClient(*client);
        step.kind = PersistenceStep::Client;
        step.target = client->asString();
        step.action = v.at("do").asString();
        if (step.action != "save" && step.action != "delete" && step.action != "takeQueue" && step.action != "suspend" &&
            step.action != "resume") {
          v.at("do").fail("a client step does save, delete, takeQueue, suspend or resume");
        }
      } else if (const JsonValue* collection = v.find("collection")) {
        v.allowOnly({"collection", "do"});
        knownCollection(*collection);
        step.kind = PersistenceStep::Collection;
        step.target = collection->asString();
        step.action = v.at("do").asString();
        if (step.action != "save" && step.action != "unregister") v.at("do").fail("a collection step does save or unregister");
      } else {
        v.fail("a persistence step is reboot, send, client, collection or note");
      }
      result->steps.push_back(std::move(step));
    }
  }
  return result;
}

namespace {

struct PersistenceRun {
  const PersistenceScenario* scenario;
  std::map<std::string, EvClient*> clients;         // referenced
  std::map<std::string, EvCollection*> collections;  // referenced
  nlohmann::json* out;
};

uint32_t FilterCount(EvClient* client) {
  uint32_t count = 0;
  for (ULONG id = 1; id < 1000000; ++id) {
    EvFilter* filter = nullptr;
    if (!NT_SUCCESS(EvOpenFilterClient(client, id, &filter))) break;
    EvDereferenceObject(filter);
    ++count;
  }
  return count;
}

// Takes the client's queued events, as its consumer would, and counts them.
uint32_t TakeQueue(EvClient* client) {
  uint32_t count = 0;
  EvOfflineQueue queue;
  EvGetOfflineQueueClient(client, &queue);
  for (PLIST_ENTRY e = queue.Events.Flink; e != &queue.Events; e = e->Flink) ++count;
  EvClearQueuedFilterIndicationSet(&queue.Events);
  return count;
}

void MakeOrFindAll(PersistenceRun* run) {
  nlohmann::json& out = *run->out;
  for (const PersistentCollection& c : run->scenario->collections) {
    EvCollection* collection = nullptr;
    nlohmann::json entry = {{"name", c.name}, {"guid", GuidText(c.guid)}};
    if (NT_SUCCESS(EvOpenCollection(&c.guid, 0, &collection))) {
      entry["outcome"] = "restored";
      entry["flags"] = Hex32(EvGetFlagsCollection(collection));
    } else {
      NTSTATUS status = EvCreateCollection(c.type, c.flags, &collection);
      if (NT_SUCCESS(status)) status = EvRegisterCollection(collection, &c.guid);
      for (const std::vector<uint8_t>& item : c.items) {
        if (NT_SUCCESS(status)) status = EvAddItemCollection(collection, item.data(), static_cast<ULONG>(item.size()));
      }
      if (NT_SUCCESS(status) && c.save) status = EvSaveCollection(collection);
      entry["outcome"] = std::string(c.save ? "made and saved: " : "made: ") + StatusText(status);
    }
    if (collection != nullptr) run->collections[c.name] = collection;
    out["collections"].push_back(entry);
  }
  for (const PersistentClient& c : run->scenario->clients) {
    EvClient* client = nullptr;
    nlohmann::json entry = {{"name", c.name}, {"guid", GuidText(c.guid)}};
    if (NT_SUCCESS(EvOpenExClient(&c.guid, &client))) {
      entry["outcome"] = "restored";
      entry["filters"] = FilterCount(client);
      entry["flags"] = Hex32(EvGetFlagsClient(client));
      entry["mode"] = EvGetOfflineLogModeClient(client);
    } else {
      NTSTATUS status = EvCreateExClient(c.flags, c.priority, &client);
      if (NT_SUCCESS(status)) status = EvRegisterExClient(client, &c.guid);
      if (NT_SUCCESS(status)) {
        if (c.depth != 0) EvSetMaxQueueDepthClient(client, c.depth);
        EvSetOfflineQueueTimeoutClient(client, c.timeout);
        EvUpdateOfflineLogFlagsClient(client, c.offlineFlags, 0);
        if (c.hasMode) EvSetOfflineLogModeClient(client, c.mode);
      }
      for (const PersistentFilter& f : c.filters) {
        if (!NT_SUCCESS(status)) break;
        EvFilter* filter = nullptr;
        status = EvCreateFilter(client, f.eventId, f.flags, 0, 0, &filter);
        if (!NT_SUCCESS(status)) break;
        EvAttachPermanentIdFilter(filter, &f.permanentId);
        if (f.hasCollection) {
          std::vector<uint8_t> predicate(sizeof(EvPredicate) + sizeof(GUID));
          EvPredicate header{f.collectionParam, 0, EvPredicateInCollection, sizeof(GUID)};
          std::memcpy(predicate.data(), &header, sizeof(header));
          std::memcpy(predicate.data() + sizeof(header), &f.collection, sizeof(GUID));
          status = EvAttachPredicateFilter(filter, 1, predicate.data());
        }
        if (NT_SUCCESS(status)) status = EvRegisterFilterClient(client, filter);
        if (NT_SUCCESS(status) && f.enabled) EvEnableFilterClient(client, filter);
        EvDereferenceObject(filter);
      }
      if (NT_SUCCESS(status) && c.save) status = EvSaveClient(client);
      entry["outcome"] = std::string(c.save ? "made and saved: " : "made: ") + StatusText(status);
    }
    if (client != nullptr) run->clients[c.name] = client;
    out["clients"].push_back(entry);
  }
}

void ReleaseAll(PersistenceRun* run) {
  for (auto& [name, client] : run->clients) EvDereferenceObject(client);
  for (auto& [name, collection] : run->collections) EvDereferenceObject(collection);
  run->clients.clear();
  run->collections.clear();
}

}  // namespace

void RunPersistenceScenario(const PersistenceScenario& persistence, nlohmann::json* report) {
  nlohmann::json out = {{"collections", nlohmann::json::array()},
                        {"clients", nlohmann::json::array()},
                        {"steps", nlohmann::json::array()}};
  PersistenceRun run{&persistence, {}, {}, &out};
  MakeOrFindAll(&run);
  for (const PersistenceStep& step : persistence.steps) {
    nlohmann::json line;
    switch (step.kind) {
      case PersistenceStep::Note:
        line = "note: " + step.text;
        break;
      case PersistenceStep::Reboot: {
        // The library stops (saving the offline queues), the machine goes down and boots again on
        // the same hive, and the library restores what was saved.
        ReleaseAll(&run);
        // What failed where no status is returned (the stop's saves, the new start's steps and
        // loads) shows in the line: the trace records go with the machine.
        size_t before = oxm::TraceRecords().size();
        DllUnload();
        std::string failures;
        for (const auto& text : TracedFailures(before)) failures += text.get<std::string>() + "; ";
        oxm::MachineConfig config = oxm::Config();
        oxm::Shutdown();
        std::string error;
        if (!oxm::TryBoot(config, &error)) throw std::runtime_error("reboot: cannot open the hive again: " + error);
        EnableLibraryTrace();
        UNICODE_STRING service{sizeof(kServiceKey) - 2, sizeof(kServiceKey),
                               reinterpret_cast<PWCH>(const_cast<char16_t*>(kServiceKey))};
        std::string text = "reboot: " + failures + "DllInitialize " + StatusText(DllInitialize(&service));
        for (const auto& failure : FailedStartSteps()) text += "; " + failure.get<std::string>();
        for (const auto& failure : TracedFailures()) text += "; " + failure.get<std::string>();
        line = text;
        // What the new start restored is listed after what the first start made.
        MakeOrFindAll(&run);
        break;
      }
      case PersistenceStep::Send: {
        std::vector<uint8_t> block = step.event;
        ULONG resultFlags = 0;
        // The host's thread is the system's: the event keeps the process and thread it names.
        ULONG verdict = EvProcessEventEx4(reinterpret_cast<EvEventParams*>(block.data()), nullptr, nullptr,
                                          EvProcessKeepIds, &resultFlags, nullptr);
        // The decoded words stand on their own too, as the delivery report gives them.
        line = {{"send", "verdict " + Hex32(verdict) + " (" + VerdictBits(verdict) + "), result flags " + Hex32(resultFlags) +
                             " (" + ResultBits(resultFlags) + ")"},
                {"verdict", VerdictBits(verdict)},
                {"resultFlags", ResultBits(resultFlags)}};
        break;
      }
      case PersistenceStep::Client: {
        EvClient* client = run.clients.count(step.target) ? run.clients[step.target] : nullptr;
        if (client == nullptr) {
          line = step.target + " " + step.action + ": the client was not made";
          break;
        }
        NTSTATUS status = STATUS_SUCCESS;
        if (step.action == "save") status = EvSaveClient(client);
        if (step.action == "delete") status = EvDeleteClient(client);
        if (step.action == "suspend") status = EvSuspendClient(client);
        if (step.action == "resume") status = EvResumeClient(client);
        if (step.action == "takeQueue") {
          line = step.target + " takeQueue: " + std::to_string(TakeQueue(client)) + " events";
          break;
        }
        line = step.target + " " + step.action + ": " + StatusText(status);
        break;
      }
      case PersistenceStep::Collection: {
        EvCollection* collection = run.collections.count(step.target) ? run.collections[step.target] : nullptr;
        if (collection == nullptr) {
          line = step.target + " " + step.action + ": the collection was not made";
          break;
        }
        NTSTATUS status = step.action == "save" ? EvSaveCollection(collection) : EvUnregisterCollection(collection);
        line = step.target + " " + step.action + ": " + StatusText(status);
        break;
      }
    }
    out["steps"].push_back(line);
  }
  ReleaseAll(&run);
  (*report)["persistence"] = out;
}

std::string RenderPersistenceReport(const nlohmann::json& report) {
  if (!report.contains("persistence")) return "";
  const nlohmann::json& p = report["persistence"];
  std::ostringstream out;
  for (const auto& c : p["collections"]) {
    out << "persistent collection " << c["name"].get<std::string>() << " " << c["guid"].get<std::string>() << ": "
        << c["outcome"].get<std::string>();
    if (c.contains("flags")) out << " (flags " << c["flags"].get<std::string>() << ")";
    out << "\n";
  }
  for (const auto& c : p["clients"]) {
    out << "saved client " << c["name"].get<std::string>() << " " << c["guid"].get<std::string>() << ": "
        << c["outcome"].get<std::string>();
    if (c.contains("filters")) {
      out << " with " << c["filters"].get<uint32_t>() << " permanent filters (flags " << c["flags"].get<std::string>()
          << ", offline mode " << c["mode"].get<uint32_t>() << ")";
    }
    out << "\n";
  }
  for (const auto& step : p["steps"]) {
    out << "persistence step: " << (step.is_object() ? "send: " + step["send"].get<std::string>() : step.get<std::string>())
        << "\n";
  }
  return out.str();
}

namespace {

struct Property {
  uint32_t id;
  std::vector<uint8_t> data;
};

std::vector<Property> Properties(const uint8_t* data, size_t size) {
  std::vector<Property> out;
  size_t offset = 0;
  while (size - offset >= 8) {
    uint32_t id, length;
    std::memcpy(&id, data + offset, 4);
    std::memcpy(&length, data + offset + 4, 4);
    if (length > size - offset - 8) break;
    out.push_back({id, std::vector<uint8_t>(data + offset + 8, data + offset + 8 + length)});
    offset += 8 + length;
  }
  return out;
}

uint32_t U32(const std::vector<uint8_t>& d) {
  uint32_t v = 0;
  if (d.size() == 4) std::memcpy(&v, d.data(), 4);
  return v;
}

std::string Guid(const std::vector<uint8_t>& d) {
  if (d.size() != 16) return "(" + std::to_string(d.size()) + " bytes)";
  GUID g;
  std::memcpy(&g, d.data(), 16);
  return GuidText(g);
}

std::string Item(const std::vector<uint8_t>& d, uint32_t type) {
  if (type == EvCollectionValue32 && d.size() == 4) return std::to_string(U32(d));
  if (type == EvCollectionValue64 && d.size() == 8) {
    uint64_t v;
    std::memcpy(&v, d.data(), 8);
    return std::to_string(v);
  }
  return "\"" + Utf8(reinterpret_cast<const WCHAR*>(d.data()), d.size() / 2) + "\"";
}

void DecodeFilter(const std::vector<uint8_t>& record, const std::string& indent, std::ostringstream& out) {
  out << indent << "filter:";
  for (const Property& p : Properties(record.data(), record.size())) {
    switch (p.id) {
      case 0: out << " magic " << Hex32(U32(p.data)); break;
      case 2: out << ", flags " << Hex32(U32(p.data)); break;
      case 3: out << ", eventId " << Hex32(U32(p.data)); break;
      case 4: out << ", timeout " << U32(p.data); break;
      case 9: out << ", priority " << U32(p.data); break;
      case 5: out << ", permanentId " << Guid(p.data); break;
      case 6: out << ", predicates " << U32(p.data); break;
      case 7: out << " (" << p.data.size() << " bytes)"; break;
      case 8: out << ", schedule (" << p.data.size() << " bytes)"; break;
      case 12: out << ", verdict " << Hex32(U32(p.data)); break;
      default: out << ", property " << p.id << " (" << p.data.size() << " bytes)";
    }
  }
  out << "\n";
}

}  // namespace

std::string DecodePersistentValue(const RegValue& value) {
  if (value.type != REG_BINARY) return "";
  std::vector<Property> props = Properties(value.data.data(), value.data.size());
  if (props.empty()) return "";
  std::ostringstream out;
  const std::string in = "        ";
  uint32_t magic = props[0].id == 0 ? U32(props[0].data) : 0;
  if (magic == 0xC1EEE481) {
    uint32_t type = 0;
    out << in << "collection record\n";
    for (const Property& p : props) {
      if (p.id == 1) out << in << "permanentId " << Guid(p.data) << "\n";
      if (p.id == 2) out << in << "type " << (type = U32(p.data)) << "\n";
      if (p.id == 3) out << in << "flags " << Hex32(U32(p.data)) << "\n";
      if (p.id == 4) out << in << "item " << Item(p.data, type) << "\n";
    }
  } else if (magic == 0x5792DBEB) {
    out << in << "client record\n";
    for (const Property& p : props) {
      if (p.id == 1) out << in << "identity " << Guid(p.data) << "\n";
      if (p.id == 2) out << in << "flags " << Hex32(U32(p.data)) << "\n";
      if (p.id == 3) out << in << "priority " << U32(p.data) << "\n";
      if (p.id == 6) out << in << "maxQueueDepth " << U32(p.data) << "\n";
      if (p.id == 7 && p.data.size() == 8) {
        int64_t t;
        std::memcpy(&t, p.data.data(), 8);
        out << in << "offlineTimeout " << t << "\n";
      }
      if (p.id == 8) out << in << "offlineFlags " << Hex32(U32(p.data)) << "\n";
      if (p.id == 5) DecodeFilter(p.data, in, out);
    }
  } else if (magic == 0x5A8B555B) {
    out << in << "offline events record\n";
    for (const Property& p : props) {
      if (p.id == 1) out << in << "eventsLost " << U32(p.data) << "\n";
      if (p.id != 2) continue;
      std::vector<Property> event = Properties(p.data.data(), p.data.size());
      for (const Property& e : event) {
        if (e.id != 1 || e.data.size() != 128) continue;
        uint32_t fields[32];
        std::memcpy(fields, e.data.data(), 128);
        uint64_t sequence, time;
        std::memcpy(&sequence, e.data.data() + 0x60, 8);
        std::memcpy(&time, e.data.data() + 0x78, 8);
        out << in << "event: client " << fields[0] << ", facility " << fields[6] << ", operation " << fields[7]
            << ", process " << fields[0x48 / 4] << ", thread " << fields[0x24 / 4] << ", parameters "
            << fields[0x50 / 4] << ", matched " << fields[0x54 / 4] << ", sequence " << sequence << ", time "
            << FormatSystemTime(static_cast<LONGLONG>(time)) << "\n";
      }
    }
  } else if (props[0].id == 5) {
    out << in << "continuation chunk\n";
    for (const Property& p : props) {
      if (p.id == 5) DecodeFilter(p.data, in, out);
    }
  } else {
    return "";
  }
  return out.str();
}

}  // namespace oxsim
