// Formatting into counted UTF-16 strings with printf rules, and trimming trailing NULs.
#include "frame/format.h"

namespace {

// The most bytes a counted string can describe.
constexpr USHORT kMaxStringBytes = 65534;

// Widths and precisions are capped here: any larger one overflows every possible buffer just the
// same, and the cap keeps the arithmetic far from wrapping.
constexpr ULONG kFieldLimit = 0x10000;

// A counted narrow string, laid out as the kernel's ANSI_STRING.
struct OxCountedNarrowString {
  USHORT Length;
  USHORT MaximumLength;
  PCHAR Buffer;
};
static_assert(sizeof(OxCountedNarrowString) == 16);
static_assert(offsetof(OxCountedNarrowString, Buffer) == 8);

constexpr char kNullText[] = "(null)";

struct OxFormatOutput {
  PWCH Buffer;
  ULONG Capacity;  // characters
  ULONG Count;     // characters written
  bool Full;       // a character did not fit: the output is truncated
};

enum class OxFormatSize { None, Short, Long, Wide, LongLong, Int32, Int64, Pointer, LongDouble };

struct OxDirective {
  bool LeftAlign = false;
  bool Plus = false;
  bool Space = false;
  bool Alternate = false;
  bool ZeroPad = false;
  ULONG Width = 0;
  LONG Precision = -1;  // -1: none given
  OxFormatSize Size = OxFormatSize::None;
};

void OxPutChar(OxFormatOutput* Out, WCHAR Character) {
  if (Out->Count >= Out->Capacity) {
    Out->Full = true;
    return;
  }
  Out->Buffer[Out->Count++] = Character;
}

void OxPutRepeated(OxFormatOutput* Out, WCHAR Character, ULONG Count) {
  for (ULONG i = 0; i < Count && !Out->Full; ++i) OxPutChar(Out, Character);
}

bool OxIsDigit(WCHAR Character) { return Character >= OX_W('0') && Character <= OX_W('9'); }

ULONG OxCapField(ULONGLONG Value) { return Value > kFieldLimit ? kFieldLimit : static_cast<ULONG>(Value); }

bool OxIs64Bit(OxFormatSize Size) {
  return Size == OxFormatSize::LongLong || Size == OxFormatSize::Int64 || Size == OxFormatSize::Pointer;
}

// Whether a character or string conversion takes wide text: h makes it narrow, l and w wide,
// and without either the conversion letter decides.
bool OxIsWideText(OxFormatSize Size, bool WideByDefault) {
  if (Size == OxFormatSize::Short) return false;
  if (Size == OxFormatSize::Long || Size == OxFormatSize::Wide) return true;
  return WideByDefault;
}

// Writes Length characters of text (wide or narrow), padded to the width. The 0 flag pads text
// with zeros too, as the target OS's run-time library does.
void OxPutText(OxFormatOutput* Out, const OxDirective& Directive, PCWCH Wide, PCSTR Narrow, SIZE_T Length) {
  ULONG pad = Directive.Width > Length ? static_cast<ULONG>(Directive.Width - Length) : 0;
  if (!Directive.LeftAlign) OxPutRepeated(Out, Directive.ZeroPad ? OX_W('0') : OX_W(' '), pad);
  for (SIZE_T i = 0; i < Length && !Out->Full; ++i) {
    OxPutChar(Out, Wide != nullptr ? Wide[i] : static_cast<WCHAR>(static_cast<UCHAR>(Narrow[i])));
  }
  if (Directive.LeftAlign) OxPutRepeated(Out, OX_W(' '), pad);
}

SIZE_T OxLimitLength(const OxDirective& Directive, SIZE_T Length) {
  if (Directive.Precision >= 0 && Length > static_cast<SIZE_T>(Directive.Precision))
    return static_cast<SIZE_T>(Directive.Precision);
  return Length;
}

void OxPutNull(OxFormatOutput* Out, const OxDirective& Directive) {
  OxPutText(Out, Directive, nullptr, kNullText, OxLimitLength(Directive, sizeof(kNullText) - 1));
}

// A NUL-terminated string, read no further than the precision allows.
void OxPutTerminatedText(OxFormatOutput* Out, const OxDirective& Directive, const void* Text, bool Wide) {
  if (Text == nullptr) {
    OxPutNull(Out, Directive);
    return;
  }
  SIZE_T limit = Directive.Precision >= 0 ? static_cast<SIZE_T>(Directive.Precision) : ~static_cast<SIZE_T>(0);
  SIZE_T length = 0;
  if (Wide) {
    auto* wide = static_cast<PCWCH>(Text);
    while (length < limit && wide[length] != 0) ++length;
    OxPutText(Out, Directive, wide, nullptr, length);
    return;
  }
  auto* narrow = static_cast<PCSTR>(Text);
  while (length < limit && narrow[length] != 0) ++length;
  OxPutText(Out, Directive, nullptr, narrow, length);
}

void OxPutCountedText(OxFormatOutput* Out, const OxDirective& Directive, const void* String, bool Wide) {
  if (Wide) {
    auto* string = static_cast<PCUNICODE_STRING>(String);
    if (string == nullptr || string->Buffer == nullptr) {
      OxPutNull(Out, Directive);
      return;
    }
    OxPutText(Out, Directive, string->Buffer, nullptr, OxLimitLength(Directive, string->Length / sizeof(WCHAR)));
    return;
  }
  auto* string = static_cast<const OxCountedNarrowString*>(String);
  if (string == nullptr || string->Buffer == nullptr) {
    OxPutNull(Out, Directive);
    return;
  }
  OxPutText(Out, Directive, nullptr, string->Buffer, OxLimitLength(Directive, string->Length));
}

// Writes an integer given as its magnitude and sign, with sign or base prefix, precision
// (minimum digits), zero padding and width.
void OxPutInteger(OxFormatOutput* Out, const OxDirective& Directive, ULONGLONG Magnitude, bool Negative, bool Signed,
                  ULONG Base, bool UpperCase) {
  const char* digitSet = UpperCase ? "0123456789ABCDEF" : "0123456789abcdef";
  WCHAR digits[24];  // reversed; 22 octal digits hold 64 bits
  ULONG count = 0;
  // A zero value with a precision of zero prints no digits.
  if (Magnitude != 0 || Directive.Precision != 0) {
    ULONGLONG rest = Magnitude;
    do {
      digits[count++] = static_cast<WCHAR>(digitSet[rest % Base]);
      rest /= Base;
    } while (rest != 0);
  }

  WCHAR prefix[2];
  ULONG prefixLength = 0;
  if (Signed) {
    if (Negative) {
      prefix[prefixLength++] = OX_W('-');
    } else if (Directive.Plus) {
      prefix[prefixLength++] = OX_W('+');
    } else if (Directive.Space) {
      prefix[prefixLength++] = OX_W(' ');
    }
  }
  if (Directive.Alternate && Base == 16 && Magnitude != 0) {
    prefix[prefixLength++] = OX_W('0');
    prefix[prefixLength++] = UpperCase ? OX_W('X') : OX_W('x');
  }

  ULONG zeros = Directive.Precision > static_cast<LONG>(count) ? static_cast<ULONG>(Directive.Precision) - count : 0;
  // The alternate form of octal always begins with a 0 digit.
  if (Directive.Alternate && Base == 8 && zeros == 0 && (count == 0 || digits[count - 1] != OX_W('0'))) zeros = 1;

  ULONG body = prefixLength + zeros + count;
  ULONG pad = Directive.Width > body ? Directive.Width - body : 0;
  bool zeroPad = Directive.ZeroPad && !Directive.LeftAlign && Directive.Precision < 0;
  if (!Directive.LeftAlign && !zeroPad) OxPutRepeated(Out, OX_W(' '), pad);
  for (ULONG i = 0; i < prefixLength; ++i) OxPutChar(Out, prefix[i]);
  if (zeroPad) OxPutRepeated(Out, OX_W('0'), pad);
  OxPutRepeated(Out, OX_W('0'), zeros);
  for (ULONG i = count; i > 0 && !Out->Full; --i) OxPutChar(Out, digits[i - 1]);
  if (Directive.LeftAlign) OxPutRepeated(Out, OX_W(' '), pad);
}

// Reads the flags, width, precision and size of a directive; Cursor starts after the % and
// ends on the conversion character.
void OxParseDirective(PCWSTR* Cursor, va_list* Arguments, OxDirective* Directive) {
  PCWSTR p = *Cursor;
  for (;; ++p) {
    if (*p == OX_W('-')) {
      Directive->LeftAlign = true;
    } else if (*p == OX_W('+')) {
      Directive->Plus = true;
    } else if (*p == OX_W(' ')) {
      Directive->Space = true;
    } else if (*p == OX_W('#')) {
      Directive->Alternate = true;
    } else if (*p == OX_W('0')) {
      Directive->ZeroPad = true;
    } else {
      break;
    }
  }

  if (*p == OX_W('*')) {
    LONGLONG width = va_arg(*Arguments, int);
    if (width < 0) {
      Directive->LeftAlign = true;
      width = -width;
    }
    Directive->Width = OxCapField(static_cast<ULONGLONG>(width));
    ++p;
  } else {
    for (; OxIsDigit(*p); ++p) Directive->Width = OxCapField(Directive->Width * 10ULL + (*p - OX_W('0')));
  }

  if (*p == OX_W('.')) {
    ++p;
    if (*p == OX_W('*')) {
      int precision = va_arg(*Arguments, int);
      Directive->Precision = precision < 0 ? -1 : static_cast<LONG>(OxCapField(static_cast<ULONGLONG>(precision)));
      ++p;
    } else {
      ULONG precision = 0;
      for (; OxIsDigit(*p); ++p) precision = OxCapField(precision * 10ULL + (*p - OX_W('0')));
      Directive->Precision = static_cast<LONG>(precision);
    }
  }

  switch (*p) {
    case OX_W('h'):
      Directive->Size = OxFormatSize::Short;
      ++p;
      break;
    case OX_W('l'):
      ++p;
      Directive->Size = OxFormatSize::Long;
      if (*p == OX_W('l')) {
        Directive->Size = OxFormatSize::LongLong;
        ++p;
      }
      break;
    case OX_W('w'):
      Directive->Size = OxFormatSize::Wide;
      ++p;
      break;
    case OX_W('I'):
      ++p;
      if (p[0] == OX_W('3') && p[1] == OX_W('2')) {
        Directive->Size = OxFormatSize::Int32;
        p += 2;
      } else if (p[0] == OX_W('6') && p[1] == OX_W('4')) {
        Directive->Size = OxFormatSize::Int64;
        p += 2;
      } else {
        Directive->Size = OxFormatSize::Pointer;
      }
      break;
    case OX_W('z'):
      Directive->Size = OxFormatSize::Pointer;
      ++p;
      break;
    case OX_W('L'):
      Directive->Size = OxFormatSize::LongDouble;
      ++p;
      break;
    default:
      break;
  }
  *Cursor = p;
}

void OxPutSigned(OxFormatOutput* Out, const OxDirective& Directive, va_list* Arguments) {
  LONGLONG value;
  if (OxIs64Bit(Directive.Size)) {
    value = va_arg(*Arguments, long long);
  } else if (Directive.Size == OxFormatSize::Short) {
    value = static_cast<SHORT>(va_arg(*Arguments, int));
  } else {
    value = va_arg(*Arguments, int);
  }
  bool negative = value < 0;
  ULONGLONG magnitude = negative ? 0ULL - static_cast<ULONGLONG>(value) : static_cast<ULONGLONG>(value);
  OxPutInteger(Out, Directive, magnitude, negative, true, 10, false);
}

void OxPutUnsigned(OxFormatOutput* Out, const OxDirective& Directive, va_list* Arguments, ULONG Base, bool UpperCase) {
  ULONGLONG value;
  if (OxIs64Bit(Directive.Size)) {
    value = va_arg(*Arguments, unsigned long long);
  } else if (Directive.Size == OxFormatSize::Short) {
    value = static_cast<USHORT>(va_arg(*Arguments, unsigned int));
  } else {
    value = va_arg(*Arguments, unsigned int);
  }
  OxPutInteger(Out, Directive, value, false, false, Base, UpperCase);
}

void OxPutCharacter(OxFormatOutput* Out, const OxDirective& Directive, va_list* Arguments, bool Wide) {
  int value = va_arg(*Arguments, int);
  if (Wide) {
    WCHAR character = static_cast<WCHAR>(value);
    OxPutText(Out, Directive, &character, nullptr, 1);
    return;
  }
  char character = static_cast<char>(value);
  OxPutText(Out, Directive, nullptr, &character, 1);
}

void OxPutVerbatim(OxFormatOutput* Out, PCWSTR Start, PCWSTR End) {
  for (PCWSTR p = Start; p < End && !Out->Full; ++p) OxPutChar(Out, *p);
}

void OxFormatRun(OxFormatOutput* Out, PCWSTR Format, va_list* Arguments) {
  PCWSTR p = Format;
  while (*p != 0 && !Out->Full) {
    if (*p != OX_W('%')) {
      OxPutChar(Out, *p++);
      continue;
    }
    PCWSTR start = p++;
    OxDirective directive;
    OxParseDirective(&p, Arguments, &directive);
    WCHAR type = *p;
    if (type == 0) break;  // a directive cut short by the end of the format prints nothing
    ++p;
    switch (type) {
      case OX_W('d'):
      case OX_W('i'):
        OxPutSigned(Out, directive, Arguments);
        break;
      case OX_W('u'):
        OxPutUnsigned(Out, directive, Arguments, 10, false);
        break;
      case OX_W('o'):
        OxPutUnsigned(Out, directive, Arguments, 8, false);
        break;
      case OX_W('x'):
        OxPutUnsigned(Out, directive, Arguments, 16, false);
        break;
      case OX_W('X'):
        OxPutUnsigned(Out, directive, Arguments, 16, true);
        break;
      case OX_W('p'): {
        // An address: all 16 digits, upper case.
        OxDirective address;
        address.LeftAlign = directive.LeftAlign;
        address.Width = directive.Width;
        address.Precision = 2 * sizeof(void*);
        OxPutInteger(Out, address, reinterpret_cast<ULONG_PTR>(va_arg(*Arguments, void*)), false, false, 16, true);
        break;
      }
      case OX_W('c'):
      case OX_W('C'):
        OxPutCharacter(Out, directive, Arguments, OxIsWideText(directive.Size, type == OX_W('c')));
        break;
      case OX_W('s'):
      case OX_W('S'):
        OxPutTerminatedText(Out, directive, va_arg(*Arguments, const void*),
                            OxIsWideText(directive.Size, type == OX_W('s')));
        break;
      case OX_W('Z'):
        OxPutCountedText(Out, directive, va_arg(*Arguments, const void*), OxIsWideText(directive.Size, false));
        break;
      case OX_W('e'):
      case OX_W('E'):
      case OX_W('f'):
      case OX_W('F'):
      case OX_W('g'):
      case OX_W('G'):
      case OX_W('a'):
      case OX_W('A'):
        // Not supported; the argument is consumed so that the ones after it stay in step.
        if (directive.Size == OxFormatSize::LongDouble) {
          (void)va_arg(*Arguments, long double);
        } else {
          (void)va_arg(*Arguments, double);
        }
        OxPutVerbatim(Out, start, p);
        break;
      case OX_W('n'):
        // Never stores through the pointer.
        (void)va_arg(*Arguments, void*);
        OxPutVerbatim(Out, start, p);
        break;
      default:
        OxPutChar(Out, type);
        break;
    }
  }
}

}  // namespace

