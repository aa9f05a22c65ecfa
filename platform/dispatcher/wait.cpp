// Dispatcher objects' common header, events, and the waits: KeWaitForSingleObject,
// KeWaitForMultipleObjects and KeDelayExecutionThread.
#include <oxkrnl/bugcheck.h>
#include <oxkrnl/dispatcher.h>
#include <oxkrnl/irql.h>
#include <oxkrnl/machine_dispatcher.h>
#include <oxkrnl/memory.h>

#include <limits>
#include <thread>

#include "core/verifier.h"
#include "dispatcher/clock_source.h"
#include "dispatcher/dispatcher_room.h"
#include "sync/lock_order.h"

namespace oxk {
namespace {

size_t gWaitingThreads = 0;  // blocked waits of threads that are not the kernel's own
std::condition_variable& gWaitingChanged = *new std::condition_variable;  // never destroyed: threads may wait at exit

DISPATCHER_HEADER* HeaderOf(PVOID object) { return static_cast<DISPATCHER_HEADER*>(object); }

bool IsSignalled(const DISPATCHER_HEADER* header) { return header->SignalState > 0; }

// Satisfying a wait on a synchronisation object resets it.
void Consume(DISPATCHER_HEADER* header) {
  if (header->Type == kEventSynchronization || header->Type == kTimerSynchronization) header->SignalState = 0;
}

bool AllSignalled(const ThreadWait& wait) {
  for (ULONG i = 0; i < wait.count; ++i) {
    if (!IsSignalled(HeaderOf(wait.blocks[i].Object))) return false;
  }
  return true;
}

void ConsumeAll(ThreadWait& wait) {
  for (ULONG i = 0; i < wait.count; ++i) Consume(HeaderOf(wait.blocks[i].Object));
}

bool TakeUserApc(ThreadWait& wait) {
  if (wait.thread == nullptr || !wait.thread->UserApcPending) return false;
  wait.thread->UserApcPending = false;
  return true;
}

NTSTATUS WaitForObjects(ULONG count, PVOID objects[], WAIT_TYPE type, KPROCESSOR_MODE mode, BOOLEAN alertable,
                        PLARGE_INTEGER timeout, PKWAIT_BLOCK blocks, const char* routine) {
  VerifyWaitIrql(timeout, routine);
  if (count == 0 || count > MAXIMUM_WAIT_OBJECTS || (blocks == nullptr && count > THREAD_WAIT_OBJECTS))
    BugCheckNamed(MAXIMUM_WAIT_OBJECTS_EXCEEDED, count, reinterpret_cast<ULONG_PTR>(blocks), 0, 0, routine);
  if (type != WaitAll && type != WaitAny) return STATUS_INVALID_PARAMETER_3;
  for (ULONG i = 0; i < count; ++i) VerifyObject(objects[i], kWaitableKinds, routine);

  ThreadWait& wait = CurrentWait();
  if (blocks == nullptr) blocks = wait.builtin;
  bool userApcWakes = mode == UserMode && alertable;
  std::unique_lock<std::mutex> lock(DispatcherLock());
  if (userApcWakes && TakeUserApc(wait)) return STATUS_USER_APC;

  // Link the blocks first: the satisfaction checks below read the objects through them.
  for (ULONG i = 0; i < count; ++i) {
    KWAIT_BLOCK* block = &blocks[i];
    block->Thread = &wait;
    block->Object = objects[i];
    block->WaitKey = static_cast<USHORT>(i);
    block->WaitType = static_cast<UCHAR>(type);
    block->BlockState = 0;
  }
  wait.count = count;
  wait.blocks = blocks;
  if (type == WaitAny) {
    for (ULONG i = 0; i < count; ++i) {
      if (!IsSignalled(HeaderOf(objects[i]))) continue;
      Consume(HeaderOf(objects[i]));
      wait.count = 0;
      return STATUS_WAIT_0 + static_cast<NTSTATUS>(i);
    }
  } else if (AllSignalled(wait)) {
    ConsumeAll(wait);
    wait.count = 0;
    return STATUS_WAIT_0;
  }
  std::optional<LONGLONG> deadline = DeadlineOf(timeout);
  if (deadline && *deadline <= ClockInterruptTime()) {
    wait.count = 0;
    return STATUS_TIMEOUT;
  }
  for (ULONG i = 0; i < count; ++i) {
    blocks[i].BlockState = 1;
    InsertTailList(&HeaderOf(objects[i])->WaitListHead, &blocks[i].WaitListEntry);
  }
  QueueThreadBlocking(wait);
  NTSTATUS status = BlockCurrentThread(lock, wait, deadline ? &*deadline : nullptr, STATUS_TIMEOUT, userApcWakes);
  QueueThreadResuming(wait);
  return status;
}

}  // namespace

std::mutex& DispatcherLock() {
  static std::mutex lock;
  return lock;
}

std::multimap<LONGLONG, ThreadWait*>& TimedWaits() {
  static std::multimap<LONGLONG, ThreadWait*> waits;
  return waits;
}

void InitializeHeader(DISPATCHER_HEADER* header, ObjectKind kind, LONG signalState) {
  header->Type = kind;
  header->Signature = kHeaderSignature;
  header->Flags = 0;
  header->Reserved = 0;
  header->SignalState = signalState;
  InitializeListHead(&header->WaitListHead);
}

void VerifyObject(const void* object, unsigned kinds, const char* routine) {
  const auto* header = static_cast<const DISPATCHER_HEADER*>(object);
  if (header == nullptr || header->Signature != kHeaderSignature || header->Type >= 32 ||
      (KindBit(static_cast<ObjectKind>(header->Type)) & kinds) == 0) {
    BugCheckNamed(0xC4 /* DRIVER_VERIFIER_DETECTED_VIOLATION */, kUninitializedObject,
                  reinterpret_cast<ULONG_PTR>(object), 0, 0, routine);
  }
}

void VerifyWaitIrql(const LARGE_INTEGER* timeout, const char* routine) {
  VerifyIrqlAtMost(timeout != nullptr && timeout->QuadPart == 0 ? DISPATCH_LEVEL : APC_LEVEL, routine);
}

void EndWait(ThreadWait& wait, NTSTATUS status) {
  for (ULONG i = 0; i < wait.count; ++i) {
    if (wait.blocks[i].BlockState == 0) continue;
    RemoveEntryList(&wait.blocks[i].WaitListEntry);
    wait.blocks[i].BlockState = 0;
  }
  wait.count = 0;
  wait.blocks = nullptr;
  // The thread stops counting as blocked when its wait ends, not when it next runs.
  if (wait.counted) {
    wait.counted = false;
    --gWaitingThreads;
  }
  if (wait.timed) {
    TimedWaits().erase(wait.timedPosition);
    wait.timed = false;
  }
  wait.status = status;
  wait.wake.notify_one();
}

void SatisfyWaiters(DISPATCHER_HEADER* header) {
  // Ending a wait unlinks its blocks, so the walk starts again after each one.
  bool ended = true;
  while (ended && IsSignalled(header)) {
    ended = false;
    for (PLIST_ENTRY entry = header->WaitListHead.Flink; entry != &header->WaitListHead; entry = entry->Flink) {
      KWAIT_BLOCK* block = CONTAINING_RECORD(entry, KWAIT_BLOCK, WaitListEntry);
      ThreadWait& wait = *static_cast<ThreadWait*>(block->Thread);
      if (block->WaitType == WaitAny) {
        Consume(header);
        EndWait(wait, STATUS_WAIT_0 + block->WaitKey);
        ended = true;
        break;
      }
      if (block->WaitType == WaitAll && AllSignalled(wait)) {
        ConsumeAll(wait);
        EndWait(wait, STATUS_WAIT_0);
        ended = true;
        break;
      }
    }
  }
}

NTSTATUS BlockCurrentThread(std::unique_lock<std::mutex>& lock, ThreadWait& wait, const LONGLONG* deadline,
                            NTSTATUS timeoutStatus, bool userApcWakes) {
  wait.counted = wait.thread == nullptr || !wait.thread->KernelOwned;
  if (wait.counted) {
    ++gWaitingThreads;
    gWaitingChanged.notify_all();
  }
  wait.status = STATUS_PENDING;
  wait.blocked = true;
  wait.userApcWakes = userApcWakes;
  if (deadline != nullptr) {
    wait.timed = true;
    wait.timeoutStatus = timeoutStatus;
    wait.timedPosition = TimedWaits().emplace(*deadline, &wait);
    WakeClockThread();
  }
  while (wait.status == STATUS_PENDING) wait.wake.wait(lock);
  wait.blocked = false;
  wait.userApcWakes = false;
  return wait.status;
}

std::optional<LONGLONG> DeadlineOf(const LARGE_INTEGER* timeout) {
  if (timeout == nullptr) return std::nullopt;
  LONGLONG now = ClockInterruptTime();
  LONGLONG value = timeout->QuadPart;
  if (value > 0) return value - ClockBootTime();
  constexpr LONGLONG kMax = std::numeric_limits<LONGLONG>::max();
  LONGLONG interval = value == std::numeric_limits<LONGLONG>::min() ? kMax : -value;
  return now > kMax - interval ? kMax : now + interval;
}

}  // namespace oxk

