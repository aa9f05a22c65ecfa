// Timing measurements: the clock kinds and their conversion, the registry's clock choice,
// samples folded into the statistics after 100 ms, TmngGetData and TmngReset, the finish
// routines, stop with samples pending, drains when the background queue is missing, and
// concurrent samples.
#include <gmock/gmock.h>
#include <oxkrnl/machine.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "frame/timing.h"
#include "frame/work_queue.h"
#include "machine_fixture.h"
#include "registry_helpers.h"
#include "tmng.h"
#include "wq.h"

namespace {

using oxtest::ParametersPath;

constexpr LONGLONG kDrainDelay = 100 * oxm::kMillisecond;

TEST(TimingConversionTest, PerformanceCounterConvertsWithoutOverflow) {
  struct Case {
    ULONG64 counter;
    ULONG64 frequency;
  };
  const Case cases[] = {
      {10'000'000, 10'000'000},                   // one second at 10 MHz
      {7, 30'000},                                // truncates like the plain quotient
      {3'000'000'000ULL * 86'400 * 100, 3'000'000'000ULL},  // 100 days at 3 GHz: counter x 1000 overflows
      {0xFFFFFFFFFFFFFFFFULL, 10'000'000},
      {0x0123456789ABCDEFULL, 2'400'000'000ULL},
      {123'456'789, 14'318'180},
  };
  for (const Case& c : cases) {
    ULONG64 divisor = c.frequency / 10000;
    auto exact = static_cast<ULONG64>(static_cast<unsigned __int128>(c.counter) * 1000 / divisor);
    EXPECT_EQ(TmngConvertPerformanceCounter(c.counter, c.frequency), exact) << c.counter << " @ " << c.frequency;
  }
  EXPECT_EQ(TmngConvertPerformanceCounter(3'000'000'000ULL * 86'400 * 100, 3'000'000'000ULL),
            100ULL * 86'400 * 10'000'000);
  // Below 10 kHz the divisor is 0: the raw counter.
  EXPECT_EQ(TmngConvertPerformanceCounter(12'345, 9'999), 12'345u);
}

// The library with a one-thread background queue: a marker queued behind the drain returns only
// after the drain has, which tells a test when samples are folded.
class TimingTest : public oxtest::LibraryTest {
 protected:
  bool StartsLibrary() const override { return false; }
  virtual void PrepareRegistry() {}

  void SetUp() override {
    LibraryTest::SetUp();
    ASSERT_EQ(oxtest::CreateKey(ParametersPath()), STATUS_SUCCESS);
    ASSERT_EQ(oxtest::SetDword(ParametersPath(), u"WorkerThreadsBackground", 1), STATUS_SUCCESS);
    PrepareRegistry();
    ASSERT_EQ(StartLibrary(), STATUS_SUCCESS);
    ASSERT_EQ(WqCreateControlHandle(&handle_), STATUS_SUCCESS);
  }
  void TearDown() override {
    if (handle_ != nullptr) WqDestroyControlHandle(handle_);
    LibraryTest::TearDown();
  }

  static void SignalMarker(WqWorkItem* item, PVOID context) {
    WqFreeWorkItem(item);
    KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE);
  }

  // Lets the drain timer fire and waits until the drain it queued has finished.
  void FoldPending() {
    oxm::AdvanceClock(kDrainDelay);
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    WqWorkItem* marker = WqAllocateWorkItem();
    ASSERT_NE(marker, nullptr);
    ASSERT_EQ(WqQueueWorkItem(marker, handle_, SignalMarker, WqBackgroundQueue, &done), STATUS_SUCCESS);
    KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
  }

  static std::vector<TmngEntry> Entries() {
    ULONG size = 0;
    std::vector<TmngEntry> entries(64);
    EXPECT_EQ(TmngGetData(static_cast<ULONG>(entries.size() * sizeof(TmngEntry)), entries.data(), &size),
              STATUS_SUCCESS);
    entries.resize(size / sizeof(TmngEntry));
    return entries;
  }

  static void Enable() {
    ULONG size = 0;
    ASSERT_EQ(TmngGetData(0, nullptr, &size), STATUS_DEVICE_NOT_READY);
  }

  WqControlHandle handle_ = nullptr;
};

void Log(ULONG64 key, ULONG64 elapsed) { TmngLog(key, &elapsed); }

MATCHER_P5(IsEntry, key, minimum, maximum, count, total, "") {
  return arg.Key == static_cast<ULONG64>(key) && arg.Minimum == static_cast<ULONG64>(minimum) &&
         arg.Maximum == static_cast<ULONG64>(maximum) && arg.Count == static_cast<ULONG64>(count) &&
         arg.Total == static_cast<ULONG64>(total);
}

TEST_F(TimingTest, FirstGetDataSwitchesMeasuringOnAndLaterCallsReturnData) {
  EXPECT_EQ(gTmngControl.Enabled, 0);
  EXPECT_NE(gTmngControl.ClockRoutine, nullptr);
  ULONG size = 77;
  EXPECT_EQ(TmngGetData(0, nullptr, &size), STATUS_DEVICE_NOT_READY);
  EXPECT_EQ(gTmngControl.Enabled, 1);
  EXPECT_EQ(size, 77u);
  EXPECT_EQ(TmngGetData(0, nullptr, &size), STATUS_SUCCESS);
  EXPECT_EQ(size, 0u);
}

TEST_F(TimingTest, SamplesAreFoldedPerKeyAfter100ms) {
  Enable();
  Log(0x801, 30);
  Log(0x801, 10);
  Log(0x801, 20);
  Log(0x801, 0);  // never recorded
  Log(0x821, 5);  // the same bucket as 0x801
  Log(0x802, 7);
  oxm::AdvanceClock(kDrainDelay - 1);
  EXPECT_TRUE(Entries().empty());
  EXPECT_NE(TmngPendingListHead(), 0u);

  FoldPending();
  EXPECT_EQ(TmngPendingListHead(), 0u);
  std::vector<TmngEntry> entries = Entries();
  EXPECT_THAT(entries, ::testing::UnorderedElementsAre(IsEntry(0x801u, 10u, 30u, 3u, 60u), IsEntry(0x821u, 5u, 5u, 1u, 5u),
                                                       IsEntry(0x802u, 7u, 7u, 1u, 7u)));

  // Later samples of a key join its entry; a reset empties the table.
  Log(0x802, 9);
  FoldPending();
  EXPECT_THAT(Entries(), ::testing::Contains(IsEntry(0x802u, 7u, 9u, 2u, 16u)));
  EXPECT_EQ(TmngReset(), STATUS_SUCCESS);
  EXPECT_TRUE(Entries().empty());
}

TEST_F(TimingTest, GetDataCopiesWholeEntriesAndReportsTheSizeAllNeed) {
  Enable();
  Log(1, 1);
  FoldPending();
  struct Case {
    ULONG bufferSize;
    NTSTATUS status;
    ULONG copied;
  };
  for (const Case& c : {Case{39, STATUS_BUFFER_OVERFLOW, 0}, Case{0, STATUS_BUFFER_OVERFLOW, 0},
                        Case{40, STATUS_SUCCESS, 1}, Case{100, STATUS_SUCCESS, 1}}) {
    TmngEntry buffer[2];
    std::memset(buffer, 0xEE, sizeof(buffer));
    ULONG size = 0;
    EXPECT_EQ(TmngGetData(c.bufferSize, buffer, &size), c.status) << c.bufferSize;
    EXPECT_EQ(size, 40u) << c.bufferSize;
    EXPECT_EQ(buffer[0].Key == 1, c.copied == 1) << c.bufferSize;
    EXPECT_EQ(buffer[1].Key, 0xEEEEEEEEEEEEEEEEULL) << c.bufferSize;
  }
  // Three entries, room for two: two copied, the walk still counts the third.
  Log(2, 1);
  Log(3, 1);
  FoldPending();
  TmngEntry buffer[3];
  std::memset(buffer, 0xEE, sizeof(buffer));
  ULONG size = 0;
  EXPECT_EQ(TmngGetData(2 * sizeof(TmngEntry) + 39, buffer, &size), STATUS_BUFFER_OVERFLOW);
  EXPECT_EQ(size, 120u);
  EXPECT_NE(buffer[1].Key, 0xEEEEEEEEEEEEEEEEULL);
  EXPECT_EQ(buffer[2].Key, 0xEEEEEEEEEEEEEEEEULL);
}

TEST_F(TimingTest, ClockKindsAndSetType) {
  oxm::AdvanceClock(3 * oxm::kSecond);
  ASSERT_EQ(TmngSetType(TmngClockInterruptTime), STATUS_SUCCESS);
  EXPECT_EQ(gTmngControl.ClockRoutine(), KeQueryInterruptTime());
  ASSERT_EQ(TmngSetType(TmngClockPerformanceCounter), STATUS_SUCCESS);
  EXPECT_EQ(gTmngControl.ClockRoutine(), static_cast<ULONG64>(KeQueryPerformanceCounter(nullptr).QuadPart));
  ASSERT_EQ(TmngSetType(TmngClockPerformanceTime), STATUS_SUCCESS);
  LARGE_INTEGER frequency;
  LARGE_INTEGER counter = KeQueryPerformanceCounter(&frequency);
  EXPECT_EQ(gTmngControl.ClockRoutine(), TmngConvertPerformanceCounter(counter.QuadPart, frequency.QuadPart));
  EXPECT_EQ(gTmngControl.ClockRoutine(), KeQueryInterruptTime());  // 100-nanosecond units since boot

  TmngClockRoutine* before = gTmngControl.ClockRoutine;
  EXPECT_EQ(TmngSetType(3), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(gTmngControl.ClockRoutine, before);
}

TEST_F(TimingTest, FinishRoutinesMeasureWithTheClock) {
  Enable();
  ASSERT_EQ(TmngSetType(TmngClockInterruptTime), STATUS_SUCCESS);
  oxm::AdvanceClock(oxm::kSecond);
  ULONG64 start = gTmngControl.ClockRoutine();
  oxm::AdvanceClock(3 * oxm::kMillisecond);
  TmngFinishLogRestart(7, &start);
  EXPECT_EQ(start, KeQueryInterruptTime());
  oxm::AdvanceClock(2 * oxm::kMillisecond);
  TmngFinishLog(7, &start);
  ULONG64 notTaken = 0;
  TmngFinishLog(7, &notTaken);
  TmngFinishLogRestart(7, &notTaken);
  EXPECT_EQ(notTaken, 0u);

  ULONG64 accumulator = 100;
  ULONG64 begin = gTmngControl.ClockRoutine();
  oxm::AdvanceClock(4 * oxm::kMillisecond);
  TmngFinishUpdateRestart(&accumulator, &begin);
  EXPECT_EQ(accumulator, 100 + 4 * oxm::kMillisecond);
  EXPECT_EQ(begin, KeQueryInterruptTime());

  FoldPending();
  EXPECT_THAT(Entries(), ::testing::ElementsAre(IsEntry(7u, 2 * oxm::kMillisecond, 3 * oxm::kMillisecond, 2u,
                                                        5 * oxm::kMillisecond)));

  // Without a clock nothing is measured and an updated start value becomes 0.
  TmngClockRoutine* clock = gTmngControl.ClockRoutine;
  gTmngControl.ClockRoutine = nullptr;
  TmngFinishUpdateRestart(&accumulator, &begin);
  EXPECT_EQ(begin, 0u);
  EXPECT_EQ(accumulator, 100 + 4 * oxm::kMillisecond);
  start = 5;
  TmngFinishLog(8, &start);
  gTmngControl.ClockRoutine = clock;
  FoldPending();
  EXPECT_EQ(Entries().size(), 1u);
}

// Stop cancels the drain timer and folds what is pending itself: no sample is left behind.
TEST_F(TimingTest, StopWithSamplesPendingDrainsThem) {
  Log(1, 5);
  Log(2, 5);
  EXPECT_NE(TmngPendingListHead(), 0u);
  WqDestroyControlHandle(handle_);
  handle_ = nullptr;
  StopLibrary();
  EXPECT_EQ(TmngPendingListHead(), 0u);
  EXPECT_EQ(gTmngControl.ClockRoutine, nullptr);
  Log(3, 5);  // after stop: ignored
  EXPECT_EQ(TmngPendingListHead(), 0u);
}

struct TimingTypeCase {
  const char* name;
  ULONG type;
  std::vector<uint8_t> data;  // empty: no value
  ULONG kind;
};

class TimingTypeTest : public TimingTest, public ::testing::WithParamInterface<TimingTypeCase> {
 protected:
  void PrepareRegistry() override {
    const TimingTypeCase& c = GetParam();
    if (c.data.empty()) return;
    ASSERT_EQ(oxtest::SetValue(ParametersPath(), u"TimingType", c.type, c.data.data(),
                               static_cast<ULONG>(c.data.size())),
              STATUS_SUCCESS);
  }
};

TEST_P(TimingTypeTest, RegistryChoosesTheClock) {
  TmngClockRoutine* chosen = gTmngControl.ClockRoutine;
  ASSERT_EQ(TmngSetType(GetParam().kind), STATUS_SUCCESS);
  EXPECT_EQ(chosen, gTmngControl.ClockRoutine);
}

INSTANTIATE_TEST_SUITE_P(Values, TimingTypeTest,
                         ::testing::Values(TimingTypeCase{"Absent", REG_DWORD, {}, 1},
                                           TimingTypeCase{"InterruptTime", REG_DWORD, {0, 0, 0, 0}, 0},
                                           TimingTypeCase{"RawCounter", REG_DWORD, {2, 0, 0, 0}, 2},
                                           TimingTypeCase{"Three", REG_DWORD, {3, 0, 0, 0}, 1},
                                           TimingTypeCase{"Five", REG_DWORD, {5, 0, 0, 0}, 1},
                                           TimingTypeCase{"Qword", REG_QWORD, {2, 0, 0, 0, 0, 0, 0, 0}, 1}),
                         [](const auto& info) { return std::string(info.param.name); });

// No queue of the library runs (its first thread cannot be made): samples are folded on the
// system's work queue, and stop does not wait for a drain that never comes.
class TimingWithoutQueuesTest : public TimingTest {
 protected:
  void PrepareRegistry() override { oxm::FailNthSystemThreadCreation(1); }
};

TEST_F(TimingWithoutQueuesTest, SamplesAreFoldedOnTheSystemQueueAndStopReturns) {
  oxm::FailNthSystemThreadCreation(0);
  WqQueueInfo background{};
  ASSERT_TRUE(WqQueryQueue(WqBackgroundQueue, &background));
  ASSERT_FALSE(background.Running);
  Enable();
  Log(9, 4);
  oxm::AdvanceClock(kDrainDelay);
  oxm::WaitForSystemWorkIdle();
  EXPECT_THAT(Entries(), ::testing::ElementsAre(IsEntry(9u, 4u, 4u, 1u, 4u)));
  Log(9, 6);
  oxm::AdvanceClock(kDrainDelay);
  WqDestroyControlHandle(handle_);
  handle_ = nullptr;
  StopLibrary();
  EXPECT_EQ(TmngPendingListHead(), 0u);
}

// Samples from many threads at DISPATCH_LEVEL race with drains and with readers of the table.
class TimingConcurrencyTest : public TimingTest {};

TEST_F(TimingConcurrencyTest, ConcurrentSamplesAreAllFolded) {
  constexpr int kThreads = 8;
  constexpr int kSamples = 3000;
  constexpr int kKeys = 40;
  Enable();
  std::atomic<int> running{kThreads};
  std::vector<std::thread> loggers;
  for (int t = 0; t < kThreads; ++t) {
    loggers.emplace_back([&, t] {
      oxm::RunAtIrql(DISPATCH_LEVEL, [&] {
        for (int i = 0; i < kSamples; ++i) Log(static_cast<ULONG64>((t * kSamples + i) % kKeys), 1 + i % 7);
      });
      running.fetch_sub(1);
    });
  }
  while (running.load() != 0) {
    oxm::AdvanceClock(kDrainDelay);
    ULONG size = 0;
    NTSTATUS status = TmngGetData(0, nullptr, &size);
    EXPECT_TRUE(status == STATUS_SUCCESS || status == STATUS_BUFFER_OVERFLOW) << status;
  }
  for (std::thread& logger : loggers) logger.join();
  FoldPending();

  std::vector<TmngEntry> entries = Entries();
  ASSERT_EQ(entries.size(), static_cast<size_t>(kKeys));
  ULONG64 count = 0;
  ULONG64 total = 0;
  for (const TmngEntry& entry : entries) {
    count += entry.Count;
    total += entry.Total;
    EXPECT_EQ(entry.Minimum, 1u);
    EXPECT_EQ(entry.Maximum, 7u);
  }
  ULONG64 expectedTotal = 0;
  for (int i = 0; i < kSamples; ++i) expectedTotal += 1 + i % 7;
  EXPECT_EQ(count, static_cast<ULONG64>(kThreads) * kSamples);
  EXPECT_EQ(total, expectedTotal * kThreads);
  EXPECT_EQ(TmngPendingListHead(), 0u);
}

}  // namespace
