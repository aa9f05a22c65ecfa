// Collection records over arbitrary bytes: the input is one stored CollectionData value, loaded as
// the library loads it at start. A record that loads gives a registered collection that matches
// and saves without fault; whatever the bytes, nothing stays allocated once it is unregistered.
#include "collections/collection.h"
#include "frame/modules.h"
#include "persistence_fuzz_common.h"

namespace {

uint64_t gBaseline;

NTSTATUS CountItem(const VOID*, ULONG, PVOID context) {
  ++*static_cast<uint64_t*>(context);
  return STATUS_SUCCESS;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  FuzzStartLibrary();
  FuzzEmptyKey(FuzzParameters(u"CollectionData"));
  gBaseline = oxm::LiveAllocations("ox");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* input, size_t size) {
  if (size > 1u << 20) return 0;
  GUID guid = FuzzRecordGuid(input, size);
  const std::u16string key = FuzzParameters(u"CollectionData");
  FuzzSetValue(key, FuzzGuidName(guid), input, size);
  EvLoadPersistentCollections();

  EvCollection* collection = nullptr;
  if (NT_SUCCESS(EvOpenCollection(&guid, 0, &collection))) {
    ULONG flags = EvGetFlagsCollection(collection);
    FUZZ_CHECK((flags & (EvCollectionRegistered | EvCollectionPersistent)) ==
               (EvCollectionRegistered | EvCollectionPersistent));
    FUZZ_CHECK((flags & EvCollectionClientAttached) == 0);
    // Only a record of saved content brings items back.
    uint64_t items = 0;
    FUZZ_CHECK(NT_SUCCESS(EvEnumerateItemsCollection(collection, CountItem, &items)));
    FUZZ_CHECK(items == 0 || (flags & EvCollectionPersistContent) != 0);
    uint8_t probe[8] = {};
    EvMatchCollection(collection, probe, 4);
    EvMatchCollection(collection, probe, 8);
    FUZZ_CHECK(EvSaveCollection(collection) == STATUS_SUCCESS);
    FUZZ_CHECK(EvUnregisterCollection(collection) == STATUS_SUCCESS);
    EvDereferenceObject(collection);
  }
  FuzzEmptyKey(key);
  FUZZ_CHECK(oxm::LiveAllocations("ox") == gBaseline);
  return 0;
}
