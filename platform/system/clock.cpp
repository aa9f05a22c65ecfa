// The machine's clock: one interrupt-time source, real (the host's monotonic clock since boot) or
// manual, from which system time, the tick count and the performance counter derive.
//
// System time is boot time plus interrupt time. The emulated clock has no tick granularity: every
// routine reads the source exactly, and only the tick count is counted in ticks.
#include <oxkrnl/machine.h>
#include <oxkrnl/system.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "core/rooms.h"
#include "dispatcher/clock_source.h"

namespace oxk {
namespace {

constexpr ULONG kTimeIncrement = 156'250;  // 15.625 ms
constexpr LONGLONG kPerformanceFrequency = 10'000'000;
// System time of 1970-01-01, the host's epoch.
constexpr LONGLONG kUnixEpoch = 116'444'736'000'000'000LL;

// Readers take no lock: the fields are published under a version word (odd while a writer changes
// them), and a reader retries until it saw one version from start to end. Every processor reads
// the clock on its event path; only the writers, which change the mode or the manual time, are
// serialised by the lock.
struct ClockState {
  std::mutex lock;  // leaf lock of the writers
  std::atomic<uint64_t> version{0};
  std::atomic<bool> manual{true};
  std::atomic<LONGLONG> base{0};  // manual: the time; real: the interrupt time at anchor
  std::atomic<HostClock::rep> anchor{0};
  std::atomic<LONGLONG> bootTime{0};
};

ClockState& State() {
  static ClockState state;
  return state;
}

struct ClockSnapshot {
  bool manual;
  LONGLONG base;
  HostClock::time_point anchor;
  LONGLONG bootTime;
};

ClockSnapshot Snapshot(const ClockState& s) {
  for (;;) {
    uint64_t before = s.version.load(std::memory_order_acquire);
    ClockSnapshot snapshot{s.manual.load(std::memory_order_relaxed), s.base.load(std::memory_order_relaxed),
                           HostClock::time_point(HostClock::duration(s.anchor.load(std::memory_order_relaxed))),
                           s.bootTime.load(std::memory_order_relaxed)};
    std::atomic_thread_fence(std::memory_order_acquire);
    if ((before & 1) == 0 && s.version.load(std::memory_order_relaxed) == before) return snapshot;
  }
}

// Publishes a change of the fields; the caller holds s.lock.
template <typename Change>
void Publish(ClockState& s, Change change) {
  uint64_t version = s.version.load(std::memory_order_relaxed);
  s.version.store(version + 1, std::memory_order_relaxed);
  std::atomic_thread_fence(std::memory_order_release);
  change();
  s.version.store(version + 2, std::memory_order_release);
}

// Serialises AdvanceClock, mode switches and observer changes.
std::mutex& AdvanceLock() {
  static std::mutex lock;
  return lock;
}
ClockObserver* gObserver = nullptr;  // guarded by AdvanceLock()

LONGLONG Elapsed(HostClock::time_point from, HostClock::time_point to) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(to - from).count() / 100;
}

LONGLONG ReadSnapshot(const ClockSnapshot& c) {
  return c.manual ? c.base : c.base + Elapsed(c.anchor, HostClock::now());
}

LONGLONG ReadLocked(const ClockState& s) { return ReadSnapshot(Snapshot(s)); }

LONGLONG HostSystemTime() {
  auto sinceEpoch = std::chrono::system_clock::now().time_since_epoch();
  return kUnixEpoch + std::chrono::duration_cast<std::chrono::nanoseconds>(sinceEpoch).count() / 100;
}

}  // namespace

LONGLONG ClockInterruptTime() { return ReadLocked(State()); }

LONGLONG ClockBootTime() { return Snapshot(State()).bootTime; }

bool ClockIsManual() { return Snapshot(State()).manual; }

void ClockSetManualTime(LONGLONG time) {
  ClockState& s = State();
  std::lock_guard<std::mutex> guard(s.lock);
  if (s.manual.load(std::memory_order_relaxed) && time > s.base.load(std::memory_order_relaxed)) {
    Publish(s, [&] { s.base.store(time, std::memory_order_relaxed); });
  }
}

HostClock::time_point ClockHostTimeAt(LONGLONG time) {
  ClockState& s = State();
  std::lock_guard<std::mutex> guard(s.lock);
  LONGLONG ahead = time - ReadLocked(s);
  // Far-off times are capped: whoever waits for one looks again when the cap passes.
  constexpr LONGLONG kCap = 3600 * oxm::kSecond;
  if (s.manual.load(std::memory_order_relaxed) || ahead > kCap) ahead = kCap;
  return HostClock::now() + std::chrono::nanoseconds(ahead * 100);
}

void SetClockObserver(ClockObserver* observer) {
  std::lock_guard<std::mutex> guard(AdvanceLock());
  gObserver = observer;
}

void ClockBoot(const oxm::MachineConfig& config) {
  ClockState& s = State();
  std::lock_guard<std::mutex> guard(s.lock);
  LONGLONG bootTime = config.bootTime != 0 ? config.bootTime : HostSystemTime();
  Publish(s, [&] {
    s.manual.store(config.manualClock, std::memory_order_relaxed);
    s.base.store(0, std::memory_order_relaxed);
    s.anchor.store(HostClock::now().time_since_epoch().count(), std::memory_order_relaxed);
    s.bootTime.store(bootTime, std::memory_order_relaxed);
  });
}

