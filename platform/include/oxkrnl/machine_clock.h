// Machine control of the clock. All kernel time (system time, interrupt time, tick count,
// performance counter) derives from one interrupt-time source, which is either the host's
// monotonic clock (real) or a manual clock that stands still until advanced.
#pragma once

#include <oxkrnl/types.h>

namespace oxm {

// 100-nanosecond units.
constexpr LONGLONG kMillisecond = 10'000;
constexpr LONGLONG kSecond = 10'000'000;

// Switches to a manual clock that stands still at the current time until advanced.
void UseManualClock();
// Switches back to the host's clock, continuing from the current time.
void UseRealClock();
bool IsManualClock();

// Moves the clock forward by delta100ns (which must not be negative). With the manual clock,
// time steps from one due time to the next: at each, every timer due fires (a periodic timer as
// often as it falls due), waits whose time-outs pass end, and the DPCs queued run before time
// moves on; the call returns when all of them have run. With the real clock, time jumps forward
// and what is then due fires the same way. Not to be called from a DPC.
void AdvanceClock(LONGLONG delta100ns);

// Current interrupt time (since boot) and system time (since 1601), in 100-nanosecond units.
LONGLONG InterruptTime();
LONGLONG SystemTime();
// The machine's boot time, in 100-nanosecond units since 1601.
LONGLONG BootTime();

// Converts a calendar date (UTC) to system time; 0 for a date before 1601, after 30827, or with
// a field out of range.
LONGLONG SystemTimeFromDate(int year, int month, int day, int hour = 0, int minute = 0, int second = 0);

}  // namespace oxm
