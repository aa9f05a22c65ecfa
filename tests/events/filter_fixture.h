// Shared by the filtering tests: builders of predicate arrays and event blocks, and a fixture with
// a registered client whose filters are disabled and released after each test.
#pragma once

#include <oxkrnl/machine.h>

#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "ev.h"
#include "machine_fixture.h"

namespace oxtest {

using Bytes = std::vector<uint8_t>;

template <typename T>
Bytes Le(T value) {
  Bytes bytes(sizeof(T));
  std::memcpy(bytes.data(), &value, sizeof(T));
  return bytes;
}
inline Bytes U8(uint8_t v) { return Le(v); }
inline Bytes U16(uint16_t v) { return Le(v); }
inline Bytes U32(uint32_t v) { return Le(v); }
inline Bytes U64(uint64_t v) { return Le(v); }
// UTF-16 text without a terminator, and with one.
inline Bytes Text(const std::u16string& s) {
  Bytes bytes(s.size() * 2);
  std::memcpy(bytes.data(), s.data(), bytes.size());
  return bytes;
}
inline Bytes TextZ(const std::u16string& s) { return Text(s + u'\0'); }
inline Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}
// A SID: revision 1, the authority, then the sub-authorities.
inline Bytes Sid(uint8_t authority, std::initializer_list<uint32_t> subAuthorities) {
  Bytes sid = {1, static_cast<uint8_t>(subAuthorities.size()), 0, 0, 0, 0, 0, authority};
  for (uint32_t sub : subAuthorities) {
    Bytes b = U32(sub);
    sid.insert(sid.end(), b.begin(), b.end());
  }
  return sid;
}

// A packed predicate array.
class Predicates {
 public:
  Predicates& Add(ULONG parameterId, ULONG type, ULONG flags, const Bytes& data) {
    EvPredicate header{parameterId, flags, type, static_cast<ULONG>(data.size())};
    const auto* h = reinterpret_cast<const uint8_t*>(&header);
    bytes_.insert(bytes_.end(), h, h + sizeof(header));
    bytes_.insert(bytes_.end(), data.begin(), data.end());
    ++count_;
    return *this;
  }
  ULONG count() const { return count_; }
  const uint8_t* data() const { return bytes_.data(); }
  size_t size() const { return bytes_.size(); }
  Bytes& bytes() { return bytes_; }

 private:
  Bytes bytes_;
  ULONG count_ = 0;
};

// An event parameter block.
class Event {
 public:
  explicit Event(ULONG facility = 0x10, ULONG operation = 1, ULONG suboperation = 0, ULONG phase = 0) {
    header_.Facility = facility;
    header_.Operation = operation;
    header_.Suboperation = suboperation;
    header_.Phase = phase;
    header_.ProcessId = 100;
    header_.ThreadId = 104;
  }
  Event& Process(ULONG pid) {
    header_.ProcessId = pid;
    return *this;
  }
  Event& Thread(ULONG tid) {
    header_.ThreadId = tid;
    return *this;
  }
  Event& Param(ULONG id, const Bytes& data) {
    params_.push_back({id, data});
    return *this;
  }
  ULONG id() const { return EvMakeEventId(header_.Facility, header_.Operation, header_.Suboperation, header_.Phase); }
  // The block; valid until the next change.
  const EvEventParams* block() {
    block_.assign(sizeof(EvEventParams), 0);
    EvEventParams header = header_;
    header.ParameterCount = static_cast<ULONG>(params_.size());
    std::memcpy(block_.data(), &header, sizeof(header));
    for (const auto& [id, data] : params_) {
      EvEventParam entry{static_cast<ULONG>(data.size()), id, 0};
      const auto* e = reinterpret_cast<const uint8_t*>(&entry);
      block_.insert(block_.end(), e, e + sizeof(entry));
      block_.insert(block_.end(), data.begin(), data.end());
    }
    return reinterpret_cast<const EvEventParams*>(block_.data());
  }

 private:
  EvEventParams header_{};
  std::vector<std::pair<ULONG, Bytes>> params_;
  std::vector<uint8_t, std::allocator<uint8_t>> block_;
};

// Event identifiers of the tests: facility, operation and phase as EvMakeEventId composes them.
inline ULONG TestEventId(ULONG operation, ULONG phase = 0) { return EvMakeEventId(0x10, operation, 0, phase); }

// The filters of a set, in order.
inline std::vector<EvFilter*> Members(EvFilterSet* set) {
  std::vector<EvFilter*> filters;
  for (PLIST_ENTRY e = set->Head.Flink; e != &set->Head; e = e->Flink) {
    filters.push_back(CONTAINING_RECORD(e, EvFilterRef, Link)->Filter);
  }
  return filters;
}

// A filter set that clears itself.
struct ScopedFilterSet {
  ScopedFilterSet() { EvInitializeFilterSet(&set); }
  ~ScopedFilterSet() { EvClearFilterSet(&set); }
  EvFilterSet* get() { return &set; }
  std::vector<EvFilter*> members() { return Members(&set); }
  EvFilterSet set;
};

// A library with one registered client (id 7, priority 5). Filters made with MakeFilter are
// disabled and released after the test, then the client.
class FilterTest : public LibraryTest {
 protected:
  void SetUp() override {
    LibraryTest::SetUp();
    ASSERT_EQ(EvCreateExClient(0, 5, &client_), STATUS_SUCCESS);
    ASSERT_EQ(EvRegisterClient(client_, 7), STATUS_SUCCESS);
  }
  void TearDown() override {
    ReleaseFilters();
    if (client_ != nullptr) {
      EvUnregisterClient(client_);
      EvDereferenceObject(client_);
      client_ = nullptr;
    }
    LibraryTest::TearDown();
  }
  void ReleaseFilters() {
    for (EvFilter* filter : filters_) {
      EvDisableFilter(filter);
      EvDereferenceObject(filter);
    }
    filters_.clear();
  }
  // A filter of the client, kept until the test ends.
  EvFilter* MakeFilter(ULONG eventId, ULONG flags = 0, ULONG priority = 0, EvClient* client = nullptr) {
    EvFilter* filter = nullptr;
    NTSTATUS status = EvCreateFilter(client ? client : client_, eventId, flags, 0, priority, &filter);
    EXPECT_EQ(status, STATUS_SUCCESS);
    if (filter != nullptr) filters_.push_back(filter);
    return filter;
  }
  EvFilter* MakeFilter(ULONG eventId, const Predicates& predicates, ULONG flags = 0, ULONG priority = 0) {
    EvFilter* filter = MakeFilter(eventId, flags, priority);
    EXPECT_EQ(EvAttachPredicateFilter(filter, predicates.count(), predicates.data()), STATUS_SUCCESS);
    return filter;
  }
  // Takes over a filter the test made itself.
  EvFilter* Keep(EvFilter* filter) {
    filters_.push_back(filter);
    return filter;
  }

  EvClient* client_ = nullptr;
  std::vector<EvFilter*> filters_;
};

}  // namespace oxtest
