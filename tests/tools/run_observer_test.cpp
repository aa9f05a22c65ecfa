// The run observer behind timelines and per-filter statistics: spans keep their order and nesting
// while the manual clock stands still, and filter checks are timed only while measuring is on.
#include <gtest/gtest.h>
#include <oxkrnl/machine.h>

#include "frame/observe.h"
#include "machine_fixture.h"
#include "timeline.h"
#include "tmng.h"

namespace {

class RunObserverTest : public oxtest::MachineTest {};

ULONG64 gTicks = 1000;
ULONG64 TickingClock() { return gTicks += 7; }

TEST_F(RunObserverTest, SpansNestAndMoveOnWhileTheClockStandsStill) {
  oxsim::RunObserver observer;
  observer.Begin("outer", "event");
  observer.Begin("inner", "filter");
  observer.Instant("mark", "queue");
  observer.End();
  observer.End({{"verdict", "none"}});
  nlohmann::json trace = observer.TraceEvents();
  std::vector<nlohmann::json> spans;
  for (const auto& e : trace["traceEvents"]) {
    if (e["ph"] != "M") spans.push_back(e);
  }
  ASSERT_EQ(spans.size(), 3u);
  const auto &outer = spans[0], &inner = spans[1], &mark = spans[2];
  EXPECT_EQ(outer["name"], "outer");
  EXPECT_LT(outer["ts"], inner["ts"]);
  EXPECT_LT(inner["ts"], mark["ts"]);
  EXPECT_LT(mark["ts"].get<int64_t>(), inner["ts"].get<int64_t>() + inner["dur"].get<int64_t>());
  EXPECT_LT(inner["ts"].get<int64_t>() + inner["dur"].get<int64_t>(), outer["ts"].get<int64_t>() + outer["dur"].get<int64_t>());
  EXPECT_EQ(outer["args"]["verdict"], "none");
  // A clock step moves every later record past it.
  oxm::AdvanceClock(5 * oxm::kMillisecond);
  observer.Instant("later", "step");
  EXPECT_GE(observer.TraceEvents()["traceEvents"].back()["ts"].get<int64_t>(), 5000);
}

TEST_F(RunObserverTest, FilterChecksAreTimedOnlyWhileMeasuringIsOn) {
  oxsim::RunObserver observer;
  int filter = 0, event = 0;
  observer.NameFilter(&filter, "scan");
  TmngControl saved = gTmngControl;
  gTmngControl.ClockRoutine = TickingClock;
  for (UCHAR enabled : {0, 1, 1}) {
    gTmngControl.Enabled = enabled;
    observer.Library(OxObserveFilterCheckBegin, &filter, &event, 0);
    observer.Library(OxObserveFilterCheckEnd, &filter, &event, enabled);
  }
  gTmngControl = saved;
  nlohmann::json stats = observer.Statistics();
  ASSERT_EQ(stats.size(), 1u);
  EXPECT_EQ(stats[0]["filter"], "scan");
  EXPECT_EQ(stats[0]["checked"], 3u);
  EXPECT_EQ(stats[0]["matched"], 2u);
  // Two measured checks, each one clock reading (7 ticks) long.
  EXPECT_EQ(stats[0]["measuredTime"], 14u);
}

}  // namespace
