// The common object header: reference counting, its bug checks, and deferred deletion with and
// without the library's worker, also under contention.
#include <oxkrnl/machine.h>

#include <atomic>
#include <new>
#include <thread>
#include <vector>

#include "ev_object.h"
#include "fixed_page.h"
#include "frame/object_header.h"
#include "frame/work_queue.h"
#include "machine_fixture.h"

namespace {

constexpr ULONG_PTR kListEmpty = 0;
constexpr ULONG_PTR kListDraining = 1;

struct TestObject;
void DestroyTestObject(PVOID object);

// A shared object as later modules make them: the header first, then the object's own fields.
struct TestObject {
  TestObject(ULONG count = 1) {
    EvInitializeObjectHeader(&header, EV_MAGIC_FILTER, DestroyTestObject);
    header.ReferenceCount = count;
  }
  EvObjectHeader header;
  std::atomic<int> destroyed{0};
  std::atomic<KIRQL> destroyIrql{HIGH_LEVEL};
  std::atomic<PETHREAD> destroyedOn{nullptr};
  std::atomic<BOOLEAN> destroyedOnSystemThread{FALSE};
  // Optional: what Destroy does besides recording.
  void (*onDestroy)(TestObject*) = nullptr;
  void* context = nullptr;
};

void DestroyTestObject(PVOID object) {
  auto* self = static_cast<TestObject*>(object);
  self->destroyIrql = KeGetCurrentIrql();
  self->destroyedOn = PsGetCurrentThread();
  self->destroyedOnSystemThread = PsIsSystemThread(PsGetCurrentThread());
  if (self->onDestroy != nullptr) self->onDestroy(self);
  self->destroyed.fetch_add(1);
}

ULONG_PTR Address(const void* p) { return reinterpret_cast<ULONG_PTR>(p); }

// --- Counting ------------------------------------------------------------------------------------

class ObjectHeaderTest : public oxtest::MachineTest {};

TEST_F(ObjectHeaderTest, LastDereferenceDestroysOnceOnTheCallersThread) {
  TestObject object;
  EvReferenceObject(&object);
  EvReferenceObject(&object);
  EXPECT_EQ(object.header.ReferenceCount, 3u);
  EvDereferenceObject(&object);
  EvDereferenceObject(&object);
  EXPECT_EQ(object.destroyed.load(), 0);
  EvDereferenceObject(&object);
  EXPECT_EQ(object.destroyed.load(), 1);
  EXPECT_EQ(object.destroyedOn.load(), PsGetCurrentThread());
  EXPECT_EQ(object.header.ReferenceCount, 0u);
}

struct SafeReferenceCase {
  ULONG count;
  BOOLEAN added;
  ULONG after;
};

TEST_F(ObjectHeaderTest, SafeReferenceAddsOnlyToALiveCount) {
  for (const SafeReferenceCase& c : {SafeReferenceCase{5, TRUE, 6}, SafeReferenceCase{1, TRUE, 2},
                                     SafeReferenceCase{0, FALSE, 0}}) {
    TestObject object(c.count);
    EXPECT_EQ(EvReferenceObjectSafe(&object), c.added) << c.count;
    EXPECT_EQ(object.header.ReferenceCount, c.after) << c.count;
    EXPECT_EQ(object.destroyed.load(), 0) << c.count;
  }
}

struct MisuseCase {
  const char* name;
  ULONG count;
  void (*call)(PVOID);
  ULONG code;
  ULONG firstParameter;
};

class ObjectHeaderDeathTest : public oxtest::MachineTest, public ::testing::WithParamInterface<MisuseCase> {};

// Parameters: the case, the object's address, its magic, 0.
TEST_P(ObjectHeaderDeathTest, CountMisuseStopsTheSystem) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const MisuseCase& c = GetParam();
  // The object sits at the same address in the dying child, so the pattern can name it.
  void* page = oxtest::FixedAddressPage();
  static TestObject fallback;
  TestObject* object = page != nullptr ? new (page) TestObject(c.count) : &fallback;
  object->header.ReferenceCount = c.count;
  object->header.Magic = EV_MAGIC_LABEL_SET;
  std::string address = page != nullptr ? oxtest::StopParameter(Address(page)) : "0x[0-9A-F]{16}";
  char code[16];
  std::snprintf(code, sizeof(code), "0x%08X", c.code);
  std::string pattern = std::string("STOP ") + code + " \\(" + oxtest::StopParameter(c.firstParameter) + ", " +
                        address + ", 0x0000000081CF95A9, 0x0000000000000000\\)";
  EXPECT_DEATH(c.call(object), pattern);
  EXPECT_EQ(object->destroyed.load(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ObjectHeaderDeathTest,
    ::testing::Values(
        MisuseCase{"ReferenceOfReleased", 0, EvReferenceObject, 0x0BAD0012, 0x10},
        MisuseCase{"ReferenceOverflow", 0xFFFFFFFF, EvReferenceObject, 0x0BAD0012, 0x11},
        MisuseCase{"SafeReferenceOverflow", 0xFFFFFFFF, [](PVOID o) { EvReferenceObjectSafe(o); }, 0x0BAD0012, 0x11},
        MisuseCase{"DereferenceOfReleased", 0, EvDereferenceObject, 0x0BAD0012, 0x12},
        MisuseCase{"DeferredDereferenceOfReleased", 0, EvDereferenceObjectDeferDelete, 0x0BAD0011, 0x13}),
    [](const auto& info) { return std::string(info.param.name); });

// --- Deferred deletion with the library's worker -------------------------------------------------

class DeferredDeleteTest : public oxtest::LibraryTest {};

void SignalOnDestroy(TestObject* object) { KeSetEvent(static_cast<PKEVENT>(object->context), IO_NO_INCREMENT, FALSE); }

TEST_F(DeferredDeleteTest, LastReferenceAtDispatchLevelIsDestroyedOnAWorkerAtPassive) {
  KEVENT destroyed;
  KeInitializeEvent(&destroyed, NotificationEvent, FALSE);
  TestObject object(2);
  object.onDestroy = SignalOnDestroy;
  object.context = &destroyed;
  oxm::RunAtIrql(DISPATCH_LEVEL, [&] {
    EvDereferenceObjectDeferDelete(&object);
    EXPECT_EQ(EvDeferredDeleteListHead(), kListEmpty);  // not the last reference
    EvDereferenceObjectDeferDelete(&object);
  });
  KeWaitForSingleObject(&destroyed, Executive, KernelMode, FALSE, nullptr);
  StopLibrary();  // waits for the drain to end
  EXPECT_EQ(object.destroyed.load(), 1);
  EXPECT_EQ(object.destroyIrql.load(), PASSIVE_LEVEL);
  EXPECT_TRUE(object.destroyedOnSystemThread.load());
  EXPECT_NE(object.destroyedOn.load(), PsGetCurrentThread());
  EXPECT_EQ(EvDeferredDeleteListHead(), kListEmpty);
}

struct DrainLog {
  DrainLog() {
    KeInitializeEvent(&inside, NotificationEvent, FALSE);
    KeInitializeEvent(&release, NotificationEvent, FALSE);
    KeInitializeEvent(&done, NotificationEvent, FALSE);
  }
  KEVENT inside;   // the first Destroy is running
  KEVENT release;  // lets it return
  KEVENT done;     // the last expected Destroy ran
  std::vector<TestObject*> order;  // written by the one drain only
  size_t expected = 0;
};

void LogDestroy(TestObject* object) {
  auto* log = static_cast<DrainLog*>(object->context);
  log->order.push_back(object);
  if (log->order.size() == 1) {
    KeSetEvent(&log->inside, IO_NO_INCREMENT, FALSE);
    KeWaitForSingleObject(&log->release, Executive, KernelMode, FALSE, nullptr);
  }
  if (log->order.size() == log->expected) KeSetEvent(&log->done, IO_NO_INCREMENT, FALSE);
}

TEST_F(DeferredDeleteTest, ObjectsPushedDuringADestroyAreDestroyedByTheSameDrainNewestFirst) {
  DrainLog log;
  TestObject first, a, b, c;
  for (TestObject* object : {&first, &a, &b, &c}) {
    object->onDestroy = LogDestroy;
    object->context = &log;
  }
  log.expected = 4;
  EvDereferenceObjectDeferDelete(&first);
  KeWaitForSingleObject(&log.inside, Executive, KernelMode, FALSE, nullptr);

  oxm::RunAtIrql(DISPATCH_LEVEL, [&] {
    EvDereferenceObjectDeferDelete(&a);
    EvDereferenceObjectDeferDelete(&b);
    EvDereferenceObjectDeferDelete(&c);
  });
  // The new objects chain onto the value the drain left, and no second drain was queued.
  EXPECT_EQ(EvDeferredDeleteListHead(), Address(&c));
  EXPECT_EQ(c.header.DeferredNext, &b.header);
  EXPECT_EQ(b.header.DeferredNext, &a.header);
  EXPECT_EQ(Address(a.header.DeferredNext), kListDraining);
  WqQueueInfo critical{};
  ASSERT_TRUE(WqQueryQueue(WqCriticalQueue, &critical));
  EXPECT_EQ(critical.PendingCount, 1u);

  KeSetEvent(&log.release, IO_NO_INCREMENT, FALSE);
  KeWaitForSingleObject(&log.done, Executive, KernelMode, FALSE, nullptr);
  StopLibrary();
  EXPECT_EQ(log.order, (std::vector<TestObject*>{&first, &c, &b, &a}));
  for (TestObject* object : {&a, &b, &c}) {
    EXPECT_EQ(object->destroyed.load(), 1);
    EXPECT_EQ(object->destroyedOn.load(), first.destroyedOn.load());
  }
  EXPECT_EQ(EvDeferredDeleteListHead(), kListEmpty);
}

// --- Deferred deletion without the library's worker ---------------------------------------------

struct NoWorkerCase {
  const char* name;
  bool startAndStop;  // the library ran and stopped before (else it never started)
  KIRQL irql;
  bool criticalRegion;
  bool inline_;  // destroyed on the caller's thread before the call returns (else on a system worker)
};

class DeferredDeleteNoWorkerTest : public oxtest::LibraryTest, public ::testing::WithParamInterface<NoWorkerCase> {
 protected:
  bool StartsLibrary() const override { return false; }
};

// Where the caller may run a Destroy routine (PASSIVE_LEVEL, no critical region), it runs there;
// elsewhere it runs on the system's work queue. The list head always ends at 0.
TEST_P(DeferredDeleteNoWorkerTest, DestroysWithoutTheLibrarysWorker) {
  const NoWorkerCase& c = GetParam();
  if (c.startAndStop) {
    ASSERT_EQ(StartLibrary(), STATUS_SUCCESS);
    StopLibrary();
  }
  TestObject object;
  bool destroyedBeforeReturn = false;
  oxm::RunAtIrql(c.irql, [&] {
    if (c.criticalRegion) KeEnterCriticalRegion();
    EvDereferenceObjectDeferDelete(&object);
    destroyedBeforeReturn = object.destroyed.load() == 1;
    if (c.criticalRegion) KeLeaveCriticalRegion();
  });
  oxm::WaitForSystemWorkIdle();
  if (c.inline_) {
    EXPECT_TRUE(destroyedBeforeReturn);
  }
  EXPECT_EQ(object.destroyed.load(), 1);
  EXPECT_EQ(object.destroyIrql.load(), PASSIVE_LEVEL);
  EXPECT_EQ(object.destroyedOn.load() == PsGetCurrentThread(), c.inline_);
  EXPECT_EQ(object.destroyedOnSystemThread.load() != FALSE, !c.inline_);
  EXPECT_EQ(EvDeferredDeleteListHead(), kListEmpty);
}

INSTANTIATE_TEST_SUITE_P(
    Paths, DeferredDeleteNoWorkerTest,
    ::testing::Values(NoWorkerCase{"NeverStartedPassive", false, PASSIVE_LEVEL, false, true},
                      NoWorkerCase{"NeverStartedDispatch", false, DISPATCH_LEVEL, false, false},
                      NoWorkerCase{"NeverStartedApcLevel", false, APC_LEVEL, false, false},
                      NoWorkerCase{"NeverStartedCriticalRegion", false, PASSIVE_LEVEL, true, false},
                      NoWorkerCase{"StoppedPassive", true, PASSIVE_LEVEL, false, true},
                      NoWorkerCase{"StoppedDispatch", true, DISPATCH_LEVEL, false, false}),
    [](const auto& info) { return std::string(info.param.name); });

// --- Contention ----------------------------------------------------------------------------------

struct ContentionCase {
  const char* name;
  bool libraryStarted;
};

class DeferredDeleteConcurrencyTest : public oxtest::LibraryTest,
                                      public ::testing::WithParamInterface<ContentionCase> {
 protected:
  bool StartsLibrary() const override { return GetParam().libraryStarted; }
};

struct ContentionState {
  ContentionState() { KeInitializeEvent(&allDestroyed, NotificationEvent, FALSE); }
  KEVENT allDestroyed;
  std::atomic<int> destroying{0};
  std::atomic<bool> overlapped{false};
  std::atomic<int> destroyed{0};
  int total = 0;
};

void CountContendedDestroy(TestObject* object) {
  auto* state = static_cast<ContentionState*>(object->context);
  if (state->destroying.fetch_add(1) != 0) state->overlapped = true;
  state->destroying.fetch_sub(1);
  if (state->destroyed.fetch_add(1) + 1 == state->total) KeSetEvent(&state->allDestroyed, IO_NO_INCREMENT, FALSE);
}

// Many threads drop last references at DISPATCH_LEVEL at once; each object holds two references,
// dropped by two different threads, so exactly one of them finds the last.
TEST_P(DeferredDeleteConcurrencyTest, EveryObjectIsDestroyedOnceByOneDrainAtATime) {
  constexpr int kThreads = 8;
  constexpr int kObjects = 4000;
  ContentionState state;
  state.total = kObjects;
  std::vector<TestObject> objects(kObjects);
  for (TestObject& object : objects) {
    object.header.ReferenceCount = 2;
    object.onDestroy = CountContendedDestroy;
    object.context = &state;
  }

  std::atomic<int> ready{0};
  std::vector<std::thread> droppers;
  for (int t = 0; t < kThreads; ++t) {
    droppers.emplace_back([&, t] {
      ready.fetch_add(1);
      while (ready.load() < kThreads) std::this_thread::yield();
      oxm::RunAtIrql(DISPATCH_LEVEL, [&] {
        for (int i = 0; i < kObjects; ++i) {
          if (i % kThreads == t || (i + 1) % kThreads == t) EvDereferenceObjectDeferDelete(&objects[i]);
        }
      });
    });
  }
  for (std::thread& dropper : droppers) dropper.join();
  KeWaitForSingleObject(&state.allDestroyed, Executive, KernelMode, FALSE, nullptr);
  StopLibrary();  // waits for a drain on the library's queue
  oxm::WaitForSystemWorkIdle();

  EXPECT_FALSE(state.overlapped.load());
  EXPECT_EQ(state.destroyed.load(), kObjects);
  for (const TestObject& object : objects) {
    ASSERT_EQ(object.destroyed.load(), 1);
    ASSERT_EQ(object.destroyIrql.load(), PASSIVE_LEVEL);
    ASSERT_TRUE(object.destroyedOnSystemThread.load());
  }
  EXPECT_EQ(EvDeferredDeleteListHead(), kListEmpty);
}

INSTANTIATE_TEST_SUITE_P(Workers, DeferredDeleteConcurrencyTest,
                         ::testing::Values(ContentionCase{"LibraryQueue", true}, ContentionCase{"SystemQueue", false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