void ClockShutdown() {}

}  // namespace oxk

namespace oxm {

void UseManualClock() {
  std::lock_guard<std::mutex> advance(oxk::AdvanceLock());
  {
    oxk::ClockState& s = oxk::State();
    std::lock_guard<std::mutex> guard(s.lock);
    if (s.manual.load(std::memory_order_relaxed)) return;
    LONGLONG now = oxk::ReadLocked(s);
    oxk::Publish(s, [&] {
      s.base.store(now, std::memory_order_relaxed);
      s.manual.store(true, std::memory_order_relaxed);
    });
  }
  if (oxk::gObserver) oxk::gObserver->ModeChanged();
}

void UseRealClock() {
  std::lock_guard<std::mutex> advance(oxk::AdvanceLock());
  {
    oxk::ClockState& s = oxk::State();
    std::lock_guard<std::mutex> guard(s.lock);
    if (!s.manual.load(std::memory_order_relaxed)) return;
    oxk::Publish(s, [&] {
      s.anchor.store(oxk::HostClock::now().time_since_epoch().count(), std::memory_order_relaxed);
      s.manual.store(false, std::memory_order_relaxed);
    });
  }
  if (oxk::gObserver) oxk::gObserver->ModeChanged();
}

bool IsManualClock() { return oxk::ClockIsManual(); }

void AdvanceClock(LONGLONG delta100ns) {
  if (delta100ns < 0) {
    std::fprintf(stderr, "oxm::AdvanceClock: the clock cannot go back (%lld)\n", static_cast<long long>(delta100ns));
    std::abort();
  }
  std::lock_guard<std::mutex> advance(oxk::AdvanceLock());
  LONGLONG target;
  {
    oxk::ClockState& s = oxk::State();
    std::lock_guard<std::mutex> guard(s.lock);
    if (s.manual.load(std::memory_order_relaxed)) {
      target = s.base.load(std::memory_order_relaxed) + delta100ns;
    } else {
      LONGLONG base = s.base.load(std::memory_order_relaxed) + delta100ns;
      oxk::Publish(s, [&] { s.base.store(base, std::memory_order_relaxed); });
      target = oxk::ReadLocked(s);
    }
  }
  if (oxk::gObserver) {
    oxk::gObserver->AdvanceTo(target);
    return;
  }
  oxk::ClockSetManualTime(target);
}

LONGLONG InterruptTime() { return oxk::ClockInterruptTime(); }

LONGLONG BootTime() { return oxk::ClockBootTime(); }

LONGLONG SystemTime() {
  oxk::ClockSnapshot clock = oxk::Snapshot(oxk::State());
  return clock.bootTime + oxk::ReadSnapshot(clock);
}

LONGLONG SystemTimeFromDate(int year, int month, int day, int hour, int minute, int second) {
  static const int kDaysInMonth[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (year < 1601 || year > 30827 || month < 1 || month > 12) return 0;
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  int monthDays = kDaysInMonth[month - 1] + (month == 2 && leap ? 1 : 0);
  if (day < 1 || day > monthDays || hour < 0 || hour > 23 || minute < 0 || minute > 59 || second < 0 || second > 59)
    return 0;
  // Days since 1970-01-01 in the proleptic Gregorian calendar, counting years from March so that
  // the leap day falls at the end of a year.
  LONGLONG y = year - (month <= 2 ? 1 : 0);
  LONGLONG era = y / 400;
  LONGLONG yearOfEra = y - era * 400;
  LONGLONG dayOfYear = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  LONGLONG dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
  LONGLONG days = era * 146097 + dayOfEra - 719468;
  LONGLONG seconds = days * 86400 + hour * 3600 + minute * 60 + second;
  return oxk::kUnixEpoch + seconds * kSecond;
}

}  // namespace oxm

NTKERNELAPI void KeQuerySystemTime(PLARGE_INTEGER CurrentTime) { CurrentTime->QuadPart = oxm::SystemTime(); }

NTKERNELAPI void KeQuerySystemTimePrecise(PLARGE_INTEGER CurrentTime) { CurrentTime->QuadPart = oxm::SystemTime(); }

NTKERNELAPI ULONGLONG KeQueryInterruptTime(void) { return static_cast<ULONGLONG>(oxk::ClockInterruptTime()); }

NTKERNELAPI ULONGLONG KeQueryInterruptTimePrecise(PULONG64 QpcTimeStamp) {
  LONGLONG now = oxk::ClockInterruptTime();
  // The performance counter runs at 10 MHz: one count per 100 ns of interrupt time.
  if (QpcTimeStamp) *QpcTimeStamp = static_cast<ULONG64>(now);
  return static_cast<ULONGLONG>(now);
}

NTKERNELAPI void KeQueryTickCount(PLARGE_INTEGER TickCount) {
  TickCount->QuadPart = oxk::ClockInterruptTime() / oxk::kTimeIncrement;
}

NTKERNELAPI ULONG KeQueryTimeIncrement(void) { return oxk::kTimeIncrement; }

NTKERNELAPI LARGE_INTEGER KeQueryPerformanceCounter(PLARGE_INTEGER PerformanceFrequency) {
  if (PerformanceFrequency) PerformanceFrequency->QuadPart = oxk::kPerformanceFrequency;
  LARGE_INTEGER counter;
  counter.QuadPart = oxk::ClockInterruptTime();
  return counter;
}
