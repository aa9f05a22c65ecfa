#include "json_value.h"

#include "text.h"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace oxsim {

const char* KindName(JsonValue::Kind kind) {
  switch (kind) {
    case JsonValue::Kind::Null: return "null";
    case JsonValue::Kind::Bool: return "a boolean";
    case JsonValue::Kind::Number: return "a number";
    case JsonValue::Kind::String: return "a string";
    case JsonValue::Kind::Array: return "an array";
    case JsonValue::Kind::Object: return "an object";
  }
  return "?";
}

class JsonParser {
 public:
  explicit JsonParser(const std::string& text) : text_(text) {}

  JsonValue document() {
    checkUtf8();
    skipSpace();
    JsonValue value = parseValue(0);
    skipSpace();
    if (pos_ != text_.size()) fail("unexpected text after the document");
    return value;
  }

 private:
  [[noreturn]] void fail(const std::string& message) { throw ScenarioError(line_, column_, message); }

  // The whole text must be UTF-8 (no overlong forms, no surrogates, nothing past U+10FFFF): a
  // byte that is not is an error at its place, found before anything is read.
  void checkUtf8() {
    int line = 1, column = 1;
    const auto* bytes = reinterpret_cast<const unsigned char*>(text_.data());
    for (size_t i = 0; i < text_.size();) {
      unsigned char b = bytes[i];
      size_t length = b < 0x80 ? 1 : (b & 0xE0) == 0xC0 ? 2 : (b & 0xF0) == 0xE0 ? 3 : (b & 0xF8) == 0xF0 ? 4 : 0;
      bool valid = length != 0 && i + length <= text_.size() && !(length == 2 && b < 0xC2);
      uint32_t cp = length == 1 ? b : b & (0xFF >> (length + 1));
      for (size_t k = 1; valid && k < length; ++k) {
        valid = (bytes[i + k] & 0xC0) == 0x80;
        cp = (cp << 6) | (bytes[i + k] & 0x3F);
      }
      if (valid && length == 3) valid = cp >= 0x800 && (cp < 0xD800 || cp > 0xDFFF);
      if (valid && length == 4) valid = cp >= 0x10000 && cp <= 0x10FFFF;
      if (!valid) {
        char hex[8];
        std::snprintf(hex, sizeof(hex), "0x%02X", b);
        throw ScenarioError(line, column, std::string("invalid UTF-8 (byte ") + hex + ")");
      }
      if (b == '\n') {
        ++line;
        column = 1;
      } else {
        ++column;
      }
      i += length;
    }
  }

  char peek() const { return pos_ < text_.size() ? text_[pos_] : '\0'; }

  void advance() {
    if (text_[pos_] == '\n') {
      ++line_;
      column_ = 1;
    } else if ((static_cast<unsigned char>(text_[pos_]) & 0xC0) != 0x80) {
      ++column_;
    }
    ++pos_;
  }

