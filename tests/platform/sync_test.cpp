// Spin locks, executive shared spin locks, push locks and rundown protection.
#include <atomic>
#include <latch>
#include <thread>
#include <vector>

#include "machine_fixture.h"

namespace {

class SyncTest : public oxtest::MachineTest {};

template <typename F>
void AtIrql(KIRQL irql, F&& body) {
  KIRQL old;
  KeRaiseIrql(irql, &old);
  body();
  KeLowerIrql(old);
}

// ---------------------------------------------------------------------------------------------
// IRQL behaviour of the spin locks.

TEST_F(SyncTest, SpinLocksRaiseToDispatchAndRestoreTheCallersLevel) {
  KSPIN_LOCK classic;
  KeInitializeSpinLock(&classic);
  EX_SPIN_LOCK executive{0};
  for (KIRQL start : {KIRQL{PASSIVE_LEVEL}, KIRQL{APC_LEVEL}}) {
    AtIrql(start, [&]() NO_THREAD_SAFETY_ANALYSIS {
      KIRQL old;
      KeAcquireSpinLock(&classic, &old);
      EXPECT_EQ(old, start);
      EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
      KeReleaseSpinLock(&classic, old);
      EXPECT_EQ(KeGetCurrentIrql(), start);

      old = ExAcquireSpinLockShared(&executive);
      EXPECT_EQ(old, start);
      EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
      ExReleaseSpinLockShared(&executive, old);
      EXPECT_EQ(KeGetCurrentIrql(), start);

      old = ExAcquireSpinLockExclusive(&executive);
      EXPECT_EQ(old, start);
      EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
      ExReleaseSpinLockExclusive(&executive, old);
      EXPECT_EQ(KeGetCurrentIrql(), start);
    });
  }
  AtIrql(DISPATCH_LEVEL, [&]() NO_THREAD_SAFETY_ANALYSIS {
    KeAcquireSpinLockAtDpcLevel(&classic);
    KeReleaseSpinLockFromDpcLevel(&classic);
    ExAcquireSpinLockSharedAtDpcLevel(&executive);
    ExReleaseSpinLockSharedFromDpcLevel(&executive);
    ExAcquireSpinLockExclusiveAtDpcLevel(&executive);
    ExReleaseSpinLockExclusiveFromDpcLevel(&executive);
    EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
  });
  EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
}

KSPIN_LOCK gClassic;
EX_SPIN_LOCK gExecutive;
EX_PUSH_LOCK gPush;

void AcquireClassicTwice() NO_THREAD_SAFETY_ANALYSIS {
  KIRQL old;
  KeAcquireSpinLock(&gClassic, &old);
  KeAcquireSpinLock(&gClassic, &old);
}

void ReleaseUnownedClassic() NO_THREAD_SAFETY_ANALYSIS {
  KIRQL old;
  KeRaiseIrql(DISPATCH_LEVEL, &old);
  KeReleaseSpinLock(&gClassic, old);
}

void ReleaseUnheldShared() NO_THREAD_SAFETY_ANALYSIS {
  KIRQL old;
  KeRaiseIrql(DISPATCH_LEVEL, &old);
  ExReleaseSpinLockShared(&gExecutive, old);
}

void AcquireExclusiveAtHighLevel() NO_THREAD_SAFETY_ANALYSIS {
  KIRQL old;
  KeRaiseIrql(HIGH_LEVEL, &old);
  ExAcquireSpinLockExclusive(&gExecutive);
}

void PushLockAtDispatch(bool exclusive) NO_THREAD_SAFETY_ANALYSIS {
  KIRQL old;
  KeRaiseIrql(DISPATCH_LEVEL, &old);
  if (exclusive) {
    FltAcquirePushLockExclusive(&gPush);
  } else {
    FltAcquirePushLockShared(&gPush);
  }
}

void AcquirePushLockTwice() NO_THREAD_SAFETY_ANALYSIS {
  FltAcquirePushLockExclusive(&gPush);
  FltAcquirePushLockExclusive(&gPush);
}

void AcquirePushLockExclusiveThenShared() NO_THREAD_SAFETY_ANALYSIS {
  FltAcquirePushLockExclusive(&gPush);
  FltAcquirePushLockShared(&gPush);
}

void ReleaseUnheldPushLock() NO_THREAD_SAFETY_ANALYSIS { FltReleasePushLock(&gPush); }

void DeleteHeldPushLock() NO_THREAD_SAFETY_ANALYSIS {
  FltAcquirePushLockShared(&gPush);
  FltDeletePushLock(&gPush);
}

TEST_F(SyncTest, LockMisuseStopsNamingTheRoutine) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  KeInitializeSpinLock(&gClassic);
  gExecutive.Value = 0;
  FltInitializePushLock(&gPush);
  struct Case {
    const char* name;
    void (*fault)();
    const char* stop;
  } cases[] = {
      {"classic at DPC level from passive", []() NO_THREAD_SAFETY_ANALYSIS { KeAcquireSpinLockAtDpcLevel(&gClassic); },
       "STOP 0x00000008 \\(0x[0-9A-F]+, 0x0000000000000000, .*KeAcquireSpinLockAtDpcLevel"},
      {"classic acquired twice", AcquireClassicTwice, "STOP 0x0000000F .*KeAcquireSpinLock"},
      {"classic released unowned", ReleaseUnownedClassic, "STOP 0x00000010 .*KeReleaseSpinLock"},
      {"shared at DPC level from passive", []() NO_THREAD_SAFETY_ANALYSIS { ExAcquireSpinLockSharedAtDpcLevel(&gExecutive); },
       "STOP 0x00000008 .*ExAcquireSpinLockSharedAtDpcLevel"},
      {"shared released unheld", ReleaseUnheldShared, "STOP 0x00000010 .*ExReleaseSpinLockShared"},
      {"exclusive above dispatch", AcquireExclusiveAtHighLevel,
       "STOP 0x0000000A \\(0x0000000000000000, 0x000000000000000F, .*ExAcquireSpinLockExclusive"},
      {"push lock shared at dispatch", [] { PushLockAtDispatch(false); },
       "STOP 0x0000000A \\(0x0000000000000000, 0x0000000000000002, .*FltAcquirePushLockShared"},
      {"push lock exclusive at dispatch", [] { PushLockAtDispatch(true); },
       "STOP 0x0000000A \\(0x0000000000000000, 0x0000000000000002, .*FltAcquirePushLockExclusive"},
      {"push lock acquired twice", AcquirePushLockTwice,
       "STOP 0x000000C4 \\(0x0000000000001000, .*FltAcquirePushLockExclusive"},
      {"push lock shared under own exclusive", AcquirePushLockExclusiveThenShared,
       "STOP 0x000000C4 \\(0x0000000000001000, .*FltAcquirePushLockShared"},
      {"push lock released unheld", ReleaseUnheldPushLock, "STOP 0x000000C4 \\(0x0000000000005001, .*FltReleasePushLock"},
      {"push lock deleted held", DeleteHeldPushLock, "STOP 0x000000C4 \\(0x0000000000005002, .*FltDeletePushLock"},
  };
  for (const Case& c : cases) EXPECT_DEATH(c.fault(), c.stop) << c.name;
}

