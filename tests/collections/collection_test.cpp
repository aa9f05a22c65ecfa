// Collection objects: creation rules, the registry by GUID, dispatch by type, the module's start
// and stop, and the seams for clients and persistence.
#include <atomic>
#include <chrono>
#include <thread>

#include "collection_fixture.h"

namespace {

using oxtest::CollectionRef;
using oxtest::CollectionTest;

constexpr GUID kGuidA = {0x11111111, 0x2222, 0x3333, {1, 2, 3, 4, 5, 6, 7, 8}};
constexpr GUID kGuidB = {0x11111111, 0x2222, 0x3333, {1, 2, 3, 4, 5, 6, 7, 9}};

ULONG References(EvCollection* c) { return c->Header.ReferenceCount; }

struct CreateCase {
  ULONG type;
  ULONG flags;
  NTSTATUS expected;
};

TEST_F(CollectionTest, Create_AcceptsOnlyTheDefinedTypesAndFlagCombinations) {
  const CreateCase cases[] = {
      {0, 0, STATUS_INVALID_PARAMETER},   {1, 0, STATUS_INVALID_PARAMETER},   {5, 0, STATUS_INVALID_PARAMETER},
      {10, 0, STATUS_INVALID_PARAMETER},  {2, 0x1, STATUS_INVALID_PARAMETER}, {2, 0x8, STATUS_INVALID_PARAMETER},
      {2, 0x4, STATUS_INVALID_PARAMETER}, {4, 0x6, STATUS_INVALID_PARAMETER}, {4, 0x2, STATUS_SUCCESS},
      {2, 0x6, STATUS_SUCCESS},           {3, 0, STATUS_SUCCESS},             {6, 0x2, STATUS_SUCCESS},
      {7, 0, STATUS_SUCCESS},             {8, 0x6, STATUS_SUCCESS},           {9, 0, STATUS_SUCCESS},
  };
  for (const CreateCase& c : cases) {
    CollectionRef collection;
    EXPECT_EQ(EvCreateCollection(c.type, c.flags, collection.out()), c.expected) << "type " << c.type << " flags " << c.flags;
    if (c.expected != STATUS_SUCCESS) continue;
    EXPECT_EQ(EvGetTypeCollection(collection), c.type);
    EXPECT_EQ(EvGetFlagsCollection(collection), c.flags);
    EXPECT_EQ(EvGetIdCollection(collection), 0u);
    EXPECT_EQ(collection.get()->Header.Magic, EV_MAGIC_COLLECTION);
    EXPECT_EQ(References(collection), 1u);
  }
}

TEST_F(CollectionTest, Create_WithoutMemory_FailsAndLeavesNothing) {
  oxm::SetLookasideDepthLimit(0);  // a freed object goes back to pool, where it can be counted
  uint64_t before = oxm::LiveAllocations("ox");
  for (const char* tag : {"oxco", "oxcs", "oxTS"}) {
    oxm::FailAllocationsWithTag(tag);
    CollectionRef collection;
    EXPECT_EQ(EvCreateCollection(EvCollectionMask, 0, collection.out()), STATUS_INSUFFICIENT_RESOURCES) << tag;
    oxm::ClearAllocationFailures();
    EXPECT_EQ(oxm::LiveAllocations("ox"), before) << tag;
  }
}

TEST_F(CollectionTest, Register_RefusesATakenGuidAndASecondRegistration) {
  CollectionRef a(Create(EvCollectionValue32));
  CollectionRef b(Create(EvCollectionString));
  ASSERT_EQ(EvRegisterCollection(a, &kGuidA), STATUS_SUCCESS);
  EXPECT_EQ(EvGetFlagsCollection(a) & EvCollectionRegistered, EvCollectionRegistered);
  EXPECT_TRUE(IsEqualGUID(*EvGetPermanentIdCollection(a), kGuidA));
  EXPECT_EQ(References(a), 2u) << "the registry holds its own reference";

  EXPECT_EQ(EvRegisterCollection(b, &kGuidA), STATUS_OBJECT_NAME_COLLISION);
  EXPECT_EQ(EvRegisterCollection(a, &kGuidB), STATUS_OBJECT_NAME_COLLISION);
  EXPECT_EQ(EvGetFlagsCollection(b) & EvCollectionRegistered, 0u);
  EXPECT_EQ(References(a), 2u);
  EXPECT_EQ(References(b), 1u);
}

TEST_F(CollectionTest, Open_FindsByGuidAndChecksTheType) {
  CollectionRef c(Create(EvCollectionStringNoCase));
  ASSERT_EQ(EvRegisterCollection(c, &kGuidA), STATUS_SUCCESS);
  for (ULONG anyType : {0u, 1u, 6u}) {
    CollectionRef opened;
    ASSERT_EQ(EvOpenCollection(&kGuidA, anyType, opened.out()), STATUS_SUCCESS) << anyType;
    EXPECT_EQ(opened.get(), c.get());
    EXPECT_EQ(References(c), 3u);
  }
  CollectionRef wrong;
  EXPECT_EQ(EvOpenCollection(&kGuidA, EvCollectionString, wrong.out()), STATUS_OBJECT_TYPE_MISMATCH);
  EXPECT_EQ(wrong.get(), nullptr);
  EXPECT_EQ(References(c), 2u) << "a refused open takes no reference";
  EXPECT_EQ(EvOpenCollection(&kGuidB, 0, wrong.out()), STATUS_NOT_FOUND);
}

TEST_F(CollectionTest, Unregister_RemovesItAndDropsTheRegistryReference) {
  CollectionRef c(Create(EvCollectionValue64));
  EXPECT_EQ(EvUnregisterCollection(c), STATUS_NOT_FOUND);
  ASSERT_EQ(EvRegisterCollection(c, &kGuidA), STATUS_SUCCESS);
  EXPECT_EQ(EvUnregisterCollection(c), STATUS_SUCCESS);
  EXPECT_EQ(EvGetFlagsCollection(c) & EvCollectionRegistered, 0u);
  EXPECT_EQ(References(c), 1u);
  CollectionRef opened;
  EXPECT_EQ(EvOpenCollection(&kGuidA, 0, opened.out()), STATUS_NOT_FOUND);
  EXPECT_EQ(EvUnregisterCollection(c), STATUS_NOT_FOUND);
  EXPECT_EQ(EvRegisterCollection(c, &kGuidA), STATUS_SUCCESS) << "the GUID is free again";
}

TEST_F(CollectionTest, RegistryReference_KeepsTheCollectionAfterTheCreatorLetsGo) {
  EvCollection* c = Create(EvCollectionValue32);
  ULONG value = 7;
  ASSERT_EQ(EvAddItemCollection(c, &value, sizeof(value)), STATUS_SUCCESS);
  ASSERT_EQ(EvRegisterCollection(c, &kGuidA), STATUS_SUCCESS);
  EvDereferenceObject(c);
  CollectionRef opened;
  ASSERT_EQ(EvOpenCollection(&kGuidA, EvCollectionValue32, opened.out()), STATUS_SUCCESS);
  EXPECT_TRUE(EvMatchCollection(opened, &value, sizeof(value)));
  // The module stop at the end of the test drops the registry's reference: no leak.
}

// Which operations each type supports; sizes are right for the type where they matter.
TEST_F(CollectionTest, Dispatch_ListOperationsAreForVariableTypesAndUniformOnesForValueTypes) {
  const auto list = oxtest::ItemList({u"x"});
  ULONG values[4] = {1, 2, 3, 4};
  for (ULONG type : {2u, 3u, 4u, 6u, 7u, 8u, 9u}) {
    SCOPED_TRACE(type);
    CollectionRef c(Create(type));
    bool variable = type >= 6;
    NTSTATUS listExpected = variable ? STATUS_SUCCESS : STATUS_NOT_SUPPORTED;
    NTSTATUS uniformExpected = variable ? STATUS_NOT_SUPPORTED : STATUS_SUCCESS;
    ULONG needed = 0;
    EXPECT_EQ(EvAddRemoveItemsCollection(c, nullptr, 0, list.data(), (ULONG)list.size()), listExpected);
    EXPECT_EQ(EvUpdateCollection(c, list.data(), (ULONG)list.size()), listExpected);
    EXPECT_EQ(EvGetContentCollection(c, nullptr, 0, &needed), variable ? STATUS_BUFFER_TOO_SMALL : STATUS_NOT_SUPPORTED);
    EXPECT_EQ(EvAddRemoveItemsUniformCollection(c, nullptr, 0, values, sizeof(values)), uniformExpected);
    EXPECT_EQ(EvUpdateUniformCollection(c, values, sizeof(values)), uniformExpected);
    EXPECT_EQ(EvGetContentUniformCollection(c, nullptr, 0, &needed),
              variable ? STATUS_NOT_SUPPORTED : STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(EvClearCollection(c), STATUS_SUCCESS);
  }
}

TEST_F(CollectionTest, ValueItemOfTheWrongSize_IsRefusedAndNeverMatches) {
  struct SizeCase {
    ULONG type;
    ULONG wrongSize;
  };
  const SizeCase cases[] = {{EvCollectionValue64, 4}, {EvCollectionValue32, 8}, {EvCollectionProcessIds, 2},
                            {EvCollectionValue32, 0}};
  ULONG64 item = 5;
  for (const SizeCase& s : cases) {
    CollectionRef c(Create(s.type));
    EXPECT_EQ(EvAddItemCollection(c, &item, s.wrongSize), STATUS_INVALID_PARAMETER) << s.type;
    EXPECT_EQ(EvRemoveItemCollection(c, &item, s.wrongSize), STATUS_INVALID_PARAMETER) << s.type;
    EXPECT_FALSE(EvMatchCollection(c, &item, s.wrongSize)) << s.type;
  }
}

TEST_F(CollectionTest, Swap_IsNotImplemented) {
  CollectionRef a(Create(EvCollectionValue32));
  CollectionRef b(Create(EvCollectionValue32));
  ULONG v = 1;
  ASSERT_EQ(EvAddItemCollection(a, &v, sizeof(v)), STATUS_SUCCESS);
  EXPECT_EQ(EvSwapCollection(a, b), STATUS_NOT_IMPLEMENTED);
  EXPECT_TRUE(EvMatchCollection(a, &v, sizeof(v)));
  EXPECT_FALSE(EvMatchCollection(b, &v, sizeof(v)));
}

TEST_F(CollectionTest, Save_NeedsARegisteredPersistentCollection) {
  CollectionRef plain(Create(EvCollectionValue32));
  CollectionRef persistent(Create(EvCollectionValue32, EvCollectionPersistent));
  ASSERT_EQ(EvRegisterCollection(plain, &kGuidA), STATUS_SUCCESS);
  EXPECT_EQ(EvSaveCollection(plain), STATUS_INVALID_PARAMETER) << "registered, not persistent";
  EXPECT_EQ(EvSaveCollection(persistent), STATUS_INVALID_PARAMETER) << "persistent, not registered";
}

TEST_F(CollectionTest, ClientAttachment_SetsTheIdOnceAndClearsTheFlag) {
  CollectionRef c(Create(EvCollectionMask));
  EXPECT_TRUE(EvAttachClientCollection(c, 42));
  EXPECT_EQ(EvGetIdCollection(c), 42u);
  EXPECT_EQ(EvGetFlagsCollection(c), EvCollectionClientAttached);
  EXPECT_FALSE(EvAttachClientCollection(c, 43));
  EXPECT_EQ(EvGetIdCollection(c), 42u);
  EvDetachClientCollection(c);
  EXPECT_EQ(EvGetFlagsCollection(c), 0u);
  EXPECT_TRUE(EvIsTypeAcceptedCollection(c, 0));
  EXPECT_TRUE(EvIsTypeAcceptedCollection(c, 1));
  EXPECT_TRUE(EvIsTypeAcceptedCollection(c, EvCollectionMask));
  EXPECT_FALSE(EvIsTypeAcceptedCollection(c, EvCollectionMaskNoCase));
}

// The order persistence saves items in: ascending values, insertion-order process ids, strings
// in table order and masks in tree order, as the content functions give them.
TEST_F(CollectionTest, EnumerateItems_FollowsTheStoredOrder) {
  auto collect = [](EvCollection* c) {
    std::vector<std::vector<uint8_t>> items;
    auto routine = [](const VOID* item, ULONG size, PVOID context) -> NTSTATUS {
      auto* out = static_cast<std::vector<std::vector<uint8_t>>*>(context);
      const auto* bytes = static_cast<const uint8_t*>(item);
      out->emplace_back(bytes, bytes + size);
      return STATUS_SUCCESS;
    };
    EXPECT_EQ(EvEnumerateItemsCollection(c, routine, &items), STATUS_SUCCESS);
    return items;
  };
  auto asValues = [](const std::vector<std::vector<uint8_t>>& items) {
    std::vector<ULONG> values;
    for (const auto& item : items) {
      ULONG v;
      EXPECT_EQ(item.size(), sizeof(v));
      std::memcpy(&v, item.data(), sizeof(v));
      values.push_back(v);
    }
    return values;
  };
  ULONG values[] = {9, 3, 5};
  CollectionRef sorted(Create(EvCollectionValue32));
  CollectionRef pids(Create(EvCollectionProcessIds));
  ASSERT_EQ(EvUpdateUniformCollection(sorted, values, sizeof(values)), STATUS_SUCCESS);
  ASSERT_EQ(EvUpdateUniformCollection(pids, values, sizeof(values)), STATUS_SUCCESS);
  EXPECT_EQ(asValues(collect(sorted)), (std::vector<ULONG>{3, 5, 9}));
  EXPECT_EQ(asValues(collect(pids)), (std::vector<ULONG>{9, 3, 5}));

  for (ULONG type : {6u, 8u}) {
    CollectionRef c(Create(type));
    auto list = oxtest::ItemList({u"b*", u"a?", u"abc"});
    ASSERT_EQ(EvUpdateCollection(c, list.data(), (ULONG)list.size()), STATUS_SUCCESS);
    std::vector<std::u16string> enumerated;
    for (const auto& item : collect(c)) enumerated.push_back(std::u16string((const char16_t*)item.data(), item.size() / 2));
    EXPECT_EQ(enumerated, oxtest::Content(c)) << type;
    EXPECT_EQ(enumerated.size(), 3u);
  }
}

TEST_F(CollectionTest, StoppedModule_RefusesNewCollections) {
  EvCollectionModuleStop();
  CollectionRef c;
  EXPECT_EQ(EvCreateCollection(EvCollectionValue32, 0, c.out()), STATUS_FLT_DELETING_OBJECT);
  EvRemoveExitedProcessIdCollections(4);  // harmless while stopped
  EvCollectionModuleStop();               // a second stop has nothing to do
  ASSERT_EQ(EvCollectionModuleStart(), STATUS_SUCCESS);
  EXPECT_EQ(EvCreateCollection(EvCollectionValue32, 0, c.out()), STATUS_SUCCESS);
}

// Real threads; the concurrency suites also run under ThreadSanitizer.
using CollectionConcurrencyTest = CollectionTest;

TEST_F(CollectionConcurrencyTest, ModuleStop_WaitsUntilTheLastCollectionIsReleased) {
  EvCollection* held = Create(EvCollectionString);
  std::atomic<bool> stopped{false};
  std::thread stopper([&] {
    EvCollectionModuleStop();
    stopped = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(stopped) << "stop returned while a collection was still referenced";
  EXPECT_EQ(oxtest::AddString(held, u"still usable"), STATUS_SUCCESS);
  EvDereferenceObject(held);
  stopper.join();
  EXPECT_TRUE(stopped);
}

}  // namespace
