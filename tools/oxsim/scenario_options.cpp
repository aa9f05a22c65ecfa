// Scenario steps for options and data logs.
#include "scenario_options.h"

#include <oxkrnl/machine.h>

#include <atomic>
#include <cstring>
#include <map>
#include <thread>

#include "dl.h"
#include "opmgr.h"
#include "services/data_log.h"
#include "text.h"

namespace oxsim {
namespace {

const std::map<std::string, ULONG> kOptionTypes = {
    {"boolean", OpmgrTypeBoolean}, {"number32", OpmgrTypeNumber32}, {"number64", OpmgrTypeNumber64},
    {"string", OpmgrTypeString}};

GUID ParseGuid(const JsonValue& value) {
  std::u16string text = Utf16(value.asString());
  UNICODE_STRING string{static_cast<USHORT>(text.size() * 2), static_cast<USHORT>(text.size() * 2), text.data()};
  GUID id{};
  if (!NT_SUCCESS(RtlGUIDFromString(&string, &id))) value.fail("not a GUID in braces: " + value.asString());
  return id;
}

ULONG OptionType(const JsonValue& value) {
  auto it = kOptionTypes.find(value.asString());
  if (it == kOptionTypes.end()) value.fail("an option type is boolean, number32, number64 or string");
  return it->second;
}

std::string TypeName(ULONG type) {
  for (const auto& [name, value] : kOptionTypes) {
    if (value == type) return name;
  }
  return std::to_string(type);
}

std::string DescribeValue(OpmgrOption* option) {
  ULONG64 value = 0;
  OpmgrGetStateOption(option, &value);
  if (OpmgrGetTypeOption(option) != OpmgrTypeString) return std::to_string(value);
  if (value == 0) return "null";
  auto* string = reinterpret_cast<OxStringRef*>(static_cast<uintptr_t>(value));
  std::string text = "\"" + Utf8(OxGetStringRef(string)) + "\"";
  OxDereferenceStringRef(string);
  return text;
}

void CheckOption(const JsonValue& option) {
  option.allowOnly({"id", "type", "persistent", "set"});
  ParseGuid(option.at("id"));
  ULONG type = OptionType(option.at("type"));
  if (const JsonValue* persistent = option.find("persistent")) persistent->asBool();
  if (const JsonValue* set = option.find("set")) {
    if (type == OpmgrTypeString) {
      if (!set->isNull()) set->asString();
    } else {
      set->asUnsigned(type == OpmgrTypeBoolean ? 1 : type == OpmgrTypeNumber32 ? 0xFFFFFFFFULL : UINT64_MAX);
    }
  }
}

void RunOption(const JsonValue& step, nlohmann::json& lines) {
  GUID id = ParseGuid(step.at("id"));
  ULONG type = OptionType(step.at("type"));
  OpmgrOption* option = nullptr;
  std::string how = "found";
  NTSTATUS status = OpmgrOpenOption(&id, type, &option);
  if (status == STATUS_NOT_FOUND) {
    const JsonValue* persistent = step.find("persistent");
    status = OpmgrCreateOption(type, persistent != nullptr && persistent->asBool() ? OpmgrOptionPersistent : 0, &option);
    if (NT_SUCCESS(status)) {
      status = OpmgrRegisterOption(option, &id);
      if (!NT_SUCCESS(status)) EvDereferenceObject(option);
    }
    how = "created";
  }
  const std::string name = step.at("id").asString() + " (" + TypeName(type) + ")";
  if (!NT_SUCCESS(status)) {
    lines.push_back("option " + name + ": " + StatusText(status));
    return;
  }
  std::string line = "option " + name + " " + how + ", value " + DescribeValue(option);
  if (const JsonValue* set = step.find("set")) {
    ULONG64 value = 0;
    OxStringRef* string = nullptr;
    if (type == OpmgrTypeString) {
      if (!set->isNull()) {
        std::u16string text = Utf16(set->asString());
        UNICODE_STRING source{static_cast<USHORT>(text.size() * 2), static_cast<USHORT>(text.size() * 2), text.data()};
        if (NT_SUCCESS(OxAllocateStringRef(&source, NonPagedPool, &string))) value = reinterpret_cast<uintptr_t>(string);
      }
    } else {
      value = set->asUnsigned();
    }
    OpmgrSetStateOption(option, &value);
    if (string != nullptr) OxDereferenceStringRef(string);
    line += ", set to " + DescribeValue(option);
  }
  ULONG flags = OpmgrGetFlagsOption(option);
  if ((flags & OpmgrOptionPersistent) != 0)
    line += (flags & OpmgrOptionChanged) != 0 ? ", persistent, not saved yet" : ", persistent";
  lines.push_back(line);
  EvDereferenceObject(option);
}

void CheckDataLog(const JsonValue& log) {
  log.allowOnly({"producers", "records", "recordSize", "deferred", "bufferSize", "maxSize"});
  if (const JsonValue* v = log.find("producers")) v->asUnsigned(64);
  if (const JsonValue* v = log.find("records")) v->asUnsigned(1000000);
  if (const JsonValue* v = log.find("recordSize")) {
    if (v->asUnsigned(DL_MAX_RECORD_LENGTH) < 12) v->fail("a demo record needs at least 12 bytes");
  }
  if (const JsonValue* v = log.find("deferred")) v->asBool();
  if (const JsonValue* v = log.find("bufferSize")) v->asUnsigned(16u << 20);
  if (const JsonValue* v = log.find("maxSize")) v->asUnsigned(0xFFFFFFFFULL);
}

uint64_t Member(const JsonValue& object, const char* key, uint64_t fallback) {
  const JsonValue* value = object.find(key);
  return value != nullptr ? value->asUnsigned() : fallback;
}

// Refusals in a row after which a producer gives a record up.
constexpr unsigned kPublishAttempts = 20000;

void RunDataLog(const JsonValue& step, nlohmann::json& lines) {
  const unsigned producers = static_cast<unsigned>(Member(step, "producers", 4));
  const unsigned perProducer = static_cast<unsigned>(Member(step, "records", 1000));
  const ULONG recordSize = static_cast<ULONG>(Member(step, "recordSize", 64));
  const ULONG bufferSize = static_cast<ULONG>(Member(step, "bufferSize", 4096));
  const JsonValue* deferredValue = step.find("deferred");
  const bool deferred = deferredValue != nullptr && deferredValue->asBool();

  DlLog* log = nullptr;
  NTSTATUS status = DlCreateLog(&log);
  if (!NT_SUCCESS(status)) {
    lines.push_back("DlCreateLog: " + StatusText(status));
    return;
  }
  DlSetMaxSizeLog(log, static_cast<ULONG>(Member(step, "maxSize", 0)));
  const uint64_t total = static_cast<uint64_t>(producers) * perProducer;
  std::atomic<uint64_t> received{0}, waits{0}, refused{0}, disorder{0}, lost{0};
  std::vector<uint32_t> next(producers, 0);
  std::thread reader([&] {
    std::vector<uint8_t> buffer(bufferSize);
    while (received < total) {
      ULONG length = 0;
      NTSTATUS result = DlWaitForDataLog(log, buffer.data(), bufferSize, &length, nullptr);
      if (result == STATUS_CANCELLED) break;
      ++waits;
      for (ULONG offset = 0; offset + 12 <= length;) {
        uint32_t size, producer, sequence;
        std::memcpy(&size, &buffer[offset], 4);
        std::memcpy(&producer, &buffer[offset + 4], 4);
        std::memcpy(&sequence, &buffer[offset + 8], 4);
        if (producer >= producers || next[producer] != sequence) ++disorder;
        if (producer < producers) next[producer] = sequence + 1;
        ++received;
        offset += size;
      }
    }
  });
  std::vector<std::thread> writers;
  for (unsigned p = 0; p < producers; ++p) {
    writers.emplace_back([&, p] {
      oxm::RunAtIrql(p % 2 == 0 ? PASSIVE_LEVEL : DISPATCH_LEVEL, [&] {
        std::vector<uint8_t> record(recordSize, static_cast<uint8_t>(p));
        std::memcpy(record.data(), &recordSize, 4);
        std::memcpy(record.data() + 4, &p, 4);
        for (uint32_t i = 0; i < perProducer; ++i) {
          std::memcpy(record.data() + 8, &i, 4);
          const auto* data = reinterpret_cast<const DlRecord*>(record.data());
          // A full log makes room as the reader drains it; a pool that keeps refusing pages (a
          // machine out of memory) does not, and the producer gives up its remaining records.
          unsigned attempts = 0;
          while ((deferred ? DlPublishDataDeferReadyLog(log, data) : DlPublishDataLog(log, data)) ==
                 STATUS_INSUFFICIENT_RESOURCES) {
            ++refused;
            if (++attempts == kPublishAttempts) break;
            std::this_thread::yield();
          }
          if (attempts == kPublishAttempts) {
            lost += perProducer - i;
            break;
          }
        }
      });
    });
  }
  for (std::thread& writer : writers) writer.join();
  // The deferred signal fires on the machine's clock: play 5 ms at a time until the reader is done.
  while (received + lost < total) {
    if (deferred && oxm::IsManualClock()) oxm::AdvanceClock(5 * oxm::kMillisecond);
    std::this_thread::yield();
  }
  DlShutdownLog(log);
  reader.join();
  DlResetLog(log);
  lines.push_back("data log: " + std::to_string(producers) + " producers published " + std::to_string(total) +
                  " records of " + std::to_string(recordSize) + " bytes" + (deferred ? " (deferred signal)" : ""));
  if (lost != 0) lines.push_back("data log: STATUS_INSUFFICIENT_RESOURCES: " + std::to_string(lost.load()) + " records given up");
  lines.push_back("data log: the reader received " + std::to_string(received.load()) + " records" +
                  (disorder == 0 ? ", each producer's in order" : ", " + std::to_string(disorder.load()) + " out of order"));
  lines.push_back("data log: " +
                  (refused != 0 ? "producers waited for room " + std::to_string(refused.load()) + " times; "
                                : std::string()) +
                  std::to_string(ReadAcquire(&log->PagesInUse)) + " page in use after the last read (the head)");
  DlReleaseLog(log);
}

}  // namespace

const std::vector<std::string>& OptionStepKeys() {
  static const std::vector<std::string> keys = {"option", "unregisterOption", "saveOptions", "dataLog"};
  return keys;
}

void CheckOptionStep(const JsonValue& step) {
  if (const JsonValue* option = step.find("option")) CheckOption(*option);
  if (const JsonValue* id = step.find("unregisterOption")) ParseGuid(*id);
  if (const JsonValue* save = step.find("saveOptions")) save->asBool();
  if (const JsonValue* log = step.find("dataLog")) CheckDataLog(*log);
}

bool RunOptionStep(const JsonValue& step, nlohmann::json& lines) {
  bool handled = false;
  if (const JsonValue* option = step.find("option")) {
    RunOption(*option, lines);
    handled = true;
  }
  if (const JsonValue* id = step.find("unregisterOption")) {
    GUID guid = ParseGuid(*id);
    OpmgrOption* option = nullptr;
    NTSTATUS status = OpmgrOpenOption(&guid, 0, &option);
    if (NT_SUCCESS(status)) {
      status = OpmgrUnregisterOption(option);
      EvDereferenceObject(option);
    }
    lines.push_back("unregistered option " + id->asString() + ": " + StatusText(status));
    handled = true;
  }
  if (const JsonValue* save = step.find("saveOptions")) {
    if (save->asBool()) lines.push_back("OpmgrSaveOptions: " + StatusText(OpmgrSaveOptions()));
    handled = true;
  }
  if (const JsonValue* log = step.find("dataLog")) {
    RunDataLog(*log, lines);
    handled = true;
  }
  return handled;
}

}  // namespace oxsim
