// A small JSON reader that remembers where each value stands in the text, so that a scenario
// error can name its line and column.
#pragma once

#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace oxsim {

// An error at a place in a scenario file.
class ScenarioError : public std::runtime_error {
 public:
  ScenarioError(int line, int column, const std::string& message)
      : std::runtime_error(message), line_(line), column_(column) {}
  int line() const { return line_; }
  int column() const { return column_; }

 private:
  int line_;
  int column_;
};

class JsonValue {
 public:
  enum class Kind { Null, Bool, Number, String, Array, Object };

  Kind kind() const { return kind_; }
  int line() const { return line_; }
  int column() const { return column_; }
  bool isNull() const { return kind_ == Kind::Null; }
  bool isString() const { return kind_ == Kind::String; }
  bool isNumber() const { return kind_ == Kind::Number; }
  bool isObject() const { return kind_ == Kind::Object; }
  bool isArray() const { return kind_ == Kind::Array; }
  bool isBool() const { return kind_ == Kind::Bool; }

  // Typed access; a value of another kind is a ScenarioError at this value's place.
  bool asBool() const;
  const std::string& asString() const;
  double asNumber() const;
  // An integer within [min, max]; numbers may also be written as strings "0x...".
  int64_t asInteger(int64_t min = INT64_MIN, int64_t max = INT64_MAX) const;
  uint64_t asUnsigned(uint64_t max = UINT64_MAX) const;
  const std::vector<JsonValue>& asArray() const;
  const std::vector<std::pair<std::string, JsonValue>>& asObject() const;

  // Member of an object, or null when absent.
  const JsonValue* find(const std::string& key) const;
  // Member that must exist.
  const JsonValue& at(const std::string& key) const;
  // Fails on any member not in the list: catches misspelt keys.
  void allowOnly(const std::vector<std::string>& keys) const;

  [[noreturn]] void fail(const std::string& message) const { throw ScenarioError(line_, column_, message); }

  // Parses a whole document; syntax errors are ScenarioErrors.
  static JsonValue parse(const std::string& text);

 private:
  friend class JsonParser;
  Kind kind_ = Kind::Null;
  int line_ = 0;
  int column_ = 0;
  bool bool_ = false;
  double number_ = 0;
  std::string text_;  // string value, or the number as written
  std::vector<JsonValue> array_;
  std::vector<std::pair<std::string, JsonValue>> object_;
};

const char* KindName(JsonValue::Kind kind);

// A string of hexadecimal bytes such as "01 02 ff" (spaces, commas or colons may separate them),
// as the scenario's "hex" values are written; anything else fails at the value's place.
std::vector<uint8_t> ReadHexBytes(const JsonValue& value);

}  // namespace oxsim
