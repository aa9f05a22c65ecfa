// Internal to the emulated kernel: the seam between the clock (system/clock.cpp), which owns the
// interrupt-time source, and the dispatcher, which owns what falls due as time passes.
//
// The clock's own lock is a leaf: these routines may be called with the dispatcher lock held,
// and the clock never calls the observer with its lock held.
#pragma once

#include <oxkrnl/types.h>

#include <chrono>

namespace oxk {

using HostClock = std::chrono::steady_clock;

// Current interrupt time, in 100-nanosecond units since boot.
LONGLONG ClockInterruptTime();
// The machine's boot time (system time at interrupt time 0).
LONGLONG ClockBootTime();
bool ClockIsManual();
// Sets the manual clock to time when that is later than it reads; ignored for the real clock.
void ClockSetManualTime(LONGLONG time);
// The host time at which the real clock reaches time, at most an hour from now (an hour from
// now for the manual clock).
HostClock::time_point ClockHostTimeAt(LONGLONG time);

// The dispatcher's side of the seam.
class ClockObserver {
 public:
  // AdvanceClock's work: for the manual clock, step the time up to target (ClockSetManualTime),
  // expiring what falls due on the way; for the real clock, which has already jumped to target,
  // expire what is now due. Returns when the DPCs queued on the way have run.
  virtual void AdvanceTo(LONGLONG target) = 0;
  // The clock switched between manual and real.
  virtual void ModeChanged() = 0;

 protected:
  ~ClockObserver() = default;
};

// Registers the observer (null to remove it). Waits for an AdvanceClock in progress.
void SetClockObserver(ClockObserver* observer);

}  // namespace oxk
