// Formatting into counted strings and trimming trailing NULs.
#include "frame/format.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace {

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

// Formats into a roomy buffer and returns the text, or a marker when the call fails.
template <typename... Args>
std::u16string Format(const char16_t* format, Args... args) {
  WCHAR buffer[256];
  UNICODE_STRING destination = {0, sizeof(buffer), buffer};
  NTSTATUS status = OxFormatString(&destination, format, args...);
  if (status != STATUS_SUCCESS) return u"<failed>";
  return std::u16string(buffer, destination.Length / sizeof(WCHAR));
}

struct Case {
  const char* label;
  std::u16string actual;
  std::u16string expected;
};

void ExpectCases(const std::vector<Case>& cases) {
  for (const Case& c : cases) EXPECT_EQ(Show(c.actual), Show(c.expected)) << c.label;
}

TEST(FormatString, Integers) {
  ExpectCases({
      {"%d", Format(u"%d", 42), u"42"},
      {"%i negative", Format(u"%i", -7), u"-7"},
      {"%d INT_MIN", Format(u"%d", INT_MIN), u"-2147483648"},
      {"width", Format(u"[%5d]", 42), u"[   42]"},
      {"left", Format(u"[%-5d]", 42), u"[42   ]"},
      {"zero pad after sign", Format(u"[%05d]", -42), u"[-0042]"},
      {"plus", Format(u"%+d %+d", 5, -5), u"+5 -5"},
      {"space", Format(u"[% d]", 5), u"[ 5]"},
      {"precision", Format(u"%.3d", 7), u"007"},
      {"zero precision of zero", Format(u"[%.0d]", 0), u"[]"},
      {"0 ignored with precision", Format(u"[%06.3d]", 7), u"[   007]"},
      {"0 ignored with -", Format(u"[%-05d]", 7), u"[7    ]"},
      {"%u", Format(u"%u", 4294967295u), u"4294967295"},
      {"%x %X", Format(u"%x %X", 0xBEEFu, 0xBEEFu), u"beef BEEF"},
      {"%#x", Format(u"%#x %#X", 255u, 255u), u"0xff 0XFF"},
      {"%#x zero", Format(u"%#x", 0u), u"0"},
      {"%#08x", Format(u"%#08x", 255u), u"0x0000ff"},
      {"%o", Format(u"%o %#o", 8u, 8u), u"10 010"},
      {"%#.0o zero", Format(u"%#.0o", 0u), u"0"},
      {"h", Format(u"%hd %hu %hx", 65535, 65541, 0x12345), u"-1 5 2345"},
      {"l is 32 bits", Format(u"%ld %lu %lx", static_cast<LONG>(-1), static_cast<ULONG>(0xFFFFFFFF), 0xABCu),
       u"-1 4294967295 abc"},
      {"ll", Format(u"%lld %llu", LLONG_MIN, ULLONG_MAX), u"-9223372036854775808 18446744073709551615"},
      {"I64", Format(u"%I64X %I64d", 0x123456789ABCDEF0ULL, -5LL), u"123456789ABCDEF0 -5"},
      {"I32", Format(u"%I32d %I32x", -3, 0xFFFFFFFFu), u"-3 ffffffff"},
      {"I and z", Format(u"%Iu %zx", static_cast<SIZE_T>(1) << 40, static_cast<SIZE_T>(0xABCDEF012345)),
       u"1099511627776 abcdef012345"},
      {"* width", Format(u"[%*d]", 5, 42), u"[   42]"},
      {"negative * width", Format(u"[%*d]", -4, 1), u"[1   ]"},
      {"* precision", Format(u"%.*d", 3, 5), u"005"},
      {"negative * precision", Format(u"%.*d", -1, 5), u"5"},
      {"arguments stay in step", Format(u"%lld-%d-%I64u", 1LL, 2, 3ULL), u"1-2-3"},
  });
}

TEST(FormatString, Pointers) {
  ExpectCases({
      {"%p", Format(u"%p", reinterpret_cast<void*>(0x12AB)), u"00000000000012AB"},
      {"%p null", Format(u"%p", static_cast<void*>(nullptr)), u"0000000000000000"},
      {"%p width", Format(u"[%-18p]", reinterpret_cast<void*>(1)), u"[0000000000000001  ]"},
  });
}

