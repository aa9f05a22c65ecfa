// Predicate evaluation: every comparison type against matching, non-matching, absent and
// size-mismatched values, with and without negation and the required flag, below and at
// DISPATCH_LEVEL; wildcards, pattern lists, computed ids and schedules.
#include <random>

#include "events/filtering/predicate.h"
#include "filter_fixture.h"

namespace oxtest {
namespace {

constexpr ULONG kParam = 500;

struct ComparisonCase {
  const char* name;
  ULONG type;
  Bytes constant;
  Bytes value;
  bool below;  // comparison result below DISPATCH_LEVEL
  bool atDpc;  // comparison result at DISPATCH_LEVEL
  ULONG extraFlags = 0;
};

std::vector<ComparisonCase> ComparisonCases() {
  Bytes big(65536 + 2, 0);
  big[0] = 'a';
  return {
      {"EqualSame", 2, U32(5), U32(5), true, true},
      {"EqualDifferent", 2, U32(5), U32(6), false, false},
      {"EqualSizeMismatch", 2, U32(5), U16(5), false, false},
      {"AnyBitShared", 3, U32(0x10), U32(0x11), true, true},
      {"AnyBitNoneShared", 3, U32(0x10), U32(0x01), false, false},
      {"AnyBitOddSizeBytewise", 3, Bytes{0, 1, 0}, Bytes{0, 3, 0}, true, true},
      {"AnyBitSizeZero", 3, Bytes{}, Bytes{}, false, false},
      {"AnyBitSizeMismatch", 3, U32(1), U64(1), false, false},
      {"BytesAtLeastPerByteNotNumeric", 4, U16(0x00FF), U16(0x0100), false, false},
      {"BytesAtLeastHolds", 4, Bytes{1, 1}, Bytes{2, 1}, true, true},
      {"BytesAtLeastSizeZero", 4, Bytes{}, Bytes{}, true, true},
      {"BytesAtMostHolds", 5, Bytes{2, 2}, Bytes{1, 2}, true, true},
      {"BytesAtMostPerByte", 5, U16(0x00FF), U16(0x0100), false, false},
      {"AlwaysEvenOnMismatch", 6, U32(1), U16(2), true, true},
      {"AtMostLarger", 7, U16(0x00FF), U16(0x0100), false, false},
      {"AtMostSmaller", 7, U16(0x0100), U16(0x00FF), true, true},
      {"AtMostEqual", 7, U32(9), U32(9), true, true},
      {"AtMostSizeMismatch", 7, U32(9), U16(1), false, false},
      {"AtLeastLarger", 8, U16(0x00FF), U16(0x0100), true, true},
      {"AtLeastSmaller", 8, U16(0x0100), U16(0x00FF), false, false},
      {"MaskedMatches", 9, Cat({U32(0x1200), U32(0xFF00)}), U32(0x12AB), true, true},
      {"MaskedDiffers", 9, Cat({U32(0x1200), U32(0xFF00)}), U32(0x13AB), false, false},
      {"MaskedEightBytes", 9, Cat({U64(0xAB00000000000000ULL), U64(0xFF00000000000000ULL)}), U64(0xAB00000000000001ULL),
       true, true},
      {"MaskedConstantNotTwiceTheSize", 9, Cat({U32(1), U32(1)}), U16(1), false, false},
      {"MaskedSizeZero", 9, Bytes{}, Bytes{}, true, true},
      {"InListFound", 10, Cat({U32(1), U32(3)}), U32(3), true, true},
      {"InListMissing", 10, Cat({U32(1), U32(2)}), U32(3), false, false},
      {"InListNotAMultiple", 10, Bytes(10, 0), U32(0), false, false},
      {"InListEmptyValue", 10, U32(0), Bytes{}, false, false},
      {"Type11Always", 11, Bytes{}, U32(1), true, false},
      {"Type12Always", 12, Bytes{}, U32(1), true, false},
      {"PatternListSecondMatches", 13, Cat({Text(u"A*"), U16(0), Text(u"B*"), U16(0)}), Text(u"bcd"), true, false},
      {"PatternListEndsAtEmptyRun", 13, Cat({Text(u"A*"), U16(0), U16(0), Text(u"B*")}), Text(u"bcd"), false, false},
      {"PatternListLowerCasePattern", 13, Text(u"b*"), Text(u"BCD"), true, false},
      {"PatternListDropsTrailingNul", 13, Text(u"*D"), TextZ(u"bcd"), true, false},
      {"PatternListExact", 14, Cat({Text(u"b*"), U16(0)}), Text(u"bcd"), true, false},
      {"PatternListExactCase", 14, Text(u"B*"), Text(u"bcd"), false, false},
      {"WildcardBackward", 0, Text(u"*.EXE"), Text(u"c:\\a\\b.exe"), true, false},
      {"WildcardForward", 0, Text(u"A*"), Text(u"abc"), true, false},
      {"WildcardQuestionIsOneChar", 0, Text(u"a?c"), Text(u"abc"), true, false},
      {"WildcardQuestionNotTwo", 0, Text(u"a?c"), Text(u"abbc"), false, false},
      {"WildcardEmptyString", 0, Text(u"*"), Bytes{}, false, false},
      {"WildcardExactNeedsFlag", 1, Text(u"*.exe"), Text(u"b.exe"), false, false},
      {"WildcardExact", 1, Text(u"*.exe"), Text(u"b.exe"), true, false, EvPredicateUpcasedPattern},
      {"WildcardExactCase", 1, Text(u"*.exe"), Text(u"b.EXE"), false, false, EvPredicateUpcasedPattern},
      {"KnownNumberLow", 18, Bytes{}, U32(1025), true, false},
      {"KnownNumberHigh", 18, Bytes{}, U32(3024), true, false},
      {"KnownNumberPast", 18, Bytes{}, U32(3025), false, false},
      {"KnownNumberGap", 18, Bytes{}, U32(1001), false, false},
      {"KnownNumberSize", 18, Bytes{}, U16(2), false, false},
      {"StringNoCase", 19, Text(u"Abc"), Text(u"aBC"), true, false},
      {"StringNoCaseDiffers", 19, Text(u"abc"), Text(u"abd"), false, false},
      {"StringTooLongNeverEqual", 19, Text(u"a"), big, false, false},
      {"StringExact", 20, Text(u"abc"), Text(u"abc"), true, false},
      {"StringExactCase", 20, Text(u"Abc"), Text(u"abc"), false, false},
      {"Type17Never", 17, U32(1), U32(1), false, false},
      {"Type24Never", 24, U32(1), U32(1), false, false},
      {"Type26Never", 26, U32(1), U32(1), false, false},
  };
}

class PredicateTest : public FilterTest {
 protected:
  bool CheckAtDpc(EvFilter* filter, const EvEventParams* event) {
    KIRQL irql;
    KeRaiseIrql(DISPATCH_LEVEL, &irql);
    bool holds = EvCheckPredicateAtDpcLevel(filter, event) != FALSE;
    KeLowerIrql(irql);
    return holds;
  }
};

// The rules that turn a comparison into a predicate's result: negation inverts a present value's
// comparison; an absent value holds unless required; presence (type 25) is its own comparison.
TEST_F(PredicateTest, EveryType_PresentAbsentNegatedRequired_BelowAndAtDispatch) {
  const ULONG flagSets[] = {0, EvPredicateNegate, EvPredicateRequired, EvPredicateNegate | EvPredicateRequired};
  for (const ComparisonCase& c : ComparisonCases()) {
    for (ULONG flags : flagSets) {
      SCOPED_TRACE(std::string(c.name) + " flags " + std::to_string(flags));
      EvFilter* filter = MakeFilter(TestEventId(1), Predicates().Add(kParam, c.type, flags | c.extraFlags, c.constant));
      bool negate = (flags & EvPredicateNegate) != 0;
      bool required = (flags & EvPredicateRequired) != 0;

      Event present;
      present.Param(kParam, c.value);
      EXPECT_EQ(EvCheckPredicate(filter, present.block()) != FALSE, c.below != negate);
      EXPECT_EQ(CheckAtDpc(filter, present.block()), c.atDpc != negate);

      Event absent;
      absent.Param(kParam + 1, c.value);
      EXPECT_EQ(EvCheckPredicate(filter, absent.block()) != FALSE, !required);
      EXPECT_EQ(CheckAtDpc(filter, absent.block()), !required);
    }
  }
}

TEST_F(PredicateTest, Presence_HoldsExactlyWhenPresenceDiffersFromNegation) {
  struct {
    ULONG flags;
    bool present;
    bool holds;
  } cases[] = {
      {0, true, true},
      {0, false, false},
      {EvPredicateNegate, true, false},
      {EvPredicateNegate, false, true},
      {EvPredicateNegate | EvPredicateRequired, false, false},  // required is tested first
  };
  for (const auto& c : cases) {
    EvFilter* filter = MakeFilter(TestEventId(1), Predicates().Add(kParam, 25, c.flags, Bytes{}));
    Event event;
    event.Param(c.present ? kParam : kParam + 1, U32(0));
    EXPECT_EQ(EvCheckPredicate(filter, event.block()) != FALSE, c.holds) << c.flags << " " << c.present;
    EXPECT_EQ(CheckAtDpc(filter, event.block()), c.holds) << c.flags << " " << c.present;
  }
}

TEST_F(PredicateTest, NoConditions_MatchesEveryEventOfItsIdentifier) {
  EvFilter* filter = MakeFilter(TestEventId(1));
  Event event;
  EXPECT_TRUE(EvCheckPredicate(filter, event.block()));
  EXPECT_TRUE(CheckAtDpc(filter, event.block()));
}

TEST_F(PredicateTest, Predicates_AllMustHoldInOrder) {
  EvFilter* filter = MakeFilter(TestEventId(1), Predicates()
                                                    .Add(kParam, 2, 0, U32(1))
                                                    .Add(kParam + 1, 8, EvPredicateRequired, U32(10)));
  Event both;
  both.Param(kParam, U32(1)).Param(kParam + 1, U32(11));
  EXPECT_TRUE(EvCheckPredicate(filter, both.block()));
  Event second;
  second.Param(kParam, U32(1)).Param(kParam + 1, U32(9));
  EXPECT_FALSE(EvCheckPredicate(filter, second.block()));
  Event missing;
  missing.Param(kParam, U32(1));
  EXPECT_FALSE(EvCheckPredicate(filter, missing.block()));
}

TEST_F(PredicateTest, FirstEntryOfAnIdIsTheValue) {
  EvFilter* filter = MakeFilter(TestEventId(1), Predicates().Add(kParam, 2, 0, U32(1)));
  Event event;
  event.Param(kParam, U32(1)).Param(kParam, U32(2));
  EXPECT_TRUE(EvCheckPredicate(filter, event.block()));
}

TEST_F(PredicateTest, CompareWithAnotherParameter) {
  // Type 23 is stored as type 2 comparing with the parameter named by its data.
  EvFilter* filter = MakeFilter(TestEventId(1), Predicates().Add(kParam, 23, EvPredicateNegate, U32(kParam + 1)));
  ULONG count;
  EvPredicate stored;
  std::memcpy(&stored, EvGetPredicateFilter(filter, &count), sizeof(stored));
  EXPECT_EQ(stored.Type, 2u);
  EXPECT_EQ(stored.Flags, EvPredicateNegate | EvPredicateCompareParam);

  Event same;
  same.Param(kParam, U32(4)).Param(kParam + 1, U32(4));
  EXPECT_FALSE(EvCheckPredicate(filter, same.block()));
  Event different;
  different.Param(kParam, U32(4)).Param(kParam + 1, U32(5));
  EXPECT_TRUE(EvCheckPredicate(filter, different.block()));
  // The other parameter absent: does not hold, and negation does not apply.
  Event otherAbsent;
  otherAbsent.Param(kParam, U32(4));
  EXPECT_FALSE(EvCheckPredicate(filter, otherAbsent.block()));
}

TEST_F(PredicateTest, ComputedHeaderIds) {
  EvFilter* process = MakeFilter(TestEventId(1), Predicates().Add(EV_PARAM_PROCESS_ID, 2, EvPredicateRequired, U32(100)));
  EvFilter* thread = MakeFilter(TestEventId(1), Predicates().Add(EV_PARAM_THREAD_ID, 2, EvPredicateRequired, U32(104)));
  EvFilter* both = MakeFilter(TestEventId(1), Predicates().Add(EV_PARAM_PROCESS_AND_THREAD_ID, 2, EvPredicateRequired,
                                                               Cat({U64(100), U64(104)})));
  EvFilter* present = MakeFilter(TestEventId(1), Predicates().Add(EV_PARAM_PROCESS_AND_THREAD_ID, 25, 0, Bytes{}));
  Event event;
  for (EvFilter* filter : {process, thread, both}) {
    EXPECT_TRUE(EvCheckPredicate(filter, event.block()));
    EXPECT_TRUE(CheckAtDpc(filter, event.block()));
  }
  // The computed ids are answered before the event's own parameters.
  Event shadowed;
  shadowed.Param(EV_PARAM_PROCESS_ID, U32(100)).Process(200);
  EXPECT_FALSE(EvCheckPredicate(process, shadowed.block()));
  // 0 and 0xFFFFFFFF are no ids: the parameter is absent. Id 831 is always present.
  for (ULONG invalid : {0u, 0xFFFFFFFFu}) {
    Event none;
    none.Process(invalid).Thread(invalid);
    EXPECT_FALSE(EvCheckPredicate(process, none.block()));
    EXPECT_FALSE(EvCheckPredicate(thread, none.block()));
    EXPECT_TRUE(EvCheckPredicate(present, none.block()));
  }
}

TEST_F(PredicateTest, Attach_RefusesMalformedEntriesAndLeavesNoPredicates) {
  struct {
    const char* name;
    ULONG type;
    ULONG flags;
    Bytes data;
  } cases[] = {
      {"client collection id of 2 bytes", 21, 0, U16(1)},
      {"collection GUID of 4 bytes", 22, 0, U32(1)},
      {"masked of odd size", 9, 0, Bytes(3, 0)},
      {"other parameter id under 4 bytes", 23, 0, U16(1)},
      {"compare flag under 4 bytes", 2, EvPredicateCompareParam, U16(1)},
      {"pattern of odd size", 0, 0, Bytes(3, 'a')},
      {"SID longer than it says", 15, 0, Cat({Sid(5, {18}), U32(0)})},
      {"SID shorter than it says", 16, 0, Bytes{1, 2, 0, 0, 0, 0, 0, 5, 1, 0, 0, 0}},
      {"SID below its header", 15, 0, Bytes{1, 0, 0}},
  };
  for (const auto& c : cases) {
    EvFilter* filter = MakeFilter(TestEventId(1), Predicates().Add(kParam, 2, EvPredicateReport, U32(1)));
    Predicates bad;
    bad.Add(kParam, c.type, c.flags, c.data);
    EXPECT_EQ(EvAttachPredicateFilter(filter, bad.count(), bad.data()), STATUS_INVALID_PARAMETER) << c.name;
    ULONG count = 99;
    EXPECT_EQ(EvGetPredicateFilter(filter, &count), nullptr) << c.name;
    EXPECT_EQ(count, 0u) << c.name;
    EXPECT_EQ(EvGetFlagsFilter(filter) & EvFilterReportsValues, 0u) << c.name;
  }
}

TEST_F(PredicateTest, Attach_AdjustsEntriesInItsOwnCopy) {
  Predicates given;
  given.Add(kParam, 0, 0, Text(u"a*b"))
      .Add(kParam, 15, EvPredicateReport, Sid(5, {18}))
      .Add(kParam, 2, 0, U32(1));
  Bytes original = given.bytes();
  EvFilter* filter = MakeFilter(TestEventId(1), given);
  EXPECT_EQ(given.bytes(), original);  // the caller's array is not touched

  ULONG count;
  const auto* array = static_cast<const uint8_t*>(EvGetPredicateFilter(filter, &count));
  ASSERT_EQ(count, 3u);
  EXPECT_EQ(EvCalcFilterPredicateSize(count, array), given.size());
  // Entries are packed: read them by copy.
  EvPredicate pattern, account;
  std::memcpy(&pattern, array, sizeof(pattern));
  EXPECT_EQ(pattern.Flags, EvPredicateUpcasedPattern);
  EXPECT_EQ(Bytes(array + 16, array + 16 + pattern.Size), Text(u"A*B"));
  std::memcpy(&account, array + 16 + pattern.Size, sizeof(account));
  EXPECT_EQ(account.ParameterId, EV_PARAM_PROCESS_AND_THREAD_ID);
  EXPECT_EQ(EvGetFlagsFilter(filter) & EvFilterReportsValues, EvFilterReportsValues);
}

TEST_F(PredicateTest, Attach_OwnArrayOfAClone) {
  EvFilter* filter = MakeFilter(TestEventId(1), Predicates().Add(kParam, 0, 0, Text(u"*.EXE")).Add(kParam + 1, 2, 0, U32(3)));
  EvFilter* clone;
  ASSERT_EQ(EvCloneFilter(filter, &clone), STATUS_SUCCESS);
  Keep(clone);
  ULONG count;
  const VOID* own = EvGetPredicateFilter(clone, &count);
  ASSERT_EQ(EvAttachPredicateFilter(clone, count, own), STATUS_SUCCESS);
  Event event;
  event.Param(kParam, Text(u"x.exe")).Param(kParam + 1, U32(3));
  EXPECT_TRUE(EvCheckPredicate(clone, event.block()));
  EXPECT_EQ(EvCalcFilterPredicateSize(count, EvGetPredicateFilter(clone, &count)), 16u + 10u + 16u + 4u);
}

TEST_F(PredicateTest, Attach_CountZeroRemovesPredicatesAndTheirFlags) {
  EvFilter* filter = MakeFilter(TestEventId(1), Predicates().Add(kParam, 2, EvPredicateReport, U32(1)));
  ASSERT_EQ(EvGetFlagsFilter(filter) & EvFilterReportsValues, EvFilterReportsValues);
  EXPECT_EQ(EvAttachPredicateFilter(filter, 0, nullptr), STATUS_SUCCESS);
  ULONG count;
  EXPECT_EQ(EvGetPredicateFilter(filter, &count), nullptr);
  EXPECT_EQ(EvGetFlagsFilter(filter) & (EvFilterReportsValues | EvFilterHasCollections), 0u);
}

TEST_F(PredicateTest, Attach_ArrayOf4GiBOrMoreIsRefused) {
  // Two entries whose sizes add up past 32 bits: the sum must not wrap into a small copy.
  Predicates huge;
  huge.Add(kParam, 2, 0, U32(1));
  EvPredicate second{kParam, 0, 2, 0xFFFFFFF0u};
  const auto* h = reinterpret_cast<const uint8_t*>(&second);
  huge.bytes().insert(huge.bytes().end(), h, h + sizeof(second));
  EvFilter* filter = MakeFilter(TestEventId(1));
  // The second entry's data is never read: the size check comes first.
  EXPECT_EQ(EvAttachPredicateFilter(filter, 2, huge.data()), STATUS_INVALID_PARAMETER);
}

TEST_F(PredicateTest, CollectionPredicates_MatchThroughTheirCollections) {
  EvCollection* values;
  EvCollection* strings;
  EvCollection* noCase;
  ASSERT_EQ(EvCreateCollection(EvCollectionValue32, 0, &values), STATUS_SUCCESS);
  ASSERT_EQ(EvCreateCollection(EvCollectionString, 0, &strings), STATUS_SUCCESS);
  ASSERT_EQ(EvCreateCollection(EvCollectionStringNoCase, 0, &noCase), STATUS_SUCCESS);
  for (ULONG v : {3u, 5u}) ASSERT_EQ(EvAddItemCollection(values, &v, sizeof(v)), STATUS_SUCCESS);
  Bytes abc = Text(u"abc");
  ASSERT_EQ(EvAddItemCollection(strings, abc.data(), static_cast<ULONG>(abc.size())), STATUS_SUCCESS);
  ASSERT_EQ(EvAddItemCollection(noCase, abc.data(), static_cast<ULONG>(abc.size())), STATUS_SUCCESS);
  ASSERT_EQ(EvRegisterCollectionClient(client_, values), STATUS_SUCCESS);
  const GUID stringsId = {0x5151, 1, 2, {3, 4, 5, 6, 7, 8, 9, 10}};
  const GUID noCaseId = {0x5152, 1, 2, {3, 4, 5, 6, 7, 8, 9, 10}};
  ASSERT_EQ(EvRegisterCollection(strings, &stringsId), STATUS_SUCCESS);
  ASSERT_EQ(EvRegisterCollection(noCase, &noCaseId), STATUS_SUCCESS);
  auto guid = [](const GUID& id) { return Bytes(reinterpret_cast<const uint8_t*>(&id), reinterpret_cast<const uint8_t*>(&id) + 16); };

  struct {
    const char* name;
    ULONG type;
    Bytes constant;
    Bytes value;
    bool below;
    bool atDpc;
  } cases[] = {
      {"client collection, present", 21, U32(EvGetIdCollection(values)), U32(5), true, true},
      {"client collection, missing", 21, U32(EvGetIdCollection(values)), U32(4), false, false},
      {"strings, final NUL dropped", 22, guid(stringsId), TextZ(u"abc"), true, true},
      {"strings, differs", 22, guid(stringsId), Text(u"abd"), false, false},
      {"strings without case, not at DISPATCH_LEVEL", 22, guid(noCaseId), Text(u"ABC"), true, false},
  };
  for (const auto& c : cases) {
    EvFilter* filter = MakeFilter(TestEventId(1), Predicates().Add(kParam, c.type, EvPredicateRequired, c.constant));
    EXPECT_EQ(EvGetFlagsFilter(filter) & EvFilterHasCollections, EvFilterHasCollections) << c.name;
    Event event;
    event.Param(kParam, c.value);
    EXPECT_EQ(EvCheckPredicate(filter, event.block()) != FALSE, c.below) << c.name;
    EXPECT_EQ(CheckAtDpc(filter, event.block()), c.atDpc) << c.name;
  }
  // A collection that cannot be opened fails the attach with the open's status.
  EvFilter* filter = MakeFilter(TestEventId(1));
  Predicates unknown;
  unknown.Add(kParam, 21, 0, U32(99));
  EXPECT_EQ(EvAttachPredicateFilter(filter, unknown.count(), unknown.data()), STATUS_NOT_FOUND);

  ReleaseFilters();
  EvUnregisterCollection(strings);
  EvUnregisterCollection(noCase);
  for (EvCollection* c : {values, strings, noCase}) EvDereferenceObject(c);
}

// A string parameter after one of odd size sits at an odd address of the packed block: every
// reader of its characters (collections of strings and masks, string comparisons, wildcards)
// answers as for an aligned one, and the sanitizer build sees no misaligned load.
TEST_F(PredicateTest, StringParameterAtAnOddAddress_IsReadByEveryStringPredicate) {
  const std::u16string path = u"C:\\Dir\\App.exe";
  struct Holder {
    ULONG type;
    std::u16string item;
  };
  const Holder holders[] = {{EvCollectionString, path}, {EvCollectionStringNoCase, u"c:\\dir\\app.EXE"},
                            {EvCollectionMask, u"*.exe"}, {EvCollectionMaskNoCase, u"*\\DIR\\*.EXE"}};
  std::vector<EvCollection*> collections;
  for (const Holder& h : holders) {
    EvCollection* c = nullptr;
    ASSERT_EQ(EvCreateCollection(h.type, 0, &c), STATUS_SUCCESS);
    ASSERT_EQ(EvAddItemCollection(c, h.item.data(), static_cast<ULONG>(h.item.size() * 2)), STATUS_SUCCESS);
    ASSERT_EQ(EvRegisterCollectionClient(client_, c), STATUS_SUCCESS);
    collections.push_back(c);
  }
  Event event;
  event.Param(kParam + 1, U8(1)).Param(kParam, Text(path));
  const EvEventParams* block = event.block();
  const auto* value = reinterpret_cast<const uint8_t*>(block) + sizeof(EvEventParams) + 12 + 1 + 12;
  ASSERT_EQ(reinterpret_cast<uintptr_t>(value) % 2, 1u) << "the fixture must put the string at an odd address";
  struct Case {
    const char* name;
    ULONG type;
    Bytes constant;
    bool atDpc;
  } cases[] = {
      {"exact string set", 21, U32(EvGetIdCollection(collections[0])), true},
      {"string set without case", 21, U32(EvGetIdCollection(collections[1])), false},
      {"exact mask set", 21, U32(EvGetIdCollection(collections[2])), true},
      {"mask set without case", 21, U32(EvGetIdCollection(collections[3])), false},
      {"string", EvPredicateString, Text(path), false},
      {"string without case", EvPredicateStringNoCase, Text(u"c:\\DIR\\app.exe"), false},
      {"wildcard without case", EvPredicateWildcardNoCase, Text(u"C:\\*\\APP.*"), false},
  };
  for (const auto& c : cases) {
    // An odd constant puts the next predicate's constant at an odd place of the array too.
    Predicates predicates;
    predicates.Add(kParam + 1, EvPredicateEqual, 0, U8(1)).Add(kParam, c.type, EvPredicateRequired, c.constant);
    EvFilter* filter = MakeFilter(TestEventId(1), predicates);
    EXPECT_TRUE(EvCheckPredicate(filter, block)) << c.name;
    EXPECT_EQ(CheckAtDpc(filter, block), c.atDpc) << c.name;
  }
  ReleaseFilters();
  for (EvCollection* c : collections) EvDereferenceObject(c);
}

// ---------------------------------------------------------------------------------------------
// Wildcards.

// The matching procedure as described for the library, step by step: a literal reference for the
// library's faster form.
bool ReferenceWildcard(std::u16string pattern, std::u16string string, bool ignoreCase) {
  if (string.empty()) return pattern.empty();
  if (pattern.empty()) return false;
  if (pattern.back() != u'*') {
    pattern.assign(pattern.rbegin(), pattern.rend());
    string.assign(string.rbegin(), string.rend());
  }
  auto up = [](char16_t c) { return (c >= u'a' && c <= u'z') ? static_cast<char16_t>(c - 32) : c; };
  auto same = [&](char16_t p, char16_t s) { return p == u'?' || (ignoreCase ? up(p) == up(s) : p == s); };
  auto find = [&](char16_t p, size_t from) -> size_t {
    for (size_t i = from; i < string.size(); ++i)
      if (same(p, string[i])) return i;
    return std::u16string::npos;
  };
  std::vector<std::pair<size_t, size_t>> pairs;
  size_t p = 0, s = 0;
  for (;;) {
    bool mismatch = false;
    if (p < pattern.size() && pattern[p] == u'*') {
      while (p < pattern.size() && pattern[p] == u'*') ++p;
      if (p == pattern.size()) return true;
      if (pairs.size() == 8) {
        mismatch = true;
      } else {
        size_t at = find(pattern[p], s);
        if (at == std::u16string::npos) {
          mismatch = true;
        } else {
          pairs.push_back({p, at + 1});
          ++p;
          s = at + 1;
        }
      }
    } else if (p == pattern.size() && s == string.size()) {
      return true;
    } else if (p < pattern.size() && s < string.size() && same(pattern[p], string[s])) {
      ++p;
      ++s;
    } else {
      mismatch = true;
    }
    while (mismatch) {
      if (pairs.empty()) return false;
      auto [pp, ss] = pairs.back();
      pairs.pop_back();
      size_t at = find(pattern[pp], ss);
      if (at != std::u16string::npos) {
        pairs.push_back({pp, at + 1});
        p = pp + 1;
        s = at + 1;
        mismatch = false;
      }
    }
  }
}

bool Wildcard(const std::u16string& pattern, const std::u16string& string, bool ignoreCase) {
  return EvMatchWildcard(reinterpret_cast<const WCHAR*>(pattern.data()), static_cast<ULONG>(pattern.size()),
                         reinterpret_cast<const WCHAR*>(string.data()), static_cast<ULONG>(string.size()), ignoreCase,
                         FALSE) != FALSE;
}

TEST(WildcardTest, Cases) {
  struct {
    std::u16string pattern, string;
    bool ignoreCase, matches;
  } cases[] = {
      {u"*.EXE", u"c:\\a\\b.exe", true, true},
      {u"*.EXE", u"c:\\a\\b.exe", false, false},
      {u"A*", u"abc", true, true},
      {u"a?c", u"abc", false, true},
      {u"a?c", u"ac", false, false},
      {u"", u"", false, true},
      {u"*", u"", false, false},
      {u"", u"a", false, false},
      {u"a**b", u"axxb", false, true},
      {u"*a*b*c*d*e*f*g*h*", u"abcdefgh", false, true},      // nine stars, eight pairs
      {u"*a*b*c*d*e*f*g*h*i", u"xaxbxcxdxexfxgxhxi", false, true},  // backward: eight pairs again
      {u"*a*b*c*d*e*f*g*h*i*", u"abcdefghi", false, false},  // nine pairs would be needed
      {u"*ab", u"aab", false, true},
      {u"a*b*a", u"abba", false, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Wildcard(c.pattern, c.string, c.ignoreCase), c.matches);
    EXPECT_EQ(ReferenceWildcard(c.pattern, c.string, c.ignoreCase), c.matches);
  }
}

TEST(WildcardTest, AgreesWithTheStepwiseProcedureOnRandomInputs) {
  std::mt19937 random(12345);
  const char16_t alphabet[] = u"ab*?A";
  auto make = [&](size_t maxLength) {
    std::u16string s(random() % (maxLength + 1), u'a');
    for (char16_t& c : s) c = alphabet[random() % 5];
    return s;
  };
  for (int i = 0; i < 20000; ++i) {
    std::u16string pattern = make(12);
    std::u16string string = make(10);
    for (char16_t& c : string)
      if (c == u'*' || c == u'?') c = u'b';
    bool ignoreCase = (i & 1) != 0;
    ASSERT_EQ(Wildcard(pattern, string, ignoreCase), ReferenceWildcard(pattern, string, ignoreCase))
        << "pattern " << std::string(pattern.begin(), pattern.end()) << " string "
        << std::string(string.begin(), string.end());
  }
}

TEST(WildcardTest, LongStringsStayLinear) {
  // A pattern that would make a backtracking search retry every earlier star.
  std::u16string pattern = u"*a*a*a*a*a*a*a*ab";
  std::u16string string(20000, u'a');
  EXPECT_FALSE(Wildcard(pattern, string, false));
}

// ---------------------------------------------------------------------------------------------
// Schedules.

struct WeekTime {
  ULONG day, hour, minute;
};

WeekTime Now() {
  LARGE_INTEGER now;
  KeQuerySystemTime(&now);
  ULONG64 minutes = static_cast<ULONG64>(now.QuadPart) / (60ULL * 10000000ULL);
  return {static_cast<ULONG>((minutes / 1440 + 1) % 7), static_cast<ULONG>(minutes / 60 % 24),
          static_cast<ULONG>(minutes % 60)};
}

Bytes HourMap(ULONG day, ULONG hour) {
  Bytes schedule = Cat({U32(8 + 21), U32(1)});
  schedule.resize(8 + 21, 0);
  schedule[8 + 3 * day + hour / 8] |= static_cast<uint8_t>(1u << (hour % 8));
  return schedule;
}

Bytes Intervals(std::initializer_list<std::pair<ULONG, ULONG>> pairs) {
  Bytes schedule = Cat({U32(static_cast<uint32_t>(16 + 8 * pairs.size())), U32(2), U32(static_cast<uint32_t>(pairs.size())), U32(0)});
  for (auto [start, end] : pairs) schedule = Cat({schedule, U32(start), U32(end)});
  return schedule;
}

TEST_F(PredicateTest, Schedules_HourMapAndIntervalsFollowTheClock) {
  WeekTime now = Now();
  ULONG minute = (now.day * 24 + now.hour) * 60 + now.minute;
  EvFilter* hourMap = MakeFilter(TestEventId(1));
  ASSERT_EQ(EvAttachScheduleFilter(hourMap, HourMap(now.day, now.hour).data()), STATUS_SUCCESS);
  EvFilter* interval = MakeFilter(TestEventId(1));
  ASSERT_EQ(EvAttachScheduleFilter(interval, Intervals({{minute + 1000, minute + 1001}, {minute, minute + 1}}).data()),
            STATUS_SUCCESS);
  EvFilter* none = MakeFilter(TestEventId(1));
  ASSERT_EQ(EvAttachScheduleFilter(none, Intervals({}).data()), STATUS_SUCCESS);
  EvFilter* unrestricted = MakeFilter(TestEventId(1));
  ASSERT_EQ(EvAttachScheduleFilter(unrestricted, Cat({U32(8), U32(3)}).data()), STATUS_SUCCESS);
  EXPECT_EQ(EvGetFlagsFilter(hourMap) & EvFilterHasSchedule, EvFilterHasSchedule);

  Event event;
  EXPECT_TRUE(EvCheckPredicate(hourMap, event.block()));
  EXPECT_TRUE(EvCheckPredicate(interval, event.block()));
  EXPECT_FALSE(EvCheckPredicate(none, event.block()));
  EXPECT_TRUE(EvCheckPredicate(unrestricted, event.block()));
  EXPECT_TRUE(CheckAtDpc(hourMap, event.block()));

  oxm::AdvanceClock(61 * 60 * oxm::kSecond);
  EXPECT_FALSE(EvCheckPredicate(hourMap, event.block()));
  EXPECT_FALSE(EvCheckPredicate(interval, event.block()));
  EXPECT_TRUE(EvCheckPredicate(unrestricted, event.block()));
}

TEST_F(PredicateTest, Schedules_TooSmallForTheirKindAreRefused) {
  Bytes shortMap = HourMap(0, 0);
  shortMap.resize(28);
  shortMap[0] = 28;
  Bytes shortIntervals = Intervals({{1, 2}, {3, 4}});
  shortIntervals[0] = 20;
  Bytes countCut = Cat({U32(11), U32(2), Bytes(3, 0)});
  Bytes header = Cat({U32(4), U32(3)});
  Bytes zero = Cat({U32(0), U32(3)});
  EvFilter* filter = MakeFilter(TestEventId(1));
  for (const Bytes* schedule : {&shortMap, &shortIntervals, &countCut, &header, &zero}) {
    EXPECT_EQ(EvAttachScheduleFilter(filter, schedule->data()), STATUS_INVALID_PARAMETER);
  }
  EXPECT_EQ(EvGetScheduleFilter(filter), nullptr);
  EXPECT_EQ(EvAttachScheduleFilter(filter, nullptr), STATUS_SUCCESS);
  EXPECT_EQ(EvGetFlagsFilter(filter) & EvFilterHasSchedule, 0u);
}

}  // namespace
}  // namespace oxtest
