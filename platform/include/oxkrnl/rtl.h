// Run-time library: counted UTF-16 strings, case mapping, GUIDs and integer conversions.
//
// Case-insensitive operations use the fixed upcase table of the target OS for the Basic
// Multilingual Plane (simple one-to-one mappings; characters without an upper-case form map to
// themselves). Strings allocated by these routines come from paged pool with tag "Ustr" and are
// freed with RtlFreeUnicodeString.
#pragma once

#include <oxkrnl/types.h>

NTKERNELAPI void RtlInitUnicodeString(PUNICODE_STRING DestinationString, PCWSTR SourceString);
NTKERNELAPI NTSTATUS RtlInitUnicodeStringEx(PUNICODE_STRING DestinationString, PCWSTR SourceString);
inline void RtlInitEmptyUnicodeString(PUNICODE_STRING s, PWCH buffer, USHORT maximumLength) {
  s->Length = 0;
  s->MaximumLength = maximumLength;
  s->Buffer = buffer;
}
// PASSIVE_LEVEL, as documented.
NTKERNELAPI void RtlFreeUnicodeString(PUNICODE_STRING UnicodeString);
// Copies as much of Source as fits into Destination's buffer (a null Source makes it empty).
NTKERNELAPI void RtlCopyUnicodeString(PUNICODE_STRING DestinationString, PCUNICODE_STRING SourceString);
// STATUS_BUFFER_TOO_SMALL, with Destination unchanged, when the result would not fit.
NTKERNELAPI NTSTATUS RtlAppendUnicodeStringToString(PUNICODE_STRING Destination, PCUNICODE_STRING Source);
NTKERNELAPI NTSTATUS RtlAppendUnicodeToString(PUNICODE_STRING Destination, PCWSTR Source);
// Negative, zero or positive as String1 sorts before, equal to or after String2.
NTKERNELAPI LONG RtlCompareUnicodeString(PCUNICODE_STRING String1, PCUNICODE_STRING String2, BOOLEAN CaseInSensitive);
NTKERNELAPI LONG RtlCompareUnicodeStrings(PCWCH String1, SIZE_T String1Length, PCWCH String2, SIZE_T String2Length,
                                          BOOLEAN CaseInSensitive);
// PASSIVE_LEVEL, as documented (the routine is pageable on the target).
NTKERNELAPI BOOLEAN RtlEqualUnicodeString(PCUNICODE_STRING String1, PCUNICODE_STRING String2, BOOLEAN CaseInSensitive);
NTKERNELAPI BOOLEAN RtlPrefixUnicodeString(PCUNICODE_STRING String1, PCUNICODE_STRING String2, BOOLEAN CaseInSensitive);
// At most APC_LEVEL, as documented.
NTKERNELAPI WCHAR RtlUpcaseUnicodeChar(WCHAR SourceCharacter);
NTKERNELAPI WCHAR RtlDowncaseUnicodeChar(WCHAR SourceCharacter);
// With AllocateDestinationString, the destination buffer is allocated (free it with
// RtlFreeUnicodeString); otherwise it must be large enough (STATUS_BUFFER_OVERFLOW if not).
NTKERNELAPI NTSTATUS RtlUpcaseUnicodeString(PUNICODE_STRING DestinationString, PCUNICODE_STRING SourceString,
                                            BOOLEAN AllocateDestinationString);
NTKERNELAPI NTSTATUS RtlDowncaseUnicodeString(PUNICODE_STRING DestinationString, PCUNICODE_STRING SourceString,
                                              BOOLEAN AllocateDestinationString);

// GUIDs in their braced form "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" (38 characters).
// PASSIVE_LEVEL, as documented.
NTKERNELAPI NTSTATUS RtlStringFromGUID(REFGUID Guid, PUNICODE_STRING GuidString);
// PASSIVE_LEVEL, as documented.
NTKERNELAPI NTSTATUS RtlGUIDFromString(PCUNICODE_STRING GuidString, GUID* Guid);
inline BOOLEAN IsEqualGUID(REFGUID a, REFGUID b) { return (BOOLEAN)(__builtin_memcmp(&a, &b, sizeof(GUID)) == 0); }

// Byte order reversal of 16-, 32- and 64-bit values.
inline USHORT RtlUshortByteSwap(USHORT Source) { return __builtin_bswap16(Source); }
inline ULONG RtlUlongByteSwap(ULONG Source) { return __builtin_bswap32(Source); }
inline ULONGLONG RtlUlonglongByteSwap(ULONGLONG Source) { return __builtin_bswap64(Source); }

// Integer conversions. Base 0 means 10 for output and "detect the prefix" (0x, 0o, 0b) for input.
// PASSIVE_LEVEL, as documented.
NTKERNELAPI NTSTATUS RtlIntegerToUnicodeString(ULONG Value, ULONG Base, PUNICODE_STRING String);
NTKERNELAPI NTSTATUS RtlInt64ToUnicodeString(ULONGLONG Value, ULONG Base, PUNICODE_STRING String);
NTKERNELAPI NTSTATUS RtlUnicodeStringToInteger(PCUNICODE_STRING String, ULONG Base, PULONG Value);
