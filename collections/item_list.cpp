// Item lists: validation of a caller's list and guarded writing of content records.
#include "collections/item_list.h"

NTSTATUS EvValidateItemList(const VOID* List, ULONG Size) {
  if (Size == 0) return STATUS_SUCCESS;
  if (List == nullptr) return STATUS_INVALID_PARAMETER;
  const auto* next = static_cast<const UCHAR*>(List);
  ULONG left = Size;
  while (left != 0) {
    if (left < sizeof(ULONG)) return STATUS_INVALID_PARAMETER;
    ULONG length;
    RtlCopyMemory(&length, next, sizeof(length));
    left -= sizeof(ULONG);
    if (length == 0 || length > OX_MAX_ITEM_STRING_SIZE || length > left) return STATUS_INVALID_PARAMETER;
    left -= length;
    next += sizeof(ULONG) + length;
  }
  return STATUS_SUCCESS;
}

void EvWriteContentRecord(EvContentWriter* Writer, const VOID* Characters, ULONG Length) {
  ULONG record = sizeof(ULONG) + Length;
  Writer->Needed += record;
  if (Writer->Status != STATUS_SUCCESS && Writer->Status != STATUS_BUFFER_TOO_SMALL) return;  // faulted
  if (record > Writer->Size - Writer->Written) {
    Writer->Status = STATUS_BUFFER_TOO_SMALL;
    return;
  }
  PUCHAR at = Writer->Buffer + Writer->Written;
  NTSTATUS status = OxkCopyMemoryGuarded(at, &Length, sizeof(Length));
  if (NT_SUCCESS(status) && Length != 0) status = OxkCopyMemoryGuarded(at + sizeof(ULONG), Characters, Length);
  if (!NT_SUCCESS(status)) {
    Writer->Status = status;
    return;
  }
  Writer->Written += record;
}

NTSTATUS EvFinishContentWriter(EvContentWriter* Writer, PULONG NeededSize) {
  *NeededSize = Writer->Needed > 0xFFFFFFFFULL ? 0xFFFFFFFFUL : static_cast<ULONG>(Writer->Needed);
  return Writer->Status;
}
