// Persistence: the boot-time load of saved collections (values, strings, masks) and of a saved
// client with its permanent filters, beside parsing the same stored bytes into std::vector and
// std::unordered_set. Each size is run at two scales, ten times apart, so that the ratio of their
// times shows how the load grows.
//
// The record is saved once (on an in-memory hive); each iteration loads it as the library's start
// does and then releases what was loaded (untimed).
#include <benchmark/benchmark.h>
#include <oxkrnl/kernel.h>
#include <oxkrnl/machine.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_set>
#include <vector>

#include "collections/collection.h"
#include "ev.h"
#include "frame/modules.h"

namespace {

const GUID kCollection = {0xBE000001, 1, 1, {1, 1, 1, 1, 1, 1, 1, 1}};
const GUID kClient = {0xBE000002, 2, 2, {2, 2, 2, 2, 2, 2, 2, 2}};

void EnsureLibrary() {
  static bool started = [] {
    oxm::MachineConfig config;
    config.manualClock = true;
    oxm::Boot(config);
    static char16_t path[] = u"\\REGISTRY\\MACHINE\\SYSTEM\\CurrentControlSet\\Services\\oxflt";
    UNICODE_STRING service{sizeof(path) - 2, sizeof(path), reinterpret_cast<PWCH>(path)};
    std::atexit([] {
      DllUnload();
      oxm::Shutdown();
    });
    return NT_SUCCESS(DllInitialize(&service));
  }();
  if (!started) std::abort();
}

std::vector<uint8_t> ReadValue(const char16_t* keyPath, const GUID& guid) {
  UNICODE_STRING path;
  RtlInitUnicodeString(&path, reinterpret_cast<PCWSTR>(keyPath));
  OBJECT_ATTRIBUTES attributes;
  InitializeObjectAttributes(&attributes, &path, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr, nullptr);
  HANDLE key;
  if (!NT_SUCCESS(ZwOpenKey(&key, KEY_QUERY_VALUE, &attributes))) return {};
  UNICODE_STRING name;
  RtlStringFromGUID(guid, &name);
  ULONG length = 0;
  ZwQueryValueKey(key, &name, KeyValuePartialInformation, nullptr, 0, &length);
  std::vector<uint8_t> buffer(length);
  ZwQueryValueKey(key, &name, KeyValuePartialInformation, buffer.data(), length, &length);
  RtlFreeUnicodeString(&name);
  ZwClose(key);
  auto* info = reinterpret_cast<KEY_VALUE_PARTIAL_INFORMATION*>(buffer.data());
  return std::vector<uint8_t>(info->Data, info->Data + info->DataLength);
}

const char16_t kCollectionData[] = u"\\REGISTRY\\MACHINE\\SYSTEM\\CurrentControlSet\\Services\\oxflt\\Parameters\\CollectionData";
const char16_t kClientData[] = u"\\REGISTRY\\MACHINE\\SYSTEM\\CurrentControlSet\\Services\\oxflt\\Parameters\\ClientData";

// Item i of a collection of the type, as bytes.
std::vector<uint8_t> MakeItem(ULONG type, uint32_t i) {
  if (type == EvCollectionValue32) return std::vector<uint8_t>(reinterpret_cast<uint8_t*>(&i), reinterpret_cast<uint8_t*>(&i) + 4);
  std::u16string text = type == EvCollectionMaskNoCase ? u"C:\\PROGRAM FILES\\VENDOR" : u"C:\\WINDOWS\\SYSTEM32\\FILE";
  for (char c : std::to_string(i)) text += static_cast<char16_t>(c);
  text += type == EvCollectionMaskNoCase ? u"\\*.EXE" : u".DLL";
  return std::vector<uint8_t>(reinterpret_cast<const uint8_t*>(text.data()),
                              reinterpret_cast<const uint8_t*>(text.data()) + text.size() * 2);
}

// Saves a collection of count items of the type (replacing the one saved before).
void SaveCollection(ULONG type, uint32_t count) {
  EvCollection* collection = nullptr;
  if (NT_SUCCESS(EvOpenCollection(&kCollection, 0, &collection))) {
    EvUnregisterCollection(collection);
    EvDereferenceObject(collection);
  }
  EvCreateCollection(type, EvCollectionPersistent | EvCollectionPersistContent, &collection);
  EvRegisterCollection(collection, &kCollection);
  if (type == EvCollectionValue32) {
    std::vector<uint32_t> values(count);
    for (uint32_t i = 0; i < count; ++i) values[i] = i * 7919u;
    EvUpdateUniformCollection(collection, values.data(), count * 4);
  } else {
    for (uint32_t i = 0; i < count; ++i) {
      std::vector<uint8_t> item = MakeItem(type, i);
      EvAddItemCollection(collection, item.data(), static_cast<ULONG>(item.size()));
    }
  }
  EvSaveCollection(collection);
  EvUnregisterCollectionEx(collection, FALSE);
  EvDereferenceObject(collection);
}

template <typename Visit>
void WalkProperties(const std::vector<uint8_t>& record, uint32_t wanted, Visit visit) {
  size_t offset = 0;
  while (record.size() - offset >= 8) {
    uint32_t id, length;
    std::memcpy(&id, &record[offset], 4);
    std::memcpy(&length, &record[offset + 4], 4);
    if (length > record.size() - offset - 8) break;
    if (id == wanted) visit(&record[offset + 8], length);
    offset += 8 + length;
  }
}

void BM_BootLoadCollection(benchmark::State& state, ULONG type) {
  EnsureLibrary();
  uint32_t count = static_cast<uint32_t>(state.range(0));
  SaveCollection(type, count);
  for (auto _ : state) {
    EvLoadPersistentCollections();
    state.PauseTiming();
    EvCollection* collection = nullptr;
    if (!NT_SUCCESS(EvOpenCollection(&kCollection, 0, &collection))) state.SkipWithError("not loaded");
    EvUnregisterCollectionEx(collection, FALSE);
    EvDereferenceObject(collection);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * count);
}

void BM_ParseCollectionIntoStd(benchmark::State& state, ULONG type) {
  EnsureLibrary();
  uint32_t count = static_cast<uint32_t>(state.range(0));
  SaveCollection(type, count);
  std::vector<uint8_t> record = ReadValue(kCollectionData, kCollection);
  for (auto _ : state) {
    if (type == EvCollectionValue32) {
      std::vector<uint32_t> values;
      WalkProperties(record, 4, [&](const uint8_t* data, uint32_t length) {
        uint32_t v;
        std::memcpy(&v, data, 4);
        values.push_back(v);
      });
      benchmark::DoNotOptimize(values.data());
    } else {
      std::unordered_set<std::u16string> items;
      WalkProperties(record, 4, [&](const uint8_t* data, uint32_t length) {
        items.emplace(reinterpret_cast<const char16_t*>(data), length / 2);
      });
      benchmark::DoNotOptimize(items.size());
    }
  }
  state.SetItemsProcessed(state.iterations() * count);
}

void SaveClient(uint32_t filters) {
  EvClient* client = nullptr;
  if (NT_SUCCESS(EvOpenExClient(&kClient, &client))) {
    EvUnregisterClient(client);
    EvDereferenceObject(client);
  }
  EvCreateExClient(0, 1, &client);
  EvRegisterExClient(client, &kClient);
  for (uint32_t i = 0; i < filters; ++i) {
    EvFilter* filter = nullptr;
    EvCreateFilter(client, 0x20 | ((i % 200) << 8), 0x20, 0, i, &filter);
    GUID id = {0xF0000000u + i, 3, 3, {3, 3, 3, 3, 3, 3, 3, 3}};
    EvAttachPermanentIdFilter(filter, &id);
    std::vector<uint8_t> predicate(16 + 12);
    EvPredicate header{501, 0, EvPredicateWildcardNoCase, 12};
    std::memcpy(predicate.data(), &header, sizeof(header));
    std::memcpy(predicate.data() + 16, u"*.EXE\0", 12);
    EvAttachPredicateFilter(filter, 1, predicate.data());
    EvRegisterFilterClient(client, filter);
    EvEnableFilterClient(client, filter);
    EvDereferenceObject(filter);
  }
  EvSaveClient(client);
  EvUnregisterClient(client);
  EvDereferenceObject(client);
}

void BM_BootLoadClient(benchmark::State& state) {
  EnsureLibrary();
  uint32_t count = static_cast<uint32_t>(state.range(0));
  SaveClient(count);
  for (auto _ : state) {
    EvLoadPersistentClients();
    state.PauseTiming();
    EvClient* client = nullptr;
    if (!NT_SUCCESS(EvOpenExClient(&kClient, &client))) state.SkipWithError("not restored");
    EvUnregisterClient(client);
    EvDereferenceObject(client);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * count);
}

void BM_ParseClientIntoStd(benchmark::State& state) {
  EnsureLibrary();
  uint32_t count = static_cast<uint32_t>(state.range(0));
  SaveClient(count);
  std::vector<uint8_t> record = ReadValue(kClientData, kClient);
  for (auto _ : state) {
    std::vector<std::vector<uint8_t>> filters;
    WalkProperties(record, 5, [&](const uint8_t* data, uint32_t length) { filters.emplace_back(data, data + length); });
    benchmark::DoNotOptimize(filters.data());
  }
  state.SetItemsProcessed(state.iterations() * count);
}

}  // namespace

BENCHMARK_CAPTURE(BM_BootLoadCollection, Values, EvCollectionValue32)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ParseCollectionIntoStd, Values, EvCollectionValue32)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_BootLoadCollection, Strings, EvCollectionStringNoCase)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ParseCollectionIntoStd, Strings, EvCollectionStringNoCase)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_BootLoadCollection, Masks, EvCollectionMaskNoCase)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ParseCollectionIntoStd, Masks, EvCollectionMaskNoCase)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BootLoadClient)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseClientIntoStd)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);
