#include "fnt.h"

#include <oxkrnl/machine_memory.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "frame/modules.h"
#include "machine_fixture.h"

namespace {

UNICODE_STRING View(const std::u16string& text) {
  return {static_cast<USHORT>(text.size() * 2), static_cast<USHORT>(text.size() * 2), const_cast<PWCH>(text.data())};
}

std::u16string Text(OxStringRef* name) {
  PUNICODE_STRING string = OxGetStringRef(name);
  return std::u16string(string->Buffer, string->Length / 2);
}

// Runs the file name module alone on a fresh machine and checks that nothing stays allocated.
class FileNameRefTest : public oxtest::MachineTest {
 protected:
  void SetUp() override {
    oxtest::MachineTest::SetUp();
    ASSERT_EQ(FntModuleStart(), STATUS_SUCCESS);
  }
  void TearDown() override {
    for (FntFileNameRef* holder : holders_) FntReleaseFileNameRef(holder);
    FntModuleStop();
    oxtest::ExpectNoLibraryAllocations();
    oxtest::MachineTest::TearDown();
  }

  FntFileNameRef* Hold(const std::u16string& name) {
    UNICODE_STRING view = View(name);
    FntFileNameRef* holder = nullptr;
    EXPECT_EQ(FntCreateFileNameRefEx(&view, &holder), STATUS_SUCCESS);
    holders_.push_back(holder);
    return holder;
  }

  static std::u16string NameOf(FntFileNameRef* holder) {
    OxStringRef* name = nullptr;
    if (!NT_SUCCESS(FntReferenceFileNameRef(holder, &name))) return u"<none>";
    std::u16string text = Text(name);
    OxDereferenceStringRef(name);
    return text;
  }

  static void Rename(const std::u16string& oldName, const std::u16string& newName) {
    UNICODE_STRING oldView = View(oldName);
    UNICODE_STRING newView = View(newName);
    FntProcessRenameOperation(&oldView, &newView);
  }

