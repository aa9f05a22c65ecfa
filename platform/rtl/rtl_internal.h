// Internal to the emulated kernel: what the run-time library's sources share.
#pragma once

#include <oxkrnl/memory.h>
#include <oxkrnl/types.h>

namespace oxk {

// Pool tag of the string buffers that the run-time library allocates (freed by
// RtlFreeUnicodeString).
constexpr ULONG kStringPoolTag = OX_TAG("Ustr");

// The most bytes a counted string can describe: an even number that fits in a USHORT.
constexpr SIZE_T kMaxStringBytes = 65534;

// Number of characters before the NUL of String, counting at most Limit + 1 of them.
SIZE_T BoundedStringLength(PCWSTR String, SIZE_T Limit);

}  // namespace oxk
