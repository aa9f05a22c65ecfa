// Media streams: creation checks, the announcement orders and filter order, counting through
// sequences of register, unregister and shutdown, the state event, descriptions, failed
// allocations, the module stop, and everything at once on many threads.
#include <oxkrnl/machine.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "frame/modules.h"
#include "machine_fixture.h"
#include "mst.h"
#include "pst.h"

namespace {

// A filter that records its calls as "<name>:<call>" with stream uids and media types.
struct Recording {
  std::string name;
  std::mutex* lock;
  std::vector<std::string>* calls;
  void Add(const std::string& call) {
    std::lock_guard<std::mutex> guard(*lock);
    calls->push_back(name + ":" + call);
  }
};

void OnRegistered(PVOID context, MstStream* stream) {
  static_cast<Recording*>(context)->Add("reg" + std::to_string(MstGetUidStream(stream)));
}
void OnUnregistered(PVOID context, MstStream* stream) {
  static_cast<Recording*>(context)->Add("unreg" + std::to_string(MstGetUidStream(stream)));
}
void OnActivated(PVOID context, ULONG type) { static_cast<Recording*>(context)->Add("act" + std::to_string(type)); }
void OnDeactivated(PVOID context, ULONG type) { static_cast<Recording*>(context)->Add("deact" + std::to_string(type)); }

class MediaStreamTest : public oxtest::LibraryTest {
 protected:
  void SetUp() override {
    oxtest::LibraryTest::SetUp();
    oxm::SetLookasideDepthLimit(0);
    oxm::ProcessSpec setup;
    pid_ = oxm::CreateProcess(setup).pid;
  }
  void TearDown() override {
    for (MstFilter* filter : filters_) EXPECT_EQ(MstUnregisterFilter(filter), STATUS_SUCCESS);
    filters_.clear();
    oxtest::LibraryTest::TearDown();
  }
  void AddFilter(const std::string& name, ULONG order) {
    recordings_.push_back(std::make_unique<Recording>(Recording{name, &lock_, &calls_}));
    MstFilterDescriptor descriptor{0, order, OnRegistered, OnUnregistered, OnActivated, OnDeactivated};
    MstFilter* filter = nullptr;
    ASSERT_EQ(MstRegisterFilter(&descriptor, recordings_.back().get(), &filter), STATUS_SUCCESS);
    filters_.push_back(filter);
  }
  std::string Calls() {
    std::lock_guard<std::mutex> guard(lock_);
    std::string joined;
    for (const std::string& call : calls_) joined += (joined.empty() ? "" : " ") + call;
    calls_.clear();
    return joined;
  }
  MstStream* Create(LONG type, LONG subsystem, ULONG64 privateId) {
    MstStream* stream = nullptr;
    EXPECT_EQ(MstCreateStream(type, subsystem, privateId, pid_, nullptr, &stream), STATUS_SUCCESS);
    return stream;
  }
  ULONG_PTR pid_ = 0;
  std::mutex lock_;
  std::vector<std::string> calls_;
  std::vector<std::unique_ptr<Recording>> recordings_;
  std::vector<MstFilter*> filters_;
};

TEST_F(MediaStreamTest, Create_ChecksInOrder_Table) {
  MstStream* first = Create(0, 1, 42);
  ULONG_PTR exited = oxm::CreateProcess(oxm::ProcessSpec{}).pid;
  ASSERT_EQ(oxm::ExitProcess(exited), STATUS_SUCCESS);
  MstStream* out = nullptr;
  struct Case {
    const char* name;
    LONG type, subsystem;
    ULONG64 privateId, pid;
    bool withOut;
    NTSTATUS expected;
  } cases[] = {
      {"bad type and subsystem", 2, 9, 1, pid_, true, STATUS_INVALID_PARAMETER_1},
      {"negative type", -1, 0, 1, pid_, true, STATUS_INVALID_PARAMETER_1},
      {"bad subsystem", 1, 4, 1, pid_, true, STATUS_INVALID_PARAMETER_2},
      {"no out-argument", 0, 0, 1, pid_, false, STATUS_INVALID_PARAMETER_5},
      {"pid 0", 0, 0, 1, 0, true, STATUS_NOT_FOUND},
      {"unknown pid", 0, 0, 1, 99996, true, STATUS_NOT_FOUND},
      {"exited pid", 0, 0, 1, exited, true, STATUS_NOT_FOUND},
      {"duplicate pair", 1, 1, 42, pid_, true, STATUS_OBJECT_NAME_COLLISION},
      {"same private id, other subsystem", 0, 2, 42, pid_, true, STATUS_SUCCESS},
  };
  for (const Case& c : cases) {
    out = nullptr;
    EXPECT_EQ(MstCreateStream(c.type, c.subsystem, c.privateId, c.pid, nullptr, c.withOut ? &out : nullptr), c.expected)
        << c.name;
    if (out != nullptr) {
      MstUnregisterStream(out);
      EvDereferenceObject(out);
    }
  }
  // The first stream: unique id 1, its process and the process record's UID.
  EXPECT_EQ(MstGetUidStream(first), 1u);
  EXPECT_EQ(MstGetProcessIdStream(first), pid_);
  ULONG64 uid = 0;
  ASSERT_EQ(PstLookupUidByPidProcess(pid_, &uid), STATUS_SUCCESS);
  EXPECT_EQ(MstGetUniqueProcessIdStream(first), uid);
  EXPECT_EQ(MstGetFlagsStream(first), 0u);
  EXPECT_EQ(MstGetDeviceDescriptionStream(first), nullptr);
  MstStream* opened = nullptr;
  ASSERT_EQ(MstOpenStreamByPrivateStreamId(1, 42, &opened), STATUS_SUCCESS);
  EXPECT_EQ(opened, first);
  EvDereferenceObject(opened);
  EXPECT_EQ(MstOpenStreamByPrivateStreamId(3, 42, &opened), STATUS_NOT_FOUND);
  MstUnregisterStream(first);
  EXPECT_EQ(MstOpenStream(1, &opened), STATUS_NOT_FOUND);
  EvDereferenceObject(first);
  EXPECT_EQ(oxm::LiveAllocations("oxmo"), 0u);
}

// Filters of orders 5, 9, 5 are called 9, 5 (first), 5 (second); activation comes before the
// stream's registration, the stream's unregistration before the deactivation; a shutdown announces
// the deactivations of type 0, then 1, then the removed streams.
TEST_F(MediaStreamTest, AnnouncementOrders_AndFilterOrder) {
  AddFilter("a", 5);
  AddFilter("b", 9);
  AddFilter("c", 5);
  MstStream* s1 = Create(0, 0, 1);
  MstRegisterStream(s1);
  EXPECT_EQ(Calls(), "b:act0 a:act0 c:act0 b:reg1 a:reg1 c:reg1");
  MstUnregisterStream(s1);
  EXPECT_EQ(Calls(), "b:unreg1 a:unreg1 c:unreg1 b:deact0 a:deact0 c:deact0");
  EvDereferenceObject(s1);

  for (MstFilter* filter : {filters_[0], filters_[2]}) EXPECT_EQ(MstUnregisterFilter(filter), STATUS_SUCCESS);
  filters_.erase(filters_.begin() + 2);
  filters_.erase(filters_.begin());
  MstStream* s2 = Create(1, 3, 2);
  MstStream* s3 = Create(0, 3, 3);
  MstStream* other = Create(0, 2, 4);
  for (MstStream* s : {s2, s3, other}) MstRegisterStream(s);
  Calls();
  MstShutdownSubsystem(3);
  EXPECT_EQ(Calls(), "b:deact1 b:unreg2 b:unreg3") << "type 0 stays active through the other subsystem";
  MstShutdownSubsystem(1);  // no streams: nothing changes
  EXPECT_EQ(Calls(), "");
  MstShutdownSubsystem(2);
  EXPECT_EQ(Calls(), "b:deact0 b:unreg4");
  for (MstStream* s : {s2, s3, other}) EvDereferenceObject(s);
  EXPECT_EQ(MstUnregisterFilter(reinterpret_cast<MstFilter*>(&calls_)), STATUS_NOT_FOUND);
}

// Sequences that took the counters wrong: announcements alternate per type, every stream is
// destroyed, and the next activation is announced.
TEST_F(MediaStreamTest, Counting_Sequences_Table) {
  AddFilter("f", 1);
  enum Op { Register1, Register2, Unregister1, Unregister2, Shutdown };
  struct Case {
    const char* name;
    std::vector<Op> ops;
    const char* calls;
  } cases[] = {
      {"create then shutdown", {Shutdown}, ""},
      {"unregister twice", {Register1, Unregister1, Unregister1}, "f:act0 f:reg1 f:unreg1 f:deact0"},
      {"register twice", {Register1, Register1, Unregister1}, "f:act0 f:reg1 f:unreg1 f:deact0"},
      {"shutdown then register", {Shutdown, Register1, Unregister1}, ""},
      {"two streams of one type", {Register1, Register2, Unregister1, Unregister2},
       "f:act0 f:reg1 f:reg2 f:unreg1 f:unreg2 f:deact0"},
      {"unregister never registered", {Unregister1, Register1}, ""},
  };
  for (const Case& c : cases) {
    MstStream* s1 = Create(0, 1, 1);
    MstStream* s2 = Create(0, 1, 2);
    ULONG64 base = MstGetUidStream(s1) - 1;
    for (Op op : c.ops) {
      switch (op) {
        case Register1: MstRegisterStream(s1); break;
        case Register2: MstRegisterStream(s2); break;
        case Unregister1: MstUnregisterStream(s1); break;
        case Unregister2: MstUnregisterStream(s2); break;
        case Shutdown: MstShutdownSubsystem(1); break;
      }
    }
    std::string calls = Calls();
    // Stream uids of this round print as 1 and 2.
    for (ULONG64 n : {ULONG64{1}, ULONG64{2}}) {
      for (std::string key : {"reg", "unreg"}) {
        std::string from = key + std::to_string(base + n), to = key + std::to_string(n);
        for (size_t at; (at = calls.find(from)) != std::string::npos;) calls.replace(at, from.size(), to);
      }
    }
    EXPECT_EQ(calls, c.calls) << c.name;
    MstShutdownSubsystem(1);
    EXPECT_EQ(Calls(), "") << c.name;
    EvDereferenceObject(s1);
    EvDereferenceObject(s2);
    EXPECT_EQ(oxm::LiveAllocations("oxmo"), 0u) << c.name;
    // The type's counter is back at 0: the next registration activates it.
    MstStream* probe = Create(0, 1, 9);
    MstRegisterStream(probe);
    MstUnregisterStream(probe);
    EXPECT_EQ(Calls().substr(0, 6), "f:act0") << c.name;
    EvDereferenceObject(probe);
  }
}

TEST_F(MediaStreamTest, Threads_StateEvent_BlockingTwiceReleasesOneWaiter_UnregisteringAnother) {
  MstStream* stream = Create(1, 0, 7);
  MstRegisterStream(stream);
  EXPECT_EQ(MstWaitForStateChangeStream(stream), STATUS_SUCCESS) << "the registration's change";
  // A change made before a waiter arrives stays signalled for it: either way one change releases
  // exactly one waiter.
  std::atomic<int> released{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 2; ++i) {
    waiters.emplace_back([&] {
      EXPECT_EQ(MstWaitForStateChangeStream(stream), STATUS_SUCCESS);
      released.fetch_add(1);
    });
  }
  MstSetBlockStateStream(stream, TRUE);
  MstSetBlockStateStream(stream, TRUE);
  EXPECT_TRUE(MstGetBlockStateStream(stream));
  while (released.load() < 1) std::this_thread::yield();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(released.load(), 1) << "the second block changed nothing and released nobody";
  MstUnregisterStream(stream);
  for (std::thread& waiter : waiters) waiter.join();
  EXPECT_EQ(released.load(), 2);
  EXPECT_EQ(MstGetFlagsStream(stream), MST_STREAM_BLOCKED);
  EvDereferenceObject(stream);
}

TEST_F(MediaStreamTest, Descriptions_LongestMalformedAndFailedCopy) {
  std::u16string longest(65534 / 2, u'd');
  longest.back() = u'z';
  UNICODE_STRING big{65534, 65534, longest.data()};
  MstStream* stream = nullptr;
  ASSERT_EQ(MstCreateStream(0, 0, 1, pid_, &big, &stream), STATUS_SUCCESS);
  PCUNICODE_STRING copy = MstGetDeviceDescriptionStream(stream);
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(copy->Length, 65534);
  EXPECT_EQ(copy->MaximumLength, 65534);
  EXPECT_EQ(copy->Buffer[32766], u'z');
  EXPECT_EQ(copy->Buffer[32767], 0);
  MstUnregisterStream(stream);
  EvDereferenceObject(stream);

  char16_t text[] = u"Microphone";
  struct Case {
    const char* name;
    UNICODE_STRING string;
    bool failCopy;
    bool described;
  } cases[] = {
      {"odd length", {3, 20, text}, false, false},
      {"length without buffer", {4, 4, nullptr}, false, false},
      {"copy cannot be made", {20, 22, text}, true, false},
      {"well formed", {20, 22, text}, false, true},
  };
  for (const Case& c : cases) {
    if (c.failCopy) oxm::FailNthAllocation(1, "oxm1");
    ASSERT_EQ(MstCreateStream(0, 0, 2, pid_, &c.string, &stream), STATUS_SUCCESS) << c.name;
    copy = MstGetDeviceDescriptionStream(stream);
    EXPECT_EQ(copy != nullptr, c.described) << c.name;
    if (copy != nullptr) EXPECT_EQ(std::u16string(copy->Buffer, copy->Length / 2), u"Microphone");
    MstUnregisterStream(stream);
    EvDereferenceObject(stream);
  }
  EXPECT_EQ(oxm::LiveAllocations("oxm"), 0u);
}

// The stream's and the filter's allocations fail with nothing listed and the run-down given back
// (the library's stop in TearDown would otherwise wait for ever).
TEST_F(MediaStreamTest, FailedAllocations_ByTag) {
  MstStream* stream = reinterpret_cast<MstStream*>(1);
  oxm::FailNthAllocation(1, "oxmo");
  EXPECT_EQ(MstCreateStream(0, 0, 1, pid_, nullptr, &stream), STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_EQ(MstOpenStreamByPrivateStreamId(0, 1, &stream), STATUS_NOT_FOUND);
  MstFilterDescriptor descriptor{0, 1, OnRegistered, OnUnregistered, OnActivated, OnDeactivated};
  MstFilter* filter = nullptr;
  oxm::FailNthAllocation(1, "oxmi");
  EXPECT_EQ(MstRegisterFilter(&descriptor, nullptr, &filter), STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_EQ(oxm::LiveAllocations("oxm"), 0u);
}

// The stop unlists a stream its driver forgot, waits while a creator's reference is held elsewhere,
// and refuses new streams and filters meanwhile.
TEST_F(MediaStreamTest, Threads_ModuleStop_WaitsForHeldReference_AndRefusesNewWork) {
  MstStream* forgotten = Create(0, 0, 1);
  EvDereferenceObject(forgotten);  // the driver dropped its reference but never unregistered
  MstStream* held = Create(1, 0, 2);
  std::atomic<bool> stopped{false};
  std::thread stopper([&] {
    MstModuleStop();
    stopped = true;
  });
  MstStream* late = nullptr;
  NTSTATUS status;
  std::vector<MstStream*> early;
  while ((status = MstCreateStream(0, 1, 100 + early.size(), pid_, nullptr, &late)) == STATUS_SUCCESS) early.push_back(late);
  EXPECT_EQ(status, STATUS_FLT_DELETING_OBJECT);
  MstFilterDescriptor descriptor{};
  MstFilter* filter = nullptr;
  EXPECT_EQ(MstRegisterFilter(&descriptor, nullptr, &filter), STATUS_FLT_DELETING_OBJECT);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(stopped.load());
  EXPECT_EQ(MstGetUidStream(held), 2u);
  EvDereferenceObject(held);
  for (MstStream* s : early) EvDereferenceObject(s);
  stopper.join();
  EXPECT_TRUE(stopped.load());
  EXPECT_EQ(oxm::LiveAllocations("oxm"), 0u);
}

// A filter's routine is running (under the filter-list lock shared) when its driver unregisters
// it: the unregistration returns only after the routine did, and the routine is not called again.
TEST_F(MediaStreamTest, Threads_FilterUnregistration_WaitsForItsRunningRoutine) {
  static std::atomic<bool> inside, release;
  static std::atomic<int> calls;
  inside = false;
  release = false;
  calls = 0;
  MstFilterDescriptor descriptor{0, 1, [](PVOID, MstStream*) {
                                   calls.fetch_add(1);
                                   inside = true;
                                   while (!release) std::this_thread::yield();
                                 },
                                 nullptr, nullptr, nullptr};
  MstFilter* filter = nullptr;
  ASSERT_EQ(MstRegisterFilter(&descriptor, nullptr, &filter), STATUS_SUCCESS);
  MstStream* stream = Create(0, 0, 1);
  std::thread registering([&] { MstRegisterStream(stream); });
  while (!inside) std::this_thread::yield();
  std::atomic<bool> unregistered{false};
  std::thread leaving([&] {
    EXPECT_EQ(MstUnregisterFilter(filter), STATUS_SUCCESS);
    unregistered = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(unregistered.load());
  release = true;
  registering.join();
  leaving.join();
  MstStream* second = Create(0, 0, 2);
  MstRegisterStream(second);
  EXPECT_EQ(calls.load(), 1);
  for (MstStream* s : {stream, second}) {
    MstUnregisterStream(s);
    EvDereferenceObject(s);
  }
}

// Register, unregister, shutdown, open, enumerate and filters coming and going, all at once: a
// filter present throughout sees each type's announcements alternate, and everything is freed.
TEST_F(MediaStreamTest, Concurrency_EverythingAtOnce) {
  struct Alternation {
    std::atomic<int> active[2] = {0, 0};
    std::atomic<int> faults{0};
  } watch;
  MstFilterDescriptor watcher{0, 3, nullptr, nullptr,
                              [](PVOID context, ULONG type) {
                                auto* w = static_cast<Alternation*>(context);
                                if (w->active[type].exchange(1) != 0) w->faults.fetch_add(1);
                              },
                              [](PVOID context, ULONG type) {
                                auto* w = static_cast<Alternation*>(context);
                                if (w->active[type].exchange(0) != 1) w->faults.fetch_add(1);
                              }};
  MstFilter* watching = nullptr;
  ASSERT_EQ(MstRegisterFilter(&watcher, &watch, &watching), STATUS_SUCCESS);
  constexpr int kIterations = 300;
  std::atomic<bool> done{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kIterations; ++i) {
        MstStream* stream = nullptr;
        if (MstCreateStream(i % 2, t % 2, static_cast<ULONG64>(t) << 32 | i, pid_, nullptr, &stream) != STATUS_SUCCESS) continue;
        MstRegisterStream(stream);
        if (i % 3 == 0) MstRegisterStream(stream);
        MstSetBlockStateStream(stream, (i & 1) != 0);
        if (i % 5 == 0) MstShutdownSubsystem(t % 2);
        MstUnregisterStream(stream);
        if (i % 4 == 0) MstUnregisterStream(stream);
        EvDereferenceObject(stream);
      }
    });
  }
  threads.emplace_back([&] {
    while (!done) {
      MstEnumStreams([](MstStream* stream, PVOID) -> BOOLEAN { return MstGetUidStream(stream) != 0; }, nullptr);
      MstStream* opened = nullptr;
      if (MstOpenStream(5, &opened) == STATUS_SUCCESS) EvDereferenceObject(opened);
    }
  });
  threads.emplace_back([&] {
    MstFilterDescriptor passing{0, 1, OnRegistered, OnUnregistered, OnActivated, OnDeactivated};
    Recording sink{"x", &lock_, &calls_};
    while (!done) {
      MstFilter* filter = nullptr;
      if (MstRegisterFilter(&passing, &sink, &filter) == STATUS_SUCCESS) EXPECT_EQ(MstUnregisterFilter(filter), STATUS_SUCCESS);
      std::lock_guard<std::mutex> guard(lock_);
      calls_.clear();
    }
  });
  for (int t = 0; t < 4; ++t) threads[t].join();
  done = true;
  for (size_t t = 4; t < threads.size(); ++t) threads[t].join();
  EXPECT_EQ(watch.faults.load(), 0);
  EXPECT_EQ(watch.active[0].load(), 0);
  EXPECT_EQ(watch.active[1].load(), 0);
  EXPECT_EQ(MstUnregisterFilter(watching), STATUS_SUCCESS);
  EXPECT_EQ(oxm::LiveAllocations("oxmo"), 0u);
}

}  // namespace
