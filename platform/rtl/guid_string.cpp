// GUIDs in their braced registry form, "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}".
#include <oxkrnl/rtl.h>

#include "core/verifier.h"
#include "rtl/rtl_internal.h"

namespace {

constexpr USHORT kGuidChars = 38;
constexpr char kHexDigits[] = "0123456789ABCDEF";

// Where each byte of the GUID's fields sits in the string, most significant digit first, in the
// order Data1 (4 bytes), Data2 (2), Data3 (2), Data4 (8).
constexpr USHORT kByteOffsets[16] = {1, 3, 5, 7, 10, 12, 15, 17, 20, 22, 25, 27, 29, 31, 33, 35};
constexpr USHORT kDashOffsets[4] = {9, 14, 19, 24};

int HexValue(WCHAR c) {
  if (c >= u'0' && c <= u'9') return c - u'0';
  if (c >= u'a' && c <= u'f') return c - u'a' + 10;
  if (c >= u'A' && c <= u'F') return c - u'A' + 10;
  return -1;
}

// The 16 bytes in string order: the integer fields most significant byte first.
void GuidToBytes(REFGUID Guid, UCHAR Bytes[16]) {
  for (int i = 0; i < 4; ++i) Bytes[i] = static_cast<UCHAR>(Guid.Data1 >> (24 - 8 * i));
  Bytes[4] = static_cast<UCHAR>(Guid.Data2 >> 8);
  Bytes[5] = static_cast<UCHAR>(Guid.Data2);
  Bytes[6] = static_cast<UCHAR>(Guid.Data3 >> 8);
  Bytes[7] = static_cast<UCHAR>(Guid.Data3);
  for (int i = 0; i < 8; ++i) Bytes[8 + i] = Guid.Data4[i];
}

}  // namespace

NTKERNELAPI NTSTATUS RtlStringFromGUID(REFGUID Guid, PUNICODE_STRING GuidString) {
  oxk::VerifyIrqlAtMost(PASSIVE_LEVEL, "RtlStringFromGUID");
  constexpr USHORT bytes = (kGuidChars + 1) * sizeof(WCHAR);
  auto* buffer = static_cast<PWCH>(ExAllocatePoolWithTag(PagedPool, bytes, oxk::kStringPoolTag));
  if (buffer == nullptr) return STATUS_NO_MEMORY;
  UCHAR guidBytes[16];
  GuidToBytes(Guid, guidBytes);
  buffer[0] = u'{';
  for (USHORT offset : kDashOffsets) buffer[offset] = u'-';
  for (int i = 0; i < 16; ++i) {
    buffer[kByteOffsets[i]] = static_cast<WCHAR>(kHexDigits[guidBytes[i] >> 4]);
    buffer[kByteOffsets[i] + 1] = static_cast<WCHAR>(kHexDigits[guidBytes[i] & 0xF]);
  }
  buffer[kGuidChars - 1] = u'}';
  buffer[kGuidChars] = 0;
  GuidString->Buffer = buffer;
  GuidString->Length = kGuidChars * sizeof(WCHAR);
  GuidString->MaximumLength = bytes;
  return STATUS_SUCCESS;
}

// Accepts exactly the 38 characters of the braced form, hex digits in either case; anything
// else is refused and *Guid is left as it was.
NTKERNELAPI NTSTATUS RtlGUIDFromString(PCUNICODE_STRING GuidString, GUID* Guid) {
  oxk::VerifyIrqlAtMost(PASSIVE_LEVEL, "RtlGUIDFromString");
  if (GuidString->Length != kGuidChars * sizeof(WCHAR) || GuidString->Buffer == nullptr) {
    return STATUS_INVALID_PARAMETER;
  }
  PCWCH text = GuidString->Buffer;
  if (text[0] != u'{' || text[kGuidChars - 1] != u'}') return STATUS_INVALID_PARAMETER;
  for (USHORT offset : kDashOffsets) {
    if (text[offset] != u'-') return STATUS_INVALID_PARAMETER;
  }
  UCHAR bytes[16];
  for (int i = 0; i < 16; ++i) {
    int high = HexValue(text[kByteOffsets[i]]);
    int low = HexValue(text[kByteOffsets[i] + 1]);
    if (high < 0 || low < 0) return STATUS_INVALID_PARAMETER;
    bytes[i] = static_cast<UCHAR>(high << 4 | low);
  }
  Guid->Data1 = static_cast<ULONG>(bytes[0]) << 24 | static_cast<ULONG>(bytes[1]) << 16 |
                static_cast<ULONG>(bytes[2]) << 8 | bytes[3];
  Guid->Data2 = static_cast<USHORT>(bytes[4] << 8 | bytes[5]);
  Guid->Data3 = static_cast<USHORT>(bytes[6] << 8 | bytes[7]);
  for (int i = 0; i < 8; ++i) Guid->Data4[i] = bytes[8 + i];
  return STATUS_SUCCESS;
}