  std::vector<FntFileNameRef*> holders_;
};

TEST_F(FileNameRefTest, HolderWithoutNameAnswersUnsuccessfulUntilTheFirstUpdate) {
  FntFileNameRef* holder = nullptr;
  ASSERT_EQ(FntCreateFileNameRef(nullptr, &holder), STATUS_SUCCESS);
  holders_.push_back(holder);
  OxStringRef* name = reinterpret_cast<OxStringRef*>(0x1);
  EXPECT_EQ(FntReferenceFileNameRef(holder, &name), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(name, reinterpret_cast<OxStringRef*>(0x1));

  UNICODE_STRING text = RTL_CONSTANT_STRING(u"\\Device\\HarddiskVolume1\\a.exe");
  OxStringRef* mine;
  ASSERT_EQ(OxAllocateStringRef(&text, NonPagedPoolNx, &mine), STATUS_SUCCESS);
  ASSERT_EQ(FntUpdateFileNameRef(holder, mine), STATUS_SUCCESS);
  OxDereferenceStringRef(mine);  // the holder keeps its own reference
  ASSERT_EQ(FntReferenceFileNameRef(holder, &name), STATUS_SUCCESS);
  EXPECT_EQ(name, mine);
  EXPECT_EQ(Text(name), u"\\Device\\HarddiskVolume1\\a.exe");
  OxDereferenceStringRef(name);
  EXPECT_EQ(FntUpdateFileNameRef(holder, nullptr), STATUS_INVALID_PARAMETER);
}

TEST_F(FileNameRefTest, UpdatesInstallNewStringsAndLeaveHandedOutOnesAlone) {
  UNICODE_STRING first = RTL_CONSTANT_STRING(u"\\first");
  OxStringRef* given;
  ASSERT_EQ(OxAllocateStringRef(&first, NonPagedPoolNx, &given), STATUS_SUCCESS);
  FntFileNameRef* holder;
  ASSERT_EQ(FntCreateFileNameRef(given, &holder), STATUS_SUCCESS);
  holders_.push_back(holder);
  OxDereferenceStringRef(given);

  OxStringRef* before;
  ASSERT_EQ(FntReferenceFileNameRef(holder, &before), STATUS_SUCCESS);
  UNICODE_STRING second = RTL_CONSTANT_STRING(u"\\second");
  ASSERT_EQ(FntUpdateFileNameRefEx(holder, &second, NonPagedPoolNx), STATUS_SUCCESS);
  EXPECT_EQ(Text(before), u"\\first");
  EXPECT_EQ(NameOf(holder), u"\\second");
  OxDereferenceStringRef(before);  // the last reference of the first string
  EXPECT_EQ(oxm::LiveAllocations("oxsr"), 1u);

  oxm::FailNthAllocation(1, "oxsr");
  UNICODE_STRING third = RTL_CONSTANT_STRING(u"\\third");
  EXPECT_EQ(FntUpdateFileNameRefEx(holder, &third, NonPagedPoolNx), STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_EQ(NameOf(holder), u"\\second");
}

TEST_F(FileNameRefTest, CopiesAskedForInPagedPoolAreMadeNonPaged) {
  // Names are read under a spin lock: a paged copy would be touched at DISPATCH_LEVEL. Dropping
  // the last reference at DISPATCH_LEVEL frees the copy there, which stops the machine for paged
  // pool.
  FntFileNameRef* holder = Hold(u"\\old");
  UNICODE_STRING text = RTL_CONSTANT_STRING(u"\\Device\\HarddiskVolume2\\b.dll");
  ASSERT_EQ(FntUpdateFileNameRefEx(holder, &text, PagedPool), STATUS_SUCCESS);
  OxStringRef* name;
  ASSERT_EQ(FntReferenceFileNameRef(holder, &name), STATUS_SUCCESS);
  FntReleaseFileNameRef(holder);
  holders_.clear();
  KIRQL oldIrql;
  KeRaiseIrql(DISPATCH_LEVEL, &oldIrql);
  OxDereferenceStringRef(name);
  KeLowerIrql(oldIrql);
  EXPECT_EQ(oxm::LiveAllocations("oxsr"), 0u);
}

TEST_F(FileNameRefTest, RenameRewritesNamesAtOrBelowTheOldNameOnly) {
  struct Case {
    const char16_t* held;
    const char16_t* expected;
  } cases[] = {
      {u"\\Device\\Vol1\\Dir\\file.txt", u"\\Device\\Vol1\\Renamed\\file.txt"},
      {u"\\Device\\Vol1\\Dir\\Sub\\Deeper\\Mixed.Case", u"\\Device\\Vol1\\Renamed\\Sub\\Deeper\\Mixed.Case"},
      {u"\\DEVICE\\vol1\\dir\\Other.TXT", u"\\Device\\Vol1\\Renamed\\Other.TXT"},  // case-blind prefix
      {u"\\Device\\Vol1\\Dir", u"\\Device\\Vol1\\Renamed"},                          // the directory itself
      {u"\\Device\\Vol1\\Dir2\\file.txt", u"\\Device\\Vol1\\Dir2\\file.txt"},        // beside it
      {u"\\Device\\Vol1\\Dir.bak", u"\\Device\\Vol1\\Dir.bak"},
      {u"\\Device\\Vol1\\Di", u"\\Device\\Vol1\\Di"},
      {u"\\Device\\Vol2\\Dir\\file.txt", u"\\Device\\Vol2\\Dir\\file.txt"},
  };
  std::vector<FntFileNameRef*> holders;
  for (const Case& c : cases) holders.push_back(Hold(c.held));
  FntFileNameRef* unnamed;
  ASSERT_EQ(FntCreateFileNameRef(nullptr, &unnamed), STATUS_SUCCESS);
  holders_.push_back(unnamed);

  Rename(u"\\device\\VOL1\\dir", u"\\Device\\Vol1\\Renamed");
  for (size_t i = 0; i < holders.size(); ++i) EXPECT_EQ(NameOf(holders[i]), cases[i].expected) << i;
  EXPECT_EQ(NameOf(unnamed), u"<none>");
}

TEST_F(FileNameRefTest, RenameLeavesEveryNameAloneForUnusableOldNames) {
  FntFileNameRef* holder = Hold(u"\\Device\\Vol1\\Dir\\file.txt");
  const std::u16string odd = u"\\Device\\Vol1\\Dir";
  UNICODE_STRING oddView = View(odd);
  oddView.Length -= 1;
  UNICODE_STRING newView = RTL_CONSTANT_STRING(u"\\X");
  struct Case {
    const char* name;
    UNICODE_STRING oldName;
    UNICODE_STRING newName;
  } cases[] = {
      {"empty old name", {0, 0, nullptr}, newView},
      {"odd-length old name", oddView, newView},
      {"odd-length new name", View(odd), {3, 4, newView.Buffer}},
      {"no holder matches", RTL_CONSTANT_STRING(u"\\Device\\Vol9"), newView},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FntProcessRenameOperation(&c.oldName, &c.newName);
    EXPECT_EQ(NameOf(holder), u"\\Device\\Vol1\\Dir\\file.txt");
  }
}

TEST_F(FileNameRefTest, RenameSkipsNamesThatWouldNotFitACountedString) {
  // 65,534 bytes is the largest even length a counted string holds.
  const std::u16string dir = u"\\D";
  const std::u16string tail = u"\\" + std::u16string(32000, u'x');
  FntFileNameRef* holder = Hold(dir + tail);
  const std::u16string fits(32767 - tail.size(), u'N');
  const std::u16string tooLong(fits.size() + 1, u'L');
  Rename(dir, tooLong);
  EXPECT_EQ(NameOf(holder), dir + tail);
  Rename(dir, fits);
  EXPECT_EQ(NameOf(holder), fits + tail);
  EXPECT_EQ(NameOf(holder).size() * 2, 65534u);
}

TEST_F(FileNameRefTest, ReaderOfTheOldNameKeepsItAcrossARename) {
  FntFileNameRef* holder = Hold(u"\\Device\\Vol1\\Dir\\file.txt");
  OxStringRef* before;
  ASSERT_EQ(FntReferenceFileNameRef(holder, &before), STATUS_SUCCESS);
  Rename(u"\\Device\\Vol1\\Dir", u"\\Device\\Vol1\\New");
  EXPECT_EQ(Text(before), u"\\Device\\Vol1\\Dir\\file.txt");
  EXPECT_EQ(NameOf(holder), u"\\Device\\Vol1\\New\\file.txt");
  OxDereferenceStringRef(before);

  oxm::FailAllocationsWithTag("oxsr");
  Rename(u"\\Device\\Vol1\\New", u"\\Device\\Vol1\\Newer");
  oxm::ClearAllocationFailures();
  EXPECT_EQ(NameOf(holder), u"\\Device\\Vol1\\New\\file.txt") << "no memory: the holder keeps its name";
}

TEST_F(FileNameRefTest, CreationFailuresLeaveNothingBehind) {
  FntFileNameRef* holder = reinterpret_cast<FntFileNameRef*>(0x1);
  UNICODE_STRING text = RTL_CONSTANT_STRING(u"\\a");
  oxm::FailAllocationsWithTag("oxft");
  EXPECT_EQ(FntCreateFileNameRef(nullptr, &holder), STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_EQ(FntCreateFileNameRefEx(&text, &holder), STATUS_INSUFFICIENT_RESOURCES);
  oxm::ClearAllocationFailures();
  oxm::FailNthAllocation(1, "oxsr");
  EXPECT_EQ(FntCreateFileNameRefEx(&text, &holder), STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_EQ(holder, reinterpret_cast<FntFileNameRef*>(0x1));
  // The fixture's stop would wait for ever on a rundown reference that a failure kept.
}

// Real threads; the concurrency suites also run under ThreadSanitizer.
using FileNameRefConcurrencyTest = FileNameRefTest;

TEST_F(FileNameRefConcurrencyTest, ReadersAlwaysSeeACompleteName) {
  FntFileNameRef* holder = Hold(u"\\Device\\Vol1\\aaaaaaaa");
  const std::u16string names[] = {u"\\Device\\Vol1\\aaaaaaaa", u"\\Device\\Vol1\\bbbbbbbbbbbbbbbbbbbb"};
  std::atomic<bool> done{false};
  std::atomic<int> torn{0};
  std::thread reader([&] {
    while (!done.load()) {
      std::u16string seen = NameOf(holder);
      if (seen != names[0] && seen != names[1]) torn.fetch_add(1);
    }
  });
  for (int i = 0; i < 20000; ++i) {
    UNICODE_STRING view = View(names[i % 2]);
    ASSERT_EQ(FntUpdateFileNameRefEx(holder, &view, NonPagedPoolNx), STATUS_SUCCESS);
  }
  done = true;
  reader.join();
  EXPECT_EQ(torn.load(), 0);
}

TEST_F(FileNameRefConcurrencyTest, StoppingRefusesNewHoldersAndWaitsForTheLastOne) {
  FntFileNameRef* holder = Hold(u"\\kept");
  holders_.clear();
  std::atomic<bool> stopped{false};
  std::thread stopper([&] {
    FntModuleStop();
    stopped = true;
  });
  // Until the stop has begun a new holder may still be made; after, it is refused.
  NTSTATUS status;
  for (;;) {
    FntFileNameRef* late;
    status = FntCreateFileNameRef(nullptr, &late);
    if (status != STATUS_SUCCESS) break;
    FntReleaseFileNameRef(late);
    std::this_thread::yield();
  }
  EXPECT_EQ(status, STATUS_FLT_DELETING_OBJECT);
  EXPECT_FALSE(stopped.load());
  FntReleaseFileNameRef(holder);
  stopper.join();
  EXPECT_TRUE(stopped.load());
  EXPECT_EQ(FntModuleStart(), STATUS_SUCCESS);  // the fixture stops it again
}

using FileNameModuleNotStartedTest = oxtest::MachineTest;

TEST_F(FileNameModuleNotStartedTest, RefusesHoldersAndIgnoresRenames) {
  FntFileNameRef* holder = nullptr;
  EXPECT_EQ(FntCreateFileNameRef(nullptr, &holder), STATUS_FLT_DELETING_OBJECT);
  UNICODE_STRING name = RTL_CONSTANT_STRING(u"\\a");
  FntProcessRenameOperation(&name, &name);
  FntModuleStop();
  EXPECT_EQ(oxm::LiveAllocations("ox"), 0u);
}

}  // namespace
