// .reg files for the hive of the running machine: a parser that checks a whole file before
// anything changes, an importer that applies it in one hive transaction, an exporter and a key
// listing.
#include "reg_file.h"

#include <oxkrnl/kernel.h>
#include <oxkrnl/machine.h>

#include <cstdio>
#include <cstring>
#include <utility>

#include "text.h"

namespace oxsim {
namespace {

constexpr std::string_view kHeader = "Windows Registry Editor Version 5.00";
constexpr size_t kMaxKeyNameChars = 255;
constexpr size_t kMaxValueNameChars = 16383;
constexpr size_t kHexLineWidth = 80;

// A status by name and number, with what the hive's storage said when it failed.
std::string RegStatusText(NTSTATUS status) {
  std::string text = oxsim::StatusText(status);
  std::string storage = oxm::RegistryStorageError();
  bool storageFailed = status == STATUS_INSUFFICIENT_RESOURCES || status == static_cast<NTSTATUS>(0xC000014D);
  if (storageFailed && !storage.empty()) text += ": " + storage;
  return text;
}

// ---------------------------------------------------------------------------------------------
// UTF-8 and UTF-16.

bool DecodeUtf8(std::string_view in, std::u16string* out) {
  static constexpr char32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
  out->clear();
  for (size_t i = 0; i < in.size();) {
    auto lead = static_cast<unsigned char>(in[i]);
    char32_t cp;
    size_t n;
    if (lead < 0x80) {
      cp = lead, n = 1;
    } else if ((lead & 0xE0) == 0xC0) {
      cp = lead & 0x1F, n = 2;
    } else if ((lead & 0xF0) == 0xE0) {
      cp = lead & 0x0F, n = 3;
    } else if ((lead & 0xF8) == 0xF0) {
      cp = lead & 0x07, n = 4;
    } else {
      return false;
    }
    if (i + n > in.size()) return false;
    for (size_t k = 1; k < n; ++k) {
      auto next = static_cast<unsigned char>(in[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (next & 0x3F);
    }
    if (cp < kSmallest[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out->push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out->push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out->push_back(static_cast<char16_t>(cp));
    }
    i += n;
  }
  return true;
}

// Encodes to UTF-8. A lone surrogate fails, or becomes U+FFFD when lossy.
bool EncodeUtf8(std::u16string_view in, std::string* out, bool lossy = false) {
  out->clear();
  for (size_t i = 0; i < in.size(); ++i) {
    char32_t cp = in[i];
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < in.size() && in[i + 1] >= 0xDC00 && in[i + 1] <= 0xDFFF) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (in[i + 1] - 0xDC00);
      ++i;
    } else if (cp >= 0xD800 && cp <= 0xDFFF) {
      if (!lossy) return false;
      cp = 0xFFFD;
    }
    if (cp < 0x80) {
      out->push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out->push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out->push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out->push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out->push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }
  return true;
}

std::string Lossy(std::u16string_view in) {
  std::string out;
  EncodeUtf8(in, &out, true);
  return out;
}

std::u16string Widen(std::string_view ascii) { return std::u16string(ascii.begin(), ascii.end()); }

bool IsSpace(char16_t c) { return c == u' ' || c == u'\t'; }

std::u16string_view Trim(std::u16string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

char16_t AsciiUpper(char16_t c) { return c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - 32) : c; }

bool EqualsAsciiIgnoringCase(std::u16string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (AsciiUpper(a[i]) != AsciiUpper(static_cast<char16_t>(b[i]))) return false;
  }
  return true;
}

bool StartsWithAsciiIgnoringCase(std::u16string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && EqualsAsciiIgnoringCase(s.substr(0, prefix.size()), prefix);
}

int HexDigit(char16_t c) {
  if (c >= u'0' && c <= u'9') return c - u'0';
  if (c >= u'a' && c <= u'f') return c - u'a' + 10;
  if (c >= u'A' && c <= u'F') return c - u'A' + 10;
  return -1;
}

// A number of 1 to maxDigits hex digits and nothing else.
bool ParseHexNumber(std::u16string_view s, size_t maxDigits, uint64_t* value) {
  if (s.empty() || s.size() > maxDigits) return false;
  *value = 0;
  for (char16_t c : s) {
    int d = HexDigit(c);
    if (d < 0) return false;
    *value = (*value << 4) | static_cast<uint64_t>(d);
  }
  return true;
}

// ---------------------------------------------------------------------------------------------
// Key paths. A path is kept as its components below "\REGISTRY": {"MACHINE", "SOFTWARE", ...}.

using KeyParts = std::vector<std::u16string>;

struct Root {
  std::string_view name;
  std::string_view abbreviation;
  std::u16string_view native;
};
constexpr Root kRoots[] = {{"HKEY_LOCAL_MACHINE", "HKLM", u"MACHINE"}, {"HKEY_USERS", "HKU", u"USER"}};

std::vector<std::u16string_view> SplitPath(std::u16string_view path) {
  std::vector<std::u16string_view> parts;
  for (;;) {
    size_t end = path.find(u'\\');
    parts.push_back(path.substr(0, end));
    if (end == std::u16string_view::npos) return parts;
    path.remove_prefix(end + 1);
  }
}

// Parses a key path. A file's key lines use the full root names only; callers of the API may also
// use HKLM and HKU, the "\REGISTRY\..." form, and a trailing backslash.
bool ParseKeyPath(std::u16string_view path, bool inFile, KeyParts* parts, std::string* error) {
  parts->clear();
  if (!inFile && path.size() > 1 && path.back() == u'\\') path.remove_suffix(1);
  if (path.empty()) {
    *error = "empty key path";
    return false;
  }
  std::vector<std::u16string_view> names;
  if (!inFile && path.front() == u'\\') {
    names = SplitPath(path.substr(1));
    if (!EqualsAsciiIgnoringCase(names.front(), "REGISTRY")) {
      *error = "a key path in the kernel's form begins with \\REGISTRY";
      return false;
    }
    names.erase(names.begin());
  } else {
    names = SplitPath(path);
    const Root* root = nullptr;
    for (const Root& r : kRoots) {
      if (EqualsAsciiIgnoringCase(names.front(), r.name) ||
          (!inFile && EqualsAsciiIgnoringCase(names.front(), r.abbreviation)))
        root = &r;
    }
    if (root == nullptr) {
      *error = "unsupported root key \"" + Lossy(names.front()) + "\" (use HKEY_LOCAL_MACHINE or HKEY_USERS)";
      return false;
    }
    names.front() = root->native;
  }
  for (std::u16string_view name : names) {
    if (name.empty()) {
      *error = "empty key name in the path";
      return false;
    }
    if (name.size() > kMaxKeyNameChars) {
      *error = "key name longer than 255 characters";
      return false;
    }
    parts->emplace_back(name);
  }
  return true;
}

// The path as a .reg file writes it, or false when it cannot be written exactly.
bool RegFilePath(const KeyParts& parts, std::string* out) {
  if (parts.empty()) return false;
  const Root* root = nullptr;
  for (const Root& r : kRoots) {
    if (parts.front() == r.native) root = &r;
  }
  if (root == nullptr) return false;
  *out = root->name;
  for (size_t i = 1; i < parts.size(); ++i) {
    std::string name;
    if (!EncodeUtf8(parts[i], &name) || name.find_first_of("\r\n") != std::string::npos) return false;
    *out += '\\';
    *out += name;
  }
  return true;
}

// The path for people: the .reg form where there is one, else the kernel's form.
std::string DisplayPath(const KeyParts& parts) {
  std::string out;
  if (RegFilePath(parts, &out)) return out;
  out = "\\REGISTRY";
  for (const std::u16string& part : parts) out += "\\" + Lossy(part);
  return out;
}

// ---------------------------------------------------------------------------------------------
// The registry, through the Zw routines.

// An open key handle, closed when it goes.
class Key {
 public:
  Key() = default;
  ~Key() { Reset(); }
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;
  HANDLE get() const { return handle_; }
  HANDLE* out() {
    Reset();
    return &handle_;
  }
  void Reset() {
    if (handle_) ZwClose(handle_);
    handle_ = nullptr;
  }
  void Adopt(HANDLE handle) {
    Reset();
    handle_ = handle;
  }
  HANDLE Release() { return std::exchange(handle_, nullptr); }

 private:
  HANDLE handle_ = nullptr;
};

class CountedString {
 public:
  explicit CountedString(std::u16string_view text) {
    value_.Buffer = const_cast<PWCH>(text.data());
    value_.Length = static_cast<USHORT>(text.size() * sizeof(WCHAR));
    value_.MaximumLength = value_.Length;
  }
  PUNICODE_STRING get() { return &value_; }

 private:
  UNICODE_STRING value_;
};

NTSTATUS OpenRelative(HANDLE root, std::u16string_view name, ACCESS_MASK access, Key* key) {
  CountedString objectName(name);
  OBJECT_ATTRIBUTES attributes;
  InitializeObjectAttributes(&attributes, objectName.get(), OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, root, nullptr);
  return ZwOpenKey(key->out(), access, &attributes);
}

NTSTATUS OpenPath(const KeyParts& parts, ACCESS_MASK access, Key* key) {
  std::u16string path = u"\\REGISTRY";
  for (const std::u16string& part : parts) path += u"\\" + part;
  if (path.size() > 32767) return STATUS_OBJECT_NAME_INVALID;
  return OpenRelative(nullptr, path, access, key);
}

// Creates the key and the keys above it that are missing.
NTSTATUS CreatePath(const KeyParts& parts, Key* key) {
  NTSTATUS status = OpenRelative(nullptr, u"\\REGISTRY", KEY_ALL_ACCESS, key);
  for (size_t i = 0; NT_SUCCESS(status) && i < parts.size(); ++i) {
    CountedString name(parts[i]);
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, name.get(), OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, key->get(), nullptr);
    HANDLE child = nullptr;
    status = ZwCreateKey(&child, KEY_ALL_ACCESS, &attributes, 0, nullptr, REG_OPTION_NON_VOLATILE, nullptr);
    if (NT_SUCCESS(status)) key->Adopt(child);
  }
  if (!NT_SUCCESS(status)) key->Reset();
  return status;
}

// Runs a query, growing the buffer until the record fits.
template <typename Query>
NTSTATUS QueryWhole(Query query, std::vector<uint8_t>* record) {
  record->resize(256);
  for (;;) {
    ULONG needed = 0;
    NTSTATUS status = query(record->data(), static_cast<ULONG>(record->size()), &needed);
    if (status == STATUS_BUFFER_OVERFLOW || status == STATUS_BUFFER_TOO_SMALL) {
      if (needed <= record->size()) return STATUS_INTERNAL_ERROR;
      record->resize(needed);
      continue;
    }
    if (NT_SUCCESS(status)) record->resize(needed);
    return status;
  }
}

struct Value16 {
  std::u16string name;
  ULONG type = REG_NONE;
  std::vector<uint8_t> data;
};

std::u16string NameAt(const std::vector<uint8_t>& record, size_t offset, ULONG length) {
  std::u16string name(length / sizeof(WCHAR), u'\0');
  if (!name.empty()) std::memcpy(name.data(), record.data() + offset, name.size() * sizeof(WCHAR));
  return name;
}

NTSTATUS ValueAt(HANDLE key, ULONG index, Value16* value) {
  std::vector<uint8_t> record;
  NTSTATUS status = QueryWhole(
      [&](PVOID b, ULONG l, PULONG r) { return ZwEnumerateValueKey(key, index, KeyValueFullInformation, b, l, r); },
      &record);
  if (!NT_SUCCESS(status)) return status;
  KEY_VALUE_FULL_INFORMATION info;
  std::memcpy(&info, record.data(), FIELD_OFFSET(KEY_VALUE_FULL_INFORMATION, Name));
  value->name = NameAt(record, FIELD_OFFSET(KEY_VALUE_FULL_INFORMATION, Name), info.NameLength);
  value->type = info.Type;
  const uint8_t* data = record.data() + info.DataOffset;
  value->data.assign(data, data + info.DataLength);
  return STATUS_SUCCESS;
}

NTSTATUS SubkeyAt(HANDLE key, ULONG index, std::u16string* name) {
  std::vector<uint8_t> record;
  NTSTATUS status = QueryWhole(
      [&](PVOID b, ULONG l, PULONG r) { return ZwEnumerateKey(key, index, KeyBasicInformation, b, l, r); }, &record);
  if (!NT_SUCCESS(status)) return status;
  KEY_BASIC_INFORMATION info;
  std::memcpy(&info, record.data(), FIELD_OFFSET(KEY_BASIC_INFORMATION, Name));
  *name = NameAt(record, FIELD_OFFSET(KEY_BASIC_INFORMATION, Name), info.NameLength);
  return STATUS_SUCCESS;
}

NTSTATUS KeyName(HANDLE key, std::u16string* name) {
  std::vector<uint8_t> record;
  NTSTATUS status =
      QueryWhole([&](PVOID b, ULONG l, PULONG r) { return ZwQueryKey(key, KeyBasicInformation, b, l, r); }, &record);
  if (!NT_SUCCESS(status)) return status;
  KEY_BASIC_INFORMATION info;
  std::memcpy(&info, record.data(), FIELD_OFFSET(KEY_BASIC_INFORMATION, Name));
  *name = NameAt(record, FIELD_OFFSET(KEY_BASIC_INFORMATION, Name), info.NameLength);
  return STATUS_SUCCESS;
}

// Opens the key of a path and spells the path as the keys' own names.
NTSTATUS OpenSpelled(KeyParts* parts, ACCESS_MASK access, Key* key) {
  NTSTATUS status = OpenRelative(nullptr, u"\\REGISTRY", access, key);
  for (size_t i = 0; NT_SUCCESS(status) && i < parts->size(); ++i) {
    Key child;
    status = OpenRelative(key->get(), (*parts)[i], access, &child);
    if (NT_SUCCESS(status)) status = KeyName(child.get(), &(*parts)[i]);
    if (NT_SUCCESS(status)) key->Adopt(child.Release());
  }
  if (!NT_SUCCESS(status)) key->Reset();
  return status;
}

// Deletes the key and everything below it, deepest keys first.
NTSTATUS DeleteTree(HANDLE key) {
  for (;;) {
    std::u16string name;
    NTSTATUS status = SubkeyAt(key, 0, &name);
    if (status == STATUS_NO_MORE_ENTRIES) break;
    if (!NT_SUCCESS(status)) return status;
    Key child;
    status = OpenRelative(key, name, DELETE | KEY_ENUMERATE_SUB_KEYS, &child);
    if (NT_SUCCESS(status)) status = DeleteTree(child.get());
    if (!NT_SUCCESS(status)) return status;
  }
  return ZwDeleteKey(key);
}

// ---------------------------------------------------------------------------------------------
// Parsing. A file becomes a list of operations, all checked before any is applied.

struct Operation {
  enum Kind { kCreateKey, kDeleteTree, kSetValue, kDeleteValue } kind;
  int line = 0;
  KeyParts key;
  std::u16string name;
  ULONG type = REG_NONE;
  std::vector<uint8_t> data;
};

RegResult SplitLines(std::string_view text, std::vector<std::u16string>* lines) {
  lines->clear();
  if (text.size() >= 2 && static_cast<unsigned char>(text[0]) == 0xFF && static_cast<unsigned char>(text[1]) == 0xFE) {
    text.remove_prefix(2);
    if (text.size() % 2 != 0) return RegResult::Failure(0, "a UTF-16 file with an odd number of bytes");
    std::u16string wide(text.size() / 2, u'\0');
    for (size_t i = 0; i < wide.size(); ++i) {
      wide[i] = static_cast<char16_t>(static_cast<unsigned char>(text[2 * i]) |
                                      (static_cast<unsigned char>(text[2 * i + 1]) << 8));
    }
    std::u16string_view rest = wide;
    for (;;) {
      size_t end = rest.find(u'\n');
      std::u16string_view line = rest.substr(0, end);
      if (!line.empty() && line.back() == u'\r') line.remove_suffix(1);
      lines->emplace_back(line);
      if (end == std::u16string_view::npos) break;
      rest.remove_prefix(end + 1);
    }
    return RegResult::Success();
  }
  if (text.size() >= 3 && text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  for (;;) {
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    std::u16string wide;
    if (!DecodeUtf8(line, &wide)) return RegResult::Failure(static_cast<int>(lines->size()) + 1, "not valid UTF-8");
    lines->push_back(std::move(wide));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return RegResult::Success();
}

// Parses a quoted string starting at s[*pos] == '"'; leaves *pos past the closing quote.
bool ParseQuoted(std::u16string_view s, size_t* pos, std::u16string* out, std::string* error) {
  out->clear();
  for (size_t i = *pos + 1; i < s.size(); ++i) {
    char16_t c = s[i];
    if (c == u'"') {
      *pos = i + 1;
      return true;
    }
    if (c == u'\\') {
      if (i + 1 >= s.size() || (s[i + 1] != u'\\' && s[i + 1] != u'"')) {
        *error = "unknown escape in a quoted string (only \\\\ and \\\" are allowed)";
        return false;
      }
      c = s[++i];
    }
    out->push_back(c);
  }
  *error = "unterminated quoted string";
  return false;
}

bool ParseHexBytes(std::u16string_view list, std::vector<uint8_t>* bytes, std::string* error) {
  bytes->clear();
  list = Trim(list);
  if (list.empty()) return true;
  for (;;) {
    size_t end = list.find(u',');
    std::u16string_view token = Trim(list.substr(0, end));
    uint64_t value = 0;
    if (!ParseHexNumber(token, 2, &value)) {
      *error = token.empty() ? "missing hex byte between commas" : "bad hex byte \"" + Lossy(token) + "\"";
      return false;
    }
    bytes->push_back(static_cast<uint8_t>(value));
    if (end == std::u16string_view::npos) return true;
    list.remove_prefix(end + 1);
  }
}

bool ParseValueLine(std::u16string_view text, Operation* op, std::string* error) {
  size_t pos = 0;
  if (text[0] == u'@') {
    op->name.clear();
    pos = 1;
  } else if (!ParseQuoted(text, &pos, &op->name, error)) {
    return false;
  }
  if (op->name.size() > kMaxValueNameChars) {
    *error = "value name longer than 16383 characters";
    return false;
  }
  while (pos < text.size() && IsSpace(text[pos])) ++pos;
  if (pos >= text.size() || text[pos] != u'=') {
    *error = "expected = after the value name";
    return false;
  }
  std::u16string_view data = Trim(text.substr(pos + 1));
  if (data == u"-") {
    op->kind = Operation::kDeleteValue;
    return true;
  }
  op->kind = Operation::kSetValue;
  if (!data.empty() && data[0] == u'"') {
    size_t end = 0;
    std::u16string string;
    if (!ParseQuoted(data, &end, &string, error)) return false;
    if (!Trim(data.substr(end)).empty()) {
      *error = "unexpected text after the quoted string";
      return false;
    }
    string.push_back(u'\0');
    op->type = REG_SZ;
    op->data.resize(string.size() * sizeof(WCHAR));
    std::memcpy(op->data.data(), string.data(), op->data.size());
    return true;
  }
  if (StartsWithAsciiIgnoringCase(data, "dword:")) {
    uint64_t value = 0;
    if (!ParseHexNumber(Trim(data.substr(6)), 8, &value)) {
      *error = "dword: needs 1 to 8 hex digits";
      return false;
    }
    auto dword = static_cast<uint32_t>(value);
    op->type = REG_DWORD;
    op->data.resize(4);
    std::memcpy(op->data.data(), &dword, 4);
    return true;
  }
  std::u16string_view bytes;
  if (StartsWithAsciiIgnoringCase(data, "hex:")) {
    op->type = REG_BINARY;
    bytes = data.substr(4);
  } else if (StartsWithAsciiIgnoringCase(data, "hex(")) {
    size_t close = data.find(u')');
    uint64_t type = 0;
    if (close == std::u16string_view::npos || close + 1 >= data.size() || data[close + 1] != u':' ||
        !ParseHexNumber(data.substr(4, close - 4), 8, &type)) {
      *error = "hex(N): needs a type of 1 to 8 hex digits";
      return false;
    }
    op->type = static_cast<ULONG>(type);
    bytes = data.substr(close + 2);
  } else {
    *error = "unrecognised value data (expected \"text\", dword:, hex:, hex(N): or -)";
    return false;
  }
  return ParseHexBytes(bytes, &op->data, error);
}

RegResult ParseRegFile(const std::vector<std::u16string>& lines, std::vector<Operation>* ops) {
  ops->clear();
  bool sawHeader = false;
  bool inKey = false;
  bool inDeletedKey = false;
  std::string error;
  for (size_t i = 0; i < lines.size(); ++i) {
    int lineNumber = static_cast<int>(i) + 1;
    std::u16string_view text = Trim(lines[i]);
    if (text.empty() || text[0] == u';') continue;
    if (!sawHeader) {
      if (text == Widen(kHeader)) {
        sawHeader = true;
        continue;
      }
      if (text == u"REGEDIT4") return RegResult::Failure(lineNumber, "REGEDIT4 files are not supported");
      return RegResult::Failure(lineNumber, "a .reg file begins with \"" + std::string(kHeader) + "\"");
    }
    if (text[0] == u'[') {
      if (text.back() != u']') return RegResult::Failure(lineNumber, "key line without a closing ]");
      std::u16string_view path = text.substr(1, text.size() - 2);
      Operation op{Operation::kCreateKey};
      op.line = lineNumber;
      if (!path.empty() && path[0] == u'-') {
        op.kind = Operation::kDeleteTree;
        path.remove_prefix(1);
      }
      if (!ParseKeyPath(path, true, &op.key, &error)) return RegResult::Failure(lineNumber, error);
      if (op.kind == Operation::kDeleteTree && op.key.size() < 2)
        return RegResult::Failure(lineNumber, "a root key cannot be deleted");
      inKey = op.kind == Operation::kCreateKey;
      inDeletedKey = !inKey;
      ops->push_back(std::move(op));
      continue;
    }
    if (text[0] != u'"' && text[0] != u'@') return RegResult::Failure(lineNumber, "unrecognised line");
    // A value: join the lines that a trailing backslash continues.
    std::u16string joined(text);
    while (!joined.empty() && joined.back() == u'\\') {
      joined.pop_back();
      if (i + 1 >= lines.size() || Trim(lines[i + 1]).empty())
        return RegResult::Failure(lineNumber, "a line ends in \\ but no continuation follows");
      joined += Trim(lines[++i]);
    }
    if (inDeletedKey) return RegResult::Failure(lineNumber, "a value under a deleted key");
    if (!inKey) return RegResult::Failure(lineNumber, "a value before any key");
    Operation op{Operation::kSetValue};
    op.line = lineNumber;
    if (!ParseValueLine(joined, &op, &error)) return RegResult::Failure(lineNumber, error);
    ops->push_back(std::move(op));
  }
  if (!sawHeader) return RegResult::Failure(1, "a .reg file begins with \"" + std::string(kHeader) + "\"");
  return RegResult::Success();
}

RegResult ApplyOperations(const std::vector<Operation>& ops) {
  RegResult failure;
  bool committed = oxm::RunHiveTransaction([&] {
    Key current;
    for (const Operation& op : ops) {
      NTSTATUS status = STATUS_SUCCESS;
      switch (op.kind) {
        case Operation::kCreateKey:
          status = CreatePath(op.key, &current);
          if (!NT_SUCCESS(status)) {
            failure = RegResult::Failure(op.line, "cannot create " + DisplayPath(op.key) + ": " + RegStatusText(status));
            return false;
          }
          break;
        case Operation::kDeleteTree: {
          current.Reset();
          Key key;
          status = OpenPath(op.key, DELETE | KEY_ENUMERATE_SUB_KEYS, &key);
          if (status == STATUS_OBJECT_NAME_NOT_FOUND) break;
          if (NT_SUCCESS(status)) status = DeleteTree(key.get());
          if (!NT_SUCCESS(status)) {
            failure = RegResult::Failure(op.line, "cannot delete " + DisplayPath(op.key) + ": " + RegStatusText(status));
            return false;
          }
          break;
        }
        case Operation::kSetValue: {
          CountedString name(op.name);
          status = ZwSetValueKey(current.get(), name.get(), 0, op.type, const_cast<uint8_t*>(op.data.data()),
                                 static_cast<ULONG>(op.data.size()));
          if (!NT_SUCCESS(status)) {
            failure = RegResult::Failure(op.line, "cannot set value \"" + Lossy(op.name) + "\": " + RegStatusText(status));
            return false;
          }
          break;
        }
        case Operation::kDeleteValue: {
          CountedString name(op.name);
          status = ZwDeleteValueKey(current.get(), name.get());
          if (!NT_SUCCESS(status) && status != STATUS_OBJECT_NAME_NOT_FOUND) {
            failure =
                RegResult::Failure(op.line, "cannot delete value \"" + Lossy(op.name) + "\": " + RegStatusText(status));
            return false;
          }
          break;
        }
      }
    }
    return true;
  });
  if (!failure.ok) return failure;
  if (!committed) {
    std::string storage = oxm::RegistryStorageError();
    return RegResult::Failure(0, "the hive could not commit the changes, and none of them was kept" +
                                     (storage.empty() ? std::string() : ": " + storage));
  }
  return RegResult::Success();
}

// ---------------------------------------------------------------------------------------------
// Export.

// The UTF-16 text of REG_SZ data if the quoted form holds it exactly: one terminating NUL, no other
// NUL, no line break, and nothing that UTF-8 cannot carry.
bool QuotedStringForm(const std::vector<uint8_t>& data, std::string* text) {
  if (data.size() < 2 || data.size() % 2 != 0) return false;
  std::u16string units(data.size() / 2, u'\0');
  std::memcpy(units.data(), data.data(), data.size());
  if (units.back() != u'\0') return false;
  units.pop_back();
  if (units.find(u'\0') != std::u16string::npos) return false;
  std::string utf8;
  if (!EncodeUtf8(units, &utf8) || utf8.find_first_of("\r\n") != std::string::npos) return false;
  text->clear();
  for (char c : utf8) {
    if (c == '\\' || c == '"') text->push_back('\\');
    text->push_back(c);
  }
  return true;
}

bool QuotedName(std::u16string_view name, std::string* out) {
  if (name.empty()) {
    *out = "@";
    return true;
  }
  std::string utf8;
  if (!EncodeUtf8(name, &utf8) || utf8.find_first_of("\r\n") != std::string::npos) return false;
  *out = "\"";
  for (char c : utf8) {
    if (c == '\\' || c == '"') out->push_back('\\');
    out->push_back(c);
  }
  out->push_back('"');
  return true;
}

// Bytes as hex, wrapped as the registry editor wraps them: a backslash ends each full line and the
// next line is indented by two spaces.
void AppendHex(std::string line, const std::vector<uint8_t>& data, std::string* out) {
  for (size_t i = 0; i < data.size(); ++i) {
    char byte[4];
    std::snprintf(byte, sizeof(byte), "%02x%s", data[i], i + 1 < data.size() ? "," : "");
    if (line.size() + std::strlen(byte) + 1 > kHexLineWidth && line.size() > 2) {
      *out += line + "\\\n";
      line = "  ";
    }
    line += byte;
  }
  *out += line + "\n";
}

bool AppendValue(const Value16& value, std::string* out) {
  std::string name;
  if (!QuotedName(value.name, &name)) return false;
  std::string text;
  if (value.type == REG_SZ && QuotedStringForm(value.data, &text)) {
    *out += name + "=\"" + text + "\"\n";
  } else if (value.type == REG_DWORD && value.data.size() == 4) {
    uint32_t dword;
    std::memcpy(&dword, value.data.data(), 4);
    char line[24];
    std::snprintf(line, sizeof(line), "=dword:%08x\n", dword);
    *out += name + line;
  } else if (value.type == REG_BINARY) {
    AppendHex(name + "=hex:", value.data, out);
  } else {
    char prefix[24];
    std::snprintf(prefix, sizeof(prefix), "=hex(%x):", value.type);
    AppendHex(name + prefix, value.data, out);
  }
  return true;
}

RegResult ExportKey(HANDLE key, KeyParts* parts, std::string* out) {
  std::string path;
  if (!RegFilePath(*parts, &path))
    return RegResult::Failure(0, "the key " + DisplayPath(*parts) + " cannot be written in a .reg file");
  *out += "[" + path + "]\n";
  NTSTATUS status;
  for (ULONG i = 0;; ++i) {
    Value16 value;
    status = ValueAt(key, i, &value);
    if (status == STATUS_NO_MORE_ENTRIES) break;
    if (!NT_SUCCESS(status))
      return RegResult::Failure(0, "cannot read the values of " + path + ": " + RegStatusText(status));
    if (!AppendValue(value, out))
      return RegResult::Failure(
          0, "the name of value \"" + Lossy(value.name) + "\" of " + path + " cannot be written in a .reg file");
  }
  *out += "\n";
  for (ULONG i = 0;; ++i) {
    std::u16string name;
    status = SubkeyAt(key, i, &name);
    if (status == STATUS_NO_MORE_ENTRIES) break;
    Key child;
    if (NT_SUCCESS(status)) status = OpenRelative(key, name, KEY_READ, &child);
    if (!NT_SUCCESS(status))
      return RegResult::Failure(0, "cannot read the subkeys of " + path + ": " + RegStatusText(status));
    parts->push_back(name);
    RegResult result = ExportKey(child.get(), parts, out);
    parts->pop_back();
    if (!result) return result;
  }
  return RegResult::Success();
}

RegResult ParseApiPath(std::string_view keyPath, KeyParts* parts) {
  std::u16string wide;
  if (!DecodeUtf8(keyPath, &wide)) return RegResult::Failure(0, "the key path is not valid UTF-8");
  std::string error;
  if (!ParseKeyPath(wide, false, parts, &error)) return RegResult::Failure(0, error);
  return RegResult::Success();
}

std::u16string Units(const std::vector<uint8_t>& data) {
  std::u16string units(data.size() / 2, u'\0');
  if (!units.empty()) std::memcpy(units.data(), data.data(), units.size() * sizeof(char16_t));
  return units;
}

}  // namespace

std::string RegResult::Describe() const {
  if (ok) return "success";
  if (line > 0) return "line " + std::to_string(line) + ": " + message;
  return message;
}

RegResult ImportRegFile(std::string_view text) {
  std::vector<std::u16string> lines;
  RegResult result = SplitLines(text, &lines);
  if (!result) return result;
  std::vector<Operation> ops;
  result = ParseRegFile(lines, &ops);
  if (!result) return result;
  return ApplyOperations(ops);
}

RegResult ExportRegFile(std::string_view keyPath, std::string* text) {
  KeyParts parts;
  RegResult result = ParseApiPath(keyPath, &parts);
  if (!result) return result;
  std::string out = std::string(kHeader) + "\n\n";
  std::vector<KeyParts> trees;
  if (parts.empty()) {
    for (const Root& root : kRoots) trees.push_back({std::u16string(root.native)});
  } else {
    trees.push_back(parts);
  }
  for (KeyParts& tree : trees) {
    Key key;
    NTSTATUS status = OpenSpelled(&tree, KEY_READ, &key);
    if (!NT_SUCCESS(status))
      return RegResult::Failure(0, "cannot open " + DisplayPath(tree) + ": " + RegStatusText(status));
    result = ExportKey(key.get(), &tree, &out);
    if (!result) return result;
  }
  *text = std::move(out);
  return RegResult::Success();
}

RegResult QueryRegKey(std::string_view keyPath, RegKeyListing* listing) {
  KeyParts parts;
  RegResult result = ParseApiPath(keyPath, &parts);
  if (!result) return result;
  Key key;
  NTSTATUS status = OpenSpelled(&parts, KEY_READ, &key);
  if (!NT_SUCCESS(status))
    return RegResult::Failure(0, "cannot open " + DisplayPath(parts) + ": " + RegStatusText(status));
  RegKeyListing out;
  out.path = DisplayPath(parts);
  for (ULONG i = 0;; ++i) {
    Value16 value;
    status = ValueAt(key.get(), i, &value);
    if (status == STATUS_NO_MORE_ENTRIES) break;
    if (!NT_SUCCESS(status)) return RegResult::Failure(0, "cannot read the values: " + RegStatusText(status));
    out.values.push_back({Lossy(value.name), value.type, std::move(value.data)});
  }
  for (ULONG i = 0;; ++i) {
    std::u16string name;
    status = SubkeyAt(key.get(), i, &name);
    if (status == STATUS_NO_MORE_ENTRIES) break;
    if (!NT_SUCCESS(status)) return RegResult::Failure(0, "cannot read the subkeys: " + RegStatusText(status));
    out.subkeys.push_back(Lossy(name));
  }
  *listing = std::move(out);
  return RegResult::Success();
}

std::string RegTypeName(ULONG type) {
  static const char* const kNames[] = {"REG_NONE",
                                       "REG_SZ",
                                       "REG_EXPAND_SZ",
                                       "REG_BINARY",
                                       "REG_DWORD",
                                       "REG_DWORD_BIG_ENDIAN",
                                       "REG_LINK",
                                       "REG_MULTI_SZ",
                                       "REG_RESOURCE_LIST",
                                       "REG_FULL_RESOURCE_DESCRIPTOR",
                                       "REG_RESOURCE_REQUIREMENTS_LIST",
                                       "REG_QWORD"};
  if (type < sizeof(kNames) / sizeof(kNames[0])) return kNames[type];
  char name[24];
  std::snprintf(name, sizeof(name), "REG_0x%X", static_cast<unsigned>(type));
  return name;
}

std::string FormatRegData(ULONG type, const std::vector<uint8_t>& data) {
  char number[24];
  if ((type == REG_DWORD || type == REG_DWORD_BIG_ENDIAN) && data.size() == 4) {
    uint32_t v = type == REG_DWORD ? (data[0] | data[1] << 8 | data[2] << 16 | static_cast<uint32_t>(data[3]) << 24)
                                   : (data[3] | data[2] << 8 | data[1] << 16 | static_cast<uint32_t>(data[0]) << 24);
    std::snprintf(number, sizeof(number), "0x%x", v);
    return number;
  }
  if (type == REG_QWORD && data.size() == 8) {
    uint64_t v;
    std::memcpy(&v, data.data(), 8);
    std::snprintf(number, sizeof(number), "0x%llx", static_cast<unsigned long long>(v));
    return number;
  }
  if ((type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ) && data.size() % 2 == 0) {
    std::u16string text = Units(data);
    std::u16string_view units = text;
    if (type != REG_MULTI_SZ) return Lossy(units.substr(0, units.find(u'\0')));
    // The strings of a multi-string, each ending in NUL, joined as the reg tool shows them.
    while (!units.empty() && units.back() == u'\0') units.remove_suffix(1);
    std::string out;
    for (;;) {
      size_t end = units.find(u'\0');
      out += Lossy(units.substr(0, end));
      if (end == std::u16string_view::npos) return out;
      out += "\\0";
      units.remove_prefix(end + 1);
    }
  }
  std::string hex;
  for (uint8_t b : data) {
    std::snprintf(number, sizeof(number), "%02X", b);
    hex += number;
  }
  return hex;
}

std::string FormatRegKeyListing(const RegKeyListing& listing) {
  std::string out = listing.path + "\n";
  for (const RegValue& value : listing.values) {
    out += "    " + (value.name.empty() ? std::string("(Default)") : value.name) + "    " + RegTypeName(value.type) +
           "    " + FormatRegData(value.type, value.data) + "\n";
  }
  if (!listing.subkeys.empty()) out += "\n";
  for (const std::string& subkey : listing.subkeys) out += listing.path + "\\" + subkey + "\n";
  return out;
}

}  // namespace oxsim