TEST_F(SyncTest, PushLockHoldDisablesNormalKernelApcs) {
  EX_PUSH_LOCK lock;
  FltInitializePushLock(&lock);
  auto check = [&](bool exclusive) NO_THREAD_SAFETY_ANALYSIS {
    EXPECT_FALSE(KeAreApcsDisabled());
    if (exclusive) {
      FltAcquirePushLockExclusive(&lock);
    } else {
      FltAcquirePushLockShared(&lock);
    }
    EXPECT_TRUE(KeAreApcsDisabled());
    FltReleasePushLock(&lock);
    EXPECT_FALSE(KeAreApcsDisabled());
  };
  check(false);
  check(true);
  // At APC_LEVEL APCs are off anyway; the lock works there and leaves the level alone.
  AtIrql(APC_LEVEL, [&]() NO_THREAD_SAFETY_ANALYSIS {
    FltAcquirePushLockShared(&lock);
    FltReleasePushLock(&lock);
    FltAcquirePushLockExclusive(&lock);
    FltReleasePushLock(&lock);
    EXPECT_EQ(KeGetCurrentIrql(), APC_LEVEL);
  });
  FltDeletePushLock(&lock);
}

TEST_F(SyncTest, ClassicSpinLockExcludes) {
  KSPIN_LOCK lock;
  KeInitializeSpinLock(&lock);
  long counter = 0;  // plain: the lock alone orders the increments
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 5000; ++i) {
        KIRQL old;
        KeAcquireSpinLock(&lock, &old);
        ++counter;
        KeReleaseSpinLock(&lock, old);
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(counter, 8 * 5000);
}

