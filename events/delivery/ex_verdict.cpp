// Extended verdicts.
#include "events/delivery/ex_verdict.h"

#include "frame/globals.h"

namespace {

void EvDestroyExVerdict(PVOID Object) { ExFreePoolWithTag(Object, EV_TAG_EX_VERDICT); }

}  // namespace

OX_API NTSTATUS EvCreateExVerdict(const void* Buffer, ULONG Length, ULONG Flags, EvExVerdict** ExVerdict) {
  if (Buffer == nullptr && Length != 0) return STATUS_INVALID_PARAMETER;
  // SIZE_T holds the header plus any 32-bit length without wrapping.
  auto* verdict = static_cast<EvExVerdict*>(
      ExAllocatePoolWithTag(gNonPagedPoolType, EV_EX_VERDICT_HEADER_SIZE + Length, EV_TAG_EX_VERDICT));
  if (verdict == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  EvInitializeObjectHeader(&verdict->Header, EV_MAGIC_EX_VERDICT, EvDestroyExVerdict);
  verdict->Flags = Flags;
  verdict->Length = Length;
  if (Length != 0) RtlCopyMemory(verdict->Buffer, Buffer, Length);
  *ExVerdict = verdict;
  return STATUS_SUCCESS;
}

OX_API PVOID EvGetBufferExVerdict(EvExVerdict* ExVerdict) { return ExVerdict->Buffer; }

OX_API ULONG EvGetBufferLengthExVerdict(EvExVerdict* ExVerdict) { return ExVerdict->Length; }

OX_API ULONG EvGetFlagsExVerdict(EvExVerdict* ExVerdict) { return ExVerdict->Flags; }

OX_API EvExVerdictEntry* EvLookupEntryExVerdict(EvExVerdict* ExVerdict, ULONG Type) {
  PUCHAR cursor = ExVerdict->Buffer;
  ULONG remaining = ExVerdict->Length;
  while (remaining >= EV_EX_VERDICT_ENTRY_HEADER_SIZE) {
    auto* entry = reinterpret_cast<EvExVerdictEntry*>(cursor);
    ULONG size = entry->Size;
    // An entry running past the end ends the walk; so does one below the header size, which
    // would otherwise never advance (0) or claim a negative data length.
    if (size > remaining || size < EV_EX_VERDICT_ENTRY_HEADER_SIZE) return nullptr;
    if (entry->Type == Type) return entry;
    remaining -= size;
    cursor += size;
  }
  return nullptr;
}
