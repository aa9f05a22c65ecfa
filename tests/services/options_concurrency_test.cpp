// Options changed, saved and unregistered on many threads at once: every change reports the value
// it replaced, the hive ends with each registered option's last value and nothing of the
// unregistered ones.
#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "options_fixture.h"

namespace {

using oxtest::OptionGuid;
using oxtest::ReadSaved;
using oxtest::SavedName;

constexpr int kOptions = 16;
constexpr int kUnregistered = 4;  // the last four are unregistered while the others change
constexpr int kThreads = 8;
constexpr int kRounds = 1500;

struct Previous {
  std::mutex lock;
  std::vector<ULONG64> values;
};

void RecordPrevious(PVOID context, PVOID option, PVOID previous) {
  auto* record = static_cast<Previous*>(context);
  std::lock_guard<std::mutex> guard(record->lock);
  record->values.push_back(*static_cast<ULONG64*>(previous));
}

class OptionsThreads : public oxtest::OptionsTest {};

TEST_F(OptionsThreads, ChangesSavesAndUnregistrations_LeaveTheLastValuesInTheHive) {
  std::vector<OpmgrOption*> options;
  std::vector<Previous> previous(kOptions);
  std::vector<PVOID> registrations(kOptions);
  for (int i = 0; i < kOptions; ++i) {
    options.push_back(Registered(OpmgrTypeNumber64, OpmgrOptionPersistent, i));
    ASSERT_EQ(OpmgrRegisterCallbackOption(options[i], &previous[i], RecordPrevious, &registrations[i]),
              STATUS_SUCCESS);
  }
  std::vector<std::vector<std::vector<ULONG64>>> set(kThreads, std::vector<std::vector<ULONG64>>(kOptions));
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      oxm::RunAtIrql(PASSIVE_LEVEL, [&] {
        for (int round = 0; round < kRounds; ++round) {
          int i = (round * 7 + t * 3) % kOptions;
          ULONG64 value = (static_cast<ULONG64>(t + 1) << 40) | static_cast<ULONG64>(round + 1);
          Set(options[i], value);
          set[t][i].push_back(value);
          if (round % 97 == t) OpmgrSaveOptions();
          if (t == 0 && round == kRounds / 2) {
            for (int u = kOptions - kUnregistered; u < kOptions; ++u) EXPECT_EQ(OpmgrUnregisterOption(options[u]), STATUS_SUCCESS);
          }
        }
      });
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(OpmgrSaveOptions(), STATUS_SUCCESS);

  for (int i = 0; i < kOptions; ++i) {
    SCOPED_TRACE(i);
    ULONG64 last = Get(options[i]);
    oxtest::SavedValue saved = ReadSaved(SavedName(OptionGuid(i), OpmgrTypeNumber64));
    if (i < kOptions - kUnregistered) {
      EXPECT_EQ(saved.data, oxtest::Bytes(last, 8));
      EXPECT_EQ(OpmgrGetFlagsOption(options[i]) & OpmgrOptionChanged, 0u);
    } else {
      EXPECT_FALSE(saved.present);
    }
    // Each change replaced a different value: the previous values and the last one are exactly the
    // values set, and the initial zero.
    std::vector<ULONG64> expected{0}, reported = previous[i].values;
    for (int t = 0; t < kThreads; ++t) expected.insert(expected.end(), set[t][i].begin(), set[t][i].end());
    reported.push_back(last);
    std::sort(expected.begin(), expected.end());
    std::sort(reported.begin(), reported.end());
    EXPECT_EQ(reported, expected);
    OpmgrUnregisterCallbackOption(options[i], registrations[i]);
    EvDereferenceObject(options[i]);
  }
  Restart();
  for (int i = 0; i < kOptions; ++i) {
    OpmgrOption* option = Open(i);
    EXPECT_EQ(option != nullptr, i < kOptions - kUnregistered) << i;
    if (option != nullptr) EvDereferenceObject(option);
  }
}

// A string changing under readers at DISPATCH_LEVEL: every reader gets a whole, live string.
TEST_F(OptionsThreads, StringSwapsAgainstDispatchLevelReaders) {
  OpmgrOption* text = Registered(OpmgrTypeString, 0, 1);
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 4; ++r) {
    readers.emplace_back([&] {
      while (!stop) {
        ULONG64 value = 0;
        oxm::RunAtIrql(DISPATCH_LEVEL, [&] { OpmgrGetStateOption(text, &value); });
        if (value == 0) continue;
        auto* string = reinterpret_cast<OxStringRef*>(value);
        std::u16string got = oxtest::StringOf(string);
        if (got.size() != 8 || std::count(got.begin(), got.end(), got[0]) != 8) ++bad;
        OxDereferenceStringRef(string);
      }
    });
  }
  for (int i = 0; i < 3000; ++i) {
    OxStringRef* string = oxtest::MakeString(std::u16string(8, static_cast<char16_t>(u'a' + i % 26)));
    SetString(text, string);
    OxDereferenceStringRef(string);
  }
  stop = true;
  for (std::thread& reader : readers) reader.join();
  EXPECT_EQ(bad, 0);
  EvDereferenceObject(text);
}

// A change routine held inside its call: no lock of the option or the list is held meanwhile, and
// removing the routine waits until it returns.
struct HeldRoutine {
  std::atomic<bool> inside{false};
  std::atomic<bool> release{false};
  std::atomic<bool> returned{false};
};

void HoldInRoutine(PVOID context, PVOID option, PVOID previous) {
  auto* held = static_cast<HeldRoutine*>(context);
  held->inside = true;
  while (!held->release) std::this_thread::yield();
  held->returned = true;
}

TEST_F(OptionsThreads, HeldChangeRoutine_RunsOutsideLocksAndItsRemovalWaits) {
  OpmgrOption* option = Registered(OpmgrTypeNumber32, OpmgrOptionPersistent, 1);
  HeldRoutine held;
  PVOID registration;
  ASSERT_EQ(OpmgrRegisterCallbackOption(option, &held, HoldInRoutine, &registration), STATUS_SUCCESS);
  std::thread changer([&] { Set(option, 5); });
  while (!held.inside) std::this_thread::yield();

  // Reads, another change's save and the unregistration all get their locks.
  EXPECT_EQ(Get(option), 5u);
  EXPECT_EQ(OpmgrSaveOptions(), STATUS_SUCCESS);
  EXPECT_EQ(ReadSaved(SavedName(OptionGuid(1), OpmgrTypeNumber32)).data, oxtest::Bytes(5, 4));
  EXPECT_EQ(OpmgrUnregisterOption(option), STATUS_SUCCESS);
  EXPECT_FALSE(ReadSaved(SavedName(OptionGuid(1), OpmgrTypeNumber32)).present);

  std::atomic<bool> removed{false};
  std::thread remover([&] {
    OpmgrUnregisterCallbackOption(option, registration);
    removed = true;
    EXPECT_TRUE(held.returned);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(removed);
  held.release = true;
  changer.join();
  remover.join();
  EvDereferenceObject(option);
}

}  // namespace