// ---------------------------------------------------------------------------------------------
// Readers-writer behaviour, shared by the executive spin lock (both forms) and the push lock.

struct ExSpinLockOps {
  EX_SPIN_LOCK lock{0};
  KIRQL Shared() NO_THREAD_SAFETY_ANALYSIS { return ExAcquireSpinLockShared(&lock); }
  void Unshared(KIRQL old) NO_THREAD_SAFETY_ANALYSIS { ExReleaseSpinLockShared(&lock, old); }
  KIRQL Exclusive() NO_THREAD_SAFETY_ANALYSIS { return ExAcquireSpinLockExclusive(&lock); }
  void Unexclusive(KIRQL old) NO_THREAD_SAFETY_ANALYSIS { ExReleaseSpinLockExclusive(&lock, old); }
  ULONG_PTR Word() const { return static_cast<ULONG>(__atomic_load_n(&lock.Value, __ATOMIC_SEQ_CST)); }
  static constexpr ULONG_PTR kWriterBit = 0x80000000u;
  static constexpr ULONG_PTR kBiasBit = 0x40000000u;
};

struct ExSpinLockDpcOps : ExSpinLockOps {
  KIRQL Shared() NO_THREAD_SAFETY_ANALYSIS {
    KIRQL old = KeRaiseIrqlToDpcLevel();
    ExAcquireSpinLockSharedAtDpcLevel(&lock);
    return old;
  }
  void Unshared(KIRQL old) NO_THREAD_SAFETY_ANALYSIS {
    ExReleaseSpinLockSharedFromDpcLevel(&lock);
    KeLowerIrql(old);
  }
  KIRQL Exclusive() NO_THREAD_SAFETY_ANALYSIS {
    KIRQL old = KeRaiseIrqlToDpcLevel();
    ExAcquireSpinLockExclusiveAtDpcLevel(&lock);
    return old;
  }
  void Unexclusive(KIRQL old) NO_THREAD_SAFETY_ANALYSIS {
    ExReleaseSpinLockExclusiveFromDpcLevel(&lock);
    KeLowerIrql(old);
  }
};

struct PushLockOps {
  PushLockOps() { FltInitializePushLock(&lock); }
  ~PushLockOps() { FltDeletePushLock(&lock); }
  EX_PUSH_LOCK lock;
  KIRQL Shared() NO_THREAD_SAFETY_ANALYSIS {
    FltAcquirePushLockShared(&lock);
    return PASSIVE_LEVEL;
  }
  void Unshared(KIRQL) NO_THREAD_SAFETY_ANALYSIS { FltReleasePushLock(&lock); }
  KIRQL Exclusive() NO_THREAD_SAFETY_ANALYSIS {
    FltAcquirePushLockExclusive(&lock);
    return PASSIVE_LEVEL;
  }
  void Unexclusive(KIRQL) NO_THREAD_SAFETY_ANALYSIS { FltReleasePushLock(&lock); }
  ULONG_PTR Word() const { return __atomic_load_n(&lock.Value, __ATOMIC_SEQ_CST); }
  static constexpr ULONG_PTR kWriterBit = ULONG_PTR{1} << 63;
  static constexpr ULONG_PTR kBiasBit = ULONG_PTR{1} << 62;
};

