// The hive of the running machine in the .reg text format of the registry editor
// ("Windows Registry Editor Version 5.00"): import, export, and a listing of one key.
//
// Key paths name a key under HKEY_LOCAL_MACHINE ("\REGISTRY\MACHINE") or HKEY_USERS
// ("\REGISTRY\USER"): "HKEY_LOCAL_MACHINE\SOFTWARE\Vendor", "HKLM\SOFTWARE\Vendor", "HKU\...", or
// the kernel's own form "\REGISTRY\MACHINE\SOFTWARE\Vendor". Names compare without regard to case.
//
// Every routine here calls the Zw registry routines: call it from a host thread at PASSIVE_LEVEL
// while a machine is booted.
#pragma once

#include <oxkrnl/types.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace oxsim {

// The outcome of a .reg routine: success, or why not and, for a file, on which line (counted from
// 1; 0 when no line is to blame).
struct RegResult {
  bool ok = true;
  int line = 0;
  std::string message;

  static RegResult Success() { return {}; }
  static RegResult Failure(int line, std::string message) { return {false, line, std::move(message)}; }
  explicit operator bool() const { return ok; }
  // "line 12: ..." or the message alone.
  std::string Describe() const;
};

// Applies a .reg file: "[KEY]" creates the key (and the keys above it) and makes it current,
// "[-KEY]" deletes the key with everything below it, "name"=data sets a value of the current key,
// "name"=- deletes it, and @ names the default value. Data is "text" (REG_SZ, with \\ and \"
// escapes), dword:XXXXXXXX, hex:bytes (REG_BINARY) or hex(N):bytes for a value of type N (hex(2)
// REG_EXPAND_SZ, hex(7) REG_MULTI_SZ, hex(b) REG_QWORD, in little-endian order); a line ending in
// a backslash continues on the next; lines starting with ';' are comments. The text is UTF-8
// (a UTF-8 or UTF-16LE byte order mark is honoured).
// The whole file is read and checked before anything changes: a malformed file changes nothing
// and the result names its first bad line. The changes are then made in one hive transaction, so
// a failure while applying (reported with its line) also leaves the hive as it was.
RegResult ImportRegFile(std::string_view text);

// Writes the key at keyPath and everything below it, as UTF-8 .reg text that ImportRegFile reads
// back to the same keys, values, types and data. "\REGISTRY" exports both HKEY_LOCAL_MACHINE and
// HKEY_USERS. A value whose data the text forms cannot hold exactly (a REG_SZ without its
// terminating NUL, a REG_DWORD of another size) is written in the hex(N) form.
RegResult ExportRegFile(std::string_view keyPath, std::string* text);

struct RegValue {
  std::string name;  // UTF-8; empty for the default value
  ULONG type = REG_NONE;
  std::vector<uint8_t> data;
};

struct RegKeyListing {
  std::string path;                  // as "HKEY_LOCAL_MACHINE\..."
  std::vector<RegValue> values;      // in the key's order (creation order)
  std::vector<std::string> subkeys;  // names, in the key's order (case-insensitive name order)
};

// Lists the values and subkeys of the key at keyPath.
RegResult QueryRegKey(std::string_view keyPath, RegKeyListing* listing);

// "REG_SZ", "REG_DWORD", ... or "REG_0xN" for a type without a name.
std::string RegTypeName(ULONG type);
// The data in a form for people: the text of string types, 0x... for numbers, hex bytes otherwise.
std::string FormatRegData(ULONG type, const std::vector<uint8_t>& data);
// The listing as the reg tool of the target OS prints it: the key's path, one indented line per
// value (name, type, data), then the paths of the subkeys.
std::string FormatRegKeyListing(const RegKeyListing& listing);

}  // namespace oxsim
