// Text helpers of the host: UTF-8 and UTF-16, status names, times.
#pragma once

#include <oxkrnl/types.h>

#include <string>

namespace oxsim {

std::u16string Utf16(const std::string& utf8);
// Appends the UTF-8 form of one code point.
void AppendUtf8(std::string& out, uint32_t codePoint);
std::string Utf8(const std::u16string& utf16);
std::string Utf8(const WCHAR* chars, size_t count);
std::string Utf8(PCUNICODE_STRING string);

// "STATUS_SUCCESS" and friends, or "0xC0000123" when unknown.
std::string StatusName(NTSTATUS status);
// "STATUS_SUCCESS (0x00000000)".
std::string StatusText(NTSTATUS status);

std::string Hex32(uint32_t value);
std::string Hex64(uint64_t value);

// System time (100 ns since 1601) as "2026-01-05 08:00:00.000 UTC", and back from
// "2026-01-05T08:00:00Z" (seconds optional fraction); false when malformed.
std::string FormatSystemTime(LONGLONG systemTime);
bool ParseSystemTime(const std::string& text, LONGLONG* systemTime);

// "\REGISTRY\MACHINE\..." as "HKLM\..." for display.
std::string DisplayKeyPath(const std::string& kernelPath);

}  // namespace oxsim
