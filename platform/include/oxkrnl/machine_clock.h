// Machine control of the clock. All kernel time (system time, interrupt time, tick count,
// performance counter) derives from one interrupt-time source.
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

// Moves the manual clock forward. Every timer due in that span fires, its DPC runs, and the call
// returns only when they have run; waits whose time-outs pass end.
void AdvanceClock(LONGLONG delta100ns);

// Current interrupt time (since boot) and system time (since 1601), in 100-nanosecond units.
LONGLONG InterruptTime();
LONGLONG SystemTime();
// The machine's boot time, in 100-nanosecond units since 1601.
LONGLONG BootTime();

// Converts a calendar date (UTC) to system time.
LONGLONG SystemTimeFromDate(int year, int month, int day, int hour = 0, int minute = 0, int second = 0);

// Hooks that the dispatcher room registers to learn of clock changes (internal use).
using ClockAdvanceHook = void (*)(LONGLONG newInterruptTime);
void SetClockAdvanceHook(ClockAdvanceHook hook);

}  // namespace oxm
