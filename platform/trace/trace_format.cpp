// Text form of trace records, for hosts and test failure messages.
#include <oxkrnl/machine.h>

#include <cinttypes>
#include <cstdio>
#include <string>

namespace oxk {
namespace {

constexpr LONGLONG kTicksPerSecond = 10'000'000;
constexpr LONGLONG kSecondsPerDay = 86'400;
// Days from 1601-01-01 to 1970-01-01.
constexpr LONGLONG kDaysFrom1601To1970 = 134'774;

// Civil date of a day count since 1970-01-01 (proleptic Gregorian calendar).
void CivilFromDays(LONGLONG days, LONGLONG* year, unsigned* month, unsigned* day) {
  days += 719'468;
  LONGLONG era = (days >= 0 ? days : days - 146'096) / 146'097;
  auto dayOfEra = static_cast<unsigned>(days - era * 146'097);
  unsigned yearOfEra = (dayOfEra - dayOfEra / 1'460 + dayOfEra / 36'524 - dayOfEra / 146'096) / 365;
  unsigned dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
  unsigned monthIndex = (5 * dayOfYear + 2) / 153;
  *day = dayOfYear - (153 * monthIndex + 2) / 5 + 1;
  *month = monthIndex < 10 ? monthIndex + 3 : monthIndex - 9;
  *year = static_cast<LONGLONG>(yearOfEra) + era * 400 + (*month <= 2);
}

// "YYYY-MM-DD HH:MM:SS.fffffff" (UTC) of a system time.
std::string FormatSystemTime(LONGLONG time) {
  LONGLONG seconds = time / kTicksPerSecond;
  LONGLONG fraction = time % kTicksPerSecond;
  if (fraction < 0) {
    fraction += kTicksPerSecond;
    --seconds;
  }
  LONGLONG days = seconds / kSecondsPerDay;
  LONGLONG secondOfDay = seconds % kSecondsPerDay;
  if (secondOfDay < 0) {
    secondOfDay += kSecondsPerDay;
    --days;
  }
  LONGLONG year;
  unsigned month, day;
  CivilFromDays(days - kDaysFrom1601To1970, &year, &month, &day);
  char text[64];
  std::snprintf(text, sizeof(text), "%04lld-%02u-%02u %02lld:%02lld:%02lld.%07lld", static_cast<long long>(year), month,
                day, static_cast<long long>(secondOfDay / 3600), static_cast<long long>(secondOfDay / 60 % 60),
                static_cast<long long>(secondOfDay % 60), static_cast<long long>(fraction));
  return text;
}

std::string FormatGuid(const GUID& guid) {
  char text[40];
  std::snprintf(text, sizeof(text), "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}",
                static_cast<unsigned>(guid.Data1), guid.Data2, guid.Data3, guid.Data4[0], guid.Data4[1], guid.Data4[2],
                guid.Data4[3], guid.Data4[4], guid.Data4[5], guid.Data4[6], guid.Data4[7]);
  return text;
}

std::string FormatArgument(const std::vector<uint8_t>& bytes) {
  if (bytes.size() == 4 || bytes.size() == 8) {
    uint64_t value = 0;
    for (size_t i = bytes.size(); i-- > 0;) value = (value << 8) | bytes[i];
    return std::to_string(value);
  }
  static const char kDigits[] = "0123456789abcdef";
  std::string text = "0x";
  for (uint8_t b : bytes) {
    text += kDigits[b >> 4];
    text += kDigits[b & 0xF];
  }
  return text;
}

}  // namespace
}  // namespace oxk

namespace oxm {

std::string FormatTraceRecord(const TraceRecord& record) {
  std::string line = oxk::FormatSystemTime(record.systemTime);
  line += ' ';
  line += oxk::FormatGuid(record.messageGuid);
  line += ' ';
  line += std::to_string(record.messageNumber);
  line += ':';
  for (const std::vector<uint8_t>& argument : record.arguments) {
    line += ' ';
    line += oxk::FormatArgument(argument);
  }
  return line;
}

}  // namespace oxm
