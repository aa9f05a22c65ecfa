// Names for numbers in scenarios: a table of (name, value) and the reader that takes either.
#pragma once

#include <cstdint>
#include <string>

#include "json_value.h"

namespace oxsim {

struct Named {
  const char* name;
  uint32_t value;
};

// A value written as a number ("0x..." strings included) or as one of the table's names; any
// other name is a ScenarioError listing the names.
template <size_t N>
uint32_t ReadNamed(const JsonValue& v, const Named (&table)[N], const char* what) {
  if (!v.isString() || v.asString().rfind("0x", 0) == 0) return static_cast<uint32_t>(v.asUnsigned(0xFFFFFFFF));
  for (const Named& entry : table)
    if (v.asString() == entry.name) return entry.value;
  std::string names;
  for (const Named& entry : table) names += std::string(names.empty() ? "" : ", ") + entry.name;
  v.fail(std::string("unknown ") + what + " \"" + v.asString() + "\"; expected a number or one of " + names);
}

}  // namespace oxsim
