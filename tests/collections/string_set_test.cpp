// String collections: case folding, table order, item lists and their validation, content
// buffers, matching at DISPATCH_LEVEL, and memory failures.
#include <algorithm>

#include "collection_fixture.h"

namespace {

using oxtest::AddString;
using oxtest::CollectionRef;
using oxtest::CollectionTest;
using oxtest::Content;
using oxtest::ItemList;
using oxtest::MatchString;
using oxtest::MatchStringAtDpcLevel;
using oxtest::RemoveString;

NTSTATUS Update(EvCollection* c, const std::vector<uint8_t>& list) {
  return EvUpdateCollection(c, list.data(), (ULONG)list.size());
}
NTSTATUS AddRemove(EvCollection* c, const std::vector<uint8_t>& remove, const std::vector<uint8_t>& add) {
  return EvAddRemoveItemsCollection(c, remove.data(), (ULONG)remove.size(), add.data(), (ULONG)add.size());
}

TEST_F(CollectionTest, NoCaseStrings_AreStoredUpcasedAndMatchAnyCase) {
  CollectionRef c(Create(EvCollectionStringNoCase));
  EXPECT_EQ(AddString(c, u"Abc"), STATUS_SUCCESS);
  EXPECT_EQ(AddString(c, u"ABC"), STATUS_SUCCESS);
  EXPECT_EQ(AddString(c, u"caf\u00e9"), STATUS_SUCCESS);
  EXPECT_EQ(Content(c), (std::vector<std::u16string>{u"ABC", u"CAF\u00c9"}));
  EXPECT_TRUE(MatchString(c, u"abc"));
  EXPECT_TRUE(MatchString(c, u"Caf\u00c9"));
  EXPECT_FALSE(MatchString(c, u"abcd"));
  EXPECT_FALSE(MatchStringAtDpcLevel(c, u"ABC")) << "folding is not done at DISPATCH_LEVEL";
  EXPECT_EQ(RemoveString(c, u"aBc"), STATUS_SUCCESS);
  EXPECT_FALSE(MatchString(c, u"ABC"));
}

TEST_F(CollectionTest, ExactStrings_HoldEachStringOnceAndMatchAtDispatchLevel) {
  CollectionRef c(Create(EvCollectionString));
  EXPECT_EQ(AddString(c, u"Abc"), STATUS_SUCCESS);
  EXPECT_EQ(AddString(c, u"Abc"), STATUS_SUCCESS) << "a present string is no error";
  EXPECT_EQ(Content(c), (std::vector<std::u16string>{u"Abc"}));
  EXPECT_TRUE(MatchStringAtDpcLevel(c, u"Abc"));
  EXPECT_FALSE(MatchStringAtDpcLevel(c, u"ABC"));
  EXPECT_FALSE(MatchString(c, u"abc"));
  EXPECT_EQ(RemoveString(c, u"ABC"), STATUS_NOT_FOUND);
  EXPECT_EQ(AddString(c, u""), STATUS_SUCCESS);
  EXPECT_TRUE(MatchString(c, u""));
  EXPECT_TRUE(MatchStringAtDpcLevel(c, u""));
}

TEST_F(CollectionTest, StringsLongerThan65535Bytes_AreRefused) {
  CollectionRef c(Create(EvCollectionString));
  std::vector<char16_t> longest(65535 / 2 + 1, u'x');
  EXPECT_EQ(EvAddItemCollection(c, longest.data(), 65534), STATUS_SUCCESS);
  EXPECT_EQ(EvAddItemCollection(c, longest.data(), 65536), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(EvRemoveItemCollection(c, longest.data(), 65536), STATUS_INVALID_PARAMETER);
  EXPECT_FALSE(EvMatchCollection(c, longest.data(), 65536));
  EXPECT_TRUE(EvMatchCollection(c, longest.data(), 65534));
}

// Content comes in the table's order: by x65599 hash, then length, then bytes.
TEST_F(CollectionTest, StringContent_FollowsTheTableOrder) {
  auto hash = [](const std::u16string& s) {
    uint32_t h = 0;
    for (char16_t ch : s) h = h * 65599u + ch;
    return h;
  };
  std::vector<std::u16string> strings = {u"zeta", u"a", u"alpha", u"b", u"", u"\u4e2d\u6587", u"ab", u"ba"};
  CollectionRef c(Create(EvCollectionString));
  for (const auto& s : strings) ASSERT_EQ(AddString(c, s), STATUS_SUCCESS);
  std::sort(strings.begin(), strings.end(), [&](const std::u16string& x, const std::u16string& y) {
    if (hash(x) != hash(y)) return hash(x) < hash(y);
    if (x.size() != y.size()) return x.size() < y.size();
    return std::memcmp(x.data(), y.data(), x.size() * 2) < 0;
  });
  EXPECT_EQ(Content(c), strings);
}

TEST_F(CollectionTest, StringContent_SkipsRecordsThatDoNotFitAndWritesLaterOnes) {
  CollectionRef c(Create(EvCollectionString));
  std::u16string longOne(40, u'L');
  for (const auto& s : {std::u16string(u"a1"), longOne, std::u16string(u"b2"), std::u16string(u"c3")}) {
    AddString(c, s);
  }
  std::vector<std::u16string> all = Content(c);
  std::vector<std::u16string> shortOnes;
  for (const auto& s : all) {
    if (s != longOne) shortOnes.push_back(s);
  }
  ULONG fits = 3 * (4 + 4);  // the three short records
  std::vector<uint8_t> buffer(fits);
  ULONG needed = 0;
  EXPECT_EQ(EvGetContentCollection(c, buffer.data(), fits, &needed), STATUS_BUFFER_TOO_SMALL);
  EXPECT_EQ(needed, fits + 4 + 80);
  EXPECT_EQ(oxtest::ParseItemList(buffer.data(), fits), shortOnes);
}

TEST_F(CollectionTest, StringContent_FaultInTheCallersBufferReturnsTheFaultStatus) {
  CollectionRef c(Create(EvCollectionStringNoCase));
  AddString(c, u"one");
  AddString(c, u"two");
  std::vector<uint8_t> buffer(64);
  oxm::MakeBufferFault(buffer.data() + 12, 1);  // inside the second record
  ULONG needed = 0;
  EXPECT_EQ(EvGetContentCollection(c, buffer.data(), (ULONG)buffer.size(), &needed), STATUS_ACCESS_VIOLATION);
  EXPECT_EQ(needed, 20u);
}

TEST_F(CollectionTest, MalformedItemLists_AreRefusedBeforeAnyChange) {
  auto good = ItemList({u"keep"});
  auto zeroSecond = ItemList({u"x", u""});
  std::vector<uint8_t> pastEnd = ItemList({u"abc"});
  pastEnd.pop_back();
  std::vector<uint8_t> tooLong(4 + 65536 + 4, 0);
  ULONG big = 65536;
  std::memcpy(tooLong.data(), &big, 4);
  std::vector<uint8_t> trailing = ItemList({u"ab"});
  trailing.push_back(1);
  trailing.push_back(0);
  const std::vector<uint8_t>* malformed[] = {&zeroSecond, &pastEnd, &tooLong, &trailing};
  for (ULONG type : {6u, 7u, 8u, 9u}) {
    for (const auto* bad : malformed) {
      CollectionRef c(Create(type));
      ASSERT_EQ(Update(c, good), STATUS_SUCCESS);
      EXPECT_EQ(Update(c, *bad), STATUS_INVALID_PARAMETER) << type;
      EXPECT_EQ(AddRemove(c, *bad, good), STATUS_INVALID_PARAMETER) << type;
      EXPECT_EQ(AddRemove(c, good, *bad), STATUS_INVALID_PARAMETER) << type;
      EXPECT_EQ(Content(c), (std::vector<std::u16string>{type == 6 || type == 8 ? u"KEEP" : u"keep"})) << type;
    }
  }
}

TEST_F(CollectionTest, StringUpdate_ReplacesTheWholeContent) {
  CollectionRef c(Create(EvCollectionString));
  ASSERT_EQ(Update(c, ItemList({u"old1", u"old2"})), STATUS_SUCCESS);
  ASSERT_EQ(Update(c, ItemList({u"new", u"new", u"other"})), STATUS_SUCCESS);
  EXPECT_FALSE(MatchString(c, u"old1"));
  EXPECT_FALSE(MatchString(c, u"old2"));
  EXPECT_TRUE(MatchString(c, u"new"));
  EXPECT_EQ(Content(c).size(), 2u);
  ASSERT_EQ(AddRemove(c, ItemList({u"new", u"absent"}), ItemList({u"third"})), STATUS_SUCCESS);
  EXPECT_FALSE(MatchString(c, u"new"));
  EXPECT_TRUE(MatchString(c, u"third"));
  EXPECT_EQ(EvClearCollection(c), STATUS_SUCCESS);
  EXPECT_TRUE(Content(c).empty());
}

TEST_F(CollectionTest, StringSetWithoutMemory_ReportsItAndKeepsWhatWasDone) {
  CollectionRef c(Create(EvCollectionStringNoCase));
  ASSERT_EQ(AddString(c, u"before"), STATUS_SUCCESS);

  oxm::FailAllocationsWithTag("oxsi");
  EXPECT_EQ(AddString(c, u"x"), STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_EQ(RemoveString(c, u"before"), STATUS_INSUFFICIENT_RESOURCES) << "the upcased key needs a copy";
  EXPECT_TRUE(MatchString(c, u"BeFoRe")) << "a match folds the caller's characters in place and needs no memory";
  EXPECT_EQ(AddRemove(c, ItemList({u"before"}), {}), STATUS_INSUFFICIENT_RESOURCES);
  oxm::ClearAllocationFailures();
  EXPECT_TRUE(MatchString(c, u"before"));

  // The table cannot store a new element.
  oxm::FailAllocationsWithTag("oxsn");
  EXPECT_EQ(AddString(c, u"y"), STATUS_OBJECT_NAME_COLLISION);
  EXPECT_EQ(AddString(c, u"BEFORE"), STATUS_SUCCESS) << "a present string needs no new element";
  oxm::ClearAllocationFailures();
  oxm::FailNthAllocation(2, "oxsn");
  EXPECT_EQ(AddRemove(c, {}, ItemList({u"first", u"second", u"third"})), STATUS_UNSUCCESSFUL);
  oxm::ClearAllocationFailures();
  EXPECT_TRUE(MatchString(c, u"first")) << "records before the failure stay added";
  EXPECT_FALSE(MatchString(c, u"second"));
  EXPECT_FALSE(MatchString(c, u"third"));
}

}  // namespace