template <typename Ops>
class SyncReaderWriterTest : public oxtest::MachineTest {};
using LockKinds = ::testing::Types<ExSpinLockOps, ExSpinLockDpcOps, PushLockOps>;
TYPED_TEST_SUITE(SyncReaderWriterTest, LockKinds);

// Two plain fields that a writer changes one after the other; a reader holding the lock shared
// must always see them equal. ThreadSanitizer checks that the lock orders every access.
struct Pair {
  long first = 0;
  long second = 0;
};

template <typename Ops>
void RunReadersAndWriters(Ops& ops, int readers, int writers, int writes, std::atomic<long>& violations) {
  Pair data;
  std::atomic<bool> writing{true};
  std::atomic<long> reads{0};
  std::vector<std::thread> readerThreads, writerThreads;
  for (int r = 0; r < readers; ++r)
    readerThreads.emplace_back([&] {
      // Readers keep the lock busy until every writer is done: writers must still get through.
      do {
        KIRQL old = ops.Shared();
        long first = data.first;
        for (int spin = 0; spin < 20; ++spin) __builtin_ia32_pause();
        if (first != data.second) ++violations;
        ops.Unshared(old);
        ++reads;
      } while (writing.load(std::memory_order_relaxed));
    });
  for (int w = 0; w < writers; ++w)
    writerThreads.emplace_back([&] {
      for (int i = 0; i < writes; ++i) {
        KIRQL old = ops.Exclusive();
        ++data.first;
        for (int spin = 0; spin < 20; ++spin) __builtin_ia32_pause();
        ++data.second;
        ops.Unexclusive(old);
      }
    });
  for (auto& th : writerThreads) th.join();
  writing = false;
  for (auto& th : readerThreads) th.join();
  EXPECT_EQ(data.first, long{writers} * writes);
  EXPECT_EQ(data.second, data.first);
  EXPECT_GE(reads.load(), long{readers});
}

TYPED_TEST(SyncReaderWriterTest, ReadersNeverSeeAPartialWriteAndWritersGetThrough) {
  TypeParam ops;
  std::atomic<long> violations{0};
  RunReadersAndWriters(ops, 8, 2, 1000, violations);
  EXPECT_EQ(violations.load(), 0);
}

// Bias the lock, then hold it shared: the hold does not touch the lock word, yet a writer that
// arrives claims the word and waits for this reader before it gets in.
TYPED_TEST(SyncReaderWriterTest, ReaderHoldingThroughItsSlotStillExcludesAWriter) {
  TypeParam ops;
  for (int i = 0; i < 100000 && (ops.Word() & TypeParam::kBiasBit) == 0; ++i) {
    ops.Unshared(ops.Shared());
    std::this_thread::yield();
  }
  ASSERT_NE(ops.Word() & TypeParam::kBiasBit, 0u);
  ULONG_PTR before = ops.Word();
  KIRQL old = ops.Shared();
  EXPECT_EQ(ops.Word(), before);

  std::atomic<bool> writerIn{false};
  std::thread writer([&] {
    KIRQL o = ops.Exclusive();
    writerIn = true;
    ops.Unexclusive(o);
  });
  while ((ops.Word() & TypeParam::kWriterBit) == 0 && !writerIn.load()) std::this_thread::yield();
  EXPECT_EQ(ops.Word() & TypeParam::kBiasBit, 0u);
  for (int i = 0; i < 100; ++i) std::this_thread::yield();
  EXPECT_FALSE(writerIn.load());
  ops.Unshared(old);
  writer.join();
  EXPECT_TRUE(writerIn.load());
}

