// Mask collections through the exported functions: the wildcard rules, case folding, content in
// tree order, duplicates, list operations, updates that fail, and matching while a writer works.
#include <atomic>
#include <thread>

#include "collection_fixture.h"
#include "collections/mask_set.h"
#include "frame/locks.h"

namespace {

using oxtest::AddString;
using oxtest::CollectionRef;
using oxtest::CollectionTest;
using oxtest::Content;
using oxtest::ItemList;
using oxtest::MatchString;
using oxtest::MatchStringAtDpcLevel;
using oxtest::RemoveString;

struct MatchCase {
  ULONG type;
  std::vector<std::u16string> masks;
  std::u16string key;
  bool expected;
};

TEST_F(CollectionTest, MaskSet_WildcardRules) {
  const MatchCase cases[] = {
      {8, {u"*.EXE"}, u"C:\\Dir\\app.exe", true},
      {9, {u"*.EXE"}, u"C:\\Dir\\app.exe", false},
      {9, {u"*.EXE"}, u"C:\\Dir\\APP.EXE", true},
      {8, {u"*.exe"}, u"C:\\Dir\\app.EXE", true},
      {9, {u"a*b"}, u"ab", true},
      {9, {u"a*b"}, u"axxb", true},
      {9, {u"a*b"}, u"abab", true},
      {9, {u"a*b"}, u"axxbc", false},
      {9, {u"*"}, u"", true},
      {9, {u"*"}, u"anything at all", true},
      {9, {u"a*"}, u"a", true},
      {9, {u"a*"}, u"b", false},
      {9, {u"?"}, u"", false},
      {9, {u"?"}, u"x", true},
      {9, {u"?"}, u"xy", false},
      {9, {u"a?*"}, u"ab", false},  // a '?' run needs one more character before what follows it
      {9, {u"a?*"}, u"abc", true},
      {9, {u"*?"}, u"why?", true},  // a star label is compared literally: '?' is a character
      {9, {u"*?"}, u"abc", false},
      {9, {u"*aba?"}, u"ababax", false},  // after 'aba' only the text after it is searched again
      {9, {u"*aba?"}, u"xxabay", true},
      {9, {u"*aba?"}, u"abaxaba!", true},
      {9, {u"a*b*c"}, u"aXbYc", true},
      {9, {u"a*b*c"}, u"acb", false},
      {9, {u"abc"}, u"abcd", false},
      {9, {u"abc", u"abd", u"ab*"}, u"ab", true},
      {9, {u"abc", u"abd"}, u"abe", false},
      {9, {u"**"}, u"a*", true},  // a '*' right after a wildcard is an ordinary character
      {9, {u"**"}, u"ab", false},
      {9, {u"*x", u"yz"}, u"xyz", false},
      {9, {u"*aba?", u"*abx"}, u"ababax", false},
      {9, {u"*abc", u"*"}, u"zzz", true},
      {9, {u"*" + std::u16string(130, u'k') + u"?"}, u"__" + std::u16string(130, u'k') + u"!", true},
      {8, {u"*\\SYSTEM32\\*.DLL"}, u"c:\\windows\\system32\\drivers\\x.dll", true},
      {8, {u"C:\\PROGRAM FILES\\*"}, u"c:\\program files", false},
  };
  for (const MatchCase& c : cases) {
    CollectionRef set(Create(c.type));
    std::string masks;
    for (const auto& m : c.masks) {
      ASSERT_EQ(AddString(set, m), STATUS_SUCCESS);
      masks += oxtest::Narrow(m) + " ";
    }
    EXPECT_EQ(MatchString(set, c.key), c.expected) << "type " << c.type << " masks " << masks << "key "
                                                   << oxtest::Narrow(c.key);
    if (c.type == EvCollectionMask) {
      EXPECT_EQ(MatchStringAtDpcLevel(set, c.key), c.expected);
    }
  }
}

TEST_F(CollectionTest, MaskSet_NoCaseSetIsStoredUpcasedAndNeverMatchedAtDispatchLevel) {
  CollectionRef set(Create(EvCollectionMaskNoCase));
  ASSERT_EQ(AddString(set, u"*.exe"), STATUS_SUCCESS);
  EXPECT_EQ(AddString(set, u"*.EXE"), STATUS_UNSUCCESSFUL) << "the same mask once folded";
  EXPECT_EQ(Content(set), (std::vector<std::u16string>{u"*.EXE"}));
  EXPECT_TRUE(MatchString(set, u"x.Exe"));
  EXPECT_FALSE(MatchStringAtDpcLevel(set, u"x.Exe"));
  EXPECT_EQ(RemoveString(set, u"*.eXe"), STATUS_SUCCESS);
  EXPECT_FALSE(MatchString(set, u"x.exe"));
}

TEST_F(CollectionTest, MaskSet_ContentComesInTreeOrder) {
  CollectionRef set(Create(EvCollectionMask));
  for (const auto& m : {u"abc", u"x", u"abd", u"*.sys", u"ab"}) ASSERT_EQ(AddString(set, m), STATUS_SUCCESS);
  EXPECT_EQ(Content(set), (std::vector<std::u16string>{u"ab", u"abc", u"abd", u"x", u"*.sys"}));
  EXPECT_EQ(RemoveString(set, u"abc"), STATUS_SUCCESS);
  EXPECT_TRUE(MatchString(set, u"abd"));
  EXPECT_FALSE(MatchString(set, u"abc"));
  EXPECT_TRUE(MatchString(set, u"ab"));
  EXPECT_EQ(Content(set), (std::vector<std::u16string>{u"ab", u"abd", u"x", u"*.sys"}));
}

TEST_F(CollectionTest, MaskSet_AddRemoveAndLimits) {
  CollectionRef set(Create(EvCollectionMask));
  EXPECT_EQ(AddString(set, u"a*b"), STATUS_SUCCESS);
  EXPECT_EQ(AddString(set, u"a*b"), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(AddString(set, u"*abc"), STATUS_SUCCESS);
  EXPECT_EQ(AddString(set, u"*"), STATUS_SUCCESS);
  EXPECT_TRUE(MatchString(set, u"anything"));
  EXPECT_EQ(RemoveString(set, u"not there"), STATUS_SUCCESS);
  EXPECT_EQ(AddString(set, u""), STATUS_INVALID_PARAMETER) << "an empty mask is refused";
  EXPECT_EQ(RemoveString(set, u""), STATUS_SUCCESS);
  std::vector<char16_t> big(32769, u'x');
  EXPECT_EQ(EvAddItemCollection(set, big.data(), 65536), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(EvRemoveItemCollection(set, big.data(), 65536), STATUS_INVALID_PARAMETER);
  EXPECT_FALSE(EvMatchCollection(set, big.data(), 65536));
  EXPECT_EQ(EvAddItemCollection(set, big.data(), 65534), STATUS_SUCCESS);
  EXPECT_EQ(EvClearCollection(set), STATUS_SUCCESS);
  EXPECT_FALSE(MatchString(set, u"anything"));
  EXPECT_TRUE(Content(set).empty());
}

TEST_F(CollectionTest, MaskSet_ListOperationStopsAtTheFirstFailureKeepingEarlierChanges) {
  CollectionRef set(Create(EvCollectionMask));
  auto initial = ItemList({u"a*", u"b*"});
  ASSERT_EQ(EvUpdateCollection(set, initial.data(), (ULONG)initial.size()), STATUS_SUCCESS);
  auto remove = ItemList({u"a*", u"absent"});
  auto add = ItemList({u"c*", u"b*", u"d*"});
  EXPECT_EQ(EvAddRemoveItemsCollection(set, remove.data(), (ULONG)remove.size(), add.data(), (ULONG)add.size()),
            STATUS_UNSUCCESSFUL);
  EXPECT_EQ(Content(set), (std::vector<std::u16string>{u"b*", u"c*"}));
  auto oneChar = std::vector<uint8_t>{1, 0, 0, 0, 'x'};  // one byte: no character
  EXPECT_EQ(EvAddRemoveItemsCollection(set, nullptr, 0, oneChar.data(), (ULONG)oneChar.size()),
            STATUS_INVALID_PARAMETER);
}

TEST_F(CollectionTest, MaskSet_FailedUpdateKeepsTheOldMasks) {
  CollectionRef set(Create(EvCollectionMaskNoCase));
  auto old = ItemList({u"*.exe", u"c:\\temp\\*"});
  ASSERT_EQ(EvUpdateCollection(set, old.data(), (ULONG)old.size()), STATUS_SUCCESS);
  auto expected = Content(set);

  auto twice = ItemList({u"*.dll", u"*.DLL"});
  EXPECT_EQ(EvUpdateCollection(set, twice.data(), (ULONG)twice.size()), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(Content(set), expected);
  EXPECT_FALSE(MatchString(set, u"x.dll"));

  auto fresh = ItemList({u"*.dll", u"*.sys", u"d:\\*"});
  for (const char* tag : {"oxTS", "oxTi", "oxTc", "oxcm"}) {
    oxm::FailNthAllocation(tag == std::string("oxTS") ? 1 : 2, tag);
    EXPECT_EQ(EvUpdateCollection(set, fresh.data(), (ULONG)fresh.size()), STATUS_INSUFFICIENT_RESOURCES) << tag;
    oxm::ClearAllocationFailures();
    EXPECT_EQ(Content(set), expected) << tag;
    EXPECT_TRUE(MatchString(set, u"X.EXE"));
  }
  ASSERT_EQ(EvUpdateCollection(set, fresh.data(), (ULONG)fresh.size()), STATUS_SUCCESS);
  EXPECT_FALSE(MatchString(set, u"x.exe"));
  EXPECT_TRUE(MatchString(set, u"x.sys"));
}

// An update takes its case folding from the set, never from the tree it replaces, which a
// concurrent update may already have freed: here that tree reads as freed pool memory does.
TEST_F(CollectionTest, MaskSet_UpdateTakesCaseFoldingFromTheSet) {
  CollectionRef set(Create(EvCollectionMask));
  auto* masks = static_cast<EvMaskSet*>(set.get()->Storage);
  OxAssumeUnshared(&masks->SpinLock);  // no other thread uses the set yet
  masks->Tree->Flags = 0x6B6B6B6B;
  auto list = ItemList({u"abc*"});
  ASSERT_EQ(EvUpdateCollection(set, list.data(), (ULONG)list.size()), STATUS_SUCCESS);
  EXPECT_TRUE(MatchString(set, u"abcd")) << "an exact-case set must not fold";
  EXPECT_TRUE(MatchStringAtDpcLevel(set, u"abcd"));
  EXPECT_FALSE(MatchString(set, u"ABCD"));
}

TEST_F(CollectionTest, MaskSet_ContentBufferRules) {
  CollectionRef set(Create(EvCollectionMask));
  const std::u16string masks[] = {u"a?", std::u16string(30, u'w'), u"b*"};
  for (const auto& m : masks) AddString(set, m);
  std::vector<uint8_t> buffer(2 * (4 + 4));  // the two short records only
  ULONG needed = 0;
  EXPECT_EQ(EvGetContentCollection(set, buffer.data(), (ULONG)buffer.size(), &needed), STATUS_BUFFER_TOO_SMALL);
  EXPECT_EQ(needed, 2 * (4 + 4) + 4 + 60u);
  EXPECT_EQ(oxtest::ParseItemList(buffer.data(), buffer.size()), (std::vector<std::u16string>{u"a?", u"b*"}));
  oxm::MakeBufferFault(buffer.data(), 1);
  EXPECT_EQ(EvGetContentCollection(set, buffer.data(), (ULONG)buffer.size(), &needed), STATUS_ACCESS_VIOLATION);
}

// Real threads; the concurrency suites also run under ThreadSanitizer.
using CollectionConcurrencyTest = CollectionTest;

// Matches below and at DISPATCH_LEVEL run while a writer replaces and edits the masks: every
// answer is the one of a whole mask set, never of one half made.
TEST_F(CollectionConcurrencyTest, MaskSet_MatchesDuringUpdates_SeeWholeSets) {
  CollectionRef set(Create(EvCollectionMask));
  // Both lists match "k.exe"; only their other masks differ.
  auto first = ItemList({u"*.exe", u"a*", u"b?c"});
  auto second = ItemList({u"k*", u"*.dll", u"x?z*"});
  ASSERT_EQ(EvUpdateCollection(set, first.data(), (ULONG)first.size()), STATUS_SUCCESS);
  std::atomic<bool> stop{false};
  std::atomic<int> wrong{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 4; r++) {
    readers.emplace_back([&, r] {
      while (!stop) {
        bool match = r % 2 == 0 ? MatchString(set, u"k.exe") : MatchStringAtDpcLevel(set, u"k.exe");
        if (!match) wrong++;
        MatchString(set, u"nothing");
      }
    });
  }
  for (int i = 0; i < 300; i++) {
    const auto& list = i % 2 == 0 ? second : first;
    ASSERT_EQ(EvUpdateCollection(set, list.data(), (ULONG)list.size()), STATUS_SUCCESS);
    AddString(set, u"extra?");
    RemoveString(set, u"extra?");
  }
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(wrong, 0);
}

// Two writers replace the masks of one exact-case set while readers match a lower-case key that
// every list matches: each new tree folds as the set does, even when the other writer has just
// freed the tree it replaced.
TEST_F(CollectionConcurrencyTest, MaskSet_ConcurrentUpdates_KeepTheSetsCaseRule) {
  CollectionRef set(Create(EvCollectionMask));
  auto first = ItemList({u"*.exe", u"abc*"});
  auto second = ItemList({u"abc?", u"*.dll"});
  ASSERT_EQ(EvUpdateCollection(set, first.data(), (ULONG)first.size()), STATUS_SUCCESS);
  std::atomic<bool> stop{false};
  std::atomic<int> wrong{0};
  std::thread reader([&] {
    while (!stop) {
      if (!MatchString(set, u"abcd")) wrong++;
    }
  });
  std::vector<std::thread> writers;
  for (int w = 0; w < 2; w++) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < 400; i++) {
        const auto& list = (i + w) % 2 == 0 ? first : second;
        if (EvUpdateCollection(set, list.data(), (ULONG)list.size()) != STATUS_SUCCESS) wrong++;
      }
    });
  }
  for (auto& t : writers) t.join();
  stop = true;
  reader.join();
  EXPECT_EQ(wrong, 0);
  EXPECT_TRUE(MatchString(set, u"abcd"));
}

}  // namespace
