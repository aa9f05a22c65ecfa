// Callback objects: the \Callback directory, registration order and limits, notification at the
// caller's IRQL, removal that waits for a call in progress, and the power-state transitions of
// machine control. Also the flush of queued DPCs that a late timer cancellation relies on.
#include <gtest/gtest.h>
#include <oxkrnl/kernel.h>
#include <oxkrnl/machine.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "machine_fixture.h"

namespace {

class CallbacksTest : public oxtest::MachineTest {};
class CallbacksConcurrencyTest : public oxtest::MachineTest {};

struct Call {
  int routine;
  ULONG_PTR argument1;
  ULONG_PTR argument2;
  KIRQL irql;
};

struct Log {
  std::vector<Call> calls;
};

template <int N>
void Record(PVOID context, PVOID argument1, PVOID argument2) {
  static_cast<Log*>(context)->calls.push_back(
      {N, reinterpret_cast<ULONG_PTR>(argument1), reinterpret_cast<ULONG_PTR>(argument2), KeGetCurrentIrql()});
}

NTSTATUS Open(const std::u16string& name, ULONG attributes, BOOLEAN create, BOOLEAN allowMultiple,
              PCALLBACK_OBJECT* object) {
  UNICODE_STRING unicode{static_cast<USHORT>(name.size() * 2), static_cast<USHORT>(name.size() * 2),
                         const_cast<PWCH>(reinterpret_cast<const WCHAR*>(name.data()))};
  OBJECT_ATTRIBUTES attributesBlock;
  InitializeObjectAttributes(&attributesBlock, &unicode, attributes, nullptr, nullptr);
  return ExCreateCallback(object, &attributesBlock, create, allowMultiple);
}

TEST_F(CallbacksTest, PowerStateExistsAtBootAndOpensOnlyByItsName) {
  PCALLBACK_OBJECT object = nullptr;
  ASSERT_EQ(Open(u"\\callback\\powerstate", OBJ_CASE_INSENSITIVE, FALSE, TRUE, &object), STATUS_SUCCESS);
  ObDereferenceObject(object);
  // Without OBJ_CASE_INSENSITIVE the name must match exactly.
  EXPECT_EQ(Open(u"\\callback\\powerstate", 0, FALSE, TRUE, &object), STATUS_OBJECT_NAME_NOT_FOUND);
  EXPECT_EQ(Open(u"\\Callback\\Unknown", OBJ_CASE_INSENSITIVE, FALSE, TRUE, &object), STATUS_OBJECT_NAME_NOT_FOUND);
  OBJECT_ATTRIBUTES unnamed;
  InitializeObjectAttributes(&unnamed, nullptr, 0, nullptr, nullptr);
  EXPECT_EQ(ExCreateCallback(&object, &unnamed, FALSE, TRUE), STATUS_UNSUCCESSFUL);  // nothing to open
}

// Unnamed objects are made, never opened: a temporary one goes with its last reference, a
// permanent one only once it is made temporary. Machine control fails the next creation or
// registration and counts the live objects.
TEST_F(CallbacksTest, UnnamedObjectsLiveAsTheirReferencesAndPermanenceSay) {
  const size_t before = oxm::LiveCallbackObjectCount();
  OBJECT_ATTRIBUTES temporary, permanent;
  InitializeObjectAttributes(&temporary, nullptr, OBJ_KERNEL_HANDLE, nullptr, nullptr);
  InitializeObjectAttributes(&permanent, nullptr, OBJ_KERNEL_HANDLE | OBJ_PERMANENT, nullptr, nullptr);
  PCALLBACK_OBJECT first = nullptr, second = nullptr;
  ASSERT_EQ(ExCreateCallback(&first, &temporary, TRUE, FALSE), STATUS_SUCCESS);
  ASSERT_EQ(ExCreateCallback(&second, &permanent, TRUE, TRUE), STATUS_SUCCESS);
  EXPECT_NE(first, second);
  EXPECT_EQ(oxm::LiveCallbackObjectCount(), before + 2);
  Log log;
  PVOID registration = ExRegisterCallback(first, Record<1>, &log);
  ASSERT_NE(registration, nullptr);
  EXPECT_EQ(ExRegisterCallback(first, Record<2>, &log), nullptr);  // one routine only
  ExNotifyCallback(first, nullptr, nullptr);
  EXPECT_EQ(log.calls.size(), 1u);
  ObDereferenceObject(first);  // the registration keeps it
  EXPECT_EQ(oxm::LiveCallbackObjectCount(), before + 2);
  ExUnregisterCallback(registration);
  EXPECT_EQ(oxm::LiveCallbackObjectCount(), before + 1);
  ObDereferenceObject(second);  // permanent: stays
  EXPECT_EQ(oxm::LiveCallbackObjectCount(), before + 1);
  ObMakeTemporaryObject(second);
  EXPECT_EQ(oxm::LiveCallbackObjectCount(), before);

  oxm::FailNextCallbackCreation();
  EXPECT_EQ(ExCreateCallback(&first, &temporary, TRUE, TRUE), STATUS_INSUFFICIENT_RESOURCES);
  ASSERT_EQ(ExCreateCallback(&first, &temporary, TRUE, TRUE), STATUS_SUCCESS);  // once only
  oxm::FailNextCallbackRegistration();
  EXPECT_EQ(ExRegisterCallback(first, Record<1>, &log), nullptr);
  registration = ExRegisterCallback(first, Record<1>, &log);
  ASSERT_NE(registration, nullptr);
  ExUnregisterCallback(registration);
  ObDereferenceObject(first);
  EXPECT_EQ(oxm::LiveCallbackObjectCount(), before);
}

TEST_F(CallbacksTest, RoutinesRunInRegistrationOrderAtTheNotifiersIrql) {
  PCALLBACK_OBJECT object;
  ASSERT_EQ(Open(u"\\Callback\\Test", OBJ_CASE_INSENSITIVE | OBJ_PERMANENT, TRUE, TRUE, &object), STATUS_SUCCESS);
  Log log;
  PVOID second = ExRegisterCallback(object, Record<2>, &log);
  PVOID first = ExRegisterCallback(object, Record<1>, &log);
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(oxm::CallbackRegistrationCount(u"\\CALLBACK\\TEST"), 2u);

  oxm::RunAtIrql(DISPATCH_LEVEL, [&] { ExNotifyCallback(object, reinterpret_cast<PVOID>(7), reinterpret_cast<PVOID>(9)); });
  ASSERT_EQ(log.calls.size(), 2u);
  EXPECT_EQ(log.calls[0].routine, 2);
  EXPECT_EQ(log.calls[1].routine, 1);
  for (const Call& call : log.calls) {
    EXPECT_EQ(call.argument1, 7u);
    EXPECT_EQ(call.argument2, 9u);
    EXPECT_EQ(call.irql, DISPATCH_LEVEL);
  }

  ExUnregisterCallback(second);
  log.calls.clear();
  ExNotifyCallback(object, nullptr, nullptr);
  ASSERT_EQ(log.calls.size(), 1u);
  EXPECT_EQ(log.calls[0].routine, 1);
  ExUnregisterCallback(first);
  EXPECT_EQ(oxm::CallbackRegistrationCount(u"\\Callback\\Test"), 0u);
  ObMakeTemporaryObject(object);
  ObDereferenceObject(object);
}

TEST_F(CallbacksTest, SingleRoutineObjectRefusesASecondAndTemporaryObjectGoesWithItsLastReference) {
  PCALLBACK_OBJECT object;
  ASSERT_EQ(Open(u"\\Callback\\Single", 0, TRUE, FALSE, &object), STATUS_SUCCESS);
  // Opening an existing object ignores AllowMultipleCallbacks.
  PCALLBACK_OBJECT again;
  ASSERT_EQ(Open(u"\\Callback\\Single", 0, TRUE, TRUE, &again), STATUS_SUCCESS);
  EXPECT_EQ(again, object);
  ObDereferenceObject(again);

  Log log;
  PVOID registration = ExRegisterCallback(object, Record<1>, &log);
  ASSERT_NE(registration, nullptr);
  EXPECT_EQ(ExRegisterCallback(object, Record<2>, &log), nullptr);
  // The registration keeps the object alive after the creator's reference goes.
  ObDereferenceObject(object);
  ExNotifyCallback(object, nullptr, nullptr);
  EXPECT_EQ(log.calls.size(), 1u);
  ExUnregisterCallback(registration);
  EXPECT_EQ(Open(u"\\Callback\\Single", 0, FALSE, TRUE, &object), STATUS_OBJECT_NAME_NOT_FOUND);
}

TEST_F(CallbacksTest, MachineControlSendsPowerTransitionsAtPassiveLevel) {
  PCALLBACK_OBJECT object;
  ASSERT_EQ(Open(u"\\Callback\\PowerState", OBJ_CASE_INSENSITIVE, FALSE, FALSE, &object), STATUS_SUCCESS);
  Log log;
  PVOID registration = ExRegisterCallback(object, Record<1>, &log);
  oxm::RunAtIrql(APC_LEVEL, [] { oxm::PrepareForSleep(); });
  oxm::ResumeFromSleep();
  oxm::SendPowerStateNotification(PO_CB_AC_STATUS, 1);
  ExUnregisterCallback(registration);
  ObDereferenceObject(object);
  ASSERT_EQ(log.calls.size(), 3u);
  EXPECT_EQ(log.calls[0].argument1, PO_CB_SYSTEM_STATE_LOCK);
  EXPECT_EQ(log.calls[0].argument2, 0u);
  EXPECT_EQ(log.calls[1].argument1, PO_CB_SYSTEM_STATE_LOCK);
  EXPECT_EQ(log.calls[1].argument2, 1u);
  EXPECT_EQ(log.calls[2].argument1, PO_CB_AC_STATUS);
  for (const Call& call : log.calls) EXPECT_EQ(call.irql, PASSIVE_LEVEL);
}

struct Gate {
  std::atomic<bool> entered{false};
  std::atomic<bool> open{false};
  PVOID registration = nullptr;
};

void WaitAtGate(PVOID context, PVOID, PVOID) {
  auto* gate = static_cast<Gate*>(context);
  gate->entered = true;
  while (!gate->open) std::this_thread::yield();
}

void UnregisterSelf(PVOID context, PVOID, PVOID) { ExUnregisterCallback(static_cast<Gate*>(context)->registration); }

TEST_F(CallbacksConcurrencyTest, UnregisterWaitsForTheCallInProgress) {
  PCALLBACK_OBJECT object;
  ASSERT_EQ(Open(u"\\Callback\\Gate", 0, TRUE, TRUE, &object), STATUS_SUCCESS);
  Gate gate;
  PVOID registration = ExRegisterCallback(object, WaitAtGate, &gate);
  std::thread notifier([&] { ExNotifyCallback(object, nullptr, nullptr); });
  while (!gate.entered) std::this_thread::yield();

  std::atomic<bool> unregistered{false};
  std::thread remover([&] {
    ExUnregisterCallback(registration);
    unregistered = true;
  });
  for (int i = 0; i < 1000 && !unregistered; ++i) std::this_thread::yield();
  EXPECT_FALSE(unregistered);
  gate.open = true;
  remover.join();
  notifier.join();
  EXPECT_TRUE(unregistered);
  ObDereferenceObject(object);
}

TEST_F(CallbacksTest, UnregisterFromItsOwnRoutineStops) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        PCALLBACK_OBJECT object;
        Open(u"\\Callback\\Self", 0, TRUE, TRUE, &object);
        Gate gate;
        gate.registration = ExRegisterCallback(object, UnregisterSelf, &gate);
        ExNotifyCallback(object, nullptr, nullptr);
      },
      "STOP 0x000000C4 \\(0x0000000000006003");
}

