// Fixture and helpers of the collection tests: a machine with the collection module started,
// owned collection references, and item lists built from and read back into strings.
#pragma once

#include <gtest/gtest.h>
#include <oxkrnl/kernel.h>
#include <oxkrnl/machine.h>

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "collections/collection.h"
#include "ev_collection.h"
#include "frame/modules.h"
#include "machine_fixture.h"

namespace oxtest {

// One reference on a collection, dropped at the end of the scope.
class CollectionRef {
 public:
  CollectionRef() = default;
  explicit CollectionRef(EvCollection* c) : c_(c) {}
  CollectionRef(const CollectionRef&) = delete;
  CollectionRef& operator=(const CollectionRef&) = delete;
  ~CollectionRef() { Reset(); }
  void Reset() {
    if (c_ != nullptr) EvDereferenceObject(c_);
    c_ = nullptr;
  }
  EvCollection* get() const { return c_; }
  EvCollection** out() {
    Reset();
    return &c_;
  }
  operator EvCollection*() const { return c_; }

 private:
  EvCollection* c_ = nullptr;
};

// Boots a machine and starts the library; after the test stops it (the collection module's stop
// waits for every collection to go) and fails on any live "ox" allocation.
class CollectionTest : public LibraryTest {
 protected:
  void TearDown() override {
    oxm::ClearAllocationFailures();
    oxm::ClearBufferFaults();
    LibraryTest::TearDown();
  }
  // A new collection (the test fails if it cannot be made).
  static EvCollection* Create(ULONG type, ULONG flags = 0) {
    EvCollection* c = nullptr;
    EXPECT_EQ(EvCreateCollection(type, flags, &c), STATUS_SUCCESS) << "type " << type;
    return c;
  }
};

inline ULONG Bytes(const std::u16string& s) { return static_cast<ULONG>(s.size() * sizeof(char16_t)); }

inline NTSTATUS AddString(EvCollection* c, const std::u16string& s) { return EvAddItemCollection(c, s.data(), Bytes(s)); }
inline NTSTATUS RemoveString(EvCollection* c, const std::u16string& s) {
  return EvRemoveItemCollection(c, s.data(), Bytes(s));
}
inline bool MatchString(EvCollection* c, const std::u16string& s) {
  return EvMatchCollection(c, s.data(), Bytes(s)) != FALSE;
}
inline bool MatchStringAtDpcLevel(EvCollection* c, const std::u16string& s) {
  KIRQL old;
  KeRaiseIrql(DISPATCH_LEVEL, &old);
  BOOLEAN match = EvMatchCollectionAtDpcLevel(c, s.data(), Bytes(s));
  KeLowerIrql(old);
  return match != FALSE;
}

// An item list: a ULONG byte length, then the characters, per string.
inline std::vector<uint8_t> ItemList(std::initializer_list<std::u16string> items) {
  std::vector<uint8_t> list;
  for (const auto& s : items) {
    ULONG length = Bytes(s);
    const auto* l = reinterpret_cast<const uint8_t*>(&length);
    list.insert(list.end(), l, l + sizeof(length));
    const auto* chars = reinterpret_cast<const uint8_t*>(s.data());
    list.insert(list.end(), chars, chars + length);
  }
  return list;
}

inline std::vector<std::u16string> ParseItemList(const uint8_t* data, size_t size) {
  std::vector<std::u16string> items;
  size_t at = 0;
  while (at + sizeof(ULONG) <= size) {
    ULONG length;
    std::memcpy(&length, data + at, sizeof(length));
    at += sizeof(length);
    if (at + length > size) {
      ADD_FAILURE() << "record runs past the content";
      break;
    }
    std::u16string s(length / 2, u'\0');
    std::memcpy(s.data(), data + at, length);
    items.push_back(s);
    at += length;
  }
  return items;
}

// The whole content of a string or mask collection.
inline std::vector<std::u16string> Content(EvCollection* c) {
  ULONG needed = 0;
  NTSTATUS status = EvGetContentCollection(c, nullptr, 0, &needed);
  if (needed == 0) {
    EXPECT_EQ(status, STATUS_SUCCESS);
    return {};
  }
  EXPECT_EQ(status, STATUS_BUFFER_TOO_SMALL);
  std::vector<uint8_t> buffer(needed);
  ULONG again = 0;
  EXPECT_EQ(EvGetContentCollection(c, buffer.data(), needed, &again), STATUS_SUCCESS);
  EXPECT_EQ(again, needed);
  return ParseItemList(buffer.data(), buffer.size());
}

inline std::string Narrow(const std::u16string& s) {
  std::string out;
  for (char16_t ch : s) out += ch < 128 ? static_cast<char>(ch) : '#';
  return out;
}

}  // namespace oxtest
