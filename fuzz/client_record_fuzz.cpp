// Client records with continuation chunks over arbitrary bytes. The input is a stored ClientData
// value and its chunks, framed as a u32 chunk count, then for the value and each chunk a u32
// length and the bytes. They are stored as the library stores them and restored as at start. A
// restored client is registered with permanent filters and nothing of it stays allocated once it
// is unregistered; a record that is not restored leaves nothing behind.
#include "frame/modules.h"
#include "persistence_fuzz_common.h"

namespace {

uint64_t gBaseline;

bool Take(const uint8_t*& p, size_t& left, size_t n, const uint8_t** out) {
  if (left < n) return false;
  *out = p;
  p += n;
  left -= n;
  return true;
}

bool TakeSized(const uint8_t*& p, size_t& left, const uint8_t** data, uint32_t* length) {
  const uint8_t* field;
  if (!Take(p, left, 4, &field)) return false;
  std::memcpy(length, field, 4);
  return Take(p, left, *length, data);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  FuzzStartLibrary();
  FuzzEmptyKey(FuzzParameters(u"ClientData"));
  gBaseline = oxm::LiveAllocations("ox");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* input, size_t size) {
  if (size > 4u << 20) return 0;
  const uint8_t* p = input;
  size_t left = size;
  const uint8_t* field;
  if (!Take(p, left, 4, &field)) return 0;
  uint32_t chunks;
  std::memcpy(&chunks, field, 4);
  if (chunks > 16) return 0;
  const uint8_t* record;
  uint32_t recordLength;
  if (!TakeSized(p, left, &record, &recordLength)) return 0;
  GUID guid = FuzzRecordGuid(record, recordLength);
  const std::u16string key = FuzzParameters(u"ClientData");
  FuzzSetValue(key, FuzzGuidName(guid), record, recordLength);
  for (uint32_t i = 0; i < chunks; ++i) {
    const uint8_t* chunk;
    uint32_t chunkLength;
    if (!TakeSized(p, left, &chunk, &chunkLength)) break;
    std::u16string name;
    for (char c : std::to_string(i)) name += static_cast<char16_t>(c);
    FuzzSetValue(key + u"\\" + FuzzGuidName(guid), name, chunk, chunkLength);
  }

  EvLoadPersistentClients();
  EvClient* client = nullptr;
  if (NT_SUCCESS(EvOpenExClient(&guid, &client))) {
    ULONG flags = EvGetFlagsClient(client);
    FUZZ_CHECK((flags & (EvClientRegistered | EvClientHasPermanentFilters)) ==
               (EvClientRegistered | EvClientHasPermanentFilters));
    FUZZ_CHECK((flags & (EvClientAttached | EvClientFiltersContinued)) == 0);
    EvFilter* filter = nullptr;
    FUZZ_CHECK(EvOpenFilterClient(client, 1, &filter) == STATUS_SUCCESS);
    FUZZ_CHECK((EvGetFlagsFilter(filter) & EvFilterPermanent) != 0);
    EvDereferenceObject(filter);
    FUZZ_CHECK(EvUnregisterClient(client) == STATUS_SUCCESS);
    EvDereferenceObject(client);
  }
  FuzzEmptyKey(key);
  FUZZ_CHECK(oxm::LiveAllocations("ox") == gBaseline);
  return 0;
}