// A timer whose DPC is already queued cannot be cancelled; flushing the DPC queue then waits until
// that DPC has run, also while another DPC holds the DPC thread.
struct TimerDpc {
  std::atomic<int> runs{0};
};

void CountRun(PKDPC, PVOID context, PVOID, PVOID) { ++static_cast<TimerDpc*>(context)->runs; }

void HoldDpcThread(PKDPC, PVOID context, PVOID, PVOID) {
  auto* gate = static_cast<Gate*>(context);
  gate->entered = true;
  while (!gate->open) std::this_thread::yield();
}

TEST_F(CallbacksConcurrencyTest, LateTimerCancelThenFlushWaitsForTheQueuedDpc) {
  Gate gate;
  KDPC holder;
  KeInitializeDpc(&holder, HoldDpcThread, &gate);
  ASSERT_TRUE(KeInsertQueueDpc(&holder, nullptr, nullptr));
  while (!gate.entered) std::this_thread::yield();

  TimerDpc counter;
  KTIMER timer;
  KDPC dpc;
  KeInitializeTimer(&timer);
  KeInitializeDpc(&dpc, CountRun, &counter);
  LARGE_INTEGER due;
  due.QuadPart = -oxm::kSecond;
  KeSetTimer(&timer, due, &dpc);
  std::thread advancer([] { oxm::AdvanceClock(oxm::kSecond); });
  // The expiry queues the DPC behind the holder; the timer is no longer set.
  while (KeReadStateTimer(&timer) == FALSE) std::this_thread::yield();
  EXPECT_FALSE(KeCancelTimer(&timer));
  std::atomic<bool> flushed{false};
  std::thread flusher([&] {
    KeFlushQueuedDpcs();
    flushed = true;
  });
  for (int i = 0; i < 1000 && !flushed; ++i) std::this_thread::yield();
  EXPECT_FALSE(flushed);
  gate.open = true;
  flusher.join();
  EXPECT_EQ(counter.runs, 1);
  advancer.join();
}

}  // namespace
