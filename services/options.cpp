// Options: creation and destruction, the global option list, values and change notification,
// the saved form under OptionData and the rebuild at start.
//
// Lock rules: the list push lock guards the global list, every option's registered flag and its
// GUID once registered. An option's push lock guards its value against changes and readers below
// DISPATCH_LEVEL, and is held across every save and deletion of its saved value, so that what the
// hive holds is always the option's latest value or nothing once it is unregistered. Its read spin
// lock is taken exclusive, inside the push lock, while a new value is stored, and shared by readers
// at DISPATCH_LEVEL. Order: list lock, option lock, read spin lock. Change routines run outside all
// of them.
#include "services/options.h"

#include "frame/format.h"
#include "frame/globals.h"
#include "frame/modules.h"

namespace {

LOOKASIDE_LIST_EX gOpmgrLookaside;
volatile LONG gOpmgrStarted;
// Every option holds it from creation until its destroy routine ends.
EX_RUNDOWN_REF gOpmgrRundown;
EX_PUSH_LOCK gOpmgrListLock;
LIST_ENTRY gOpmgrList;  // registered options, in registration order, one reference each
// OptionData, opened at start with the set-value and query-value rights; null if that failed.
HANDLE gOpmgrKey;
// Set while the saved options are rebuilt: registration then saves nothing.
volatile LONG gOpmgrLoading;

BOOLEAN OpmgrIsValueType(ULONG Type) { return (BOOLEAN)(Type >= OpmgrTypeBoolean && Type <= OpmgrTypeString); }

OxStringRef* OpmgrStringOf(ULONG64 Value) { return reinterpret_cast<OxStringRef*>(static_cast<ULONG_PTR>(Value)); }

// The value with, for a string, a reference for the caller. The caller holds one of the locks.
ULONG64 OpmgrCaptureValue(OpmgrOption* Option) {
  ULONG64 value = Option->Value;
  if (Option->Type == OpmgrTypeString && value != 0) OxReferenceStringRef(OpmgrStringOf(value));
  return value;
}

void OpmgrDestroyOption(PVOID Object) {
  PAGED_CODE();
  auto* option = static_cast<OpmgrOption*>(Object);
  // The object was made permanent so that it lives exactly as long as the option; being unnamed,
  // it would otherwise never go.
  ObMakeTemporaryObject(option->CallbackObject);
  ObDereferenceObject(option->CallbackObject);
  FltDeletePushLock(&option->Lock);
  if (option->Type == OpmgrTypeString && option->Value != 0) OxDereferenceStringRef(OpmgrStringOf(option->Value));
  ExFreeToLookasideListEx(&gOpmgrLookaside, option);
  ExReleaseRundownProtection(&gOpmgrRundown);
}

// Builds "{GUID}.<type>" in a paged buffer (tag "oxrv") that the caller frees with that tag.
NTSTATUS OpmgrBuildValueName(const OpmgrOption* Option, PUNICODE_STRING Name) {
  UNICODE_STRING guid;
  NTSTATUS status = RtlStringFromGUID(Option->Id, &guid);
  if (!NT_SUCCESS(status)) return status;
  const USHORT size = OPMGR_VALUE_NAME_CHARS * sizeof(WCHAR);
  Name->Buffer = static_cast<PWCH>(ExAllocatePoolWithTag(PagedPool, size, OPMGR_TAG_VALUE_NAME));
  if (Name->Buffer == nullptr) {
    RtlFreeUnicodeString(&guid);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  Name->Length = 0;
  Name->MaximumLength = size;
  status = OxFormatString(Name, OX_W("%wZ.%01d"), &guid, static_cast<int>(Option->Type));
  RtlFreeUnicodeString(&guid);
  if (!NT_SUCCESS(status)) {
    ExFreePoolWithTag(Name->Buffer, OPMGR_TAG_VALUE_NAME);
    Name->Buffer = nullptr;
  }
  return status;
}

// Writes the option's value under OptionData when it is persistent and changed, and clears the
// changed flag on success. STATUS_NOT_SUPPORTED for a type outside 1 to 4;
// STATUS_OBJECT_NAME_NOT_FOUND when OptionData could not be opened at start (the flag stays).
NTSTATUS OpmgrSaveOptionLocked(OpmgrOption* Option) REQUIRES(Option->Lock) {
  PAGED_CODE();
  ULONG flags = static_cast<ULONG>(ReadAcquire(&Option->Flags));
  if ((flags & OpmgrOptionPersistent) == 0 || (flags & OpmgrOptionChanged) == 0) return STATUS_SUCCESS;
  if (!OpmgrIsValueType(Option->Type)) return STATUS_NOT_SUPPORTED;
  if (gOpmgrKey == nullptr) return STATUS_OBJECT_NAME_NOT_FOUND;

  ULONG number32 = 0;
  ULONG64 number64 = Option->Value;
  ULONG registryType = REG_DWORD;
  PVOID data = &number32;
  ULONG dataSize = sizeof(number32);
  switch (Option->Type) {
    case OpmgrTypeBoolean:
      number32 = static_cast<UCHAR>(Option->Value);
      break;
    case OpmgrTypeNumber32:
      number32 = static_cast<ULONG>(Option->Value);
      break;
    case OpmgrTypeNumber64:
      // Registry type 4 with 8 bytes: the saved form other builds of the library read back.
      data = &number64;
      dataSize = sizeof(number64);
      break;
    default: {
      registryType = REG_SZ;
      OxStringRef* string = OpmgrStringOf(Option->Value);
      data = string != nullptr ? OxGetStringRef(string)->Buffer : nullptr;
      dataSize = string != nullptr ? OxGetStringRef(string)->Length : 0;
      break;
    }
  }

  UNICODE_STRING name;
  NTSTATUS status = OpmgrBuildValueName(Option, &name);
  if (!NT_SUCCESS(status)) return status;
  status = ZwSetValueKey(gOpmgrKey, &name, 0, registryType, data, dataSize);
  ExFreePoolWithTag(name.Buffer, OPMGR_TAG_VALUE_NAME);
  if (NT_SUCCESS(status)) InterlockedAnd(&Option->Flags, ~static_cast<LONG>(OpmgrOptionChanged));
  return status;
}

NTSTATUS OpmgrSaveOption(OpmgrOption* Option) {
  FltAcquirePushLockExclusive(&Option->Lock);
  NTSTATUS status = OpmgrSaveOptionLocked(Option);
  FltReleasePushLock(&Option->Lock);
  return status;
}

OpmgrOption* OpmgrFindLocked(const GUID* Id) REQUIRES_SHARED(gOpmgrListLock) {
  for (PLIST_ENTRY link = gOpmgrList.Flink; link != &gOpmgrList; link = link->Flink) {
    auto* option = CONTAINING_RECORD(link, OpmgrOption, Link);
    if (IsEqualGUID(option->Id, *Id)) return option;
  }
  return nullptr;
}

// Reads a saved value as its type digit says: types 1 to 3 zero-extended from as many bytes as
// the data has (at most 1, 4 or 8), type 4 as a string without its trailing NULs (an odd last byte
// dropped; no data gives null). STATUS_INVALID_PARAMETER for string data beyond a counted string's
// 65,534 bytes.
NTSTATUS OpmgrReadSavedValue(ULONG Type, const UCHAR* Data, ULONG DataLength, ULONG64* Value) {
  *Value = 0;
  if (Type != OpmgrTypeString) {
    ULONG size = Type == OpmgrTypeBoolean ? 1 : Type == OpmgrTypeNumber32 ? 4 : 8;
    RtlCopyMemory(Value, Data, DataLength < size ? DataLength : size);
    return STATUS_SUCCESS;
  }
  if (DataLength > 65534) return STATUS_INVALID_PARAMETER;
  UNICODE_STRING source;
  source.Buffer = reinterpret_cast<PWCH>(const_cast<UCHAR*>(Data));
  source.Length = static_cast<USHORT>(DataLength & ~1UL);
  source.MaximumLength = source.Length;
  if (source.Length == 0) return STATUS_SUCCESS;
  OxStringRef* string;
  if (!NT_SUCCESS(OxAllocateStringRef(&source, gNonPagedPoolType, &string))) return STATUS_INSUFFICIENT_RESOURCES;
  if (OxTrimTrailingNuls(OxGetStringRef(string)) == 0) {
    OxDereferenceStringRef(string);
    return STATUS_SUCCESS;
  }
  *Value = reinterpret_cast<ULONG_PTR>(string);
  return STATUS_SUCCESS;
}

// Rebuilds one saved option from the full information of its value (Size bytes).
NTSTATUS OpmgrRebuildOption(const KEY_VALUE_FULL_INFORMATION* Information, ULONG Size) {
  ULONG nameLength = Information->NameLength;
  if (nameLength == 0 || nameLength > 65534) return STATUS_OBJECT_NAME_INVALID;
  // The name must be complete before its GUID is parsed.
  if (nameLength / sizeof(WCHAR) < OPMGR_VALUE_NAME_CHARS) return STATUS_INVALID_PARAMETER_1;
  const ULONG nameOffset = offsetof(KEY_VALUE_FULL_INFORMATION, Name);
  if (nameOffset + nameLength > Size) return STATUS_OBJECT_NAME_INVALID;
  if (Information->DataLength != 0 &&
      (Information->DataOffset > Size || Information->DataLength > Size - Information->DataOffset))
    return STATUS_INVALID_PARAMETER;

  WCHAR name[OPMGR_VALUE_NAME_CHARS];
  RtlCopyMemory(name, Information->Name, sizeof(name));
  UNICODE_STRING guidString = {OPMGR_GUID_CHARS * sizeof(WCHAR), OPMGR_GUID_CHARS * sizeof(WCHAR), name};
  GUID id;
  NTSTATUS status = RtlGUIDFromString(&guidString, &id);
  if (!NT_SUCCESS(status)) return status;
  WCHAR digit = name[OPMGR_VALUE_NAME_CHARS - 1];
  if (digit < OX_W('1') || digit > OX_W('4')) return STATUS_NOT_SUPPORTED;
  ULONG type = static_cast<ULONG>(digit - OX_W('0'));

  ULONG64 value;
  const UCHAR* data = reinterpret_cast<const UCHAR*>(Information) + Information->DataOffset;
  status = OpmgrReadSavedValue(type, data, Information->DataLength, &value);
  if (!NT_SUCCESS(status)) return status;

  OpmgrOption* option;
  status = OpmgrCreateOption(type, OpmgrOptionPersistent, &option);
  if (NT_SUCCESS(status)) {
    status = OpmgrRegisterOption(option, &id);
    // Written back at once: the saved name takes its canonical form and the changed flag clears.
    if (NT_SUCCESS(status)) OpmgrSetStateOption(option, &value);
    EvDereferenceObject(option);
  }
  if (type == OpmgrTypeString && value != 0) OxDereferenceStringRef(OpmgrStringOf(value));
  return status;
}

}  // namespace

NTSTATUS OpmgrRebuildOptions() {
  PAGED_CODE();
  if (gOpmgrKey == nullptr) return STATUS_SUCCESS;
  NTSTATUS result = STATUS_SUCCESS;
  InterlockedExchange(&gOpmgrLoading, 1);
  for (ULONG index = 0;; ++index) {
    ULONG needed = 0;
    NTSTATUS status = ZwEnumerateValueKey(gOpmgrKey, index, KeyValueFullInformation, nullptr, 0, &needed);
    if (status != STATUS_BUFFER_TOO_SMALL) {
      if (status != STATUS_NO_MORE_ENTRIES) result = STATUS_UNSUCCESSFUL;
      break;
    }
    auto* information = static_cast<PKEY_VALUE_FULL_INFORMATION>(
        ExAllocatePoolWithTag(PagedPool, needed, OPMGR_TAG_VALUE_INFORMATION));
    if (information == nullptr) {
      result = STATUS_INSUFFICIENT_RESOURCES;
      break;
    }
    status = ZwEnumerateValueKey(gOpmgrKey, index, KeyValueFullInformation, information, needed, &needed);
    if (NT_SUCCESS(status)) OpmgrRebuildOption(information, needed);
    ExFreePoolWithTag(information, OPMGR_TAG_VALUE_INFORMATION);
  }
  InterlockedExchange(&gOpmgrLoading, 0);
  return result;
}

NTSTATUS OpmgrModuleStart() {
  PAGED_CODE();
  NTSTATUS status = ExInitializeLookasideListEx(&gOpmgrLookaside, nullptr, nullptr, gNonPagedPoolType, 0,
                                                sizeof(OpmgrOption), OPMGR_TAG_OPTION, 0);
  if (!NT_SUCCESS(status)) return status;
  ExInitializeRundownProtection(&gOpmgrRundown);
  FltInitializePushLock(&gOpmgrListLock);
  InitializeListHead(&gOpmgrList);

  // Query-value as well as set-value: the rebuild enumerates the values.
  UNICODE_STRING path;
  RtlInitUnicodeString(&path, OX_OPTION_DATA_KEY_PATH);
  OBJECT_ATTRIBUTES attributes;
  InitializeObjectAttributes(&attributes, &path, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr, nullptr);
  HANDLE key = nullptr;
  if (!NT_SUCCESS(ZwCreateKey(&key, KEY_SET_VALUE | KEY_QUERY_VALUE, &attributes, 0, nullptr, REG_OPTION_NON_VOLATILE,
                              nullptr)))
    key = nullptr;
  gOpmgrKey = key;
  InterlockedExchange(&gOpmgrStarted, 1);
  return OpmgrRebuildOptions();
}

void OpmgrModuleStop() {
  PAGED_CODE();
  if (InterlockedExchange(&gOpmgrStarted, 0) == 0) return;
  LIST_ENTRY released;
  InitializeListHead(&released);
  FltAcquirePushLockExclusive(&gOpmgrListLock);
  while (!IsListEmpty(&gOpmgrList)) {
    auto* option = CONTAINING_RECORD(RemoveHeadList(&gOpmgrList), OpmgrOption, Link);
    InterlockedAnd(&option->Flags, ~static_cast<LONG>(OpmgrOptionRegistered));
    InsertTailList(&released, &option->Link);
  }
  FltReleasePushLock(&gOpmgrListLock);
  while (!IsListEmpty(&released)) {
    auto* option = CONTAINING_RECORD(RemoveHeadList(&released), OpmgrOption, Link);
    InitializeListHead(&option->Link);
    EvDereferenceObject(option);
  }
  ExWaitForRundownProtectionRelease(&gOpmgrRundown);
  FltDeletePushLock(&gOpmgrListLock);
  ExDeleteLookasideListEx(&gOpmgrLookaside);
  if (gOpmgrKey != nullptr) ZwClose(gOpmgrKey);
  gOpmgrKey = nullptr;
}

OX_API NTSTATUS OpmgrCreateOption(ULONG Type, ULONG Flags, OpmgrOption** Option) {
  PAGED_CODE();
  if ((Flags & OpmgrOptionRegistered) != 0) return STATUS_INVALID_PARAMETER;
  if (ReadAcquire(&gOpmgrStarted) == 0 || !ExAcquireRundownProtection(&gOpmgrRundown))
    return STATUS_FLT_DELETING_OBJECT;
  auto* option = static_cast<OpmgrOption*>(ExAllocateFromLookasideListEx(&gOpmgrLookaside));
  if (option == nullptr) {
    ExReleaseRundownProtection(&gOpmgrRundown);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  RtlZeroMemory(option, sizeof(*option));
  OBJECT_ATTRIBUTES attributes;
  InitializeObjectAttributes(&attributes, nullptr, OBJ_KERNEL_HANDLE | OBJ_PERMANENT, nullptr, nullptr);
  NTSTATUS status = ExCreateCallback(&option->CallbackObject, &attributes, TRUE, TRUE);
  if (!NT_SUCCESS(status)) {
    ExFreeToLookasideListEx(&gOpmgrLookaside, option);
    ExReleaseRundownProtection(&gOpmgrRundown);
    return status;
  }
  EvInitializeObjectHeader(&option->Header, EV_MAGIC_OPTION, OpmgrDestroyOption);
  option->Flags = static_cast<LONG>(Flags);
  option->Type = Type;
  FltInitializePushLock(&option->Lock);
  InitializeListHead(&option->Link);
  *Option = option;
  return STATUS_SUCCESS;
}

OX_API NTSTATUS OpmgrRegisterOption(OpmgrOption* Option, const GUID* Id) {
  PAGED_CODE();
  NTSTATUS status = STATUS_SUCCESS;
  FltAcquirePushLockExclusive(&gOpmgrListLock);
  if ((ReadAcquire(&Option->Flags) & OpmgrOptionRegistered) != 0 || OpmgrFindLocked(Id) != nullptr) {
    status = STATUS_OBJECT_NAME_COLLISION;
    goto release_list;
  }
  FltAcquirePushLockExclusive(&Option->Lock);
  Option->Id = *Id;
  if (ReadAcquire(&gOpmgrLoading) == 0) {
    status = OpmgrSaveOptionLocked(Option);
    // Without OptionData options still work; they are only not kept.
    if (status == STATUS_OBJECT_NAME_NOT_FOUND) status = STATUS_SUCCESS;
  }
  if (NT_SUCCESS(status)) InterlockedOr(&Option->Flags, static_cast<LONG>(OpmgrOptionRegistered));
  FltReleasePushLock(&Option->Lock);
  if (!NT_SUCCESS(status)) goto release_list;
  InsertTailList(&gOpmgrList, &Option->Link);
  EvReferenceObject(Option);

release_list:
  FltReleasePushLock(&gOpmgrListLock);
  return status;
}

OX_API NTSTATUS OpmgrUnregisterOption(OpmgrOption* Option) {
  PAGED_CODE();
  FltAcquirePushLockExclusive(&gOpmgrListLock);
  if ((ReadAcquire(&Option->Flags) & OpmgrOptionRegistered) == 0 || OpmgrFindLocked(&Option->Id) != Option) {
    FltReleasePushLock(&gOpmgrListLock);
    return STATUS_NOT_FOUND;
  }
  FltAcquirePushLockExclusive(&Option->Lock);
  if ((ReadAcquire(&Option->Flags) & OpmgrOptionPersistent) != 0 && gOpmgrKey != nullptr) {
    UNICODE_STRING name;
    if (NT_SUCCESS(OpmgrBuildValueName(Option, &name))) {
      ZwDeleteValueKey(gOpmgrKey, &name);
      ExFreePoolWithTag(name.Buffer, OPMGR_TAG_VALUE_NAME);
    }
  }
  InterlockedAnd(&Option->Flags, ~static_cast<LONG>(OpmgrOptionRegistered));
  FltReleasePushLock(&Option->Lock);
  RemoveEntryList(&Option->Link);
  InitializeListHead(&Option->Link);
  FltReleasePushLock(&gOpmgrListLock);
  EvDereferenceObject(Option);
  return STATUS_SUCCESS;
}

OX_API NTSTATUS OpmgrOpenOption(const GUID* Id, ULONG Type, OpmgrOption** Option) {
  PAGED_CODE();
  // Before the module starts (a library that did not load) and after it stops there is no list.
  if (ReadAcquire(&gOpmgrStarted) == 0) return STATUS_NOT_FOUND;
  NTSTATUS status = STATUS_SUCCESS;
  FltAcquirePushLockShared(&gOpmgrListLock);
  OpmgrOption* option = OpmgrFindLocked(Id);
  if (option == nullptr) {
    status = STATUS_NOT_FOUND;
  } else if (Type != 0 && Type != option->Type) {
    status = STATUS_OBJECT_TYPE_MISMATCH;
  } else {
    EvReferenceObject(option);
    *Option = option;
  }
  FltReleasePushLock(&gOpmgrListLock);
  return status;
}

OX_API void OpmgrGetStateOption(OpmgrOption* Option, PULONG64 Value) {
  if (!OpmgrIsValueType(Option->Type)) return;
  if (KeGetCurrentIrql() >= DISPATCH_LEVEL) {
    ExAcquireSpinLockSharedAtDpcLevel(&Option->ReadLock);
    *Value = OpmgrCaptureValue(Option);
    ExReleaseSpinLockSharedFromDpcLevel(&Option->ReadLock);
    return;
  }
  FltAcquirePushLockShared(&Option->Lock);
  *Value = OpmgrCaptureValue(Option);
  FltReleasePushLock(&Option->Lock);
}

OX_API void OpmgrSetStateOption(OpmgrOption* Option, const ULONG64* NewValue) {
  PAGED_CODE();
  if (NewValue == nullptr) return;
  ULONG64 value = *NewValue;
  const BOOLEAN isString = (BOOLEAN)(Option->Type == OpmgrTypeString);
  if (isString && value != 0) OxReferenceStringRef(OpmgrStringOf(value));

  FltAcquirePushLockExclusive(&Option->Lock);
  // Read inside the exclusive hold, so that concurrent changes each report the value they replaced;
  // for a string the option's own reference moves to the previous value.
  ULONG64 previous = Option->Value;
  if (OpmgrIsValueType(Option->Type)) {
    KIRQL irql = ExAcquireSpinLockExclusive(&Option->ReadLock);
    Option->Value = value;
    ExReleaseSpinLockExclusive(&Option->ReadLock, irql);
  } else {
    previous = 0;
  }
  if ((ReadAcquire(&Option->Flags) & OpmgrOptionRegistered) != 0) {
    InterlockedOr(&Option->Flags, static_cast<LONG>(OpmgrOptionChanged));
    OpmgrSaveOptionLocked(Option);
  }
  FltReleasePushLock(&Option->Lock);

  ExNotifyCallback(Option->CallbackObject, Option, &previous);
  if (isString && previous != 0) OxDereferenceStringRef(OpmgrStringOf(previous));
}

OX_API NTSTATUS OpmgrRegisterCallbackOption(OpmgrOption* Option, PVOID Context, OpmgrChangeRoutine* Routine,
                                            PVOID* Registration) {
  PVOID registration = ExRegisterCallback(Option->CallbackObject, Routine, Context);
  *Registration = registration;
  return registration != nullptr ? STATUS_SUCCESS : STATUS_INSUFFICIENT_RESOURCES;
}

OX_API NTSTATUS OpmgrUnregisterCallbackOption(OpmgrOption* Option, PVOID Registration) {
  if (Registration != nullptr) ExUnregisterCallback(Registration);
  return STATUS_SUCCESS;
}

OX_API NTSTATUS OpmgrSaveOptions(void) {
  PAGED_CODE();
  if (ReadAcquire(&gOpmgrStarted) == 0) return STATUS_INVALID_PARAMETER;
  FltAcquirePushLockExclusive(&gOpmgrListLock);
  NTSTATUS result = IsListEmpty(&gOpmgrList) ? STATUS_INVALID_PARAMETER : STATUS_SUCCESS;
  for (PLIST_ENTRY link = gOpmgrList.Flink; link != &gOpmgrList; link = link->Flink) {
    NTSTATUS status = OpmgrSaveOption(CONTAINING_RECORD(link, OpmgrOption, Link));
    if (NT_SUCCESS(result) && !NT_SUCCESS(status)) result = status;
  }
  FltReleasePushLock(&gOpmgrListLock);
  return result;
}

OX_API const GUID* OpmgrGetIdOption(OpmgrOption* Option) { return &Option->Id; }

OX_API ULONG OpmgrGetFlagsOption(OpmgrOption* Option) { return static_cast<ULONG>(ReadAcquire(&Option->Flags)); }

OX_API ULONG OpmgrGetTypeOption(OpmgrOption* Option) { return Option->Type; }
