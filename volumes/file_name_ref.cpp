// File name references and the rewriting of their names on renames.
#include "volumes/file_name_ref.h"

#include "frame/globals.h"
#include "frame/interlocked.h"
#include "frame/locks.h"
#include "frame/modules.h"

namespace {

// Largest even byte length a counted UTF-16 string can hold.
constexpr ULONG kMaxNameLength = 0xFFFEUL;

// Module state. The list lock guards the list; every live holder holds the rundown.
EX_RUNDOWN_REF gFntRundown;
EX_PUSH_LOCK gFntListLock;
LIST_ENTRY gFntList GUARDED_BY(gFntListLock);
LOOKASIDE_LIST_EX gFntLookaside;
// Set once the module state above is initialised; cleared when the stop has finished with it.
volatile LONG gFntStarted;

// Fills a holder that nobody else can see yet, so its lock need not be held.
void FntInitializeHolder(FntFileNameRef* FileNameRef, OxStringRef* Name) {
  RtlZeroMemory(FileNameRef, sizeof(*FileNameRef));
  OxAssumeUnshared(&FileNameRef->Lock);
  if (Name != nullptr) {
    OxReferenceStringRef(Name);
    FileNameRef->Name = Name;
  }
}

BOOLEAN FntIsPagedPoolType(POOL_TYPE PoolType) { return (static_cast<ULONG>(PoolType) & PagedPool) != 0; }

// Installs Name, with a reference of its own, in place of Expected and returns TRUE; returns FALSE
// and changes nothing when the holder no longer holds Expected (its owner installed a newer name
// meanwhile). The caller releases Expected's holder reference when TRUE is returned.
BOOLEAN FntReplaceIfUnchanged(FntFileNameRef* FileNameRef, OxStringRef* Expected, OxStringRef* Name) {
  BOOLEAN replaced = FALSE;
  KIRQL oldIrql = ExAcquireSpinLockExclusive(&FileNameRef->Lock);
  if (FileNameRef->Name == Expected) {
    OxReferenceStringRef(Name);
    FileNameRef->Name = Name;
    replaced = TRUE;
  }
  ExReleaseSpinLockExclusive(&FileNameRef->Lock, oldIrql);
  return replaced;
}

// Whether the held name Held lies at or below Old: Old's bytes, compared without regard to case,
// followed by the end of the name or a backslash.
BOOLEAN FntIsAtOrBelow(PCUNICODE_STRING Held, PCUNICODE_STRING Old) {
  if (Held->Length < Old->Length) return FALSE;
  if (Held->Length != Old->Length) {
    if (static_cast<ULONG>(Held->Length - Old->Length) < sizeof(WCHAR)) return FALSE;
    if (Held->Buffer[Old->Length / sizeof(WCHAR)] != OX_W('\\')) return FALSE;
  }
  UNICODE_STRING prefix = {Old->Length, Old->Length, Held->Buffer};
  return RtlEqualUnicodeString(&prefix, Old, TRUE);
}

// Makes, in non-paged pool, New followed by the part of Held after Old's bytes; null when that
// would not fit a counted string or there is no memory.
OxStringRef* FntMakeRenamedName(PCUNICODE_STRING Held, PCUNICODE_STRING Old, PCUNICODE_STRING New) {
  // Up to 65,535 + 65,535 bytes: summed in 32 bits and checked before narrowing.
  const ULONG tailLength = static_cast<ULONG>(Held->Length) - Old->Length;
  const ULONG newLength = static_cast<ULONG>(New->Length) + tailLength;
  if (newLength > kMaxNameLength) return nullptr;
  OxStringRef* renamed;
  if (!NT_SUCCESS(OxAllocateStringRefBuffer(static_cast<USHORT>(newLength), gNonPagedPoolType, &renamed))) {
    return nullptr;
  }
  PUNICODE_STRING text = OxGetStringRef(renamed);
  auto* bytes = reinterpret_cast<PUCHAR>(text->Buffer);
  if (New->Length != 0) RtlCopyMemory(bytes, New->Buffer, New->Length);
  if (tailLength != 0) {
    RtlCopyMemory(bytes + New->Length, reinterpret_cast<const UCHAR*>(Held->Buffer) + Old->Length, tailLength);
  }
  text->Length = static_cast<USHORT>(newLength);
  return renamed;
}

// Rewrites one holder's name if it lies at or below Old. Runs under the list lock.
void FntRenameOne(FntFileNameRef* FileNameRef, PCUNICODE_STRING Old, PCUNICODE_STRING New) {
  OxStringRef* current;
  if (!NT_SUCCESS(FntReferenceFileNameRef(FileNameRef, &current))) return;
  PUNICODE_STRING held = OxGetStringRef(current);
  OxStringRef* renamed = FntIsAtOrBelow(held, Old) ? FntMakeRenamedName(held, Old, New) : nullptr;
  if (renamed != nullptr) {
    if (FntReplaceIfUnchanged(FileNameRef, current, renamed)) OxDereferenceStringRef(current);  // the holder's
    OxDereferenceStringRef(renamed);
  }
  OxDereferenceStringRef(current);
}

}  // namespace

