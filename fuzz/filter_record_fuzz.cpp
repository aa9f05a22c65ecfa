// Filter records over arbitrary bytes: the input is one saved filter record, read for a client as
// the library reads its saved filters. A record that reads must give a filter whose predicate
// array and schedule lie inside its own copies, that evaluates against events without fault, and
// that written and read again is the same filter; nothing may stay allocated afterwards.
#include <oxkrnl/machine_memory.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "collections/property_record.h"
#include "ev.h"
#include "events/filtering/filter.h"
#include "fuzz_common.h"
#include "ox.h"

namespace {

EvClient* gClient;
uint64_t gBaseline;

uint64_t FilterAllocations() {
  return oxm::LiveAllocations("oxfl") + oxm::LiveAllocations("oxfa") + oxm::LiveAllocations("oxfr");
}

std::vector<uint8_t> WriteRecord(EvFilter* filter) {
  EvPropertyWriter* writer;
  FUZZ_CHECK(EvCreatePropertyWriter(0, 0, &writer) == STATUS_SUCCESS);
  FUZZ_CHECK(EvWriteFilterRecord(filter, writer) == STATUS_SUCCESS);
  ULONG size = EvGetSizePropertyWriter(writer);
  FUZZ_CHECK(EvAllocateExactPropertyWriter(writer, size) == STATUS_SUCCESS);
  FUZZ_CHECK(EvWriteFilterRecord(filter, writer) == STATUS_SUCCESS);
  std::vector<uint8_t> record(EvGetDataPropertyWriter(writer), EvGetDataPropertyWriter(writer) + size);
  EvFreePropertyWriter(writer);
  return record;
}

// An event that gives every parameter a predicate tests its predicate's own constant as value.
std::vector<uint8_t> EventFor(EvFilter* filter, ULONG count, const uint8_t* predicates) {
  EvEventParams header{};
  header.ProcessId = 100;
  header.ThreadId = 104;
  std::vector<uint8_t> block(sizeof(header));
  ULONG offset = 0;
  for (ULONG i = 0; i < count; ++i) {
    EvPredicate predicate;
    std::memcpy(&predicate, predicates + offset, sizeof(predicate));
    EvEventParam entry{predicate.Size, predicate.ParameterId, 0};
    const auto* e = reinterpret_cast<const uint8_t*>(&entry);
    block.insert(block.end(), e, e + sizeof(entry));
    block.insert(block.end(), predicates + offset + 16, predicates + offset + 16 + predicate.Size);
    ++header.ParameterCount;
    offset += 16 + predicate.Size;
  }
  header.Facility = (EvGetEventIdFilter(filter) & 0xFF) >> 1;
  std::memcpy(block.data(), &header, sizeof(header));
  return block;
}

void CheckSame(EvFilter* a, EvFilter* b) {
  FUZZ_CHECK((EvGetFlagsFilter(a) & ~EvFilterEnabled) == EvGetFlagsFilter(b));
  FUZZ_CHECK(EvGetEventIdFilter(a) == EvGetEventIdFilter(b));
  FUZZ_CHECK(EvGetPriorityFilter(a) == EvGetPriorityFilter(b));
  FUZZ_CHECK(EvGetTimeoutFilter(a) == EvGetTimeoutFilter(b));
  FUZZ_CHECK(EvGetVerdictFilter(a) == EvGetVerdictFilter(b));
  ULONG countA, countB;
  const auto* pa = static_cast<const uint8_t*>(EvGetPredicateFilter(a, &countA));
  const auto* pb = static_cast<const uint8_t*>(EvGetPredicateFilter(b, &countB));
  FUZZ_CHECK(countA == countB);
  ULONG size = EvCalcFilterPredicateSize(countA, pa);
  FUZZ_CHECK(size == EvCalcFilterPredicateSize(countB, pb));
  FUZZ_CHECK(size == 0 || std::memcmp(pa, pb, size) == 0);
  const EvFilterSchedule* sa = EvGetScheduleFilter(a);
  const EvFilterSchedule* sb = EvGetScheduleFilter(b);
  FUZZ_CHECK((sa == nullptr) == (sb == nullptr));
  FUZZ_CHECK(sa == nullptr || (sa->Size == sb->Size && std::memcmp(sa, sb, sa->Size) == 0));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  FuzzBootMachine();
  static char16_t path[] = u"\\REGISTRY\\MACHINE\\SYSTEM\\CurrentControlSet\\Services\\oxflt";
  UNICODE_STRING service{sizeof(path) - 2, sizeof(path), path};
  FUZZ_CHECK(NT_SUCCESS(DllInitialize(&service)));
  FUZZ_CHECK(EvCreateExClient(0, 3, &gClient) == STATUS_SUCCESS);
  FUZZ_CHECK(EvRegisterClient(gClient, 1) == STATUS_SUCCESS);
  oxm::SetLookasideDepthLimit(0);
  gBaseline = FilterAllocations();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* input, size_t inputSize) {
  if (inputSize > 1u << 20) return 0;
  const ULONG size = static_cast<ULONG>(inputSize);
  // A block of exactly the record's size: any byte read outside it is a heap overflow.
  std::unique_ptr<uint8_t[]> record(new uint8_t[size]);
  if (size != 0) std::memcpy(record.get(), input, size);

  EvFilter* filter = nullptr;
  ULONG saved = 0;
  NTSTATUS status = EvReadFilterRecord(gClient, record.get(), size, &filter, &saved);
  if (!NT_SUCCESS(status)) {
    FUZZ_CHECK(filter == nullptr);
    FUZZ_CHECK(FilterAllocations() == gBaseline);
    return 0;
  }
  FUZZ_CHECK((EvGetFlagsFilter(filter) & (EvFilterEnabled | EvFilterRegistered)) == 0);
  FUZZ_CHECK((EvGetFlagsFilter(filter) & EvFilterPermanent) != 0);

  ULONG count;
  const auto* predicates = static_cast<const uint8_t*>(EvGetPredicateFilter(filter, &count));
  FUZZ_CHECK((count == 0) == (predicates == nullptr));
  std::vector<uint8_t> event = EventFor(filter, count, predicates);
  EvCheckPredicate(filter, reinterpret_cast<const EvEventParams*>(event.data()));
  KIRQL irql;
  KeRaiseIrql(DISPATCH_LEVEL, &irql);
  EvCheckPredicateAtDpcLevel(filter, reinterpret_cast<const EvEventParams*>(event.data()));
  KeLowerIrql(irql);

  std::vector<uint8_t> again = WriteRecord(filter);
  EvFilter* copy = nullptr;
  ULONG copySaved = 0;
  FUZZ_CHECK(EvReadFilterRecord(gClient, again.data(), static_cast<ULONG>(again.size()), &copy, &copySaved) ==
             STATUS_SUCCESS);
  CheckSame(filter, copy);
  EvDereferenceObject(copy);
  EvDereferenceObject(filter);
  FUZZ_CHECK(FilterAllocations() == gBaseline);
  return 0;
}
