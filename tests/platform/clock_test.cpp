// The clock: one interrupt-time source behind every kernel time routine, manual and real.
#include <gtest/gtest.h>
#include <oxkrnl/kernel.h>
#include <oxkrnl/machine.h>

#include <chrono>

#include "machine_fixture.h"

namespace {

class ClockTest : public oxtest::MachineTest {};

LONGLONG QuerySystemTime() {
  LARGE_INTEGER now;
  KeQuerySystemTime(&now);
  return now.QuadPart;
}

TEST_F(ClockTest, ManualClock_AllRoutinesDeriveFromInterruptTime) {
  EXPECT_EQ(oxm::BootTime(), MachineConfiguration().bootTime);
  EXPECT_EQ(KeQueryTimeIncrement(), 156250u);
  oxm::AdvanceClock(7 * oxm::kSecond + 3 * oxm::kMillisecond + 1);

  LONGLONG interrupt = oxm::InterruptTime();
  EXPECT_EQ(interrupt, 7 * oxm::kSecond + 3 * oxm::kMillisecond + 1);
  EXPECT_EQ(static_cast<LONGLONG>(KeQueryInterruptTime()), interrupt);
  ULONG64 qpc = 0;
  EXPECT_EQ(static_cast<LONGLONG>(KeQueryInterruptTimePrecise(&qpc)), interrupt);
  EXPECT_EQ(static_cast<LONGLONG>(qpc), interrupt);

  EXPECT_EQ(QuerySystemTime(), oxm::BootTime() + interrupt);
  LARGE_INTEGER precise;
  KeQuerySystemTimePrecise(&precise);
  EXPECT_EQ(precise.QuadPart, oxm::SystemTime());
  EXPECT_EQ(oxm::SystemTime(), oxm::BootTime() + interrupt);

  LARGE_INTEGER ticks;
  KeQueryTickCount(&ticks);
  EXPECT_EQ(ticks.QuadPart, interrupt / 156250);

  LARGE_INTEGER frequency;
  LARGE_INTEGER counter = KeQueryPerformanceCounter(&frequency);
  EXPECT_EQ(frequency.QuadPart, 10'000'000);
  EXPECT_EQ(counter.QuadPart, interrupt);

  // Standing still until advanced.
  EXPECT_EQ(oxm::InterruptTime(), interrupt);
}

TEST_F(ClockTest, SystemTimeFromDate_ConvertsAndRejectsInvalidDates) {
  constexpr LONGLONG kUnixEpoch = 116'444'736'000'000'000LL;
  struct Case {
    int year, month, day, hour, minute, second;
    LONGLONG expected;
  };
  const Case cases[] = {
      {1601, 1, 1, 0, 0, 0, 0},
      {1970, 1, 1, 0, 0, 0, kUnixEpoch},
      // 2000-02-29 12:34:56 is 951,827,696 seconds after the host epoch.
      {2000, 2, 29, 12, 34, 56, kUnixEpoch + 951'827'696LL * oxm::kSecond},
      {2026, 1, 5, 8, 0, 0, kUnixEpoch + 1'767'600'000LL * oxm::kSecond},
      {2001, 2, 29, 0, 0, 0, 0},
      {1900, 2, 29, 0, 0, 0, 0},
      {2024, 13, 1, 0, 0, 0, 0},
      {2024, 4, 31, 0, 0, 0, 0},
      {2024, 1, 1, 24, 0, 0, 0},
      {1600, 12, 31, 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(oxm::SystemTimeFromDate(c.year, c.month, c.day, c.hour, c.minute, c.second), c.expected)
        << c.year << "-" << c.month << "-" << c.day << " " << c.hour << ":" << c.minute << ":" << c.second;
  }
}

TEST_F(ClockTest, SwitchingModes_KeepsTimeContinuous) {
  oxm::AdvanceClock(oxm::kSecond);
  ASSERT_TRUE(oxm::IsManualClock());
  LONGLONG before = oxm::InterruptTime();

  oxm::UseRealClock();
  EXPECT_FALSE(oxm::IsManualClock());
  LONGLONG real = oxm::InterruptTime();
  EXPECT_GE(real, before);
  EXPECT_LT(real, before + 60 * oxm::kSecond);
  while (oxm::InterruptTime() == real) {
  }

  oxm::UseManualClock();
  LONGLONG frozen = oxm::InterruptTime();
  EXPECT_GT(frozen, real);
  EXPECT_EQ(oxm::InterruptTime(), frozen);
  oxm::AdvanceClock(250 * oxm::kMillisecond);
  EXPECT_EQ(oxm::InterruptTime(), frozen + 250 * oxm::kMillisecond);
  EXPECT_EQ(oxm::SystemTime(), oxm::BootTime() + frozen + 250 * oxm::kMillisecond);
}

class RealClockTest : public oxtest::MachineTest {
 protected:
  oxm::MachineConfig MachineConfiguration() const override {
    oxm::MachineConfig config = oxtest::MachineTest::MachineConfiguration();
    config.manualClock = false;
    config.bootTime = 0;
    return config;
  }
};

TEST_F(RealClockTest, BootTimeZero_TakesTheHostTimeAndTheClockFollowsTheHost) {
  constexpr LONGLONG kUnixEpoch = 116'444'736'000'000'000LL;
  auto host = std::chrono::system_clock::now().time_since_epoch();
  LONGLONG hostNow = kUnixEpoch + std::chrono::duration_cast<std::chrono::nanoseconds>(host).count() / 100;
  EXPECT_LE(oxm::BootTime(), hostNow);
  EXPECT_GT(oxm::BootTime(), hostNow - 600 * oxm::kSecond);
  EXPECT_FALSE(oxm::IsManualClock());

  LONGLONG start = oxm::InterruptTime();
  while (oxm::InterruptTime() == start) {
  }
  // Advancing a real clock jumps it forward.
  LONGLONG before = oxm::InterruptTime();
  oxm::AdvanceClock(3600 * oxm::kSecond);
  EXPECT_GE(oxm::InterruptTime(), before + 3600 * oxm::kSecond);
  EXPECT_EQ(QuerySystemTime() - oxm::BootTime() >= before + 3600 * oxm::kSecond, true);
}

}  // namespace
