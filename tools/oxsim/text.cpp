#include "text.h"

#include <oxkrnl/io.h>

#include <cstdio>
#include <cctype>
#include <ctime>

namespace oxsim {

std::u16string Utf16(const std::string& s) {
  std::u16string out;
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    uint32_t cp;
    size_t n;
    if (c < 0x80) { cp = c; n = 1; }
    else if ((c >> 5) == 6 && i + 1 < s.size()) { cp = c & 0x1F; n = 2; }
    else if ((c >> 4) == 14 && i + 2 < s.size()) { cp = c & 0x0F; n = 3; }
    else if ((c >> 3) == 30 && i + 3 < s.size()) { cp = c & 0x07; n = 4; }
    else { out += u'\uFFFD'; ++i; continue; }
    for (size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    i += n;
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out += static_cast<char16_t>(0xD800 + (cp >> 10));
      out += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
    } else {
      out += static_cast<char16_t>(cp);
    }
  }
  return out;
}

void AppendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

std::string Utf8(const WCHAR* chars, size_t count) {
  std::string out;
  for (size_t i = 0; i < count; ++i) {
    uint32_t cp = chars[i];
    if (cp >= 0xD800 && cp < 0xDC00 && i + 1 < count && chars[i + 1] >= 0xDC00 && chars[i + 1] < 0xE000) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (chars[i + 1] - 0xDC00);
      ++i;
    }
    AppendUtf8(out, cp);
  }
  return out;
}

std::string Utf8(const std::u16string& s) { return Utf8(s.data(), s.size()); }

std::string Utf8(PCUNICODE_STRING s) {
  if (s == nullptr || s->Buffer == nullptr) return "";
  return Utf8(s->Buffer, s->Length / sizeof(WCHAR));
}

std::string StatusName(NTSTATUS status) {
  struct Name {
    NTSTATUS status;
    const char* name;
  };
  static const Name kNames[] = {
      {STATUS_SUCCESS, "STATUS_SUCCESS"},
      {STATUS_TIMEOUT, "STATUS_TIMEOUT"},
      {STATUS_PENDING, "STATUS_PENDING"},
      {STATUS_BUFFER_OVERFLOW, "STATUS_BUFFER_OVERFLOW"},
      {STATUS_NO_MORE_ENTRIES, "STATUS_NO_MORE_ENTRIES"},
      {STATUS_UNSUCCESSFUL, "STATUS_UNSUCCESSFUL"},
      {STATUS_NOT_IMPLEMENTED, "STATUS_NOT_IMPLEMENTED"},
      {STATUS_INVALID_HANDLE, "STATUS_INVALID_HANDLE"},
      {STATUS_INVALID_PARAMETER, "STATUS_INVALID_PARAMETER"},
      {STATUS_INVALID_DEVICE_REQUEST, "STATUS_INVALID_DEVICE_REQUEST"},
      {STATUS_ACCESS_DENIED, "STATUS_ACCESS_DENIED"},
      {STATUS_BUFFER_TOO_SMALL, "STATUS_BUFFER_TOO_SMALL"},
      {STATUS_OBJECT_NAME_NOT_FOUND, "STATUS_OBJECT_NAME_NOT_FOUND"},
      {STATUS_OBJECT_NAME_COLLISION, "STATUS_OBJECT_NAME_COLLISION"},
      {STATUS_OBJECT_PATH_NOT_FOUND, "STATUS_OBJECT_PATH_NOT_FOUND"},
      {STATUS_INSUFFICIENT_RESOURCES, "STATUS_INSUFFICIENT_RESOURCES"},
      {STATUS_DEVICE_NOT_READY, "STATUS_DEVICE_NOT_READY"},
      {STATUS_NOT_SUPPORTED, "STATUS_NOT_SUPPORTED"},
      {STATUS_CANNOT_DELETE, "STATUS_CANNOT_DELETE"},
      {STATUS_KEY_DELETED, "STATUS_KEY_DELETED"},
      {STATUS_INVALID_BUFFER_SIZE, "STATUS_INVALID_BUFFER_SIZE"},
      {STATUS_NOT_FOUND, "STATUS_NOT_FOUND"},
      {STATUS_DRIVER_UNABLE_TO_LOAD, "STATUS_DRIVER_UNABLE_TO_LOAD"},
      {STATUS_WMI_GUID_NOT_FOUND, "STATUS_WMI_GUID_NOT_FOUND"},
      {STATUS_FLT_DELETING_OBJECT, "STATUS_FLT_DELETING_OBJECT"},
      {STATUS_NO_SUCH_LOGON_SESSION, "STATUS_NO_SUCH_LOGON_SESSION"},
      {STATUS_INVALID_ACCOUNT_NAME, "STATUS_INVALID_ACCOUNT_NAME"},
      {STATUS_INVALID_PARAMETER_1, "STATUS_INVALID_PARAMETER_1"},
      {STATUS_INVALID_PARAMETER_2, "STATUS_INVALID_PARAMETER_2"},
      {STATUS_INVALID_PARAMETER_5, "STATUS_INVALID_PARAMETER_5"},
      {STATUS_INFO_LENGTH_MISMATCH, "STATUS_INFO_LENGTH_MISMATCH"},
      {STATUS_SHARING_VIOLATION, "STATUS_SHARING_VIOLATION"},
      {STATUS_NAME_TOO_LONG, "STATUS_NAME_TOO_LONG"},
      {STATUS_UNRECOGNIZED_VOLUME, "STATUS_UNRECOGNIZED_VOLUME"},
      {STATUS_DEVICE_PROTOCOL_ERROR, "STATUS_DEVICE_PROTOCOL_ERROR"},
  };
  for (const Name& n : kNames) {
    if (n.status == status) return n.name;
  }
  return Hex32(static_cast<uint32_t>(status));
}

