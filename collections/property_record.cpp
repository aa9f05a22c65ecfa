// Property record writer and reader.
#include "collections/property_record.h"

#include <limits>

namespace {

constexpr ULONG kMaxRecordSize = std::numeric_limits<ULONG>::max();

PUCHAR EvAllocatePropertyBuffer(SIZE_T Size) {
  return static_cast<PUCHAR>(ExAllocatePoolWithTag(PagedPool, Size, EV_TAG_PROPERTY_RECORD));
}

ULONG EvGetUsedPropertyWriter(const EvPropertyWriter* Writer) {
  if (Writer->Buffer == nullptr) return Writer->Capacity;
  return static_cast<ULONG>(Writer->Position - Writer->Buffer);
}

}  // namespace

NTSTATUS EvCreatePropertyWriter(ULONG InitialCapacity, ULONG SizeLimit, EvPropertyWriter** Writer) {
  PAGED_CODE();
  auto* writer = static_cast<EvPropertyWriter*>(
      ExAllocatePoolWithTag(PagedPool, sizeof(EvPropertyWriter), EV_TAG_PROPERTY_RECORD));
  if (writer == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  writer->Buffer = nullptr;
  writer->Position = nullptr;
  writer->Capacity = 0;
  writer->SizeLimit = SizeLimit;
  if (InitialCapacity != 0) {
    writer->Buffer = EvAllocatePropertyBuffer(InitialCapacity);
    if (writer->Buffer == nullptr) {
      ExFreePoolWithTag(writer, EV_TAG_PROPERTY_RECORD);
      return STATUS_INSUFFICIENT_RESOURCES;
    }
    writer->Position = writer->Buffer;
    writer->Capacity = InitialCapacity;
  }
  *Writer = writer;
  return STATUS_SUCCESS;
}

NTSTATUS EvAddProperty(EvPropertyWriter* Writer, ULONG Id, const void* Data, ULONG Length) {
  PAGED_CODE();
  if (Data == nullptr && Length != 0) return STATUS_INVALID_PARAMETER;

  // Sizes are compared in 64 bits so that neither Length + 8 nor used + Length + 8 can wrap.
  const ULONG used = EvGetUsedPropertyWriter(Writer);
  const ULONGLONG needed = static_cast<ULONGLONG>(Length) + EV_PROPERTY_HEADER_SIZE;
  const ULONG limit = Writer->SizeLimit != 0 ? Writer->SizeLimit : kMaxRecordSize;
  if (used > limit || needed > static_cast<ULONGLONG>(limit - used)) return STATUS_BUFFER_TOO_SMALL;

  if (Writer->Buffer == nullptr) {
    Writer->Capacity = used + static_cast<ULONG>(needed);
    return STATUS_SUCCESS;
  }

  if (needed > static_cast<ULONGLONG>(Writer->Capacity - used)) {
    const ULONGLONG grown =
        (used + needed + EV_PROPERTY_WRITER_GROWTH - 1) / EV_PROPERTY_WRITER_GROWTH * EV_PROPERTY_WRITER_GROWTH;
    if (grown > kMaxRecordSize) return STATUS_INSUFFICIENT_RESOURCES;
    PUCHAR buffer = EvAllocatePropertyBuffer(static_cast<SIZE_T>(grown));
    if (buffer == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    if (used != 0) RtlCopyMemory(buffer, Writer->Buffer, used);
    ExFreePoolWithTag(Writer->Buffer, EV_TAG_PROPERTY_RECORD);
    Writer->Buffer = buffer;
    Writer->Position = buffer + used;
    Writer->Capacity = static_cast<ULONG>(grown);
  }

  RtlCopyMemory(Writer->Position, &Id, sizeof(Id));
  RtlCopyMemory(Writer->Position + sizeof(Id), &Length, sizeof(Length));
  if (Length != 0) RtlCopyMemory(Writer->Position + EV_PROPERTY_HEADER_SIZE, Data, Length);
  Writer->Position += needed;
  return STATUS_SUCCESS;
}

NTSTATUS EvAllocateExactPropertyWriter(EvPropertyWriter* Writer, ULONG Size) {
  PAGED_CODE();
  if (Size == 0) return STATUS_INVALID_PARAMETER;
  PUCHAR buffer = EvAllocatePropertyBuffer(Size);
  if (buffer == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  if (Writer->Buffer != nullptr) ExFreePoolWithTag(Writer->Buffer, EV_TAG_PROPERTY_RECORD);
  Writer->Buffer = buffer;
  Writer->Position = buffer;
  Writer->Capacity = Size;
  return STATUS_SUCCESS;
}

ULONG EvGetSizePropertyWriter(const EvPropertyWriter* Writer) { return EvGetUsedPropertyWriter(Writer); }

PUCHAR EvGetDataPropertyWriter(const EvPropertyWriter* Writer) { return Writer->Buffer; }

void EvResetPropertyWriter(EvPropertyWriter* Writer) {
  if (Writer->Buffer == nullptr) {
    Writer->Capacity = 0;
    return;
  }
  Writer->Position = Writer->Buffer;
}

void EvFreePropertyWriter(EvPropertyWriter* Writer) {
  PAGED_CODE();
  if (Writer == nullptr) return;
  if (Writer->Buffer != nullptr) ExFreePoolWithTag(Writer->Buffer, EV_TAG_PROPERTY_RECORD);
  ExFreePoolWithTag(Writer, EV_TAG_PROPERTY_RECORD);
}

NTSTATUS EvCreatePropertyReader(EvPropertyReader** Reader) {
  PAGED_CODE();
  auto* reader = static_cast<EvPropertyReader*>(
      ExAllocatePoolWithTag(PagedPool, sizeof(EvPropertyReader), EV_TAG_PROPERTY_RECORD));
  if (reader == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  reader->Buffer = nullptr;
  reader->Size = 0;
  *Reader = reader;
  return STATUS_SUCCESS;
}

void EvAttachPropertyReader(EvPropertyReader* Reader, const void* Data, ULONG Size) {
  Reader->Buffer = static_cast<const UCHAR*>(Data);
  Reader->Size = Size;
}

NTSTATUS EvFindProperty(const EvPropertyReader* Reader, ULONG Id, const UCHAR** Data, PULONG Length,
                        PULONG Cursor) {
  PAGED_CODE();
  if (Data == nullptr || Length == nullptr) return STATUS_INVALID_PARAMETER;
  *Data = nullptr;
  *Length = 0;
  if (Reader->Buffer == nullptr || Reader->Size == 0) return STATUS_INVALID_PARAMETER;
  ULONG offset = Cursor != nullptr ? *Cursor : 0;
  if (offset > Reader->Size) return STATUS_INVALID_PARAMETER;

  // Invariant: offset <= Size, so Size - offset is what remains and nothing below can wrap.
  while (Reader->Size - offset >= EV_PROPERTY_HEADER_SIZE) {
    ULONG id;
    ULONG length;
    RtlCopyMemory(&id, Reader->Buffer + offset, sizeof(id));
    RtlCopyMemory(&length, Reader->Buffer + offset + sizeof(id), sizeof(length));
    const ULONG dataOffset = offset + EV_PROPERTY_HEADER_SIZE;
    if (length > Reader->Size - dataOffset) return STATUS_DATA_ERROR;
    if (id == Id) {
      *Data = Reader->Buffer + dataOffset;
      *Length = length;
      if (Cursor != nullptr) *Cursor = dataOffset + length;
      return STATUS_SUCCESS;
    }
    offset = dataOffset + length;
  }
  return STATUS_NO_MORE_ENTRIES;
}

NTSTATUS EvReadExactProperty(const EvPropertyReader* Reader, ULONG Id, void* Destination, ULONG ExpectedLength) {
  PAGED_CODE();
  const UCHAR* data;
  ULONG length;
  NTSTATUS status = EvFindProperty(Reader, Id, &data, &length, nullptr);
  if (!NT_SUCCESS(status)) return status;
  if (length != ExpectedLength) return STATUS_INVALID_PARAMETER;
  if (length != 0) RtlCopyMemory(Destination, data, length);
  return STATUS_SUCCESS;
}

NTSTATUS EvCheckExactProperty(const EvPropertyReader* Reader, ULONG Id, const void* Expected, ULONG ExpectedLength) {
  PAGED_CODE();
  const UCHAR* data;
  ULONG length;
  NTSTATUS status = EvFindProperty(Reader, Id, &data, &length, nullptr);
  if (!NT_SUCCESS(status)) return status;
  if (length != ExpectedLength) return STATUS_INVALID_PARAMETER;
  if (length != 0 && !RtlEqualMemory(data, Expected, length)) return STATUS_INVALID_PARAMETER;
  return STATUS_SUCCESS;
}

void EvFreePropertyReader(EvPropertyReader* Reader) {
  PAGED_CODE();
  if (Reader == nullptr) return;
  ExFreePoolWithTag(Reader, EV_TAG_PROPERTY_RECORD);
}
