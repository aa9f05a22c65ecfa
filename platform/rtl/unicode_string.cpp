// Counted UTF-16 strings: initialisation, copy, append, comparison and case mapping.
//
// Lengths are in bytes; an odd byte at the end of a string is not a character and is ignored by
// the routines that work on characters. No routine here writes a terminating NUL that its
// documentation does not promise, so code that relies on one is caught by its tests.
#include <oxkrnl/memory.h>
#include <oxkrnl/rtl.h>

#include "core/verifier.h"
#include "rtl/case_tables.h"
#include "rtl/rtl_internal.h"

namespace oxk {

// Number of characters before the NUL of String, counting at most Limit + 1 of them so that a
// caller can tell "longer than Limit" without walking an arbitrarily long string.
SIZE_T BoundedStringLength(PCWSTR String, SIZE_T Limit) {
  SIZE_T count = 0;
  while (count <= Limit && String[count] != 0) ++count;
  return count;
}

}  // namespace oxk

namespace {

// The largest Length a string initialised from a NUL-terminated one can have: MaximumLength,
// which also counts the NUL, must stay within the 65534 bytes a counted string can describe.
constexpr SIZE_T kMaxInitChars = (oxk::kMaxStringBytes - sizeof(WCHAR)) / sizeof(WCHAR);  // 32766

LONG CompareChars(PCWCH String1, SIZE_T Length1, PCWCH String2, SIZE_T Length2, BOOLEAN CaseInSensitive) {
  SIZE_T common = Length1 < Length2 ? Length1 : Length2;
  for (SIZE_T i = 0; i < common; ++i) {
    WCHAR c1 = String1[i];
    WCHAR c2 = String2[i];
    if (c1 == c2) continue;
    if (CaseInSensitive) {
      c1 = oxk::UpcaseChar(c1);
      c2 = oxk::UpcaseChar(c2);
      if (c1 == c2) continue;
    }
    return static_cast<LONG>(c1) - static_cast<LONG>(c2);
  }
  if (Length1 == Length2) return 0;
  return Length1 < Length2 ? -1 : 1;
}

using CharMapping = WCHAR (*)(WCHAR);

// Shared body of RtlUpcaseUnicodeString and RtlDowncaseUnicodeString. The source may be the
// destination (in-place conversion).
NTSTATUS MapUnicodeString(PUNICODE_STRING Destination, PCUNICODE_STRING Source, BOOLEAN Allocate, CharMapping Map) {
  USHORT length = static_cast<USHORT>(Source->Length & ~1u);
  PCWCH source = Source->Buffer;
  PWCH target;
  if (Allocate) {
    target = nullptr;
    if (length != 0) {
      target = static_cast<PWCH>(ExAllocatePoolWithTag(PagedPool, length, oxk::kStringPoolTag));
      if (target == nullptr) return STATUS_NO_MEMORY;
    }
    Destination->MaximumLength = length;
    Destination->Buffer = target;
  } else {
    if (Destination->MaximumLength < length) return STATUS_BUFFER_OVERFLOW;
    target = Destination->Buffer;
  }
  for (USHORT i = 0; i < length / sizeof(WCHAR); ++i) target[i] = Map(source[i]);
  Destination->Length = length;
  return STATUS_SUCCESS;
}

}  // namespace

NTKERNELAPI void RtlInitUnicodeString(PUNICODE_STRING DestinationString, PCWSTR SourceString) {
  DestinationString->Buffer = const_cast<PWCH>(SourceString);
  if (SourceString == nullptr) {
    DestinationString->Length = 0;
    DestinationString->MaximumLength = 0;
    return;
  }
  // A longer string is described as its first 32766 characters, never with a wrapped length.
  SIZE_T chars = oxk::BoundedStringLength(SourceString, kMaxInitChars);
  if (chars > kMaxInitChars) chars = kMaxInitChars;
  DestinationString->Length = static_cast<USHORT>(chars * sizeof(WCHAR));
  DestinationString->MaximumLength = static_cast<USHORT>(DestinationString->Length + sizeof(WCHAR));
}

NTKERNELAPI NTSTATUS RtlInitUnicodeStringEx(PUNICODE_STRING DestinationString, PCWSTR SourceString) {
  if (SourceString != nullptr && oxk::BoundedStringLength(SourceString, kMaxInitChars) > kMaxInitChars) {
    // Leave an empty string rather than one that misdescribes the source.
    RtlInitUnicodeString(DestinationString, nullptr);
    return STATUS_NAME_TOO_LONG;
  }
  RtlInitUnicodeString(DestinationString, SourceString);
  return STATUS_SUCCESS;
}

NTKERNELAPI void RtlFreeUnicodeString(PUNICODE_STRING UnicodeString) {
  oxk::VerifyIrqlAtMost(PASSIVE_LEVEL, "RtlFreeUnicodeString");
  if (UnicodeString->Buffer != nullptr) ExFreePoolWithTag(UnicodeString->Buffer, oxk::kStringPoolTag);
  UnicodeString->Buffer = nullptr;
  UnicodeString->Length = 0;
  UnicodeString->MaximumLength = 0;
}

