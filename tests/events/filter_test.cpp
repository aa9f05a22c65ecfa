// Filters: creation, cloning, attachments, destruction and the saved form.
#include <oxkrnl/machine.h>

#include <atomic>
#include <thread>

#include "collections/property_record.h"
#include "events/filtering/filter.h"
#include "filter_fixture.h"

namespace oxtest {
namespace {

constexpr ULONG kParam = 500;
const GUID kPermanentId = {0x11223344, 0x5566, 0x7788, {1, 2, 3, 4, 5, 6, 7, 8}};

ULONG ReferenceCount(PVOID object) { return static_cast<EvObjectHeader*>(object)->ReferenceCount; }

EvCollection* MakeCollection(ULONG type) {
  EvCollection* collection = nullptr;
  EXPECT_EQ(EvCreateCollection(type, 0, &collection), STATUS_SUCCESS);
  return collection;
}

using FilterObjectTest = FilterTest;

TEST_F(FilterObjectTest, Create_RefusesLibraryFlags) {
  for (ULONG flag : {0x1u, 0x4u, 0x8u, 0x10u, 0x40u, 0x80u, 0x200u, 0x10000u}) {
    EvFilter* filter = nullptr;
    EXPECT_EQ(EvCreateFilter(client_, TestEventId(1), flag, 0, 0, &filter), STATUS_INVALID_PARAMETER) << flag;
    EXPECT_EQ(filter, nullptr);
  }
  EvFilter* filter = MakeFilter(TestEventId(1), EvFilterDispatchLevel | EvFilterOfflineQueueing | 0x20000000, 7);
  EXPECT_EQ(EvGetFlagsFilter(filter), EvFilterDispatchLevel | EvFilterOfflineQueueing | 0x20000000u);
  EXPECT_EQ(EvGetPriorityFilter(filter), 0x0000000500000007ULL);
  EXPECT_EQ(EvGetClientIdFilter(filter), 7u);
  EXPECT_EQ(EvGetClientFilter(filter), client_);
  EXPECT_EQ(EvGetIdFilter(filter), 0u);
  EXPECT_EQ(EvGetEventIdFilter(filter), TestEventId(1));
  GUID id = kPermanentId;
  EXPECT_FALSE(EvGetPermanentIdFilter(filter, &id));
  EXPECT_TRUE(IsEqualGUID(id, kPermanentId));
}

TEST_F(FilterObjectTest, Create_WithoutMemoryLeavesTheClientFree) {
  oxm::FailAllocationsWithTag("oxfl");
  oxm::SetLookasideDepthLimit(0);
  EvFilter* filter = nullptr;
  EXPECT_EQ(EvCreateFilter(client_, TestEventId(1), 0, 0, 0, &filter), STATUS_INSUFFICIENT_RESOURCES);
  oxm::ClearAllocationFailures();
  // The run-down went back: the client's destruction in TearDown does not wait.
}

TEST_F(FilterObjectTest, Clone_KeepsIdAndCreatorFlagsAndCopiesScheduleAndPredicates) {
  EvFilter* filter = MakeFilter(TestEventId(1), Predicates().Add(kParam, 2, 0, U32(3)), EvFilterDispatchLevel, 9);
  Bytes schedule = Cat({U32(8), U32(3)});
  ASSERT_EQ(EvAttachScheduleFilter(filter, schedule.data()), STATUS_SUCCESS);
  ASSERT_EQ(EvAttachPermanentIdFilter(filter, &kPermanentId), STATUS_SUCCESS);
  ASSERT_EQ(EvAttachVerdictFilter(filter, 0x40), STATUS_SUCCESS);
  EvSetFlagsFilter(filter, EvFilterRegistered);
  EvWriteIdFilter(filter, 12);
  EvEnableFilter(filter);

  EvFilter* clone;
  ASSERT_EQ(EvCloneFilter(filter, &clone), STATUS_SUCCESS);
  Keep(clone);
  EXPECT_EQ(EvGetFlagsFilter(clone),
            EvFilterDispatchLevel | EvFilterPermanent | EvFilterHasVerdict | EvFilterHasSchedule);
  EXPECT_EQ(EvGetIdFilter(clone), 12u);
  EXPECT_EQ(EvGetPriorityFilter(clone), EvGetPriorityFilter(filter));
  EXPECT_EQ(EvGetVerdictFilter(clone), 0u);
  ASSERT_NE(EvGetScheduleFilter(clone), nullptr);
  EXPECT_NE(EvGetScheduleFilter(clone), EvGetScheduleFilter(filter));
  ULONG count;
  ULONG originalCount;
  const VOID* predicates = EvGetPredicateFilter(clone, &count);
  const VOID* original = EvGetPredicateFilter(filter, &originalCount);
  ASSERT_EQ(count, 1u);
  EXPECT_NE(predicates, original);
  EXPECT_EQ(std::memcmp(predicates, original, 20), 0);
  Event event;
  event.Param(kParam, U32(3));
  EXPECT_TRUE(EvCheckPredicate(clone, event.block()));
}

TEST_F(FilterObjectTest, Clone_DoesNotCarryListsVerdictsOrCollectionsAndItsCollectionPredicateDoesNotHold) {
  EvCollection* list = MakeCollection(EvCollectionValue32);
  EvCollection* values = MakeCollection(EvCollectionValue32);
  ULONG value = 3;
  ASSERT_EQ(EvAddItemCollection(values, &value, sizeof(value)), STATUS_SUCCESS);
  ASSERT_EQ(EvRegisterCollectionClient(client_, values), STATUS_SUCCESS);
  EvExVerdict* verdict;
  ASSERT_EQ(EvCreateExVerdict(nullptr, 0, 0, &verdict), STATUS_SUCCESS);

  EvFilter* filter = MakeFilter(TestEventId(1), Predicates().Add(kParam, 21, 0, U32(EvGetIdCollection(values))));
  ASSERT_EQ(EvAttachInclusiveProcessListFilter(filter, list), STATUS_SUCCESS);
  ASSERT_EQ(EvAttachExVerdictFilter(filter, verdict), STATUS_SUCCESS);
  EvFilter* clone;
  ASSERT_EQ(EvCloneFilter(filter, &clone), STATUS_SUCCESS);
  Keep(clone);
  EXPECT_EQ(EvGetInclusiveProcessListFilter(clone), nullptr);
  EXPECT_EQ(EvGetExVerdictFilter(clone), nullptr);
  EXPECT_EQ(EvGetFlagsFilter(clone) & EvFilterHasCollections, EvFilterHasCollections);

  Event event;
  event.Param(kParam, U32(3));
  EXPECT_FALSE(EvCheckPredicate(clone, event.block()));
  // Attaching its own predicates again opens the collection.
  ULONG count;
  ASSERT_EQ(EvAttachPredicateFilter(clone, 1, EvGetPredicateFilter(clone, &count)), STATUS_SUCCESS);
  EXPECT_TRUE(EvCheckPredicate(clone, event.block()));

  EvDereferenceObject(verdict);
  EvDereferenceObject(list);
  EvDereferenceObject(values);
}

TEST_F(FilterObjectTest, Clone_WithoutMemoryLeavesNothingBehind) {
  EvFilter* filter = MakeFilter(TestEventId(1), Predicates().Add(kParam, 2, 0, U32(3)));
  Bytes schedule = Cat({U32(8), U32(3)});
  ASSERT_EQ(EvAttachScheduleFilter(filter, schedule.data()), STATUS_SUCCESS);
  for (uint64_t nth = 1; nth <= 2; ++nth) {
    oxm::FailNthAllocation(nth, "oxfa");
    EvFilter* clone = nullptr;
    EXPECT_EQ(EvCloneFilter(filter, &clone), STATUS_INSUFFICIENT_RESOURCES) << nth;
    oxm::ClearAllocationFailures();
  }
}

TEST_F(FilterObjectTest, Attachments_TakeAndDropReferences) {
  EvCollection* inclusive = MakeCollection(EvCollectionValue32);
  EvCollection* exclusive = MakeCollection(EvCollectionProcessIds);
  EvCollection* strings = MakeCollection(EvCollectionString);
  EvExVerdict* first;
  EvExVerdict* second;
  ASSERT_EQ(EvCreateExVerdict(nullptr, 0, 1, &first), STATUS_SUCCESS);
  ASSERT_EQ(EvCreateExVerdict(nullptr, 0, 2, &second), STATUS_SUCCESS);

  EvFilter* filter = MakeFilter(TestEventId(1));
  EXPECT_EQ(EvAttachInclusiveProcessListFilter(filter, strings), STATUS_OBJECT_TYPE_MISMATCH);
  EXPECT_EQ(ReferenceCount(strings), 1u);
  EXPECT_EQ(EvAttachInclusiveProcessListFilter(filter, inclusive), STATUS_SUCCESS);
  EXPECT_EQ(EvAttachExclusiveProcessListFilter(filter, exclusive), STATUS_SUCCESS);
  EXPECT_EQ(EvGetInclusiveProcessListFilter(filter), inclusive);
  EXPECT_EQ(EvGetExclusiveProcessListFilter(filter), exclusive);
  EXPECT_EQ(ReferenceCount(inclusive), 2u);
  EXPECT_EQ(EvAttachExVerdictFilter(filter, first), STATUS_SUCCESS);
  EXPECT_EQ(EvAttachExVerdictFilter(filter, second), STATUS_SUCCESS);
  EXPECT_EQ(ReferenceCount(first), 1u);
  EXPECT_EQ(ReferenceCount(second), 2u);
  EXPECT_EQ(EvGetExVerdictFilter(filter), second);
  EXPECT_EQ(EvAttachInclusiveProcessListFilter(filter, nullptr), STATUS_SUCCESS);
  EXPECT_EQ(ReferenceCount(inclusive), 1u);

  EvDereferenceObject(first);
  EvDereferenceObject(second);
  EvDereferenceObject(inclusive);
  EvDereferenceObject(exclusive);
  EvDereferenceObject(strings);
}

TEST_F(FilterObjectTest, Destroy_DropsListsCollectionsAndExtendedVerdict) {
  EvCollection* inclusive = MakeCollection(EvCollectionValue32);
  EvCollection* exclusive = MakeCollection(EvCollectionValue32);
  EvCollection* byId = MakeCollection(EvCollectionValue32);
  EvCollection* byGuid = MakeCollection(EvCollectionValue32);
  ASSERT_EQ(EvRegisterCollectionClient(client_, byId), STATUS_SUCCESS);
  ASSERT_EQ(EvRegisterCollection(byGuid, &kPermanentId), STATUS_SUCCESS);
  EvExVerdict* verdict;
  ASSERT_EQ(EvCreateExVerdict(nullptr, 0, 0, &verdict), STATUS_SUCCESS);

  EvFilter* filter;
  ASSERT_EQ(EvCreateFilter(client_, TestEventId(1), 0, 0, 0, &filter), STATUS_SUCCESS);
  Predicates predicates;
  predicates.Add(kParam, 21, 0, U32(EvGetIdCollection(byId)))
      .Add(kParam, 22, 0, Bytes(reinterpret_cast<const uint8_t*>(&kPermanentId), reinterpret_cast<const uint8_t*>(&kPermanentId) + 16));
  ASSERT_EQ(EvAttachPredicateFilter(filter, predicates.count(), predicates.data()), STATUS_SUCCESS);
  ASSERT_EQ(EvAttachInclusiveProcessListFilter(filter, inclusive), STATUS_SUCCESS);
  ASSERT_EQ(EvAttachExclusiveProcessListFilter(filter, exclusive), STATUS_SUCCESS);
  ASSERT_EQ(EvAttachExVerdictFilter(filter, verdict), STATUS_SUCCESS);
  PVOID held[] = {inclusive, exclusive, byId, byGuid, verdict};
  ULONG before[5];
  for (int i = 0; i < 5; ++i) before[i] = ReferenceCount(held[i]);

  EvDereferenceObject(filter);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(ReferenceCount(held[i]), before[i] - 1) << i;

  EvUnregisterCollection(byGuid);
  for (PVOID object : held) EvDereferenceObject(object);
}

// ---------------------------------------------------------------------------------------------
// Saved form.

Bytes WriteRecord(EvFilter* filter) {
  EvPropertyWriter* writer;
  EXPECT_EQ(EvCreatePropertyWriter(256, 0, &writer), STATUS_SUCCESS);
  EXPECT_EQ(EvWriteFilterRecord(filter, writer), STATUS_SUCCESS);
  Bytes record(EvGetDataPropertyWriter(writer), EvGetDataPropertyWriter(writer) + EvGetSizePropertyWriter(writer));
  EvFreePropertyWriter(writer);
  return record;
}

struct Property {
  ULONG id;
  Bytes data;
};

Bytes Record(std::initializer_list<Property> properties) {
  Bytes record;
  for (const Property& p : properties) record = Cat({record, U32(p.id), U32(static_cast<uint32_t>(p.data.size())), p.data});
  return record;
}

TEST_F(FilterObjectTest, SavedForm_WrittenAndReadBackIsEqual) {
  EvFilter* filter = MakeFilter(TestEventId(3, 1),
                                Predicates().Add(kParam, 0, EvPredicateRequired, Text(u"*.exe")).Add(kParam + 1, 23, 0, U32(kParam)),
                                EvFilterDispatchLevel | 0x100000, 0x42);
  Bytes schedule = Cat({U32(24), U32(2), U32(1), U32(0), U32(10), U32(20)});
  ASSERT_EQ(EvAttachScheduleFilter(filter, schedule.data()), STATUS_SUCCESS);
  ASSERT_EQ(EvAttachVerdictFilter(filter, 0x1001), STATUS_SUCCESS);
  ASSERT_EQ(EvAttachPermanentIdFilter(filter, &kPermanentId), STATUS_SUCCESS);
  filter->Timeout = 900;
  EvEnableFilter(filter);
  Bytes record = WriteRecord(filter);

  EvFilter* read = nullptr;
  ULONG saved = 0;
  ASSERT_EQ(EvReadFilterRecord(client_, record.data(), static_cast<ULONG>(record.size()), &read, &saved), STATUS_SUCCESS);
  Keep(read);
  EXPECT_EQ(saved, EvGetFlagsFilter(filter));
  EXPECT_EQ(saved & EvFilterEnabled, EvFilterEnabled);
  EXPECT_EQ(EvGetFlagsFilter(read), EvGetFlagsFilter(filter) & ~EvFilterEnabled);
  EXPECT_EQ(EvGetEventIdFilter(read), EvGetEventIdFilter(filter));
  EXPECT_EQ(EvGetPriorityFilter(read), EvGetPriorityFilter(filter));
  EXPECT_EQ(EvGetTimeoutFilter(read), 900u);
  EXPECT_EQ(EvGetVerdictFilter(read), 0x1001u);
  GUID id;
  ASSERT_TRUE(EvGetPermanentIdFilter(read, &id));
  EXPECT_TRUE(IsEqualGUID(id, kPermanentId));
  ULONG count, originalCount;
  const auto* predicates = static_cast<const uint8_t*>(EvGetPredicateFilter(read, &count));
  const auto* original = static_cast<const uint8_t*>(EvGetPredicateFilter(filter, &originalCount));
  ASSERT_EQ(count, originalCount);
  ULONG size = EvCalcFilterPredicateSize(count, original);
  EXPECT_EQ(Bytes(predicates, predicates + size), Bytes(original, original + size));
  EXPECT_EQ(Bytes(reinterpret_cast<const uint8_t*>(EvGetScheduleFilter(read)),
                  reinterpret_cast<const uint8_t*>(EvGetScheduleFilter(read)) + 24),
            schedule);
  // Writing the read filter gives the same record, less the enabled bit.
  Bytes again = WriteRecord(read);
  record[8 + 4 + 8] &= static_cast<uint8_t>(~EvFilterEnabled);
  EXPECT_EQ(again, record);
}

TEST_F(FilterObjectTest, SavedForm_MalformedRecordsAreRefusedWithNothingLeft) {
  const Bytes magic = U32(0xFEE17A01);
  const Bytes id = Bytes(16, 0);
  Bytes one = Predicates().Add(kParam, 2, 0, U32(1)).bytes();
  Bytes two = Predicates().Add(kParam, 2, 0, U32(1)).Add(kParam, 2, 0, U32(2)).bytes();
  Bytes pastEnd = one;
  pastEnd[12] = 5;  // the entry claims one byte more than the property holds
  auto base = [&](ULONG flags, ULONG count, const Bytes& predicates, const Bytes& extra) {
    Bytes record = Record({{0, magic}, {2, U32(flags)}, {3, U32(TestEventId(1))}, {4, U32(0)}, {9, U32(0)}, {5, id},
                           {6, U32(count)}});
    if (!predicates.empty()) record = Cat({record, Record({{7, predicates}})});
    return Cat({record, extra});
  };
  struct {
    const char* name;
    Bytes record;
    NTSTATUS status;
  } cases[] = {
      {"wrong magic", Record({{0, U32(0xFEE17A02)}}), STATUS_INVALID_PARAMETER},
      {"no flags", Record({{0, magic}}), STATUS_NO_MORE_ENTRIES},
      {"count above the array", base(0, 2, one, {}), STATUS_DATA_ERROR},
      {"count below the array", base(0, 1, two, {}), STATUS_DATA_ERROR},
      {"entry past the property", base(0, 1, pastEnd, {}), STATUS_DATA_ERROR},
      {"count without an array", base(0, 1, {}, {}), STATUS_NO_MORE_ENTRIES},
      {"malformed entry", base(0, 1, Predicates().Add(kParam, 21, 0, U16(1)).bytes(), {}), STATUS_INVALID_PARAMETER},
      {"schedule size not its length", base(0x80, 0, {}, Record({{8, Cat({U32(64), U32(3)})}})), STATUS_DATA_ERROR},
      {"schedule too small for its kind", base(0x80, 0, {}, Record({{8, Cat({U32(12), U32(2), U32(5)})}})),
       STATUS_INVALID_PARAMETER},
      {"verdict missing", base(0x10, 0, {}, {}), STATUS_NO_MORE_ENTRIES},
      {"property past the record", Cat({Record({{0, magic}}), U32(2), U32(100)}), STATUS_DATA_ERROR},
  };
  for (const auto& c : cases) {
    EvFilter* filter = nullptr;
    ULONG saved = 0;
    EXPECT_EQ(EvReadFilterRecord(client_, c.record.data(), static_cast<ULONG>(c.record.size()), &filter, &saved), c.status)
        << c.name;
    EXPECT_EQ(filter, nullptr) << c.name;
  }
  // The same frame with a good schedule reads.
  Bytes good = base(0x80, 0, {}, Record({{8, Cat({U32(8), U32(3)})}}));
  EvFilter* filter = nullptr;
  ULONG saved;
  ASSERT_EQ(EvReadFilterRecord(client_, good.data(), static_cast<ULONG>(good.size()), &filter, &saved), STATUS_SUCCESS);
  Keep(filter);
  EXPECT_EQ(EvGetFlagsFilter(filter), EvFilterHasSchedule | EvFilterPermanent);
}

}  // namespace
}  // namespace oxtest