  void skipSpace() {
    while (pos_ < text_.size()) {
      char c = text_[pos_];
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
        advance();
      } else if (c == '/' && pos_ + 1 < text_.size() && text_[pos_ + 1] == '/') {
        while (pos_ < text_.size() && text_[pos_] != '\n') advance();
      } else {
        break;
      }
    }
  }

  void expect(char c) {
    if (peek() != c) fail(std::string("expected '") + c + "'");
    advance();
  }

  JsonValue parseValue(int depth) {
    if (depth > 64) fail("nesting too deep");
    JsonValue value;
    value.line_ = line_;
    value.column_ = column_;
    char c = peek();
    if (c == '{') {
      value.kind_ = JsonValue::Kind::Object;
      advance();
      skipSpace();
      if (peek() == '}') {
        advance();
        return value;
      }
      for (;;) {
        skipSpace();
        if (peek() != '"') fail("expected a member name in quotes");
        int keyLine = line_, keyColumn = column_;
        std::string key = parseString();
        for (const auto& member : value.object_) {
          if (member.first == key) throw ScenarioError(keyLine, keyColumn, "duplicate member \"" + key + "\"");
        }
        skipSpace();
        expect(':');
        skipSpace();
        value.object_.emplace_back(key, parseValue(depth + 1));
        skipSpace();
        if (peek() == ',') {
          advance();
          continue;
        }
        expect('}');
        return value;
      }
    }
    if (c == '[') {
      value.kind_ = JsonValue::Kind::Array;
      advance();
      skipSpace();
      if (peek() == ']') {
        advance();
        return value;
      }
      for (;;) {
        skipSpace();
        value.array_.push_back(parseValue(depth + 1));
        skipSpace();
        if (peek() == ',') {
          advance();
          continue;
        }
        expect(']');
        return value;
      }
    }
    if (c == '"') {
      value.kind_ = JsonValue::Kind::String;
      value.text_ = parseString();
      return value;
    }
    if (c == '-' || (c >= '0' && c <= '9')) {
      value.kind_ = JsonValue::Kind::Number;
      size_t start = pos_;
      while (pos_ < text_.size() && std::string("+-0123456789.eE").find(text_[pos_]) != std::string::npos) advance();
      value.text_ = text_.substr(start, pos_ - start);
      char* end = nullptr;
      errno = 0;
      value.number_ = std::strtod(value.text_.c_str(), &end);
      if (end != value.text_.c_str() + value.text_.size() || errno == ERANGE)
        throw ScenarioError(value.line_, value.column_, "malformed number \"" + value.text_ + "\"");
      return value;
    }
    if (text_.compare(pos_, 4, "true") == 0 || text_.compare(pos_, 5, "false") == 0) {
      value.kind_ = JsonValue::Kind::Bool;
      value.bool_ = text_[pos_] == 't';
      for (int i = value.bool_ ? 4 : 5; i > 0; --i) advance();
      return value;
    }
    if (text_.compare(pos_, 4, "null") == 0) {
      for (int i = 0; i < 4; ++i) advance();
      return value;
    }
    if (pos_ >= text_.size()) fail("unexpected end of the document");
    fail(std::string("unexpected character '") + c + "'");
  }

  uint32_t parseHex4() {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) {
      char h = peek();
      int d = (h >= '0' && h <= '9') ? h - '0' : (h >= 'a' && h <= 'f') ? h - 'a' + 10 : (h >= 'A' && h <= 'F') ? h - 'A' + 10 : -1;
      if (d < 0) fail("malformed \\u escape");
      v = v * 16 + static_cast<uint32_t>(d);
      advance();
    }
    return v;
  }

  std::string parseString() {
    expect('"');
    std::string out;
    for (;;) {
      if (pos_ >= text_.size()) fail("unterminated string");
      char c = peek();
      if (c == '"') {
        advance();
        return out;
      }
      if (c == '\n') fail("line break inside a string");
      if (c != '\\') {
        out += c;
        advance();
        continue;
      }
      advance();
      char e = peek();
      advance();
      switch (e) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          int escapeLine = line_, escapeColumn = column_ - 2;
          uint32_t cp = parseHex4();
          auto lone = [&](uint32_t unit) {
            char hex[8];
            std::snprintf(hex, sizeof(hex), "%04X", unit);
            throw ScenarioError(escapeLine, escapeColumn, std::string("lone surrogate \\u") + hex);
          };
          if (cp >= 0xDC00 && cp <= 0xDFFF) lone(cp);
          if (cp >= 0xD800 && cp < 0xDC00) {
            if (text_.compare(pos_, 2, "\\u") != 0) lone(cp);
            advance();
            advance();
            uint32_t low = parseHex4();
            if (low < 0xDC00 || low > 0xDFFF) lone(cp);
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          }
          AppendUtf8(out, cp);
          break;
        }
        default: fail(std::string("unknown escape \\") + e);
      }
    }
  }

  const std::string& text_;
  size_t pos_ = 0;
  int line_ = 1;
  int column_ = 1;
};

JsonValue JsonValue::parse(const std::string& text) { return JsonParser(text).document(); }

bool JsonValue::asBool() const {
  if (kind_ != Kind::Bool) fail(std::string("expected a boolean, found ") + KindName(kind_));
  return bool_;
}

const std::string& JsonValue::asString() const {
  if (kind_ != Kind::String) fail(std::string("expected a string, found ") + KindName(kind_));
  return text_;
}

double JsonValue::asNumber() const {
  if (kind_ != Kind::Number) fail(std::string("expected a number, found ") + KindName(kind_));
  return number_;
}