NTSTATUS FntModuleStart() {
  PAGED_CODE();
  ExInitializeRundownProtection(&gFntRundown);
  FltInitializePushLock(&gFntListLock);
  NTSTATUS status = ExInitializeLookasideListEx(&gFntLookaside, nullptr, nullptr, gNonPagedPoolType, 0,
                                                sizeof(FntFileNameRef), FNT_TAG_FILE_NAME_REF, 0);
  if (!NT_SUCCESS(status)) {
    FltDeletePushLock(&gFntListLock);
    return status;
  }
  FltAcquirePushLockExclusive(&gFntListLock);
  InitializeListHead(&gFntList);
  FltReleasePushLock(&gFntListLock);
  WriteRelease(&gFntStarted, 1);
  return STATUS_SUCCESS;
}

void FntModuleStop() {
  PAGED_CODE();
  if (ReadAcquire(&gFntStarted) == 0) return;
  ExWaitForRundownProtectionRelease(&gFntRundown);
  ExDeleteLookasideListEx(&gFntLookaside);
  FltDeletePushLock(&gFntListLock);
  WriteRelease(&gFntStarted, 0);
}

OX_API NTSTATUS FntCreateFileNameRef(OxStringRef* Name, FntFileNameRef** FileNameRef) {
  PAGED_CODE();
  if (ReadAcquire(&gFntStarted) == 0 || !ExAcquireRundownProtection(&gFntRundown)) {
    return STATUS_FLT_DELETING_OBJECT;
  }
  auto* holder = static_cast<FntFileNameRef*>(ExAllocateFromLookasideListEx(&gFntLookaside));
  if (holder == nullptr) {
    ExReleaseRundownProtection(&gFntRundown);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  FntInitializeHolder(holder, Name);
  FltAcquirePushLockExclusive(&gFntListLock);
  InsertTailList(&gFntList, &holder->Link);
  FltReleasePushLock(&gFntListLock);
  *FileNameRef = holder;
  return STATUS_SUCCESS;
}

OX_API NTSTATUS FntCreateFileNameRefEx(PCUNICODE_STRING Name, FntFileNameRef** FileNameRef) {
  PAGED_CODE();
  OxStringRef* copy;
  NTSTATUS status = OxAllocateStringRef(Name, gNonPagedPoolType, &copy);
  if (!NT_SUCCESS(status)) return status;
  status = FntCreateFileNameRef(copy, FileNameRef);
  OxDereferenceStringRef(copy);
  return status;
}

OX_API NTSTATUS FntReferenceFileNameRef(FntFileNameRef* FileNameRef, OxStringRef** Name) {
  KIRQL oldIrql = ExAcquireSpinLockShared(&FileNameRef->Lock);
  OxStringRef* current = FileNameRef->Name;
  if (current != nullptr) OxReferenceStringRef(current);
  ExReleaseSpinLockShared(&FileNameRef->Lock, oldIrql);
  if (current == nullptr) return STATUS_UNSUCCESSFUL;
  *Name = current;
  return STATUS_SUCCESS;
}

// The pointer is only compared, never followed: a read racing a replacement sees the old or the
// new pointer, and either answer is one the caller could have had a moment earlier or later.
BOOLEAN FntIsCurrentNameFileNameRef(FntFileNameRef* FileNameRef, OxStringRef* Name) NO_THREAD_SAFETY_ANALYSIS {
  return static_cast<BOOLEAN>(OxReadPointerAcquire(&FileNameRef->Name) == Name);
}

OX_API NTSTATUS FntUpdateFileNameRef(FntFileNameRef* FileNameRef, OxStringRef* Name) {
  if (Name == nullptr) return STATUS_INVALID_PARAMETER;
  OxReferenceStringRef(Name);
  KIRQL oldIrql = ExAcquireSpinLockExclusive(&FileNameRef->Lock);
  OxStringRef* previous = FileNameRef->Name;
  FileNameRef->Name = Name;
  ExReleaseSpinLockExclusive(&FileNameRef->Lock, oldIrql);
  if (previous != nullptr) OxDereferenceStringRef(previous);
  return STATUS_SUCCESS;
}

OX_API NTSTATUS FntUpdateFileNameRefEx(FntFileNameRef* FileNameRef, PCUNICODE_STRING Name, POOL_TYPE PoolType) {
  OxStringRef* copy;
  NTSTATUS status = OxAllocateStringRef(Name, FntIsPagedPoolType(PoolType) ? gNonPagedPoolType : PoolType, &copy);
  if (!NT_SUCCESS(status)) return status;
  // The creation reference passes to the holder.
  KIRQL oldIrql = ExAcquireSpinLockExclusive(&FileNameRef->Lock);
  OxStringRef* previous = FileNameRef->Name;
  FileNameRef->Name = copy;
  ExReleaseSpinLockExclusive(&FileNameRef->Lock, oldIrql);
  if (previous != nullptr) OxDereferenceStringRef(previous);
  return STATUS_SUCCESS;
}

OX_API void FntReleaseFileNameRef(FntFileNameRef* FileNameRef) {
  PAGED_CODE();
  FltAcquirePushLockExclusive(&gFntListLock);
  RemoveEntryList(&FileNameRef->Link);
  FltReleasePushLock(&gFntListLock);
  OxStringRef* name;
  {
    KIRQL oldIrql = ExAcquireSpinLockExclusive(&FileNameRef->Lock);
    name = FileNameRef->Name;
    FileNameRef->Name = nullptr;
    ExReleaseSpinLockExclusive(&FileNameRef->Lock, oldIrql);
  }
  if (name != nullptr) OxDereferenceStringRef(name);
  ExFreeToLookasideListEx(&gFntLookaside, FileNameRef);
  ExReleaseRundownProtection(&gFntRundown);
}

OX_API void FntProcessRenameOperation(PCUNICODE_STRING OldName, PCUNICODE_STRING NewName) {
  PAGED_CODE();
  // An empty old name would lie above every name, and odd byte lengths are not UTF-16 text.
  if (OldName->Length == 0 || (OldName->Length % sizeof(WCHAR)) != 0 || (NewName->Length % sizeof(WCHAR)) != 0) {
    return;
  }
  // The rundown keeps the list and its lock alive while the module stops.
  if (ReadAcquire(&gFntStarted) == 0 || !ExAcquireRundownProtection(&gFntRundown)) return;
  FltAcquirePushLockExclusive(&gFntListLock);
  for (PLIST_ENTRY entry = gFntList.Flink; entry != &gFntList; entry = entry->Flink) {
    FntRenameOne(CONTAINING_RECORD(entry, FntFileNameRef, Link), OldName, NewName);
  }
  FltReleasePushLock(&gFntListLock);
  ExReleaseRundownProtection(&gFntRundown);
}