std::string StatusText(NTSTATUS status) {
  std::string name = StatusName(status);
  std::string hex = Hex32(static_cast<uint32_t>(status));
  return name == hex ? hex : name + " (" + hex + ")";
}

std::string Hex32(uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof(text), "0x%08X", value);
  return text;
}

std::string Hex64(uint64_t value) {
  char text[24];
  std::snprintf(text, sizeof(text), "0x%016llX", static_cast<unsigned long long>(value));
  return text;
}

// Seconds between 1601-01-01 and 1970-01-01.
constexpr LONGLONG kEpochDifference = 11644473600LL;

std::string FormatSystemTime(LONGLONG systemTime) {
  LONGLONG seconds = systemTime / 10'000'000 - kEpochDifference;
  int millis = static_cast<int>((systemTime / 10'000) % 1000);
  std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char text[64];
  std::snprintf(text, sizeof(text), "%04d-%02d-%02d %02d:%02d:%02d.%03d UTC", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, millis);
  return text;
}

bool ParseSystemTime(const std::string& text, LONGLONG* systemTime) {
  int year, month, day, hour = 0, minute = 0, second = 0;
  char tail[8] = {0};
  int n = std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%7s", &year, &month, &day, &hour, &minute, &second, tail);
  if (n < 3 || (n >= 7 && std::string(tail) != "Z")) return false;
  if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60) return false;
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  std::time_t t = timegm(&tm);
  *systemTime = (static_cast<LONGLONG>(t) + kEpochDifference) * 10'000'000;
  return true;
}

std::string DisplayKeyPath(const std::string& path) {
  const std::string machine = "\\REGISTRY\\MACHINE";
  const std::string user = "\\REGISTRY\\USER";
  auto startsWith = [&](const std::string& prefix) {
    if (path.size() < prefix.size()) return false;
    for (size_t i = 0; i < prefix.size(); ++i) {
      if (std::toupper(static_cast<unsigned char>(path[i])) != prefix[i]) return false;
    }
    return path.size() == prefix.size() || path[prefix.size()] == '\\';
  };
  if (startsWith(machine)) return "HKLM" + path.substr(machine.size());
  if (startsWith(user)) return "HKU" + path.substr(user.size());
  return path;
}

}  // namespace oxsim