int64_t JsonValue::asInteger(int64_t min, int64_t max) const {
  int64_t v = 0;
  if (kind_ == Kind::String) {
    const std::string& s = text_;
    bool negative = !s.empty() && s[0] == '-';
    std::string digits = negative ? s.substr(1) : s;
    int base = 10;
    if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) {
      base = 16;
      digits = digits.substr(2);
    }
    char* end = nullptr;
    errno = 0;
    unsigned long long u = std::strtoull(digits.c_str(), &end, base);
    if (digits.empty() || *end != '\0' || errno == ERANGE) fail("expected an integer, found \"" + s + "\"");
    if (!negative && u > static_cast<unsigned long long>(INT64_MAX)) fail("integer out of range: " + s);
    v = negative ? -static_cast<int64_t>(u) : static_cast<int64_t>(u);
  } else if (kind_ == Kind::Number) {
    if (text_.find_first_of(".eE") != std::string::npos || std::fabs(number_) > 9.007199254740992e15) {
      char* end = nullptr;
      errno = 0;
      long long parsed = std::strtoll(text_.c_str(), &end, 10);
      if (*end != '\0' || errno == ERANGE) fail("expected an integer, found " + text_);
      v = parsed;
    } else {
      v = static_cast<int64_t>(std::strtoll(text_.c_str(), nullptr, 10));
    }
  } else {
    fail(std::string("expected an integer, found ") + KindName(kind_));
  }
  if (v < min || v > max) fail("integer " + std::to_string(v) + " out of range");
  return v;
}

uint64_t JsonValue::asUnsigned(uint64_t max) const {
  if (kind_ == Kind::String && text_.size() > 2 && text_[0] == '0' && (text_[1] == 'x' || text_[1] == 'X')) {
    char* end = nullptr;
    errno = 0;
    unsigned long long u = std::strtoull(text_.c_str() + 2, &end, 16);
    if (*end != '\0' || errno == ERANGE) fail("expected an unsigned integer, found \"" + text_ + "\"");
    if (u > max) fail("integer " + text_ + " out of range");
    return u;
  }
  if (kind_ == Kind::Number && !text_.empty() && text_[0] != '-' && text_.find_first_of(".eE") == std::string::npos) {
    char* end = nullptr;
    errno = 0;
    unsigned long long u = std::strtoull(text_.c_str(), &end, 10);
    if (*end != '\0' || errno == ERANGE) fail("integer out of range: " + text_);
    if (u > max) fail("integer " + text_ + " out of range");
    return u;
  }
  int64_t v = asInteger(0, INT64_MAX);
  if (static_cast<uint64_t>(v) > max) fail("integer " + std::to_string(v) + " out of range");
  return static_cast<uint64_t>(v);
}

const std::vector<JsonValue>& JsonValue::asArray() const {
  if (kind_ != Kind::Array) fail(std::string("expected an array, found ") + KindName(kind_));
  return array_;
}

const std::vector<std::pair<std::string, JsonValue>>& JsonValue::asObject() const {
  if (kind_ != Kind::Object) fail(std::string("expected an object, found ") + KindName(kind_));
  return object_;
}

const JsonValue* JsonValue::find(const std::string& key) const {
  for (const auto& member : asObject()) {
    if (member.first == key) return &member.second;
  }
  return nullptr;
}

const JsonValue& JsonValue::at(const std::string& key) const {
  const JsonValue* value = find(key);
  if (value == nullptr) fail("missing member \"" + key + "\"");
  return *value;
}

void JsonValue::allowOnly(const std::vector<std::string>& keys) const {
  for (const auto& member : asObject()) {
    bool known = false;
    for (const auto& key : keys) known = known || key == member.first;
    if (!known) {
      std::string list;
      for (const auto& key : keys) list += (list.empty() ? "" : ", ") + key;
      member.second.fail("unknown member \"" + member.first + "\" (expected one of: " + list + ")");
    }
  }
}

std::vector<uint8_t> ReadHexBytes(const JsonValue& value) {
  std::vector<uint8_t> bytes;
  std::string digits;
  for (char c : value.asString()) {
    if (std::isxdigit(static_cast<unsigned char>(c))) digits += c;
    else if (c != ' ' && c != ',' && c != ':') value.fail("expected hexadecimal bytes such as \"01 02 ff\"");
  }
  if (digits.size() % 2) value.fail("odd number of hexadecimal digits");
  for (size_t i = 0; i < digits.size(); i += 2) bytes.push_back(static_cast<uint8_t>(std::stoul(digits.substr(i, 2), nullptr, 16)));
  return bytes;
}

}  // namespace oxsim