NTSTATUS OxFormatStringV(PUNICODE_STRING Destination, PCWSTR Format, va_list Arguments) {
  if (Destination == nullptr || Format == nullptr) return STATUS_INVALID_PARAMETER;
  USHORT length = Destination->Length;
  USHORT maximumLength = Destination->MaximumLength;
  if ((length & 1) != 0 || (maximumLength & 1) != 0 || length > maximumLength || maximumLength > kMaxStringBytes) {
    return STATUS_INVALID_PARAMETER;
  }
  if (Destination->Buffer == nullptr && (length != 0 || maximumLength != 0)) return STATUS_INVALID_PARAMETER;

  OxFormatOutput out{Destination->Buffer, static_cast<ULONG>(maximumLength / sizeof(WCHAR)), 0, false};
  va_list arguments;
  va_copy(arguments, Arguments);
  OxFormatRun(&out, Format, &arguments);
  va_end(arguments);

  if (out.Full) {
    Destination->Length = static_cast<USHORT>(maximumLength & ~1u);
    return STATUS_BUFFER_OVERFLOW;
  }
  Destination->Length = static_cast<USHORT>(out.Count * sizeof(WCHAR));
  return STATUS_SUCCESS;
}

NTSTATUS OxFormatString(PUNICODE_STRING Destination, PCWSTR Format, ...) {
  va_list arguments;
  va_start(arguments, Format);
  NTSTATUS status = OxFormatStringV(Destination, Format, arguments);
  va_end(arguments);
  return status;
}

USHORT OxTrimTrailingNuls(PUNICODE_STRING String) {
  if (String->Length < sizeof(WCHAR)) return 0;
  USHORT chars = static_cast<USHORT>(String->Length / sizeof(WCHAR));
  while (chars > 0 && String->Buffer[chars - 1] == 0) --chars;
  String->Length = static_cast<USHORT>(chars * sizeof(WCHAR));
  return String->Length;
}
