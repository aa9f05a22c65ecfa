// Writes the seed corpora of the persistence fuzz targets from real saves: a client whose
// permanent filters need continuation chunks, a queue of saved offline events, and collections of
// every content type, saved by the library on an in-memory hive and read back from it.
//   make_persistence_seeds fuzz/corpus
#include <oxkrnl/kernel.h>
#include <oxkrnl/machine.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "ev.h"
#include "ox.h"

namespace {

using Bytes = std::vector<uint8_t>;
std::string gRoot;

std::u16string Parameters(const std::u16string& subkey) {
  return u"\\REGISTRY\\MACHINE\\SYSTEM\\CurrentControlSet\\Services\\oxflt\\Parameters\\" + subkey;
}

UNICODE_STRING Counted(const std::u16string& s) {
  return UNICODE_STRING{static_cast<USHORT>(s.size() * 2), static_cast<USHORT>(s.size() * 2),
                        const_cast<PWCH>(reinterpret_cast<const WCHAR*>(s.data()))};
}

std::u16string GuidName(const GUID& guid) {
  UNICODE_STRING text;
  RtlStringFromGUID(guid, &text);
  std::u16string name(reinterpret_cast<const char16_t*>(text.Buffer), text.Length / 2);
  RtlFreeUnicodeString(&text);
  return name;
}

Bytes Read(const std::u16string& keyPath, const std::u16string& valueName) {
  UNICODE_STRING path = Counted(keyPath), name = Counted(valueName);
  OBJECT_ATTRIBUTES attributes;
  InitializeObjectAttributes(&attributes, &path, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr, nullptr);
  HANDLE key;
  if (!NT_SUCCESS(ZwOpenKey(&key, KEY_QUERY_VALUE, &attributes))) return {};
  std::vector<uint8_t> buffer(4 << 20);
  ULONG length = 0;
  NTSTATUS status = ZwQueryValueKey(key, &name, KeyValuePartialInformation, buffer.data(),
                                    static_cast<ULONG>(buffer.size()), &length);
  ZwClose(key);
  if (!NT_SUCCESS(status)) return {};
  auto* info = reinterpret_cast<KEY_VALUE_PARTIAL_INFORMATION*>(buffer.data());
  return Bytes(info->Data, info->Data + info->DataLength);
}

void Write(const std::string& target, const std::string& name, const Bytes& bytes) {
  std::ofstream out(gRoot + "/" + target + "/" + name, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

void AppendSized(Bytes& out, const Bytes& part) {
  uint32_t length = static_cast<uint32_t>(part.size());
  out.insert(out.end(), reinterpret_cast<uint8_t*>(&length), reinterpret_cast<uint8_t*>(&length) + 4);
  out.insert(out.end(), part.begin(), part.end());
}

EvClient* MakeClient(const GUID& guid) {
  EvClient* client = nullptr;
  EvCreateExClient(0x100, 2, &client);
  EvRegisterExClient(client, &guid);
  return client;
}

void AddFilter(EvClient* client, uint32_t n, size_t extra, ULONG flags) {
  EvFilter* filter = nullptr;
  EvCreateFilter(client, 0x20, flags, 5, n, &filter);
  GUID id = {0xF1000000u + n, 1, 2, {3, 4, 5, 6, 7, 8, 9, 10}};
  EvAttachPermanentIdFilter(filter, &id);
  std::vector<uint8_t> predicates(16 + extra, static_cast<uint8_t>(n));
  EvPredicate header{501, EvPredicateReport, EvPredicateEqual, static_cast<ULONG>(extra)};
  std::memcpy(predicates.data(), &header, sizeof(header));
  EvAttachPredicateFilter(filter, 1, predicates.data());
  EvAttachVerdictFilter(filter, 0x4);
  EvRegisterFilterClient(client, filter);
  EvEnableFilterClient(client, filter);
  EvDereferenceObject(filter);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s CORPUS_DIRECTORY\n", argv[0]);
    return 2;
  }
  gRoot = argv[1];
  oxm::MachineConfig config;
  config.hivePath = ":memory:";
  oxm::Boot(config);
  static char16_t path[] = u"\\REGISTRY\\MACHINE\\SYSTEM\\CurrentControlSet\\Services\\oxflt";
  UNICODE_STRING service{sizeof(path) - 2, sizeof(path), path};
  DllInitialize(&service);

  // Clients: one that fits, one continued in two chunks.
  GUID small = {0xC0000001, 1, 1, {1, 1, 1, 1, 1, 1, 1, 1}};
  GUID large = {0xC0000002, 2, 2, {2, 2, 2, 2, 2, 2, 2, 2}};
  EvClient* fitting = MakeClient(small);
  AddFilter(fitting, 1, 8, EvFilterNotify | EvFilterOfflineQueueing);
  AddFilter(fitting, 2, 4, EvFilterNotify);
  EvSaveClient(fitting);
  EvClient* continued = MakeClient(large);
  for (uint32_t n = 1; n <= 12; ++n) AddFilter(continued, n, 90000, 0);
  EvSaveClient(continued);
  {
    Bytes input(4, 0);
    AppendSized(input, Read(Parameters(u"ClientData"), GuidName(small)));
    Write("fuzz_client_record", "fitting", input);
    Bytes chunked = {1, 0, 0, 0};
    AppendSized(chunked, Read(Parameters(u"ClientData"), GuidName(large)));
    for (const char16_t* chunk : {u"0"}) {
      AppendSized(chunked, Read(Parameters(u"ClientData\\") + GuidName(large), chunk));
    }
    Write("fuzz_client_record", "continued", chunked);
  }

  // Offline events: three queued events with parameters and matched parameters.
  EvSetMaxQueueDepthClient(fitting, 8);
  EvUpdateOfflineLogFlagsClient(fitting, EvOfflinePersistent, 0);
  EvSetOfflineLogModeClient(fitting, EvOfflineModeQueueing);
  for (uint32_t value = 1; value <= 3; ++value) {
    std::vector<uint8_t> block(64);
    EvEventParams header{};
    header.Facility = 0x10;
    header.ProcessId = 100;
    header.ThreadId = 104;
    header.ParameterCount = 2;
    std::memcpy(block.data(), &header, sizeof(header));
    Bytes constant(8, 1);
    EvEventParam first{8, 501, 0};
    block.insert(block.end(), reinterpret_cast<uint8_t*>(&first), reinterpret_cast<uint8_t*>(&first) + 12);
    block.insert(block.end(), constant.begin(), constant.end());
    EvEventParam second{4, 502, 0};
    block.insert(block.end(), reinterpret_cast<uint8_t*>(&second), reinterpret_cast<uint8_t*>(&second) + 12);
    block.insert(block.end(), reinterpret_cast<uint8_t*>(&value), reinterpret_cast<uint8_t*>(&value) + 4);
    EvExtendedInfo info{};
    info.EventTime = 1000 + value;
    EvProcessEventEx4(reinterpret_cast<EvEventParams*>(block.data()), nullptr, &info, 0, nullptr, nullptr);
  }
  oxm::SendPowerStateNotification(PO_CB_SYSTEM_STATE_LOCK, 0);
  Write("fuzz_offline_events_record", "three_events", Read(Parameters(u"OfflineEvents"), GuidName(small)));
  EvDereferenceObject(fitting);
  EvDereferenceObject(continued);

  // Collections of every content type.
  struct Kind {
    const char* name;
    ULONG type;
    std::vector<Bytes> items;
  };
  auto text = [](const std::u16string& s) {
    return Bytes(reinterpret_cast<const uint8_t*>(s.data()), reinterpret_cast<const uint8_t*>(s.data()) + s.size() * 2);
  };
  std::vector<Kind> kinds = {
      {"value32", EvCollectionValue32, {Bytes{9, 0, 0, 0}, Bytes{3, 0, 0, 0}}},
      {"value64", EvCollectionValue64, {Bytes{7, 0, 0, 0, 0, 0, 0, 1}}},
      {"process_ids", EvCollectionProcessIds, {}},
      {"strings_nocase", EvCollectionStringNoCase, {text(u"Notepad.exe"), text(u"cmd.exe")}},
      {"strings", EvCollectionString, {text(u"Abc")}},
      {"masks_nocase", EvCollectionMaskNoCase, {text(u"*.EXE"), text(u"C:\\Windows\\*")}},
      {"masks", EvCollectionMask, {text(u"a?c*")}},
  };
  uint32_t n = 0;
  for (const Kind& kind : kinds) {
    EvCollection* collection = nullptr;
    ULONG flags = EvCollectionPersistent | (kind.type == EvCollectionProcessIds ? 0 : EvCollectionPersistContent);
    EvCreateCollection(kind.type, flags, &collection);
    GUID guid = {0xC0110000u + ++n, 3, 3, {3, 3, 3, 3, 3, 3, 3, 3}};
    EvRegisterCollection(collection, &guid);
    for (const Bytes& item : kind.items) EvAddItemCollection(collection, item.data(), static_cast<ULONG>(item.size()));
    EvSaveCollection(collection);
    Write("fuzz_collection_record", kind.name, Read(Parameters(u"CollectionData"), GuidName(guid)));
    EvDereferenceObject(collection);
  }
  DllUnload();
  oxm::Shutdown();
  return 0;
}