namespace oxm {

size_t WaitingThreadCount() {
  std::lock_guard<std::mutex> guard(oxk::DispatcherLock());
  return oxk::gWaitingThreads;
}

void WaitForWaitingThreads(size_t count) {
  std::unique_lock<std::mutex> lock(oxk::DispatcherLock());
  oxk::gWaitingChanged.wait(lock, [count] { return oxk::gWaitingThreads >= count; });
}

}  // namespace oxm

NTKERNELAPI void KeInitializeEvent(PRKEVENT Event, EVENT_TYPE Type, BOOLEAN State) {
  if (oxk::LockValidationOn()) oxk::LockInitialized(Event, oxk::LockKind::kEvent, __builtin_return_address(0));
  oxk::InitializeHeader(&Event->Header,
                        Type == SynchronizationEvent ? oxk::kEventSynchronization : oxk::kEventNotification,
                        State ? 1 : 0);
}

NTKERNELAPI LONG KeSetEvent(PRKEVENT Event, KPRIORITY Increment, BOOLEAN Wait) {
  oxk::VerifyIrqlAtMost(DISPATCH_LEVEL, "KeSetEvent");
  oxk::VerifyObject(Event, oxk::kEventKinds, "KeSetEvent");
  if (oxk::LockValidationOn()) oxk::EventSignalled(Event, __builtin_return_address(0));
  std::lock_guard<std::mutex> guard(oxk::DispatcherLock());
  LONG previous = Event->Header.SignalState;
  Event->Header.SignalState = 1;
  oxk::SatisfyWaiters(&Event->Header);
  return previous;
}

