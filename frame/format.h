// Formatting and trimming of counted UTF-16 strings. Internal to the library; callable at any
// IRQL when the strings and arguments are in non-paged memory. Nothing here allocates.
#pragma once

#include <cstdarg>

#include <oxkrnl/kernel.h>

// Formats into Destination's buffer, from its start, under the printf rules of the target OS's
// kernel run-time library for wide functions. Each directive has the form
//   %[flags][width][.precision][size]type
//   flags      - + space # 0
//   width      decimal digits or * (an int argument; negative means left-aligned)
//   precision  . followed by digits or * (a negative argument means none)
//   size       h l w ll I32 I64 I z; l is 32 bits as on the target OS, ll, I64, I and z are
//              64 bits
//   type       d i u o x X p % and c s (wide), C S (narrow), Z (counted narrow string); h makes
//              c C s S narrow, l and w make them wide; %wZ takes a PUNICODE_STRING. Narrow
//              characters are widened one byte to one character. A null string pointer (or a
//              counted string with no buffer) prints "(null)".
// A character after % that has no meaning in a directive is copied unchanged (so "%%" gives
// "%" and "%q" gives "q"). Floating-point conversions and %n are not supported: their argument
// is skipped, nothing is stored, and the directive is copied as written.
//
// At most MaximumLength / 2 characters are written and no NUL is added. When the whole output
// fits (filling the buffer exactly counts), Length becomes its size in bytes and the result is
// STATUS_SUCCESS. Otherwise the buffer holds as much as fits, Length becomes MaximumLength and
// the result is STATUS_BUFFER_OVERFLOW. STATUS_INVALID_PARAMETER, with nothing changed, for a
// null Destination or Format, an odd Length or MaximumLength, a Length above MaximumLength, a
// MaximumLength above 65534, or a null buffer with a non-zero length.
NTSTATUS OxFormatStringV(_Inout_ PUNICODE_STRING Destination, _In_ PCWSTR Format, va_list Arguments);
NTSTATUS OxFormatString(_Inout_ PUNICODE_STRING Destination, _In_ PCWSTR Format, ...);

// Drops the NUL characters at the end of String (registry strings usually carry one). A Length
// below 2 is left alone and 0 returned; otherwise Length is lowered past every trailing NUL, to 0
// if all characters are NUL, and the new Length is returned. An odd last byte is not a character
// and is dropped too.
USHORT OxTrimTrailingNuls(_Inout_ PUNICODE_STRING String);
