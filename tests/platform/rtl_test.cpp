// Run-time library: counted strings, case mapping, GUID strings and integer conversions.
#include <gtest/gtest.h>
#include <oxkrnl/kernel.h>
#include <oxkrnl/machine.h>

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "machine_fixture.h"

namespace {

class RtlTest : public oxtest::MachineTest {};

UNICODE_STRING View(const char16_t* text) {
  UNICODE_STRING s;
  RtlInitUnicodeString(&s, text);
  return s;
}

std::u16string Text(const UNICODE_STRING& s) { return std::u16string(s.Buffer, s.Length / sizeof(WCHAR)); }

// Printable form of UTF-16 text for failure messages.
std::string Show(std::u16string_view text) {
  std::string out;
  for (char16_t c : text) {
    if (c >= 0x20 && c < 0x7F) {
      out += static_cast<char>(c);
      continue;
    }
    char escape[8];
    std::snprintf(escape, sizeof(escape), "\\u%04X", static_cast<unsigned>(c));
    out += escape;
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// Initialisation

TEST_F(RtlTest, InitUnicodeString_DescribesSourceWithoutCopying) {
  static const char16_t source[] = u"abc";
  UNICODE_STRING s = View(source);
  EXPECT_EQ(s.Length, 6);
  EXPECT_EQ(s.MaximumLength, 8);
  EXPECT_EQ(s.Buffer, source);

  UNICODE_STRING empty = View(u"");
  EXPECT_EQ(empty.Length, 0);
  EXPECT_EQ(empty.MaximumLength, 2);

  UNICODE_STRING null = {4, 4, reinterpret_cast<PWCH>(1)};
  RtlInitUnicodeString(&null, nullptr);
  EXPECT_EQ(null.Length, 0);
  EXPECT_EQ(null.MaximumLength, 0);
  EXPECT_EQ(null.Buffer, nullptr);
}

TEST_F(RtlTest, InitUnicodeString_LongSourceIsCappedNotWrapped) {
  struct Case {
    size_t chars;
    NTSTATUS exStatus;
  };
  for (Case c : {Case{32766, STATUS_SUCCESS}, Case{32767, STATUS_NAME_TOO_LONG}, Case{40000, STATUS_NAME_TOO_LONG}}) {
    SCOPED_TRACE(c.chars);
    std::u16string source(c.chars, u'x');
    UNICODE_STRING s = View(source.c_str());
    EXPECT_EQ(s.Length, 65532);
    EXPECT_EQ(s.MaximumLength, 65534);
    EXPECT_EQ(s.Buffer, source.data());

    UNICODE_STRING ex;
    EXPECT_EQ(RtlInitUnicodeStringEx(&ex, source.c_str()), c.exStatus);
    if (c.exStatus == STATUS_SUCCESS) {
      EXPECT_EQ(ex.Length, 65532);
      continue;
    }
    EXPECT_EQ(ex.Length, 0);
    EXPECT_EQ(ex.MaximumLength, 0);
    EXPECT_EQ(ex.Buffer, nullptr);
  }
}

// ---------------------------------------------------------------------------------------------
// Copy and append

TEST_F(RtlTest, CopyUnicodeString_TruncatesToDestinationAndWritesNothingBeyond) {
  WCHAR buffer[6] = {u'#', u'#', u'#', u'#', u'#', u'#'};
  UNICODE_STRING destination;
  RtlInitEmptyUnicodeString(&destination, buffer, 8);
  UNICODE_STRING source = View(u"abcdef");

  RtlCopyUnicodeString(&destination, &source);
  EXPECT_EQ(Text(destination), u"abcd");
  EXPECT_EQ(destination.MaximumLength, 8);
  EXPECT_EQ(buffer[4], u'#');

  UNICODE_STRING shorter = View(u"z");
  RtlCopyUnicodeString(&destination, &shorter);
  EXPECT_EQ(Text(destination), u"z");
  EXPECT_EQ(buffer[1], u'b');  // no terminating NUL

  RtlCopyUnicodeString(&destination, nullptr);
  EXPECT_EQ(destination.Length, 0);
  EXPECT_EQ(destination.Buffer, buffer);
}

TEST_F(RtlTest, Append_FitsExactlyOrFailsWithDestinationUnchanged) {
  struct Case {
    const char16_t* start;
    const char16_t* tail;
    NTSTATUS status;
    const char16_t* result;
  };
  const Case cases[] = {
      {u"ab", u"cd", STATUS_SUCCESS, u"abcd"},          // exactly fills the 8-byte buffer
      {u"ab", u"cde", STATUS_BUFFER_TOO_SMALL, u"ab"},  // one character too many
      {u"", u"", STATUS_SUCCESS, u""},
      {u"abcd", u"e", STATUS_BUFFER_TOO_SMALL, u"abcd"},
  };
  for (const Case& c : cases) {
    for (bool counted : {true, false}) {
      SCOPED_TRACE(testing::Message() << (counted ? "counted " : "terminated ") << Show(c.start) << "+"
                                      << Show(c.tail));
      WCHAR buffer[4] = {u'#', u'#', u'#', u'#'};
      UNICODE_STRING destination;
      RtlInitEmptyUnicodeString(&destination, buffer, sizeof(buffer));
      UNICODE_STRING start = View(c.start);
      RtlCopyUnicodeString(&destination, &start);
      UNICODE_STRING tail = View(c.tail);
      NTSTATUS status = counted ? RtlAppendUnicodeStringToString(&destination, &tail)
                                : RtlAppendUnicodeToString(&destination, c.tail);
      EXPECT_EQ(status, c.status);
      EXPECT_EQ(Text(destination), c.result);
      if (status != STATUS_SUCCESS) {
        for (size_t i = destination.Length / 2; i < 4; ++i) EXPECT_EQ(buffer[i], u'#') << i;
      }
    }
  }

  WCHAR buffer[2];
  UNICODE_STRING destination;
  RtlInitEmptyUnicodeString(&destination, buffer, sizeof(buffer));
  EXPECT_EQ(RtlAppendUnicodeToString(&destination, nullptr), STATUS_SUCCESS);
  EXPECT_EQ(destination.Length, 0);
}

// ---------------------------------------------------------------------------------------------
// Comparison

int Sign(LONG v) { return (v > 0) - (v < 0); }

TEST_F(RtlTest, Compare_WithAndWithoutCaseAcrossScripts) {
  struct Case {
    const char16_t* a;
    const char16_t* b;
    int sensitive;    // sign with case
    int insensitive;  // sign without case
  };
  const Case cases[] = {
      {u"abc", u"abc", 0, 0},
      {u"abc", u"abd", -1, -1},
      {u"ab", u"abc", -1, -1},
      {u"abc", u"ab", 1, 1},
      {u"", u"", 0, 0},
      {u"a", u"B", 1, -1},                   // insensitive order is that of the upper-case forms
      {u"\u00E9cole", u"\u00C9COLE", 1, 0},  // Latin-1
      {u"\u00FFes", u"\u0178ES", -1, 0},     // y diaeresis pairs outside Latin-1
      {u"\u03C3\u03BF\u03C6\u03AF\u03B1", u"\u03A3\u039F\u03A6\u038A\u0391", 1, 0},              // Greek
      {u"\u03C2", u"\u03A3", 1, 0},                                                              // final sigma
      {u"\u043C\u043E\u0441\u043A\u0432\u0430", u"\u041C\u041E\u0421\u041A\u0412\u0410", 1, 0},  // Cyrillic
      {u"\u0451\u0436", u"\u0401\u0416", 1, 0},
      {u"stra\u00DFe", u"STRASSE", 1, 1},  // no one-to-many mappings
      {u"\u017F", u"S", 1, 1},             // long s stays apart from ASCII
      {u"\u0131", u"I", 1, 1},             // so does dotless i
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Show(c.a) + " vs " + Show(c.b));
    UNICODE_STRING a = View(c.a);
    UNICODE_STRING b = View(c.b);
    EXPECT_EQ(Sign(RtlCompareUnicodeString(&a, &b, FALSE)), c.sensitive);
    EXPECT_EQ(Sign(RtlCompareUnicodeString(&a, &b, TRUE)), c.insensitive);
    EXPECT_EQ(Sign(RtlCompareUnicodeStrings(a.Buffer, a.Length / 2, b.Buffer, b.Length / 2, TRUE)), c.insensitive);
    EXPECT_EQ(RtlEqualUnicodeString(&a, &b, FALSE), c.sensitive == 0);
    EXPECT_EQ(RtlEqualUnicodeString(&a, &b, TRUE), c.insensitive == 0);
  }
}

TEST_F(RtlTest, PrefixUnicodeString) {
  struct Case {
    const char16_t* prefix;
    const char16_t* string;
    BOOLEAN caseInsensitive;
    BOOLEAN expected;
  };
  const Case cases[] = {
      {u"\\Device\\", u"\\Device\\Harddisk", FALSE, TRUE},
      {u"\\DEVICE\\", u"\\Device\\Harddisk", FALSE, FALSE},
      {u"\\DEVICE\\", u"\\Device\\Harddisk", TRUE, TRUE},
      {u"\u0416\u0443\u043A", u"\u0436\u0423\u041A\u0438", TRUE, TRUE},
      {u"abcd", u"abc", TRUE, FALSE},
      {u"abc", u"abc", FALSE, TRUE},
      {u"", u"abc", FALSE, TRUE},
  };
  for (const Case& c : cases) {
    UNICODE_STRING prefix = View(c.prefix);
    UNICODE_STRING string = View(c.string);
    EXPECT_EQ(RtlPrefixUnicodeString(&prefix, &string, c.caseInsensitive), c.expected)
        << Show(c.prefix) << " of " << Show(c.string) << ", case-insensitive " << int(c.caseInsensitive);
  }
}

// ---------------------------------------------------------------------------------------------
// Case mapping

TEST_F(RtlTest, CaseMapping_OfCharacters) {
  struct Case {
    WCHAR c;
    WCHAR upper;
    WCHAR lower;
  };
  // Sharp s has no one-character upper case; y diaeresis pairs outside Latin-1; dotless i, long s,
  // dotted capital I and the Kelvin sign keep away from ASCII; titlecase digraphs, final sigma,
  // the micro sign and Greek with ypogegrammeni follow their simple mappings.
  const Case cases[] = {
      {u'a', u'A', u'a'},       {u'Z', u'Z', u'z'},       {u'5', u'5', u'5'},       {0x00E9, 0x00C9, 0x00E9},
      {0x00C9, 0x00C9, 0x00E9}, {0x00DF, 0x00DF, 0x00DF}, {0x00FF, 0x0178, 0x00FF}, {0x0178, 0x0178, 0x00FF},
      {0x0131, 0x0131, 0x0131}, {0x017F, 0x017F, 0x017F}, {0x0130, 0x0130, 0x0130}, {0x212A, 0x212A, 0x212A},
      {0x01C5, 0x01C4, 0x01C6}, {0x03C2, 0x03A3, 0x03C2}, {0x00B5, 0x039C, 0x00B5}, {0x1F80, 0x1F88, 0x1F80},
      {0x03AF, 0x038A, 0x03AF}, {0x0451, 0x0401, 0x0451}, {0x0416, 0x0416, 0x0436}, {0x1E9E, 0x1E9E, 0x00DF},
      {0xFF41, 0xFF21, 0xFF41}, {0xD800, 0xD800, 0xD800}, {0xFFFF, 0xFFFF, 0xFFFF},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(RtlUpcaseUnicodeChar(c.c), c.upper) << std::hex << int(c.c);
    EXPECT_EQ(RtlDowncaseUnicodeChar(c.c), c.lower) << std::hex << int(c.c);
  }
}

TEST_F(RtlTest, CaseMapping_AsciiPairsOnlyWithAscii) {
  for (unsigned c = 0; c <= 0xFFFF; ++c) {
    WCHAR upper = RtlUpcaseUnicodeChar(static_cast<WCHAR>(c));
    WCHAR lower = RtlDowncaseUnicodeChar(static_cast<WCHAR>(c));
    if (c < 0x80) {
      ASSERT_EQ(upper, c >= 'a' && c <= 'z' ? c - 32 : c) << c;
      ASSERT_EQ(lower, c >= 'A' && c <= 'Z' ? c + 32 : c) << c;
      continue;
    }
    ASSERT_GE(upper, 0x80) << std::hex << c;
    ASSERT_GE(lower, 0x80) << std::hex << c;
  }
}

TEST_F(RtlTest, CaseMapping_AllocatingFormUsesStringPool) {
  UNICODE_STRING source = View(u"\u00E9cole \u03C3\u03BF\u03C6\u03AF\u03B1 \u041C\u043E\u0441\u043A\u0432\u0430");
  struct Case {
    NTSTATUS (*map)(PUNICODE_STRING, PCUNICODE_STRING, BOOLEAN);
    const char16_t* expected;
  };
  const Case cases[] = {
      {RtlUpcaseUnicodeString, u"\u00C9COLE \u03A3\u039F\u03A6\u038A\u0391 \u041C\u041E\u0421\u041A\u0412\u0410"},
      {RtlDowncaseUnicodeString, u"\u00E9cole \u03C3\u03BF\u03C6\u03AF\u03B1 \u043C\u043E\u0441\u043A\u0432\u0430"},
  };
  for (const Case& c : cases) {
    UNICODE_STRING result = {};
    ASSERT_EQ(c.map(&result, &source, TRUE), STATUS_SUCCESS);
    EXPECT_EQ(Text(result), c.expected);
    EXPECT_EQ(result.MaximumLength, source.Length);
    EXPECT_NE(result.Buffer, source.Buffer);
    EXPECT_EQ(oxm::LiveAllocations("Ustr"), 1u);
    RtlFreeUnicodeString(&result);
    EXPECT_EQ(result.Buffer, nullptr);
    EXPECT_EQ(result.Length, 0);
    EXPECT_EQ(result.MaximumLength, 0);
    EXPECT_EQ(oxm::LiveAllocations("Ustr"), 0u);
  }
}

TEST_F(RtlTest, CaseMapping_CallerBufferInPlaceOrTooSmall) {
  char16_t text[] = u"Volume{ab}";
  UNICODE_STRING s = View(text);
  ASSERT_EQ(RtlUpcaseUnicodeString(&s, &s, FALSE), STATUS_SUCCESS);
  EXPECT_EQ(Text(s), u"VOLUME{AB}");

  WCHAR small[4] = {u'#', u'#', u'#', u'#'};
  UNICODE_STRING destination;
  RtlInitEmptyUnicodeString(&destination, small, sizeof(small));
  EXPECT_EQ(RtlDowncaseUnicodeString(&destination, &s, FALSE), STATUS_BUFFER_OVERFLOW);
  EXPECT_EQ(destination.Length, 0);
  EXPECT_EQ(small[0], u'#');
  EXPECT_EQ(oxm::LiveAllocations("Ustr"), 0u);
}

TEST_F(RtlTest, AllocatingRoutines_WithoutMemory_ReturnNoMemoryAndChangeNothing) {
  UNICODE_STRING source = View(u"abc");
  UNICODE_STRING result = {7, 7, nullptr};
  oxm::FailNthAllocation(1, "Ustr");
  EXPECT_EQ(RtlUpcaseUnicodeString(&result, &source, TRUE), STATUS_NO_MEMORY);
  EXPECT_EQ(result.Length, 7);

  GUID guid = {};
  oxm::FailNthAllocation(1, "Ustr");
  EXPECT_EQ(RtlStringFromGUID(guid, &result), STATUS_NO_MEMORY);
  EXPECT_EQ(result.Length, 7);
  EXPECT_EQ(result.Buffer, nullptr);
  oxm::ClearAllocationFailures();
  EXPECT_EQ(oxm::LiveAllocations("Ustr"), 0u);
}

// ---------------------------------------------------------------------------------------------
// GUIDs

TEST_F(RtlTest, Guid_RoundTripsThroughBracedUpperCaseForm) {
  struct Case {
    GUID guid;
    const char16_t* text;
  };
  const Case cases[] = {
      {{0x00000000, 0x0000, 0x0000, {0, 0, 0, 0, 0, 0, 0, 0}}, u"{00000000-0000-0000-0000-000000000000}"},
      {{0x12345678, 0x9ABC, 0xDEF0, {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF}},
       u"{12345678-9ABC-DEF0-0123-456789ABCDEF}"},
      {{0xFFFFFFFF, 0xFFFF, 0xFFFF, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
       u"{FFFFFFFF-FFFF-FFFF-FFFF-FFFFFFFFFFFF}"},
      {{0x0A0B0C0D, 0x0102, 0x0304, {0x10, 0x20, 0x30, 0x40, 0x50, 0x60, 0x70, 0x80}},
       u"{0A0B0C0D-0102-0304-1020-304050607080}"},
  };
  for (const Case& c : cases) {
    UNICODE_STRING text = {};
    ASSERT_EQ(RtlStringFromGUID(c.guid, &text), STATUS_SUCCESS);
    EXPECT_EQ(Text(text), c.text);
    EXPECT_EQ(text.Length, 76);
    EXPECT_EQ(text.MaximumLength, 78);
    EXPECT_EQ(text.Buffer[38], 0);

    GUID parsed = {};
    EXPECT_EQ(RtlGUIDFromString(&text, &parsed), STATUS_SUCCESS);
    EXPECT_TRUE(IsEqualGUID(parsed, c.guid)) << Show(c.text);
    RtlFreeUnicodeString(&text);
  }

  UNICODE_STRING lower = View(u"{12345678-9abc-def0-0123-456789abcdef}");
  GUID parsed = {};
  EXPECT_EQ(RtlGUIDFromString(&lower, &parsed), STATUS_SUCCESS);
  EXPECT_TRUE(IsEqualGUID(parsed, cases[1].guid));
  EXPECT_EQ(oxm::LiveAllocations("Ustr"), 0u);
}

TEST_F(RtlTest, Guid_MalformedStringsAreRefusedAndLeaveGuidAlone) {
  const char16_t* cases[] = {
      u"",
      u"12345678-9ABC-DEF0-0123-456789ABCDEF",     // no braces
      u"{12345678-9ABC-DEF0-0123-456789ABCDEF",    // no closing brace
      u"{12345678-9ABC-DEF0-0123-456789ABCDEF}0",  // one character too many
      u"{12345678-9ABC-DEF0-0123-456789ABCDE}",    // one digit short
      u"(12345678-9ABC-DEF0-0123-456789ABCDEF)",
      u"{12345678-9ABC-DEF0-0123-456789ABCDEG}",  // not a hex digit
      u"{1234567-89ABC-DEF0-0123-456789ABCDEF}",  // dash out of place
      u"{12345678-9ABC-DEF0-0123_456789ABCDEF}",
      u"{12345678-9ABC-DEF0-0123-4567 9ABCDEF}",
      u"{12345678-+ABC-DEF0-0123-456789ABCDEF}",
  };
  const GUID sentinel = {0x11111111, 0x2222, 0x3333, {4, 4, 4, 4, 4, 4, 4, 4}};
  for (const char16_t* text : cases) {
    UNICODE_STRING s = View(text);
    GUID guid = sentinel;
    EXPECT_EQ(RtlGUIDFromString(&s, &guid), STATUS_INVALID_PARAMETER) << Show(text);
    EXPECT_TRUE(IsEqualGUID(guid, sentinel));
  }
}

// ---------------------------------------------------------------------------------------------
// Integers

TEST_F(RtlTest, IntegerToUnicodeString) {
  struct Case {
    ULONGLONG value;
    ULONG base;
    bool wide;  // RtlInt64ToUnicodeString
    USHORT maximumLength;
    NTSTATUS status;
    const char16_t* text;
  };
  const Case cases[] = {
      {123, 10, false, 40, STATUS_SUCCESS, u"123"},
      {123, 0, false, 40, STATUS_SUCCESS, u"123"},
      {0, 10, false, 40, STATUS_SUCCESS, u"0"},
      {0xBEEF, 16, false, 40, STATUS_SUCCESS, u"BEEF"},
      {8, 8, false, 40, STATUS_SUCCESS, u"10"},
      {5, 2, false, 40, STATUS_SUCCESS, u"101"},
      {0xFFFFFFFF, 10, false, 40, STATUS_SUCCESS, u"4294967295"},
      {0xFFFFFFFF, 2, false, 64, STATUS_SUCCESS, u"11111111111111111111111111111111"},  // fills, no NUL
      {12345, 10, false, 10, STATUS_SUCCESS, u"12345"},
      {12345, 10, false, 8, STATUS_BUFFER_OVERFLOW, nullptr},
      {1, 10, false, 0, STATUS_BUFFER_OVERFLOW, nullptr},
      {1, 3, false, 40, STATUS_INVALID_PARAMETER, nullptr},
      {1, 1, false, 40, STATUS_INVALID_PARAMETER, nullptr},
      {0xFFFFFFFFFFFFFFFF, 10, true, 80, STATUS_SUCCESS, u"18446744073709551615"},
      {0x0123456789ABCDEF, 16, true, 80, STATUS_SUCCESS, u"123456789ABCDEF"},
      {0x8000000000000000, 2, true, 128, STATUS_SUCCESS,
       u"1000000000000000000000000000000000000000000000000000000000000000"},
      {0x8000000000000000, 8, true, 40, STATUS_BUFFER_OVERFLOW, nullptr},
      {7, 7, true, 40, STATUS_INVALID_PARAMETER, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.value << " base " << c.base << " into " << c.maximumLength);
    std::vector<WCHAR> buffer(c.maximumLength / 2 + 1, u'#');
    UNICODE_STRING s = {3, c.maximumLength, buffer.data()};
    NTSTATUS status = c.wide ? RtlInt64ToUnicodeString(c.value, c.base, &s)
                             : RtlIntegerToUnicodeString(static_cast<ULONG>(c.value), c.base, &s);
    ASSERT_EQ(status, c.status);
    if (c.text == nullptr) {
      EXPECT_EQ(s.Length, 3);
      EXPECT_EQ(buffer[0], u'#');
      continue;
    }
    EXPECT_EQ(Text(s), c.text);
    size_t end = s.Length / 2;
    // A NUL follows the digits when the buffer has room for it, and nothing is written past it.
    EXPECT_EQ(buffer[end], end < c.maximumLength / 2u ? u'\0' : u'#');
  }
}

TEST_F(RtlTest, UnicodeStringToInteger) {
  struct Case {
    const char16_t* text;
    ULONG base;
    NTSTATUS status;
    ULONG value;
  };
  const Case cases[] = {
      {u"123", 10, STATUS_SUCCESS, 123},
      {u"  -345", 10, STATUS_SUCCESS, static_cast<ULONG>(-345)},
      {u"xyz", 10, STATUS_SUCCESS, 0},
      {u"   +678abc", 10, STATUS_SUCCESS, 678},
      {u"   +678abc", 16, STATUS_SUCCESS, 0x678ABC},
      {u"007", 10, STATUS_SUCCESS, 7},
      {u"789", 8, STATUS_SUCCESS, 7},
      {u"FGH", 16, STATUS_SUCCESS, 15},
      {u"      ", 10, STATUS_SUCCESS, 0},
      {u"\t\r\n42", 10, STATUS_SUCCESS, 42},
      {u"1012", 2, STATUS_SUCCESS, 5},
      {u"0x1F", 0, STATUS_SUCCESS, 0x1F},
      {u"0o17", 0, STATUS_SUCCESS, 15},
      {u"0b101", 0, STATUS_SUCCESS, 5},
      {u"-0x10", 0, STATUS_SUCCESS, static_cast<ULONG>(-16)},
      {u"0x", 0, STATUS_SUCCESS, 0},
      {u"019", 0, STATUS_SUCCESS, 19},   // no prefix: decimal
      {u"0x1F", 16, STATUS_SUCCESS, 0},  // prefixes only with base 0
      {u"- 5", 10, STATUS_SUCCESS, 0},
      {u"4294967295", 10, STATUS_SUCCESS, 0xFFFFFFFF},
      {u"0xFFFFFFFF", 0, STATUS_SUCCESS, 0xFFFFFFFF},
      {u"-2147483648", 10, STATUS_SUCCESS, 0x80000000},
      {u"4294967296", 10, STATUS_INVALID_PARAMETER, 0},  // too large: refused, not wrapped
      {u"-2147483649", 10, STATUS_INVALID_PARAMETER, 0},
      {u"0x100000000", 0, STATUS_INVALID_PARAMETER, 0},
      {u"", 10, STATUS_INVALID_PARAMETER, 0},
      {u"12", 7, STATUS_INVALID_PARAMETER, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << Show(c.text) << ", base " << c.base);
    UNICODE_STRING s = View(c.text);
    ULONG value = 0xA5A5A5A5;
    ASSERT_EQ(RtlUnicodeStringToInteger(&s, c.base, &value), c.status);
    EXPECT_EQ(value, c.status == STATUS_SUCCESS ? c.value : 0xA5A5A5A5);
  }

  // The length bounds the text: digits past it are not read.
  UNICODE_STRING counted = View(u"12345");
  counted.Length = 4;
  ULONG value = 0;
  ASSERT_EQ(RtlUnicodeStringToInteger(&counted, 10, &value), STATUS_SUCCESS);
  EXPECT_EQ(value, 12u);
}

// Case mapping, comparison and the GUID and string buffer routines are pageable on the target:
// above their documented level they stop the machine, as the target would when their pages are out.
TEST_F(RtlTest, PageableRoutinesAboveTheirLevel_StopTheMachine) {
  struct Case {
    const char* routine;
    KIRQL irql;  // the lowest level that stops
    void (*call)();
  };
  static UNICODE_STRING a = RTL_CONSTANT_STRING(u"abc");
  static UNICODE_STRING empty = {};
  static const GUID guid = {1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}};
  const Case cases[] = {
      {"RtlUpcaseUnicodeChar", DISPATCH_LEVEL, [] { RtlUpcaseUnicodeChar(u'a'); }},
      {"RtlEqualUnicodeString", APC_LEVEL, [] { RtlEqualUnicodeString(&a, &a, TRUE); }},
      {"RtlStringFromGUID", APC_LEVEL,
       [] {
         UNICODE_STRING s;
         RtlStringFromGUID(guid, &s);
       }},
      {"RtlGUIDFromString", APC_LEVEL,
       [] {
         GUID g;
         RtlGUIDFromString(&a, &g);
       }},
      {"RtlFreeUnicodeString", APC_LEVEL, [] { RtlFreeUnicodeString(&empty); }},
      {"RtlIntegerToUnicodeString", APC_LEVEL, [] { RtlIntegerToUnicodeString(7, 10, &empty); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.routine);
    EXPECT_DEATH(oxm::RunAtIrql(c.irql, c.call), std::string("STOP 0x0000000A .*") + c.routine);
  }
  oxm::RunAtIrql(APC_LEVEL, [] { EXPECT_EQ(RtlUpcaseUnicodeChar(u'a'), u'A'); });
  EXPECT_TRUE(RtlEqualUnicodeString(&a, &a, TRUE));
}

}  // namespace