NTKERNELAPI void RtlCopyUnicodeString(PUNICODE_STRING DestinationString, PCUNICODE_STRING SourceString) {
  if (SourceString == nullptr) {
    DestinationString->Length = 0;
    return;
  }
  USHORT bytes = SourceString->Length;
  if (bytes > DestinationString->MaximumLength) bytes = DestinationString->MaximumLength;
  if (bytes != 0) RtlMoveMemory(DestinationString->Buffer, SourceString->Buffer, bytes);
  DestinationString->Length = bytes;
}

NTKERNELAPI NTSTATUS RtlAppendUnicodeStringToString(PUNICODE_STRING Destination, PCUNICODE_STRING Source) {
  ULONG bytes = Source->Length;
  if (bytes == 0) return STATUS_SUCCESS;
  if (static_cast<ULONG>(Destination->Length) + bytes > Destination->MaximumLength) return STATUS_BUFFER_TOO_SMALL;
  RtlMoveMemory(reinterpret_cast<PUCHAR>(Destination->Buffer) + Destination->Length, Source->Buffer, bytes);
  Destination->Length = static_cast<USHORT>(Destination->Length + bytes);
  return STATUS_SUCCESS;
}

NTKERNELAPI NTSTATUS RtlAppendUnicodeToString(PUNICODE_STRING Destination, PCWSTR Source) {
  if (Source == nullptr) return STATUS_SUCCESS;
  // Count no further than the room left: a longer source cannot fit whatever its length.
  SIZE_T room = 0;
  if (Destination->Length < Destination->MaximumLength) {
    room = static_cast<SIZE_T>(Destination->MaximumLength - Destination->Length) / sizeof(WCHAR);
  }
  SIZE_T chars = oxk::BoundedStringLength(Source, room);
  if (chars > room) return STATUS_BUFFER_TOO_SMALL;
  UNICODE_STRING source;
  source.Buffer = const_cast<PWCH>(Source);
  source.Length = static_cast<USHORT>(chars * sizeof(WCHAR));
  source.MaximumLength = source.Length;
  return RtlAppendUnicodeStringToString(Destination, &source);
}

NTKERNELAPI LONG RtlCompareUnicodeStrings(PCWCH String1, SIZE_T String1Length, PCWCH String2, SIZE_T String2Length,
                                          BOOLEAN CaseInSensitive) {
  return CompareChars(String1, String1Length, String2, String2Length, CaseInSensitive);
}

NTKERNELAPI LONG RtlCompareUnicodeString(PCUNICODE_STRING String1, PCUNICODE_STRING String2, BOOLEAN CaseInSensitive) {
  return CompareChars(String1->Buffer, String1->Length / sizeof(WCHAR), String2->Buffer,
                      String2->Length / sizeof(WCHAR), CaseInSensitive);
}

NTKERNELAPI BOOLEAN RtlEqualUnicodeString(PCUNICODE_STRING String1, PCUNICODE_STRING String2, BOOLEAN CaseInSensitive) {
  oxk::VerifyIrqlAtMost(PASSIVE_LEVEL, "RtlEqualUnicodeString");
  if (String1->Length != String2->Length) return FALSE;
  SIZE_T chars = String1->Length / sizeof(WCHAR);
  return static_cast<BOOLEAN>(CompareChars(String1->Buffer, chars, String2->Buffer, chars, CaseInSensitive) == 0);
}

NTKERNELAPI BOOLEAN RtlPrefixUnicodeString(PCUNICODE_STRING String1, PCUNICODE_STRING String2,
                                           BOOLEAN CaseInSensitive) {
  SIZE_T prefix = String1->Length / sizeof(WCHAR);
  if (prefix > String2->Length / sizeof(WCHAR)) return FALSE;
  return static_cast<BOOLEAN>(CompareChars(String1->Buffer, prefix, String2->Buffer, prefix, CaseInSensitive) == 0);
}

NTKERNELAPI WCHAR RtlUpcaseUnicodeChar(WCHAR SourceCharacter) {
  oxk::VerifyIrqlAtMost(APC_LEVEL, "RtlUpcaseUnicodeChar");
  return oxk::UpcaseChar(SourceCharacter);
}

NTKERNELAPI WCHAR RtlDowncaseUnicodeChar(WCHAR SourceCharacter) { return oxk::DowncaseChar(SourceCharacter); }

NTKERNELAPI NTSTATUS RtlUpcaseUnicodeString(PUNICODE_STRING DestinationString, PCUNICODE_STRING SourceString,
                                            BOOLEAN AllocateDestinationString) {
  return MapUnicodeString(DestinationString, SourceString, AllocateDestinationString, oxk::UpcaseChar);
}

NTKERNELAPI NTSTATUS RtlDowncaseUnicodeString(PUNICODE_STRING DestinationString, PCUNICODE_STRING SourceString,
                                              BOOLEAN AllocateDestinationString) {
  return MapUnicodeString(DestinationString, SourceString, AllocateDestinationString, oxk::DowncaseChar);
}