// More live threads than reader slots: threads share slots, and holds move between them.
TYPED_TEST(SyncReaderWriterTest, MoreThreadsThanReaderSlotsStillExclude) {
  TypeParam ops;
  constexpr int kThreads = 160;
  Pair data;
  std::atomic<long> violations{0};
  std::latch allAlive(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      ops.Unshared(ops.Shared());
      allAlive.arrive_and_wait();
      for (int i = 0; i < 100; ++i) {
        if (t % 32 == 0 && i % 10 == 0) {
          KIRQL old = ops.Exclusive();
          ++data.first;
          ++data.second;
          ops.Unexclusive(old);
          continue;
        }
        KIRQL old = ops.Shared();
        if (data.first != data.second) ++violations;
        ops.Unshared(old);
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(violations.load(), 0);
  EXPECT_EQ(data.first, 5 * 10);
  EXPECT_EQ(ops.Word() & ~TypeParam::kBiasBit, 0u);
}

// ---------------------------------------------------------------------------------------------
// Converting a shared executive spin lock hold.

LONG TryConvert(PEX_SPIN_LOCK lock) NO_THREAD_SAFETY_ANALYSIS { return ExTryConvertSharedSpinLockExclusive(lock); }

TEST_F(SyncTest, TryConvertSucceedsOnlyForTheSoleReader) {
  ExSpinLockOps ops;
  // Several rounds, so that holds both in a reader slot and on the word are converted.
  for (int round = 0; round < 3; ++round) {
    KIRQL old = ops.Shared();
    ASSERT_TRUE(TryConvert(&ops.lock));
    EXPECT_NE(ops.Word() & ExSpinLockOps::kWriterBit, 0u);
    std::atomic<bool> readerIn{false};
    std::thread reader([&] {
      KIRQL o = ops.Shared();
      readerIn = true;
      ops.Unshared(o);
    });
    for (int i = 0; i < 100; ++i) std::this_thread::yield();
    EXPECT_FALSE(readerIn.load());
    ops.Unexclusive(old);
    reader.join();
    EXPECT_TRUE(readerIn.load());
  }

  // With another reader in: the attempt fails, and that reader (holding through its slot, the
  // lock being biased) still keeps a writer out afterwards.
  for (int i = 0; i < 100000 && (ops.Word() & ExSpinLockOps::kBiasBit) == 0; ++i) ops.Unshared(ops.Shared());
  std::latch held(1), done(1);
  std::thread other([&] {
    KIRQL o = ops.Shared();
    held.count_down();
    done.wait();
    ops.Unshared(o);
  });
  held.wait();
  KIRQL old = ops.Shared();
  EXPECT_FALSE(TryConvert(&ops.lock));
  EXPECT_EQ(ops.Word() & ExSpinLockOps::kWriterBit, 0u);
  ops.Unshared(old);
  std::atomic<bool> writerIn{false};
  std::thread writer([&] {
    KIRQL o = ops.Exclusive();
    writerIn = true;
    ops.Unexclusive(o);
  });
  while ((ops.Word() & ExSpinLockOps::kWriterBit) == 0 && !writerIn.load()) std::this_thread::yield();
  for (int i = 0; i < 100; ++i) std::this_thread::yield();
  EXPECT_FALSE(writerIn.load());
  done.count_down();
  other.join();
  writer.join();
  EXPECT_TRUE(writerIn.load());
}

// ---------------------------------------------------------------------------------------------
// Rundown protection.

class RundownTest : public oxtest::MachineTest {};

TEST_F(RundownTest, AcquireFailsOnceRundownBeginsUntilReinitialised) {
  EX_RUNDOWN_REF ref;
  ExInitializeRundownProtection(&ref);
  ASSERT_TRUE(ExAcquireRundownProtection(&ref));
  ASSERT_TRUE(ExAcquireRundownProtectionEx(&ref, 3));

  std::atomic<bool> released{false};
  std::thread holder([&] {
    // The wait has begun as soon as acquisition fails.
    while (ExAcquireRundownProtection(&ref)) ExReleaseRundownProtection(&ref);
    released = true;
    ExReleaseRundownProtectionEx(&ref, 3);
    ExReleaseRundownProtection(&ref);
  });
  ExWaitForRundownProtectionRelease(&ref);
  EXPECT_TRUE(released.load());
  holder.join();

  EXPECT_FALSE(ExAcquireRundownProtection(&ref));
  ExRundownCompleted(&ref);
  EXPECT_FALSE(ExAcquireRundownProtection(&ref));
  EXPECT_FALSE(ExAcquireRundownProtectionEx(&ref, 2));
  ExReInitializeRundownProtection(&ref);
  EXPECT_TRUE(ExAcquireRundownProtection(&ref));
  ExReleaseRundownProtection(&ref);
  ExWaitForRundownProtectionRelease(&ref);  // nobody holds it: returns at once
}

TEST_F(RundownTest, NoHolderRemainsOnceTheWaitReturns) {
  EX_RUNDOWN_REF ref;
  ExInitializeRundownProtection(&ref);
  std::atomic<bool> waitReturned{false};
  std::atomic<long> lateHolders{0}, holds{0};
  std::atomic<bool> stop{false};
  std::latch started(8);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      started.count_down();
      while (!stop.load()) {
        if (!ExAcquireRundownProtectionEx(&ref, 2)) continue;
        if (waitReturned.load()) ++lateHolders;
        ++holds;
        std::this_thread::yield();
        ExReleaseRundownProtectionEx(&ref, 2);
      }
    });
  started.wait();
  while (holds.load() < 1000) std::this_thread::yield();
  ExWaitForRundownProtectionRelease(&ref);
  waitReturned = true;
  for (int i = 0; i < 1000; ++i) std::this_thread::yield();
  stop = true;
  for (auto& th : threads) th.join();
  EXPECT_EQ(lateHolders.load(), 0);
}

