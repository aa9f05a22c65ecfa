// Timers, the expiry of timers and of wait time-outs, and how time reaches them: the clock
// thread follows the real clock; AdvanceClock steps the manual one.
#include <oxkrnl/dispatcher.h>
#include <oxkrnl/irql.h>
#include <oxkrnl/machine_clock.h>

#include <cstdio>
#include <cstdlib>
#include <limits>
#include <thread>
#include <utility>

#include "core/verifier.h"
#include "dispatcher/clock_source.h"
#include "dispatcher/dispatcher_room.h"

namespace oxk {
namespace {

using TimerKey = std::pair<LONGLONG, ULONGLONG>;  // due time, sequence

// Set timers by due time; guarded by the dispatcher lock.
std::map<TimerKey, PKTIMER>& Timers() {
  static std::map<TimerKey, PKTIMER> timers;
  return timers;
}
ULONGLONG gTimerSequence = 0;

std::condition_variable& gClockWake = *new std::condition_variable;  // never destroyed: threads may wait at exit
bool gClockStop = false;
// Never destroyed, so that a process exiting with the machine running does not join it.
std::thread& gClockThread = *new std::thread;

TimerKey KeyOf(const KTIMER* timer) { return {static_cast<LONGLONG>(timer->DueTime.QuadPart), timer->Sequence}; }

void InsertTimer(PKTIMER timer, LONGLONG due) {
  timer->DueTime.QuadPart = static_cast<ULONGLONG>(due);
  timer->Sequence = ++gTimerSequence;
  timer->Header.Flags |= kTimerInserted;
  Timers().emplace(KeyOf(timer), timer);
}

bool RemoveTimer(PKTIMER timer) {
  if ((timer->Header.Flags & kTimerInserted) == 0) return false;
  auto it = Timers().find(KeyOf(timer));
  if (it != Timers().end() && it->second == timer) Timers().erase(it);
  timer->Header.Flags &= static_cast<UCHAR>(~kTimerInserted);
  return true;
}

void ExpireTimer(PKTIMER timer, LONGLONG now) {
  LONGLONG due = static_cast<LONGLONG>(timer->DueTime.QuadPart);
  RemoveTimer(timer);
  if (timer->Period > 0) {
    // The next expiry keeps the cadence; periods already missed (a late real clock) are skipped.
    LONGLONG period = static_cast<LONGLONG>(timer->Period) * oxm::kMillisecond;
    LONGLONG next = due + period;
    if (next <= now) next += ((now - next) / period + 1) * period;
    InsertTimer(timer, next);
  }
  timer->Header.SignalState = 1;
  ObserveDispatch(oxm::DispatchEvent::TimerExpired, timer);
  SatisfyWaiters(&timer->Header);
  if (timer->Dpc != nullptr) {
    ULONGLONG systemTime = static_cast<ULONGLONG>(ClockBootTime() + due);
    InsertDpc(timer->Dpc, reinterpret_cast<PVOID>(static_cast<ULONG_PTR>(systemTime & 0xFFFFFFFFu)),
              reinterpret_cast<PVOID>(static_cast<ULONG_PTR>(systemTime >> 32)));
  }
}

void ClockThreadMain() {
  std::unique_lock<std::mutex> lock(DispatcherLock());
  while (!gClockStop) {
    if (ClockIsManual()) {
      gClockWake.wait(lock);
      continue;
    }
    ExpireDue(ClockInterruptTime());
    std::optional<LONGLONG> next = NextDeadline();
    if (next) {
      gClockWake.wait_until(lock, ClockHostTimeAt(*next));
    } else {
      gClockWake.wait(lock);
    }
  }
}

class DispatcherClock final : public ClockObserver {
 public:
  void AdvanceTo(LONGLONG target) override {
    if (OnDpcThread()) {
      std::fprintf(stderr, "oxm::AdvanceClock: called from a DPC routine\n");
      std::abort();
    }
    for (;;) {
      bool done = true;
      {
        std::lock_guard<std::mutex> guard(DispatcherLock());
        if (ClockIsManual()) {
          std::optional<LONGLONG> next = NextDeadline();
          if (next && *next <= target) {
            ClockSetManualTime(*next);
            done = false;
          } else {
            ClockSetManualTime(target);
          }
        }
        ExpireDue(ClockInterruptTime());
      }
      // The DPCs of this step run (and may set timers) before time moves on.
      FlushDpcs();
      if (done) return;
    }
  }

