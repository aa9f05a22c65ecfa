// Registry helpers shared by the modules. PASSIVE_LEVEL.
#pragma once

#include <oxkrnl/kernel.h>

// Reads a 4-byte value from the key (null KeyPath: the library's Parameters key). Succeeds only if
// the read succeeds and the data is exactly 4 bytes long, whatever the value's type; otherwise
// STATUS_UNSUCCESSFUL, or the failure to open the key.
NTSTATUS OxReadDwordValue(_In_opt_ PUNICODE_STRING KeyPath, _In_ PCWSTR ValueName, _Out_ PULONG Value);

// Deletes the open key and every key below it (the caller's handle is never closed here).
NTSTATUS OxDeleteKeyTree(_In_ HANDLE KeyHandle);

// Deletes the key at KeyPath with everything below it and creates it again empty. A missing key is
// success with nothing done.
NTSTATUS OxResetKey(_In_ PCUNICODE_STRING KeyPath);

// Reads the full information of the value at Index into a buffer allocated exactly (paged pool,
// tag "oxfa"), which the caller frees with that tag. STATUS_NO_MORE_ENTRIES (with null stored)
// past the last value.
NTSTATUS OxEnumerateValueFull(_In_ HANDLE KeyHandle, ULONG Index, _Outptr_result_maybenull_ PKEY_VALUE_FULL_INFORMATION* Information);

#define OX_TAG_FULL_VALUE_INFORMATION OX_TAG("oxfa")

// Opens the key at Path (below Root when Root is given) with the access, as a kernel handle with a
// case-insensitive name; with Create, makes it (non-volatile, no class) when it is missing.
// An absolute path's missing parent keys are made too.
NTSTATUS OxOpenKeyPath(_In_opt_ HANDLE Root, _In_ PCUNICODE_STRING Path, ACCESS_MASK Access, BOOLEAN Create,
                       _Out_ PHANDLE Key);
// Makes the parent key of the absolute Path (and its missing parents).
NTSTATUS OxCreateParentKey(_In_ PCUNICODE_STRING Path);

// Whether a value's name, as enumerated, is the registry text form of Guid ("{...}"). Records
// named by a GUID are trusted only when their name says the GUID they hold.
BOOLEAN OxValueNameIsGuid(_In_ const KEY_VALUE_FULL_INFORMATION* Information, _In_ const GUID* Guid);
