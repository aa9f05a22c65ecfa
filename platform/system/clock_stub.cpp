// Placeholder clock until the dispatcher room lands: a manual clock only.
#include <oxkrnl/machine.h>
#include <oxkrnl/system.h>

#include <atomic>
#include <chrono>

#include "core/rooms.h"

namespace {
std::atomic<LONGLONG> gInterrupt{0};
LONGLONG gBoot = 0;
}  // namespace

namespace oxk {
void ClockBoot(const oxm::MachineConfig& config) {
  gInterrupt = 0;
  gBoot = config.bootTime ? config.bootTime : oxm::SystemTimeFromDate(2026, 1, 1);
}
void ClockShutdown() {}
}  // namespace oxk

namespace oxm {
LONGLONG SystemTimeFromDate(int year, int month, int day, int hour, int minute, int second) {
  // Days from 1601-01-01 by the civil-from-days algorithm.
  int y = year - (month <= 2);
  int era = (y >= 0 ? y : y - 399) / 400;
  int yoe = y - era * 400;
  int doy = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  int doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  long long days1970 = static_cast<long long>(era) * 146097 + doe - 719468;
  long long seconds = days1970 * 86400 + hour * 3600 + minute * 60 + second + 11644473600LL;
  return seconds * kSecond;
}
void AdvanceClock(LONGLONG delta) { gInterrupt += delta; }
LONGLONG InterruptTime() { return gInterrupt; }
LONGLONG SystemTime() { return gBoot + gInterrupt; }
LONGLONG BootTime() { return gBoot; }
}  // namespace oxm

NTKERNELAPI void KeQuerySystemTime(PLARGE_INTEGER t) { t->QuadPart = oxm::SystemTime(); }
