// Offline events records over arbitrary bytes: the input is the OfflineEvents value of a saved
// client, loaded with the client as at start. Every event that loads is a well-formed queued
// event (its parameters and matched parameters walk inside their copies), the queue holds no
// more than its depth, and nothing stays allocated once the events and the client are released.
#include "frame/modules.h"
#include "persistence_fuzz_common.h"

namespace {

uint64_t gBaseline;
const GUID kClient = {0x0FF1CE00, 0x1111, 0x2222, {9, 8, 7, 6, 5, 4, 3, 2}};
constexpr ULONG kDepth = 4;

// Walks Count entries from First, each within the copy of Size bytes; FALSE if one runs out.
bool WalksInside(const EvEventParam* first, ULONG count, const uint8_t* end) {
  const auto* p = reinterpret_cast<const uint8_t*>(first);
  for (ULONG i = 0; i < count; ++i) {
    if (end - p < 12) return false;
    uint32_t dataSize;
    std::memcpy(&dataSize, p, 4);
    if (static_cast<uint64_t>(end - p) < 12ull + dataSize) return false;
    p += 12 + dataSize;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  FuzzStartLibrary();
  FuzzEmptyKey(FuzzParameters(u"ClientData"));
  FuzzEmptyKey(FuzzParameters(u"OfflineEvents"));
  // A saved client whose queue is saved: made, saved and let go, so that each input restores it.
  EvClient* client = nullptr;
  FUZZ_CHECK(EvCreateExClient(0, 1, &client) == STATUS_SUCCESS);
  FUZZ_CHECK(EvRegisterExClient(client, &kClient) == STATUS_SUCCESS);
  EvFilter* filter = nullptr;
  FUZZ_CHECK(EvCreateFilter(client, 0x20, 0x8020, 0, 0, &filter) == STATUS_SUCCESS);
  FUZZ_CHECK(EvAttachPermanentIdFilter(filter, &kClient) == STATUS_SUCCESS);
  FUZZ_CHECK(EvRegisterFilterClient(client, filter) == STATUS_SUCCESS);
  EvDereferenceObject(filter);
  EvSetMaxQueueDepthClient(client, kDepth);
  EvUpdateOfflineLogFlagsClient(client, EvOfflinePersistent, 0);
  FUZZ_CHECK(EvSaveClient(client) == STATUS_SUCCESS);
  EvUnregisterClient(client);
  EvDereferenceObject(client);
  gBaseline = oxm::LiveAllocations("ox");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* input, size_t size) {
  if (size > 1u << 20) return 0;
  const std::u16string key = FuzzParameters(u"OfflineEvents");
  FuzzSetValue(key, FuzzGuidName(kClient), input, size);
  EvLoadPersistentClients();
  EvClient* client = nullptr;
  FUZZ_CHECK(EvOpenExClient(&kClient, &client) == STATUS_SUCCESS);
  EvOfflineQueue queue;
  FUZZ_CHECK(EvGetOfflineQueueClient(client, &queue) == STATUS_SUCCESS);
  ULONG count = 0;
  for (PLIST_ENTRY e = queue.Events.Flink; e != &queue.Events; e = e->Flink) {
    ++count;
    EvQueuedFilterIndication* queued = CONTAINING_RECORD(e, EvQueuedFilterIndicationRef, Link)->Indication;
    EvEventParams* event = EvGetEventQueuedFilterIndication(queued);
    EvFilterIndication* indication = EvGetFilterIndicationQueuedFilterIndication(queued);
    FUZZ_CHECK(event->Reserved == 0);
    FUZZ_CHECK(indication->Filter == nullptr && indication->ExVerdict == nullptr);
    // The copy ends where the matched parameters end (or the event's, without them).
    ULONG eventSize = 64 + EvCalcEventParamsSize(event->ParameterCount, EvGetFirstEventParam(event));
    const auto* end = reinterpret_cast<const uint8_t*>(event) + eventSize;
    FUZZ_CHECK(WalksInside(EvGetFirstEventParam(event), event->ParameterCount, end));
    if (indication->MatchedParameters != nullptr) {
      FUZZ_CHECK(reinterpret_cast<const uint8_t*>(indication->MatchedParameters) == end);
      ULONG matchedSize = EvCalcEventParamsSize(indication->MatchedParameterCount, indication->MatchedParameters);
      FUZZ_CHECK(WalksInside(indication->MatchedParameters, indication->MatchedParameterCount, end + matchedSize));
    }
  }
  FUZZ_CHECK(count <= kDepth);
  EvClearQueuedFilterIndicationSet(&queue.Events);
  EvUnregisterClient(client);
  EvDereferenceObject(client);
  FuzzEmptyKey(key);
  FUZZ_CHECK(oxm::LiveAllocations("ox") == gBaseline);
  return 0;
}