TEST(FormatString, CharactersAndStrings) {
  const char latin1[] = {'c', 'a', 'f', static_cast<char>(0xE9), 0};
  ExpectCases({
      {"%c is wide", Format(u"%c", u'\u03A9'), u"\u03A9"},
      {"%C is narrow", Format(u"%C", 'A'), u"A"},
      {"%hc %lc %wc", Format(u"%hc%lc%wc", 'b', u'\u0436', u'\u0416'), u"b\u0436\u0416"},
      {"%hC %lC", Format(u"%hC%lC", 'x', u'\u00E9'), u"x\u00E9"},
      {"%s is wide", Format(u"%s", u"wide \u00E9"), u"wide \u00E9"},
      {"%ls %ws", Format(u"%ls/%ws", u"a", u"b"), u"a/b"},
      {"%S and %hs are narrow", Format(u"%S/%hs", "narrow", "too"), u"narrow/too"},
      {"%lS is wide", Format(u"%lS", u"w"), u"w"},
      {"narrow bytes widen one to one", Format(u"%S", latin1), u"caf\u00E9"},
      {"precision bounds a string", Format(u"%.2s", u"abcdef"), u"ab"},
      {"precision bounds a narrow one", Format(u"%.3S", "abcdef"), u"abc"},
      {"string width", Format(u"[%6s][%-6s]", u"ab", u"ab"), u"[    ab][ab    ]"},
      {"0 pads text with zeros", Format(u"[%06s][%03c]", u"ab", u'z'), u"[0000ab][00z]"},
      {"* width on a string", Format(u"[%*s]", 4, u"x"), u"[   x]"},
      {"null %s", Format(u"%s", static_cast<PCWSTR>(nullptr)), u"(null)"},
      {"null %S", Format(u"%S", static_cast<const char*>(nullptr)), u"(null)"},
      {"null with precision", Format(u"%.3s", static_cast<PCWSTR>(nullptr)), u"(nu"},
  });
}

TEST(FormatString, CountedStrings) {
  WCHAR chars[] = {u'a', u'b', u'c', u'd', u'e', u'f'};  // no NUL
  UNICODE_STRING unicode = {6, sizeof(chars), chars};
  UNICODE_STRING noBuffer = {0, 0, nullptr};
  struct {
    USHORT Length;
    USHORT MaximumLength;
    PCHAR Buffer;
  } ansi = {4, 6, const_cast<PCHAR>("narrowed")};
  ExpectCases({
      {"%wZ reads Length bytes", Format(u"<%wZ>", &unicode), u"<abc>"},
      {"%lZ", Format(u"%lZ", &unicode), u"abc"},
      {"%wZ precision and width", Format(u"[%5.2wZ]", &unicode), u"[   ab]"},
      {"%wZ null", Format(u"%wZ", static_cast<PUNICODE_STRING>(nullptr)), u"(null)"},
      {"%wZ without buffer", Format(u"%wZ", &noBuffer), u"(null)"},
      {"%Z is a counted narrow string", Format(u"%Z|%hZ", &ansi, &ansi), u"narr|narr"},
      {"%Z null", Format(u"%Z", static_cast<void*>(nullptr)), u"(null)"},
  });
}

TEST(FormatString, PercentUnknownAndUnsupportedConversions) {
  int untouched = 77;
  ExpectCases({
      {"%%", Format(u"100%%"), u"100%"},
      {"unknown conversion character", Format(u"%q%k", 1), u"qk"},
      {"unknown after flags", Format(u"[%-5y]"), u"[y]"},
      {"floating point skips its argument", Format(u"%.2f|%d", 1.5, 7), u"%.2f|7"},
      {"%n stores nothing", Format(u"ab%n|%d", &untouched, 3), u"ab%n|3"},
      {"% at the end", Format(u"abc%"), u"abc"},
      {"cut short after flags", Format(u"abc%-08"), u"abc"},
      {"no conversions", Format(u"plain \u00E9"), u"plain \u00E9"},
      {"empty", Format(u""), u""},
  });
  EXPECT_EQ(untouched, 77);
}

TEST(FormatString, ExactFit_SucceedsWithNoNul) {
  WCHAR buffer[6] = {u'#', u'#', u'#', u'#', u'#', u'#'};
  UNICODE_STRING destination = {4, 10, buffer};  // the old Length is ignored
  ASSERT_EQ(OxFormatString(&destination, u"%s%d", u"hell", 0), STATUS_SUCCESS);
  EXPECT_EQ(destination.Length, 10);
  EXPECT_EQ(destination.MaximumLength, 10);
  EXPECT_EQ(std::u16string(buffer, 5), u"hell0");
  EXPECT_EQ(buffer[5], u'#');

  // Shorter output: Length shrinks to it and nothing follows it.
  ASSERT_EQ(OxFormatString(&destination, u"%c", u'x'), STATUS_SUCCESS);
  EXPECT_EQ(destination.Length, 2);
  EXPECT_EQ(buffer[1], u'e');
}

