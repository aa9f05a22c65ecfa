// Collection persistence across reboots on a file hive: what EvSaveCollection writes, what comes
// back at the next start, what unregistration removes, which stored records the load skips, and
// that no failure of a save or of the load loses the previous state.
#include <gtest/gtest.h>
#include <oxkrnl/machine.h>

#include <string>
#include <vector>

#include "ev_collection.h"
#include "frame/modules.h"
#include "persistence_helpers.h"
#include "reboot_fixture.h"

namespace oxtest {
namespace {

const std::u16string kCollectionData = ParametersPath(u"CollectionData");
constexpr uint32_t kMagic = 0xC1EEE481u;

RecordBytes U32Bytes(uint32_t v) { return RecordBytes(reinterpret_cast<uint8_t*>(&v), reinterpret_cast<uint8_t*>(&v) + 4); }
RecordBytes U64Bytes(uint64_t v) { return RecordBytes(reinterpret_cast<uint8_t*>(&v), reinterpret_cast<uint8_t*>(&v) + 8); }

RecordBytes Utf16(const std::u16string& s) {
  return RecordBytes(reinterpret_cast<const uint8_t*>(s.data()), reinterpret_cast<const uint8_t*>(s.data()) + s.size() * 2);
}

class CollectionPersistenceTest : public RebootTest {
 protected:
  // A registered collection with the items, saved.
  void MakeSaved(uint32_t n, ULONG type, ULONG flags, const std::vector<RecordBytes>& items) {
    EvCollection* collection = nullptr;
    ASSERT_EQ(EvCreateCollection(type, flags, &collection), STATUS_SUCCESS);
    GUID guid = TestGuid(n);
    ASSERT_EQ(EvRegisterCollection(collection, &guid), STATUS_SUCCESS);
    for (const RecordBytes& item : items) {
      ASSERT_EQ(EvAddItemCollection(collection, item.data(), static_cast<ULONG>(item.size())), STATUS_SUCCESS);
    }
    EXPECT_EQ(EvSaveCollection(collection), STATUS_SUCCESS);
    EvDereferenceObject(collection);
  }
  EvCollection* Open(uint32_t n) {
    GUID guid = TestGuid(n);
    EvCollection* collection = nullptr;
    if (!NT_SUCCESS(EvOpenCollection(&guid, 0, &collection))) return nullptr;
    return collection;
  }
  std::optional<RecordBytes> Record(uint32_t n) { return ReadValue(kCollectionData, GuidName(TestGuid(n))); }
  void WriteRecord(const std::u16string& name, const RecordBytes& record) {
    ASSERT_EQ(SetValue(kCollectionData, name, REG_BINARY, record.data(), static_cast<ULONG>(record.size())),
              STATUS_SUCCESS);
  }
};

TEST_F(CollectionPersistenceTest, PersistentWithoutContent_ComesBackEmptyRegisteredWithFlags0x3) {
  MakeSaved(1, EvCollectionValue32, EvCollectionPersistent, {});
  auto record = Record(1);
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(ParseRecord(*record).size(), 4u);

  Reboot();
  EvCollection* collection = Open(1);
  ASSERT_NE(collection, nullptr);
  EXPECT_EQ(EvGetFlagsCollection(collection), EvCollectionRegistered | EvCollectionPersistent);
  EXPECT_EQ(EvGetTypeCollection(collection), static_cast<ULONG>(EvCollectionValue32));
  ULONG needed = 1;
  EXPECT_EQ(EvGetContentUniformCollection(collection, nullptr, 0, &needed), STATUS_SUCCESS);
  EXPECT_EQ(needed, 0u);
  EvDereferenceObject(collection);
}

// Each content type: the items saved in stored order, and every one of them matching after the
// reboot.
struct ContentCase {
  const char* name;
  ULONG type;
  std::vector<RecordBytes> added;
  std::vector<RecordBytes> savedInOrder;
  std::vector<RecordBytes> matchAfter;
};

class CollectionContentTest : public CollectionPersistenceTest, public ::testing::WithParamInterface<ContentCase> {};

TEST_P(CollectionContentTest, ItemsSavedInStoredOrderAndBackAfterReboot) {
  const ContentCase& c = GetParam();
  MakeSaved(2, c.type, EvCollectionPersistent | EvCollectionPersistContent, c.added);
  auto record = Record(2);
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(PropertiesWithId(*record, 4), c.savedInOrder);

  Reboot();
  EvCollection* collection = Open(2);
  ASSERT_NE(collection, nullptr);
  EXPECT_EQ(EvGetFlagsCollection(collection), EvCollectionRegistered | EvCollectionPersistent | EvCollectionPersistContent);
  for (const RecordBytes& item : c.matchAfter) {
    EXPECT_TRUE(EvMatchCollection(collection, item.data(), static_cast<ULONG>(item.size())));
  }
  // Saving again writes the same record: nothing was lost or reordered.
  EXPECT_EQ(EvSaveCollection(collection), STATUS_SUCCESS);
  EXPECT_EQ(Record(2), record);
  EvDereferenceObject(collection);
}

INSTANTIATE_TEST_SUITE_P(
    Types, CollectionContentTest,
    ::testing::Values(
        ContentCase{"Value32", EvCollectionValue32, {U32Bytes(9), U32Bytes(3)}, {U32Bytes(3), U32Bytes(9)},
                    {U32Bytes(3), U32Bytes(9)}},
        ContentCase{"Value64", EvCollectionValue64, {U64Bytes(1ULL << 40), U64Bytes(7)}, {U64Bytes(7), U64Bytes(1ULL << 40)},
                    {U64Bytes(7), U64Bytes(1ULL << 40)}},
        ContentCase{"StringNoCase", EvCollectionStringNoCase, {Utf16(u"Notepad.exe")}, {Utf16(u"NOTEPAD.EXE")},
                    {Utf16(u"notepad.EXE")}},
        ContentCase{"String", EvCollectionString, {Utf16(u"abc"), Utf16(u"Abc")}, {Utf16(u"Abc"), Utf16(u"abc")},
                    {Utf16(u"Abc"), Utf16(u"abc")}},
        ContentCase{"MaskNoCase", EvCollectionMaskNoCase, {Utf16(u"*.Exe")}, {Utf16(u"*.EXE")}, {Utf16(u"x.exe")}},
        ContentCase{"Mask", EvCollectionMask, {Utf16(u"a?c")}, {Utf16(u"a?c")}, {Utf16(u"abc")}}),
    [](const ::testing::TestParamInfo<ContentCase>& info) { return std::string(info.param.name); });

TEST_F(CollectionPersistenceTest, ExactStringSet_SavesBothCasesAndRestoresBoth) {
  MakeSaved(3, EvCollectionString, EvCollectionPersistent | EvCollectionPersistContent, {Utf16(u"Abc"), Utf16(u"abc")});
  auto record = Record(3);
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(PropertiesWithId(*record, 4).size(), 2u);
  Reboot();
  EvCollection* collection = Open(3);
  ASSERT_NE(collection, nullptr);
  RecordBytes other = Utf16(u"ABC");
  EXPECT_FALSE(EvMatchCollection(collection, other.data(), static_cast<ULONG>(other.size())));
  EvDereferenceObject(collection);
}

TEST_F(CollectionPersistenceTest, Unregister_RemovesTheRecordAndTheCollectionStaysAway) {
  MakeSaved(4, EvCollectionValue32, EvCollectionPersistent, {});
  EvCollection* collection = Open(4);
  ASSERT_NE(collection, nullptr);
  EXPECT_EQ(EvUnregisterCollection(collection), STATUS_SUCCESS);
  EvDereferenceObject(collection);
  EXPECT_FALSE(Record(4).has_value());
  Reboot();
  EXPECT_EQ(Open(4), nullptr);
}

// Stored records that are not loaded: each is skipped alone and left in the key, and the valid
// record stored after all of them loads.
TEST_F(CollectionPersistenceTest, InvalidRecords_AreSkippedAloneAndLaterRecordsLoad) {
  auto good = [](uint32_t n, ULONG type, ULONG flags) {
    GUID guid = TestGuid(n);
    RecordBuilder b;
    b.AddValue(0, kMagic).Add(1, &guid, sizeof(guid)).AddValue(2, type).AddValue(3, flags);
    return b;
  };
  struct Invalid {
    const char* what;
    uint32_t n;
    RecordBytes record;
    std::u16string name;  // empty: the record's own GUID
  };
  GUID g10 = TestGuid(10);
  std::vector<Invalid> invalid = {
      {"wrong magic", 10, RecordBuilder().AddValue(0, 0xC1EEE482u).Add(1, &g10, 16).AddValue(2, 2u).AddValue(3, 2u).bytes()},
      {"short GUID", 11, RecordBuilder().AddValue(0, kMagic).Add(1, &g10, 15).AddValue(2, 2u).AddValue(3, 2u).bytes()},
      {"type 5", 12, good(12, 5, 2).bytes()},
      {"type 1", 13, good(13, 1, 2).bytes()},
      {"not persistent", 14, good(14, 2, 0).bytes()},
      {"flags of 2 bytes", 15, RecordBuilder().AddValue(0, kMagic).Add(1, &g10, 16).AddValue(2, 2u).AddValue(3, uint16_t{2}).bytes()},
      {"named by another GUID", 16, good(17, 2, 2).bytes()},
      {"type 4 with content", 18, good(18, 4, 6).bytes()},
      {"length past the end", 19, [&] {
         RecordBytes r = good(19, 2, 2).bytes();
         r[4] = 0xFF;  // the magic's length
         return r;
       }()},
  };
  for (const Invalid& entry : invalid) WriteRecord(GuidName(TestGuid(entry.n)), entry.record);
  WriteRecord(GuidName(TestGuid(30)), good(30, 2, 0x6).AddValue(4, 5u).bytes());

  Reboot();
  for (const Invalid& entry : invalid) {
    SCOPED_TRACE(entry.what);
    EXPECT_EQ(Open(entry.n), nullptr);
    EXPECT_TRUE(Record(entry.n).has_value()) << "a skipped record stays";
  }
  EXPECT_EQ(Open(17), nullptr);
  EvCollection* loaded = Open(30);
  ASSERT_NE(loaded, nullptr);
  ULONG five = 5;
  EXPECT_TRUE(EvMatchCollection(loaded, &five, sizeof(five)));
  EvDereferenceObject(loaded);
}

TEST_F(CollectionPersistenceTest, DamagedItems_RemoveOnlyTheirRecordAndTheNextRecordLoads) {
  auto record = [](uint32_t n, ULONG type, const std::vector<RecordBytes>& items) {
    GUID guid = TestGuid(n);
    RecordBuilder b;
    b.AddValue(0, kMagic).Add(1, &guid, sizeof(guid)).AddValue(2, type).AddValue(3, 0x6u);
    for (const RecordBytes& item : items) b.Add(4, item);
    return b.bytes();
  };
  // A string longer than 65535 bytes cannot be an item: the record is damaged. Value items of
  // another size are passed over, and a duplicate does no harm.
  WriteRecord(GuidName(TestGuid(40)), record(40, EvCollectionString, {Utf16(u"ok"), RecordBytes(65536, 'a')}));
  WriteRecord(GuidName(TestGuid(41)), record(41, EvCollectionValue32, {U32Bytes(1), RecordBytes{1, 2}, U32Bytes(1)}));
  WriteRecord(GuidName(TestGuid(42)), record(42, EvCollectionString, {Utf16(u"x"), Utf16(u"x")}));

  Reboot();
  EXPECT_EQ(Open(40), nullptr);
  EXPECT_FALSE(Record(40).has_value());
  for (uint32_t n : {41u, 42u}) {
    EvCollection* loaded = Open(n);
    ASSERT_NE(loaded, nullptr) << n;
    EvDereferenceObject(loaded);
    EXPECT_TRUE(Record(n).has_value());
  }
}

TEST_F(CollectionPersistenceTest, OutOfMemoryWhileLoading_KeepsTheRecordForTheNextStart) {
  MakeSaved(50, EvCollectionStringNoCase, EvCollectionPersistent | EvCollectionPersistContent,
            {Utf16(u"one"), Utf16(u"two"), Utf16(u"three")});
  auto saved = Record(50);
  Reboot([] { oxm::FailAllocationsWithTag("oxsi"); });
  oxm::ClearAllocationFailures();
  EXPECT_EQ(Open(50), nullptr);
  EXPECT_EQ(Record(50), saved);
  Reboot();
  EvCollection* loaded = Open(50);
  ASSERT_NE(loaded, nullptr);
  RecordBytes three = Utf16(u"THREE");
  EXPECT_TRUE(EvMatchCollection(loaded, three.data(), static_cast<ULONG>(three.size())));
  EvDereferenceObject(loaded);
}

// Every allocation and every registry call of a save, failed in turn: the save fails and the
// stored record stays the previous one, which the next start loads.
TEST_F(CollectionPersistenceTest, FailureSweep_FailedSaveKeepsThePreviousRecord) {
  MakeSaved(60, EvCollectionValue32, EvCollectionPersistent | EvCollectionPersistContent, {U32Bytes(1)});
  auto previous = Record(60);
  EvCollection* collection = Open(60);
  ASSERT_NE(collection, nullptr);
  ULONG two = 2;
  ASSERT_EQ(EvAddItemCollection(collection, &two, sizeof(two)), STATUS_SUCCESS);

  for (int kind = 0; kind < 2; ++kind) {
    for (uint64_t n = 1;; ++n) {
      if (kind == 0) {
        oxm::FailNthAllocation(n);
      } else {
        oxm::FailNthRegistryCall(n, STATUS_INSUFFICIENT_RESOURCES);
      }
      NTSTATUS status = EvSaveCollection(collection);
      oxm::ClearAllocationFailures();
      oxm::ClearRegistryFailures();
      if (status == STATUS_SUCCESS) break;
      ASSERT_LT(n, 100u) << "the sweep does not end";
      EXPECT_EQ(Record(60), previous) << "kind " << kind << ", failure " << n;
    }
    // The sweep ended with a successful save: put the previous record back for the next kind.
    if (kind == 0) {
      ASSERT_EQ(SetValue(kCollectionData, GuidName(TestGuid(60)), REG_BINARY, previous->data(),
                         static_cast<ULONG>(previous->size())),
                STATUS_SUCCESS);
    }
  }
  EvDereferenceObject(collection);
  Reboot();
  collection = Open(60);
  ASSERT_NE(collection, nullptr);
  EXPECT_TRUE(EvMatchCollection(collection, &two, sizeof(two)));
  EvDereferenceObject(collection);
}

TEST_F(CollectionPersistenceTest, ResetSettings_EmptiesTheKeyBeforeTheLoad) {
  MakeSaved(70, EvCollectionValue32, EvCollectionPersistent, {});
  ASSERT_EQ(SetDword(ParametersPath(), u"ResetSettings", 1), STATUS_SUCCESS);
  Reboot();
  EXPECT_EQ(Open(70), nullptr);
  EXPECT_EQ(ValueCount(kCollectionData), 0);
}

}  // namespace
}  // namespace oxtest

namespace oxtest {
namespace {

// A loader whose module did not start fails rather than reporting an empty load.
class LoaderWithoutModuleTest : public MachineTest {};

TEST_F(LoaderWithoutModuleTest, LoadersFailWhenTheirModulesAreNotRunning) {
  EXPECT_EQ(EvLoadPersistentCollections(), STATUS_INVALID_DEVICE_STATE);
  EXPECT_EQ(EvLoadPersistentClients(), STATUS_INVALID_DEVICE_STATE);
}

}  // namespace
}  // namespace oxtest