// Cache-aware: a hold taken on one processor and given back on another still counts once, the
// wait returns only when the last hold is gone, and nothing is acquired after it returned.
TEST_F(RundownTest, CacheAware_HoldsMoveBetweenProcessorsAndTheWaitSeesThemAll) {
  PEX_RUNDOWN_REF_CACHE_AWARE ref = ExAllocateCacheAwareRundownProtection(NonPagedPoolNx, 'tsRC');
  ASSERT_NE(ref, nullptr);
  ASSERT_TRUE(ExAcquireRundownProtectionCacheAwareEx(ref, 2));  // this thread's processor
  ULONG taken = KeGetCurrentProcessorNumber();
  std::atomic<bool> waitReturned{false};
  std::thread waiter([&] {
    ExWaitForRundownProtectionReleaseCacheAware(ref);
    waitReturned = true;
  });
  while (ExAcquireRundownProtectionCacheAware(ref)) ExReleaseRundownProtectionCacheAware(ref);  // the wait has begun
  for (int i = 0; i < 1000; ++i) std::this_thread::yield();
  EXPECT_FALSE(waitReturned.load());
  std::thread releaser([&] {
    EXPECT_NE(KeGetCurrentProcessorNumber(), taken) << "released on another processor";
    ExReleaseRundownProtectionCacheAware(ref);
    for (int i = 0; i < 1000; ++i) std::this_thread::yield();
    EXPECT_FALSE(waitReturned.load()) << "one hold is left";
    ExReleaseRundownProtectionCacheAware(ref);
  });
  releaser.join();
  waiter.join();
  EXPECT_TRUE(waitReturned.load());
  EXPECT_FALSE(ExAcquireRundownProtectionCacheAware(ref));
  ExRundownCompletedCacheAware(ref);
  EXPECT_FALSE(ExAcquireRundownProtectionCacheAwareEx(ref, 3));
  ExReInitializeRundownProtectionCacheAware(ref);
  EXPECT_TRUE(ExAcquireRundownProtectionCacheAware(ref));
  ExReleaseRundownProtectionCacheAware(ref);
  ExFreeCacheAwareRundownProtection(ref);

  // The caller's memory, of the recommended size.
  std::vector<uint64_t> memory(ExSizeOfRundownProtectionCacheAware() / sizeof(uint64_t) + 1);
  auto* own = reinterpret_cast<PEX_RUNDOWN_REF_CACHE_AWARE>(memory.data());
  ExInitializeRundownProtectionCacheAware(own, ExSizeOfRundownProtectionCacheAware());
  EXPECT_TRUE(ExAcquireRundownProtectionCacheAware(own));
  ExReleaseRundownProtectionCacheAware(own);
  ExWaitForRundownProtectionReleaseCacheAware(own);
  EXPECT_FALSE(ExAcquireRundownProtectionCacheAware(own));
  ExFreeCacheAwareRundownProtection(own);
}

