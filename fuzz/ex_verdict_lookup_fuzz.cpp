// Extended verdict lookup over arbitrary bytes. Input: a 4-byte entry type, then the buffer. Any
// entry the lookup returns must lie wholly inside the buffer, have a size of at least 8 and the
// wanted type; the first entry, when well formed, must be found by its own type.
#include <cstdint>
#include <cstring>

#include "ev_verdict.h"
#include "fuzz_common.h"

namespace {

volatile UCHAR gSink;

void CheckEntry(EvExVerdict* verdict, EvExVerdictEntry* entry, ULONG type) {
  if (entry == nullptr) return;
  auto* buffer = static_cast<PUCHAR>(EvGetBufferExVerdict(verdict));
  const ULONG length = EvGetBufferLengthExVerdict(verdict);
  auto* at = reinterpret_cast<PUCHAR>(entry);
  FUZZ_CHECK(at >= buffer && length >= EV_EX_VERDICT_ENTRY_HEADER_SIZE);
  const ULONG offset = static_cast<ULONG>(at - buffer);
  FUZZ_CHECK(offset <= length - EV_EX_VERDICT_ENTRY_HEADER_SIZE);
  FUZZ_CHECK(entry->Size >= EV_EX_VERDICT_ENTRY_HEADER_SIZE && entry->Size <= length - offset);
  FUZZ_CHECK(entry->Type == type);
  UCHAR sum = 0;
  for (ULONG i = 0; i < entry->Size; ++i) sum = static_cast<UCHAR>(sum + at[i]);
  gSink = sum;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  FuzzBootMachine();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* input, size_t inputSize) {
  if (inputSize < 4 || inputSize - 4 > 1u << 20) return 0;
  ULONG type;
  std::memcpy(&type, input, 4);
  const ULONG length = static_cast<ULONG>(inputSize - 4);
  EvExVerdict* verdict;
  FUZZ_CHECK(EvCreateExVerdict(input + 4, length, type, &verdict) == STATUS_SUCCESS);
  FUZZ_CHECK(EvGetBufferLengthExVerdict(verdict) == length && EvGetFlagsExVerdict(verdict) == type);

  CheckEntry(verdict, EvLookupEntryExVerdict(verdict, type), type);
  if (length >= EV_EX_VERDICT_ENTRY_HEADER_SIZE) {
    EvExVerdictEntry first;
    std::memcpy(&first, input + 4, sizeof(first));
    EvExVerdictEntry* found = EvLookupEntryExVerdict(verdict, first.Type);
    CheckEntry(verdict, found, first.Type);
    if (first.Size >= EV_EX_VERDICT_ENTRY_HEADER_SIZE && first.Size <= length) {
      FUZZ_CHECK(found == EvGetBufferExVerdict(verdict));
    }
  }
  EvDereferenceObject(verdict);
  return 0;
}
