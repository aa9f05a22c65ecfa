// Boot and shutdown of the dispatcher room, and the machine controls that span it.
#include <oxkrnl/irql.h>
#include <oxkrnl/machine.h>

#include "core/rooms.h"
#include "core/verifier.h"
#include "dispatcher/dispatcher_room.h"

namespace oxk {

void DispatcherBoot(const oxm::MachineConfig&) {
  ThreadsBoot();
  DpcBoot();
  TimerBoot();
  WorkQueueBoot();
}

void DispatcherShutdown() {
  ThreadsCheckShutdown();
  // No more expiries; then what is queued runs to the end: work items, and the DPCs they and
  // earlier expiries queued.
  TimerShutdown();
  FlushDpcs();
  WorkQueueShutdown();
  DpcShutdown();
  ThreadsShutdown();
}

}  // namespace oxk

namespace oxm {

void RunAtIrql(KIRQL irql, const std::function<void()>& fn) {
  oxk::ThreadState& state = oxk::CurrentThread();
  KIRQL previous = state.irql;
  state.irql = irql;
  fn();
  if (state.irql != irql) oxk::BugCheckNamed(IRQL_UNEXPECTED_VALUE, state.irql, irql, 0, 0, "oxm::RunAtIrql");
  state.irql = previous;
}

uint64_t DpcCount() { return oxk::DpcRunCount(); }

}  // namespace oxm