  void ModeChanged() override { WakeClockThread(); }
};

DispatcherClock gObserver;

void SetTimerAt(PKTIMER timer, LARGE_INTEGER dueTime, LONG period, PKDPC dpc, BOOLEAN* wasSet) {
  LONGLONG now = ClockInterruptTime();
  *wasSet = RemoveTimer(timer) ? TRUE : FALSE;
  timer->Header.SignalState = 0;
  timer->Dpc = dpc;
  timer->Period = period > 0 ? period : 0;
  LONGLONG due;
  if (dueTime.QuadPart < 0) {
    constexpr LONGLONG kMax = std::numeric_limits<LONGLONG>::max();
    LONGLONG interval = dueTime.QuadPart == std::numeric_limits<LONGLONG>::min() ? kMax : -dueTime.QuadPart;
    due = now > kMax - interval ? kMax : now + interval;
  } else {
    due = dueTime.QuadPart - ClockBootTime();
  }
  InsertTimer(timer, due);
  if (due <= now) {
    ExpireDue(now);
    return;
  }
  WakeClockThread();
}

}  // namespace

std::optional<LONGLONG> NextDeadline() {
  std::optional<LONGLONG> next;
  if (!Timers().empty()) next = Timers().begin()->first.first;
  if (!TimedWaits().empty()) {
    LONGLONG wait = TimedWaits().begin()->first;
    if (!next || wait < *next) next = wait;
  }
  return next;
}

void ExpireDue(LONGLONG now) {
  for (;;) {
    auto timer = Timers().begin();
    auto wait = TimedWaits().begin();
    bool timerDue = timer != Timers().end() && timer->first.first <= now;
    bool waitDue = wait != TimedWaits().end() && wait->first <= now;
    // In time order; a timer goes before a wait that ends at the same time.
    if (timerDue && (!waitDue || timer->first.first <= wait->first)) {
      ExpireTimer(timer->second, now);
      continue;
    }
    if (waitDue) {
      EndWait(*wait->second, wait->second->timeoutStatus);
      continue;
    }
    return;
  }
}

void WakeClockThread() { gClockWake.notify_all(); }

void TimerBoot() {
  {
    std::lock_guard<std::mutex> guard(DispatcherLock());
    Timers().clear();
    gTimerSequence = 0;
    gClockStop = false;
  }
  gClockThread = std::thread(ClockThreadMain);
  SetClockObserver(&gObserver);
}

void TimerShutdown() {
  SetClockObserver(nullptr);
  {
    std::lock_guard<std::mutex> guard(DispatcherLock());
    gClockStop = true;
    gClockWake.notify_all();
  }
  if (gClockThread.joinable()) gClockThread.join();
  // Timers still set belong to memory the machine no longer vouches for; they are forgotten.
  std::lock_guard<std::mutex> guard(DispatcherLock());
  Timers().clear();
}

}  // namespace oxk

NTKERNELAPI void KeInitializeTimerEx(PKTIMER Timer, TIMER_TYPE Type) {
  // Re-initialising a timer that is still set takes it out of the timer queue first.
  if (Timer->Header.Signature == oxk::kHeaderSignature &&
      (Timer->Header.Type == oxk::kTimerNotification || Timer->Header.Type == oxk::kTimerSynchronization)) {
    std::lock_guard<std::mutex> guard(oxk::DispatcherLock());
    oxk::RemoveTimer(Timer);
  }
  oxk::InitializeHeader(&Timer->Header,
                        Type == SynchronizationTimer ? oxk::kTimerSynchronization : oxk::kTimerNotification, 0);
  Timer->DueTime.QuadPart = 0;
  Timer->Sequence = 0;
  Timer->Dpc = nullptr;
  Timer->Period = 0;
  Timer->Reserved = 0;
}

NTKERNELAPI void KeInitializeTimer(PKTIMER Timer) { KeInitializeTimerEx(Timer, NotificationTimer); }

NTKERNELAPI BOOLEAN KeSetTimerEx(PKTIMER Timer, LARGE_INTEGER DueTime, LONG Period, PKDPC Dpc) {
  oxk::VerifyIrqlAtMost(DISPATCH_LEVEL, "KeSetTimerEx");
  oxk::VerifyObject(Timer, oxk::kTimerKinds, "KeSetTimerEx");
  std::lock_guard<std::mutex> guard(oxk::DispatcherLock());
  BOOLEAN wasSet;
  oxk::SetTimerAt(Timer, DueTime, Period, Dpc, &wasSet);
  return wasSet;
}

NTKERNELAPI BOOLEAN KeSetTimer(PKTIMER Timer, LARGE_INTEGER DueTime, PKDPC Dpc) {
  oxk::VerifyIrqlAtMost(DISPATCH_LEVEL, "KeSetTimer");
  oxk::VerifyObject(Timer, oxk::kTimerKinds, "KeSetTimer");
  std::lock_guard<std::mutex> guard(oxk::DispatcherLock());
  BOOLEAN wasSet;
  oxk::SetTimerAt(Timer, DueTime, 0, Dpc, &wasSet);
  return wasSet;
}

NTKERNELAPI BOOLEAN KeCancelTimer(PKTIMER Timer) {
  oxk::VerifyIrqlAtMost(DISPATCH_LEVEL, "KeCancelTimer");
  oxk::VerifyObject(Timer, oxk::kTimerKinds, "KeCancelTimer");
  std::lock_guard<std::mutex> guard(oxk::DispatcherLock());
  return oxk::RemoveTimer(Timer) ? TRUE : FALSE;
}

NTKERNELAPI BOOLEAN KeReadStateTimer(PKTIMER Timer) {
  oxk::VerifyObject(Timer, oxk::kTimerKinds, "KeReadStateTimer");
  std::lock_guard<std::mutex> guard(oxk::DispatcherLock());
  return Timer->Header.SignalState != 0 ? TRUE : FALSE;
}