NTKERNELAPI LONG KeResetEvent(PRKEVENT Event) {
  oxk::VerifyIrqlAtMost(DISPATCH_LEVEL, "KeResetEvent");
  oxk::VerifyObject(Event, oxk::kEventKinds, "KeResetEvent");
  std::lock_guard<std::mutex> guard(oxk::DispatcherLock());
  LONG previous = Event->Header.SignalState;
  Event->Header.SignalState = 0;
  return previous;
}

NTKERNELAPI void KeClearEvent(PRKEVENT Event) {
  oxk::VerifyObject(Event, oxk::kEventKinds, "KeClearEvent");
  std::lock_guard<std::mutex> guard(oxk::DispatcherLock());
  Event->Header.SignalState = 0;
}

NTKERNELAPI LONG KeReadStateEvent(PRKEVENT Event) {
  oxk::VerifyObject(Event, oxk::kEventKinds, "KeReadStateEvent");
  std::lock_guard<std::mutex> guard(oxk::DispatcherLock());
  return Event->Header.SignalState;
}

NTKERNELAPI NTSTATUS KeWaitForSingleObject(PVOID Object, KWAIT_REASON WaitReason, KPROCESSOR_MODE WaitMode,
                                           BOOLEAN Alertable, PLARGE_INTEGER Timeout) {
  PVOID objects[1] = {Object};
  if (oxk::LockValidationOn() && (Timeout == nullptr || Timeout->QuadPart != 0))
    oxk::WaitBeginning(Object, oxk::LockKind::kEvent, __builtin_return_address(0), "KeWaitForSingleObject");
  return oxk::WaitForObjects(1, objects, WaitAny, WaitMode, Alertable, Timeout, nullptr, "KeWaitForSingleObject");
}

NTKERNELAPI NTSTATUS KeWaitForMultipleObjects(ULONG Count, PVOID Object[], WAIT_TYPE WaitType, KWAIT_REASON WaitReason,
                                              KPROCESSOR_MODE WaitMode, BOOLEAN Alertable, PLARGE_INTEGER Timeout,
                                              PKWAIT_BLOCK WaitBlockArray) {
  if (oxk::LockValidationOn() && (Timeout == nullptr || Timeout->QuadPart != 0)) {
    for (ULONG i = 0; i < Count; ++i)
      oxk::WaitBeginning(Object[i], oxk::LockKind::kEvent, __builtin_return_address(0), "KeWaitForMultipleObjects");
  }
  return oxk::WaitForObjects(Count, Object, WaitType, WaitMode, Alertable, Timeout, WaitBlockArray,
                             "KeWaitForMultipleObjects");
}

NTKERNELAPI NTSTATUS KeDelayExecutionThread(KPROCESSOR_MODE WaitMode, BOOLEAN Alertable, PLARGE_INTEGER Interval) {
  oxk::VerifyIrqlAtMost(APC_LEVEL, "KeDelayExecutionThread");
  if (oxk::LockValidationOn() && (Interval == nullptr || Interval->QuadPart != 0))
    oxk::WaitBeginning(nullptr, oxk::LockKind::kEvent, __builtin_return_address(0), "KeDelayExecutionThread");
  oxk::ThreadWait& wait = oxk::CurrentWait();
  bool userApcWakes = WaitMode == UserMode && Alertable;
  std::unique_lock<std::mutex> lock(oxk::DispatcherLock());
  if (userApcWakes && oxk::TakeUserApc(wait)) return STATUS_USER_APC;
  LARGE_INTEGER zero{};
  std::optional<LONGLONG> deadline = oxk::DeadlineOf(Interval != nullptr ? Interval : &zero);
  if (*deadline <= oxk::ClockInterruptTime()) {
    lock.unlock();
    std::this_thread::yield();
    return STATUS_SUCCESS;
  }
  wait.count = 0;
  oxk::QueueThreadBlocking(wait);
  NTSTATUS status = oxk::BlockCurrentThread(lock, wait, &*deadline, STATUS_SUCCESS, userApcWakes);
  oxk::QueueThreadResuming(wait);
  return status;
}
