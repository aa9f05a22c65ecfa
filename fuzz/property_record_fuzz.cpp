// Property reader over arbitrary bytes. Input: a 4-byte property id, a 4-byte starting cursor,
// then the record. Every property the reader hands out must lie inside the record, a walk with a
// cursor must advance and end, read exact and check exact must agree with find, and the found
// properties written again through a two-pass writer must read back the same.
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "collections/property_record.h"
#include "fuzz_common.h"

namespace {

struct Found {
  const UCHAR* data;
  ULONG length;
};

volatile UCHAR gSink;

// Reads every byte, so that the address sanitizer sees any byte outside the record.
void Touch(const UCHAR* data, ULONG length) {
  UCHAR sum = 0;
  for (ULONG i = 0; i < length; ++i) sum = static_cast<UCHAR>(sum + data[i]);
  gSink = sum;
}

bool IsWalkEnd(NTSTATUS status) {
  return status == STATUS_NO_MORE_ENTRIES || status == STATUS_DATA_ERROR || status == STATUS_INVALID_PARAMETER;
}

// Finds every property with the id from the cursor on, checking each answer.
std::vector<Found> Walk(EvPropertyReader* reader, const UCHAR* record, ULONG size, ULONG id, ULONG start,
                        NTSTATUS* end) {
  std::vector<Found> found;
  ULONG cursor = start;
  for (;;) {
    const UCHAR* data = reinterpret_cast<const UCHAR*>(1);
    ULONG length = 1;
    ULONG before = cursor;
    NTSTATUS status = EvFindProperty(reader, id, &data, &length, &cursor);
    if (status != STATUS_SUCCESS) {
      FUZZ_CHECK(IsWalkEnd(status));
      FUZZ_CHECK(data == nullptr && length == 0 && cursor == before);
      FUZZ_CHECK(status != STATUS_INVALID_PARAMETER || size == 0 || start > size);
      *end = status;
      return found;
    }
    FUZZ_CHECK(data >= record + before + EV_PROPERTY_HEADER_SIZE);
    FUZZ_CHECK(data <= record + size && length <= static_cast<ULONG>(record + size - data));
    FUZZ_CHECK(cursor == static_cast<ULONG>(data - record) + length);
    FUZZ_CHECK(cursor > before && cursor <= size);
    ULONG storedId;
    std::memcpy(&storedId, data - EV_PROPERTY_HEADER_SIZE, sizeof(storedId));
    FUZZ_CHECK(storedId == id);
    Touch(data, length);
    found.push_back({data, length});
  }
}

void CheckExactForms(EvPropertyReader* reader, ULONG id, const std::vector<Found>& fromStart, NTSTATUS end) {
  if (fromStart.empty()) {
    UCHAR byte = 0;
    FUZZ_CHECK(EvReadExactProperty(reader, id, &byte, 1) == end);
    FUZZ_CHECK(EvCheckExactProperty(reader, id, &byte, 1) == end);
    return;
  }
  const Found& first = fromStart.front();
  // Destinations sized exactly, so a copy of one byte too many is seen.
  std::unique_ptr<UCHAR[]> exact(new UCHAR[first.length + 1]);
  FUZZ_CHECK(EvReadExactProperty(reader, id, exact.get(), first.length) == STATUS_SUCCESS);
  FUZZ_CHECK(std::memcmp(exact.get(), first.data, first.length) == 0);
  FUZZ_CHECK(EvCheckExactProperty(reader, id, exact.get(), first.length) == STATUS_SUCCESS);
  FUZZ_CHECK(EvReadExactProperty(reader, id, exact.get(), first.length + 1) == STATUS_INVALID_PARAMETER);
  if (first.length != 0) {
    exact[first.length - 1] ^= 0x01;
    FUZZ_CHECK(EvCheckExactProperty(reader, id, exact.get(), first.length) == STATUS_INVALID_PARAMETER);
    FUZZ_CHECK(EvCheckExactProperty(reader, id, exact.get(), first.length - 1) == STATUS_INVALID_PARAMETER);
  }
}

// Writes the found properties with a measuring pass and an exact buffer, then reads them back.
void CheckRoundTrip(ULONG id, const std::vector<Found>& found) {
  EvPropertyWriter* writer;
  FUZZ_CHECK(EvCreatePropertyWriter(0, 0, &writer) == STATUS_SUCCESS);
  for (const Found& property : found) FUZZ_CHECK(EvAddProperty(writer, id, property.data, property.length) == STATUS_SUCCESS);
  ULONG size = EvGetSizePropertyWriter(writer);
  if (size == 0) {
    EvFreePropertyWriter(writer);
    return;
  }
  FUZZ_CHECK(EvAllocateExactPropertyWriter(writer, size) == STATUS_SUCCESS);
  PUCHAR buffer = EvGetDataPropertyWriter(writer);
  for (const Found& property : found) FUZZ_CHECK(EvAddProperty(writer, id, property.data, property.length) == STATUS_SUCCESS);
  FUZZ_CHECK(EvGetDataPropertyWriter(writer) == buffer && EvGetSizePropertyWriter(writer) == size);

  EvPropertyReader* reader;
  FUZZ_CHECK(EvCreatePropertyReader(&reader) == STATUS_SUCCESS);
  EvAttachPropertyReader(reader, buffer, size);
  NTSTATUS end;
  std::vector<Found> again = Walk(reader, buffer, size, id, 0, &end);
  FUZZ_CHECK(end == STATUS_NO_MORE_ENTRIES && again.size() == found.size());
  for (size_t i = 0; i < found.size(); ++i) {
    FUZZ_CHECK(again[i].length == found[i].length);
    FUZZ_CHECK(std::memcmp(again[i].data, found[i].data, found[i].length) == 0);
  }
  EvFreePropertyReader(reader);
  EvFreePropertyWriter(writer);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  FuzzBootMachine();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* input, size_t inputSize) {
  if (inputSize < 8 || inputSize - 8 > 1u << 20) return 0;
  ULONG id;
  ULONG start;
  std::memcpy(&id, input, 4);
  std::memcpy(&start, input + 4, 4);
  const ULONG size = static_cast<ULONG>(inputSize - 8);
  // A block of exactly the record's size: any byte read outside it is a heap overflow.
  std::unique_ptr<UCHAR[]> record(size != 0 ? new UCHAR[size] : nullptr);
  if (size != 0) std::memcpy(record.get(), input + 8, size);

  EvPropertyReader* reader;
  FUZZ_CHECK(EvCreatePropertyReader(&reader) == STATUS_SUCCESS);
  EvAttachPropertyReader(reader, record.get(), size);

  NTSTATUS end;
  Walk(reader, record.get(), size, id, start, &end);
  // From the start, for the given id and for the ids of the record's first property and 0.
  ULONG firstId = 0;
  if (size >= 4) std::memcpy(&firstId, record.get(), 4);
  for (ULONG probe : {id, firstId, static_cast<ULONG>(0)}) {
    std::vector<Found> fromStart = Walk(reader, record.get(), size, probe, 0, &end);
    CheckExactForms(reader, probe, fromStart, end);
    CheckRoundTrip(probe, fromStart);
  }
  EvFreePropertyReader(reader);
  return 0;
}