TEST_F(RundownTest, CacheAware_NoHolderRemainsOnceTheWaitReturnsConcurrency) {
  PEX_RUNDOWN_REF_CACHE_AWARE ref = ExAllocateCacheAwareRundownProtection(NonPagedPoolNx, 'tsRC');
  ASSERT_NE(ref, nullptr);
  std::atomic<bool> waitReturned{false}, stop{false};
  std::atomic<long> lateHolders{0}, holds{0};
  std::latch started(8);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      started.count_down();
      while (!stop.load()) {
        if (!ExAcquireRundownProtectionCacheAware(ref)) continue;
        if (waitReturned.load()) ++lateHolders;
        ++holds;
        std::this_thread::yield();
        ExReleaseRundownProtectionCacheAware(ref);
      }
    });
  started.wait();
  while (holds.load() < 1000) std::this_thread::yield();
  ExWaitForRundownProtectionReleaseCacheAware(ref);
  waitReturned = true;
  for (int i = 0; i < 1000; ++i) std::this_thread::yield();
  stop = true;
  for (auto& th : threads) th.join();
  EXPECT_EQ(lateHolders.load(), 0);
  ExFreeCacheAwareRundownProtection(ref);
}

EX_RUNDOWN_REF gRundown;

TEST_F(RundownTest, MisuseStops) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  ExInitializeRundownProtection(&gRundown);
  EXPECT_DEATH(ExReleaseRundownProtection(&gRundown),
               "STOP 0x000000C4 \\(0x0000000000005101, .*ExReleaseRundownProtection");
  EXPECT_DEATH(
      {
        ExAcquireRundownProtection(&gRundown);
        ExRundownCompleted(&gRundown);
      },
      "STOP 0x000000C4 \\(0x0000000000005102, .*ExRundownCompleted");
  EXPECT_DEATH(AtIrql(DISPATCH_LEVEL, [] { ExWaitForRundownProtectionRelease(&gRundown); }),
               "STOP 0x0000000A \\(0x0000000000000000, 0x0000000000000002, .*ExWaitForRundownProtectionRelease");
}

}  // namespace

// System affinity: the thread moves onto a processor of the mask (staying where it is when that
// is one of them), an invalid mask changes nothing, and reverting with 0 brings back the
// processor it had before.
class AffinityTest : public oxtest::MachineTest {
 protected:
  oxm::MachineConfig MachineConfiguration() const override {
    oxm::MachineConfig config = oxtest::MachineTest::MachineConfiguration();
    config.processors = 4;
    return config;
  }
};

TEST_F(AffinityTest, SystemAffinityMovesTheThreadAndRevertRestoresIt) {
  std::thread([] {
    ULONG before = KeGetCurrentProcessorNumber();
    ULONG target = (before + 1) % 4;
    EXPECT_EQ(KeSetSystemAffinityThreadEx(KAFFINITY{1} << target), KAFFINITY{0});
    EXPECT_EQ(KeGetCurrentProcessorNumber(), target);
    // Already on a processor of the new mask: it stays.
    EXPECT_EQ(KeSetSystemAffinityThreadEx((KAFFINITY{1} << target) | 1), KAFFINITY{1} << target);
    EXPECT_EQ(KeGetCurrentProcessorNumber(), target);
    // A processor the machine does not have: no effect.
    EXPECT_EQ(KeSetSystemAffinityThreadEx(KAFFINITY{1} << 9), (KAFFINITY{1} << target) | 1);
    EXPECT_EQ(KeGetCurrentProcessorNumber(), target);
    KeRevertToUserAffinityThreadEx(KAFFINITY{1} << ((target + 1) % 4));
    EXPECT_EQ(KeGetCurrentProcessorNumber(), (target + 1) % 4);
    KeRevertToUserAffinityThreadEx(0);
    EXPECT_EQ(KeGetCurrentProcessorNumber(), before);
    KeRevertToUserAffinityThreadEx(KAFFINITY{1} << target);  // no system affinity: no effect
    EXPECT_EQ(KeGetCurrentProcessorNumber(), before);
  }).join();
}