TEST(FormatString, OneCharacterShort_OverflowsWithFullBuffer) {
  struct OverflowCase {
    const char* label;
    USHORT maximumLength;
    NTSTATUS (*format)(PUNICODE_STRING);
    std::u16string held;
  };
  const OverflowCase cases[] = {
      {"text", 8, [](PUNICODE_STRING d) { return OxFormatString(d, u"%s", u"hello"); }, u"hell"},
      {"digits", 6, [](PUNICODE_STRING d) { return OxFormatString(d, u"%d", 1234); }, u"123"},
      {"padding", 8, [](PUNICODE_STRING d) { return OxFormatString(d, u"%100000d", 1); }, u"    "},
      {"counted string", 4,
       [](PUNICODE_STRING d) {
         UNICODE_STRING s = RTL_CONSTANT_STRING(u"xyz");
         return OxFormatString(d, u"%wZ", &s);
       },
       u"xy"},
      {"empty buffer", 0, [](PUNICODE_STRING d) { return OxFormatString(d, u"a"); }, u""},
  };
  for (const OverflowCase& c : cases) {
    SCOPED_TRACE(c.label);
    std::vector<WCHAR> buffer(c.maximumLength / 2 + 1, u'#');
    UNICODE_STRING destination = {0, c.maximumLength, buffer.data()};
    ASSERT_EQ(c.format(&destination), STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(destination.Length, c.maximumLength);
    EXPECT_EQ(std::u16string(buffer.data(), c.maximumLength / 2), c.held);
    EXPECT_EQ(buffer.back(), u'#');
  }
}

TEST(FormatString, MalformedDestination_IsRefusedUnchanged) {
  WCHAR buffer[4] = {u'#', u'#', u'#', u'#'};
  struct BadCase {
    const char* label;
    USHORT length;
    USHORT maximumLength;
    PWCH buffer;
  };
  const BadCase cases[] = {
      {"odd Length", 1, 8, buffer},
      {"odd MaximumLength", 0, 7, buffer},
      {"Length above MaximumLength", 8, 6, buffer},
      {"MaximumLength above 65534", 0, 65535, buffer},
      {"null buffer with MaximumLength", 0, 8, nullptr},
      {"null buffer with Length", 2, 2, nullptr},
  };
  for (const BadCase& c : cases) {
    SCOPED_TRACE(c.label);
    UNICODE_STRING destination = {c.length, c.maximumLength, c.buffer};
    EXPECT_EQ(OxFormatString(&destination, u"x"), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(destination.Length, c.length);
    EXPECT_EQ(destination.MaximumLength, c.maximumLength);
    EXPECT_EQ(buffer[0], u'#');
  }

  UNICODE_STRING destination = {0, sizeof(buffer), buffer};
  EXPECT_EQ(OxFormatString(nullptr, u"x"), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(OxFormatString(&destination, nullptr), STATUS_INVALID_PARAMETER);

  // A null buffer of no length is well formed: only empty output fits.
  UNICODE_STRING none = {0, 0, nullptr};
  EXPECT_EQ(OxFormatString(&none, u""), STATUS_SUCCESS);
  EXPECT_EQ(none.Length, 0);
}

TEST(TrimTrailingNuls, Cases) {
  struct TrimCase {
    std::u16string chars;
    USHORT length;
    USHORT result;
    USHORT newLength;
  };
  const TrimCase cases[] = {
      {u"", 0, 0, 0},
      {std::u16string(u"a"), 1, 0, 1},  // below one character: left alone
      {std::u16string(u"ab\0\0", 4), 8, 4, 4},
      {std::u16string(u"\0\0\0", 3), 6, 0, 0},
      {std::u16string(u"ab", 2), 4, 4, 4},
      {std::u16string(u"a\0b", 3), 6, 6, 6},  // an inner NUL stays
      {std::u16string(u"ab\0", 3), 5, 4, 4},  // an odd last byte goes with the NUL
      {std::u16string(u"abc", 3), 5, 4, 4},
  };
  for (const TrimCase& c : cases) {
    SCOPED_TRACE(testing::Message() << Show(c.chars) << " length " << c.length);
    std::u16string chars = c.chars;
    UNICODE_STRING s = {c.length, static_cast<USHORT>(chars.size() * 2), chars.data()};
    EXPECT_EQ(OxTrimTrailingNuls(&s), c.result);
    EXPECT_EQ(s.Length, c.newLength);
    EXPECT_EQ(chars, c.chars);
  }
}

}  // namespace
