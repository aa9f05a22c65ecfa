// The lock-order validator: orders that close a cycle stop the machine even when the run never
// deadlocks, and so do recursive acquisition, spin locks released out of nesting order, waits under
// a spin lock and threads that end holding a lock. Each fault runs in a death test, whose child
// process starts with an empty order graph.
#include <oxkrnl/machine_sync.h>

#include <thread>

#include "machine_fixture.h"

namespace {

class LockOrderTest : public oxtest::MachineTest {
 protected:
  void SetUp() override {
    MachineTest::SetUp();
    GTEST_FLAG_SET(death_test_style, "threadsafe");
  }
};

void TakeInOrder(PEX_PUSH_LOCK first, PEX_PUSH_LOCK second) NO_THREAD_SAFETY_ANALYSIS {
  FltAcquirePushLockExclusive(first);
  FltAcquirePushLockShared(second);
  FltReleasePushLock(second);
  FltReleasePushLock(first);
}

// Each thread alone is correct, and they never run at once, so the run cannot deadlock; the
// second order is still one that can, and it stops the machine naming both classes and where the
// first order was taken.
TEST_F(LockOrderTest, InversionAcrossTwoThreadsStopsWithoutADeadlock) {
  EXPECT_DEATH(
      ([] {
        EX_PUSH_LOCK a, b;
        FltInitializePushLock(&a);
        FltInitializePushLock(&b);
        oxm::NameLockClass(&a, "registry chains");
        oxm::NameLockClass(&b, "client filters");
        std::thread([&] { TakeInOrder(&a, &b); }).join();
        std::thread([&] { TakeInOrder(&b, &a); }).join();
      })(),
      "acquiring \"registry chains\" while holding \"client filters\" closes a cycle(.|\n)*"
      "first taken: \"registry chains\" \\(acquired in .*TakeInOrder.*\\) then \"client filters\"(.|\n)*"
      "STOP 0x000000C4 \\(0x0000000000006001, .*FltAcquirePushLockShared");
}

// The cycle closes only with its third order; the report lists the two orders it closes.
TEST_F(LockOrderTest, ThreeClassCycleStopsOnTheOrderThatClosesIt) {
  EXPECT_DEATH(
      ([] {
        EX_PUSH_LOCK a, b, c;
        for (auto [lock, name] : {std::pair{&a, "A"}, std::pair{&b, "B"}, std::pair{&c, "C"}}) {
          FltInitializePushLock(lock);
          oxm::NameLockClass(lock, name);
        }
        TakeInOrder(&a, &b);
        TakeInOrder(&b, &c);
        TakeInOrder(&a, &b);  // an order already known: no report
        fprintf(stderr, "consistent so far\n");
        TakeInOrder(&c, &a);
      })(),
      "consistent so far\n(.|\n)*acquiring \"A\" while holding \"C\"(.|\n)*"
      "first taken: \"A\" .* then \"B\"(.|\n)*first taken: \"B\" .* then \"C\"(.|\n)*STOP 0x000000C4 \\(0x0000000000006001");
}

TEST_F(LockOrderTest, ConsistentOrdersFromManyThreadsPass) {
  EX_PUSH_LOCK a, b;
  FltInitializePushLock(&a);
  FltInitializePushLock(&b);
  EX_SPIN_LOCK spin{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&]() NO_THREAD_SAFETY_ANALYSIS {
      for (int i = 0; i < 200; ++i) {
        TakeInOrder(&a, &b);
        FltAcquirePushLockShared(&b);
        KIRQL old = ExAcquireSpinLockExclusive(&spin);
        ExReleaseSpinLockExclusive(&spin, old);
        FltReleasePushLock(&b);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_NE(oxm::LockClassName(&a), oxm::LockClassName(&b));
}

void SharedThenExclusive(PEX_PUSH_LOCK lock) NO_THREAD_SAFETY_ANALYSIS {
  FltAcquirePushLockShared(lock);
  FltAcquirePushLockExclusive(lock);
}

void SharedTwiceOnSpinLock(PEX_SPIN_LOCK lock) NO_THREAD_SAFETY_ANALYSIS {
  KIRQL old = ExAcquireSpinLockShared(lock);
  ExAcquireSpinLockSharedAtDpcLevel(lock);
  ExReleaseSpinLockShared(lock, old);
}

// A writer waits for every reader, the caller included; a second shared acquisition waits behind
// any writer that arrived in between. Both are reported however the lock's word looks.
TEST_F(LockOrderTest, RecursiveAcquisitionOfOneLockStops) {
  EXPECT_DEATH(
      ([] {
        EX_PUSH_LOCK lock;
        FltInitializePushLock(&lock);
        SharedThenExclusive(&lock);
      })(),
      "exclusive acquisition in .*SharedThenExclusive.* already held shared(.|\n)*"
      "STOP 0x000000C4 \\(0x0000000000001000, 0x[0-9A-F]+, 0x0000000000000002.*FltAcquirePushLockExclusive");
  EXPECT_DEATH(
      ([] {
        EX_SPIN_LOCK lock{0};
        SharedTwiceOnSpinLock(&lock);
      })(),
      "STOP 0x000000C4 \\(0x0000000000001000, .*ExAcquireSpinLockSharedAtDpcLevel");
}

void WaitUnderSpinLock(PEX_SPIN_LOCK lock, PKEVENT event) NO_THREAD_SAFETY_ANALYSIS {
  ExAcquireSpinLockExclusive(lock);
  // The IRQL says PASSIVE_LEVEL, so only the held lock betrays the fault.
  KeLowerIrql(PASSIVE_LEVEL);
  LARGE_INTEGER timeout;
  timeout.QuadPart = -10000;
  KeWaitForSingleObject(event, Executive, KernelMode, FALSE, &timeout);
}

TEST_F(LockOrderTest, WaitWhileHoldingASpinLockStops) {
  EXPECT_DEATH(
      ([] {
        EX_SPIN_LOCK lock{0};
        oxm::NameLockClass(&lock, "queue lock");
        KEVENT event;
        KeInitializeEvent(&event, NotificationEvent, TRUE);
        WaitUnderSpinLock(&lock, &event);
      })(),
      "a wait in .*WaitUnderSpinLock.* while holding \"queue lock\"(.|\n)*"
      "STOP 0x000000C4 \\(0x0000000000006003, .*KeWaitForSingleObject");
}

void ReleaseOutOfOrder(PKSPIN_LOCK outer, PKSPIN_LOCK inner) NO_THREAD_SAFETY_ANALYSIS {
  KIRQL outerIrql, innerIrql;
  KeAcquireSpinLock(outer, &outerIrql);
  KeAcquireSpinLock(inner, &innerIrql);
  KeReleaseSpinLock(outer, outerIrql);  // back to PASSIVE_LEVEL with inner still held
}

void ReleaseAtDpcLevelOutOfOrder(PKSPIN_LOCK outer, PKSPIN_LOCK inner) NO_THREAD_SAFETY_ANALYSIS {
  KIRQL old;
  KeAcquireSpinLock(outer, &old);
  KeAcquireSpinLockAtDpcLevel(inner);
  KeReleaseSpinLockFromDpcLevel(outer);  // stays at DISPATCH_LEVEL: allowed
  KeReleaseSpinLock(inner, old);
}

TEST_F(LockOrderTest, SpinLockReleaseThatLowersTheIrqlUnderAnotherStops) {
  KSPIN_LOCK outer, inner;
  KeInitializeSpinLock(&outer);
  KeInitializeSpinLock(&inner);
  ReleaseAtDpcLevelOutOfOrder(&outer, &inner);
  EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
  EXPECT_DEATH(ReleaseOutOfOrder(&outer, &inner),
               "lowers the IRQL below DISPATCH_LEVEL while .* is still held(.|\n)*"
               "STOP 0x000000C4 \\(0x0000000000006002, .*KeReleaseSpinLock");
}

TEST_F(LockOrderTest, ThreadThatEndsHoldingALockStops) {
  EXPECT_DEATH(
      ([] {
        EX_PUSH_LOCK lock;
        FltInitializePushLock(&lock);
        oxm::NameLockClass(&lock, "forgotten");
        std::thread([&]() NO_THREAD_SAFETY_ANALYSIS { FltAcquirePushLockShared(&lock); }).join();
      })(),
      "a thread ends holding 1 lock\\(s\\); the last, \"forgotten\"(.|\n)*STOP 0x000000C4 \\(0x0000000000006004");
}

void WaitUnderLock(PEX_PUSH_LOCK lock, PKEVENT event) NO_THREAD_SAFETY_ANALYSIS {
  FltAcquirePushLockExclusive(lock);
  KeWaitForSingleObject(event, Executive, KernelMode, FALSE, nullptr);
  FltReleasePushLock(lock);
}

void SetUnderLock(PEX_PUSH_LOCK lock, PKEVENT event) NO_THREAD_SAFETY_ANALYSIS {
  FltAcquirePushLockExclusive(lock);
  KeSetEvent(event, IO_NO_INCREMENT, FALSE);
  FltReleasePushLock(lock);
}

// A waiter that holds the lock its event is set under waits for itself. The event here is already
// set, so the wait returns at once; the orders are what count.
TEST_F(LockOrderTest, WaitOnAnEventSetUnderTheWaitersLockStops) {
  EXPECT_DEATH(
      ([] {
        EX_PUSH_LOCK lock;
        FltInitializePushLock(&lock);
        oxm::NameLockClass(&lock, "connection lock");
        KEVENT event;
        KeInitializeEvent(&event, NotificationEvent, TRUE);
        oxm::NameLockClass(&event, "answer ready");
        WaitUnderLock(&lock, &event);
        SetUnderLock(&lock, &event);
      })(),
      "\"answer ready\" .* then \"connection lock\"(.|\n)*STOP 0x000000C4 \\(0x0000000000006001");
}

// A freed block's locks lose their class: a block of another tag at the same address gets its own.
TEST_F(LockOrderTest, PoolBlockLocksAreClassedByTagAndOffsetUntilFreed) {
  struct Record {
    ULONG64 header;
    EX_SPIN_LOCK lock;
  };
  auto touch = [](Record* record) NO_THREAD_SAFETY_ANALYSIS {
    record->lock.Value = 0;
    KIRQL old = ExAcquireSpinLockExclusive(&record->lock);
    ExReleaseSpinLockExclusive(&record->lock, old);
  };
  oxm::SetLookasideDepthLimit(0);
  auto* first = static_cast<Record*>(ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(Record), OX_TAG("lkA1")));
  ASSERT_NE(first, nullptr);
  touch(first);
  EXPECT_EQ(oxm::LockClassName(&first->lock), "executive spin lock at offset 8 of pool blocks tagged 'lkA1'");
  ExFreePoolWithTag(first, OX_TAG("lkA1"));
  EXPECT_EQ(oxm::LockClassName(&first->lock), "");
}

}  // namespace
