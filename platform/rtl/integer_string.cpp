// Conversions between integers and their UTF-16 text in bases 2, 8, 10 and 16.
#include <oxkrnl/rtl.h>

#include "core/verifier.h"
#include "rtl/rtl_internal.h"

namespace {

constexpr char kDigits[] = "0123456789ABCDEF";

bool IsValidBase(ULONG Base) { return Base == 2 || Base == 8 || Base == 10 || Base == 16; }

// Writes Value in Base (0 meaning 10) into String from its start. The digits must fit in
// MaximumLength; a NUL follows them when room remains. Nothing changes on failure.
NTSTATUS IntegerToString(ULONGLONG Value, ULONG Base, PUNICODE_STRING String) {
  if (Base == 0) Base = 10;
  if (!IsValidBase(Base)) return STATUS_INVALID_PARAMETER;
  WCHAR digits[64];
  ULONG count = 0;
  do {
    digits[count++] = static_cast<WCHAR>(kDigits[Value % Base]);
    Value /= Base;
  } while (Value != 0);
  ULONG bytes = count * sizeof(WCHAR);
  if (bytes > String->MaximumLength) return STATUS_BUFFER_OVERFLOW;
  for (ULONG i = 0; i < count; ++i) String->Buffer[i] = digits[count - 1 - i];
  if (bytes + sizeof(WCHAR) <= String->MaximumLength) String->Buffer[count] = 0;
  String->Length = static_cast<USHORT>(bytes);
  return STATUS_SUCCESS;
}

bool IsWhiteSpace(WCHAR c) { return c == u' ' || (c >= u'\t' && c <= u'\r'); }

int DigitValue(WCHAR c) {
  if (c >= u'0' && c <= u'9') return c - u'0';
  if (c >= u'a' && c <= u'z') return c - u'a' + 10;
  if (c >= u'A' && c <= u'Z') return c - u'A' + 10;
  return 99;
}

}  // namespace

NTKERNELAPI NTSTATUS RtlIntegerToUnicodeString(ULONG Value, ULONG Base, PUNICODE_STRING String) {
  oxk::VerifyIrqlAtMost(PASSIVE_LEVEL, "RtlIntegerToUnicodeString");
  return IntegerToString(Value, Base, String);
}

NTKERNELAPI NTSTATUS RtlInt64ToUnicodeString(ULONGLONG Value, ULONG Base, PUNICODE_STRING String) {
  return IntegerToString(Value, Base, String);
}

// Skips leading white space, takes an optional sign and, with Base 0, a "0x", "0o" or "0b"
// prefix, then reads digits up to the first character that is not one. Text without digits reads
// as 0. A number that a ULONG cannot hold (above 4294967295, or below -2147483648 when negative)
// is refused with STATUS_INVALID_PARAMETER instead of wrapping; so is an empty string or an
// unknown base. *Value changes only on success.
NTKERNELAPI NTSTATUS RtlUnicodeStringToInteger(PCUNICODE_STRING String, ULONG Base, PULONG Value) {
  SIZE_T length = String->Length / sizeof(WCHAR);
  if (length == 0) return STATUS_INVALID_PARAMETER;
  if (Base != 0 && !IsValidBase(Base)) return STATUS_INVALID_PARAMETER;
  PCWCH text = String->Buffer;
  SIZE_T i = 0;
  while (i < length && IsWhiteSpace(text[i])) ++i;
  bool negative = false;
  if (i < length && (text[i] == u'-' || text[i] == u'+')) {
    negative = text[i] == u'-';
    ++i;
  }
  if (Base == 0) {
    Base = 10;
    if (i + 1 < length && text[i] == u'0') {
      WCHAR prefix = text[i + 1];
      ULONG prefixed = prefix == u'x' ? 16 : prefix == u'o' ? 8 : prefix == u'b' ? 2 : 0;
      if (prefixed != 0) {
        Base = prefixed;
        i += 2;
      }
    }
  }
  const ULONGLONG limit = negative ? 0x80000000ULL : 0xFFFFFFFFULL;
  ULONGLONG magnitude = 0;
  for (; i < length; ++i) {
    int digit = DigitValue(text[i]);
    if (digit >= static_cast<int>(Base)) break;
    magnitude = magnitude * Base + static_cast<ULONG>(digit);
    if (magnitude > limit) return STATUS_INVALID_PARAMETER;
  }
  ULONG result = static_cast<ULONG>(magnitude);
  *Value = negative ? 0U - result : result;
  return STATUS_SUCCESS;
}
