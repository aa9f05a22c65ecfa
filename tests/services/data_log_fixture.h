// Shared by the data log suites: a log per test, records built and parsed as producers and
// readers see them.
#pragma once

#include <oxkrnl/machine.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "dl.h"
#include "machine_fixture.h"
#include "services/data_log.h"

namespace oxtest {

// A record of Length bytes (header included) whose data repeats Fill.
inline std::vector<uint8_t> MakeRecord(ULONG length, uint8_t fill = 0xA5) {
  std::vector<uint8_t> record(length < 4 ? 4 : length, fill);
  std::memcpy(record.data(), &length, sizeof(length));
  return record;
}

inline NTSTATUS Publish(DlLog* log, const std::vector<uint8_t>& record) {
  return DlPublishDataLog(log, reinterpret_cast<const DlRecord*>(record.data()));
}

// Splits what a wait returned into its records (each with its length header).
inline std::vector<std::vector<uint8_t>> SplitRecords(const uint8_t* data, ULONG length) {
  std::vector<std::vector<uint8_t>> records;
  ULONG offset = 0;
  while (offset + 4 <= length) {
    ULONG size;
    std::memcpy(&size, data + offset, 4);
    if (size < 4 || offset + size > length) break;
    records.emplace_back(data + offset, data + offset + size);
    offset += size;
  }
  return records;
}

inline LONG PagesInUse(DlLog* log) { return ReadAcquire(&log->PagesInUse); }

class DataLogTest : public LibraryTest {
 protected:
  void SetUp() override {
    LibraryTest::SetUp();
    // Freed pages go back to the pool, so that live "oxdp" blocks are the pages in use.
    oxm::SetLookasideDepthLimit(0);
    ASSERT_EQ(DlCreateLog(&log_), STATUS_SUCCESS);
  }
  void TearDown() override {
    if (log_ != nullptr) DlReleaseLog(log_);
    LibraryTest::TearDown();
  }
  // Waits without blocking (a zero time-out) and returns the status and the records read.
  NTSTATUS ReadNow(std::vector<uint8_t>& buffer, std::vector<std::vector<uint8_t>>* records = nullptr) {
    LARGE_INTEGER zero{};
    ULONG length = 0xFFFFFFFF;
    NTSTATUS status = DlWaitForDataLog(log_, buffer.data(), static_cast<ULONG>(buffer.size()), &length, &zero);
    if (records != nullptr) *records = SplitRecords(buffer.data(), length);
    lastLength_ = length;
    return status;
  }

  DlLog* log_ = nullptr;
  ULONG lastLength_ = 0;
};

}  // namespace oxtest
