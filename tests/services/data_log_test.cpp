// Data logs on one thread: record bounds, pages filling and closing, the size limit, readers'
// buffers (too small, faulting), incomplete records, the deferred signal on the manual clock,
// shutdown and reset, and the pages coming back.
#include <atomic>
#include <thread>

#include "data_log_fixture.h"

namespace {

using oxtest::MakeRecord;
using oxtest::PagesInUse;
using oxtest::Publish;

class DataLog : public oxtest::DataLogTest {};

NTSTATUS FillWithSevens(PVOID record, LONG length, PVOID context) {
  std::memset(static_cast<uint8_t*>(record) + 4, 7, length - 4);
  ++*static_cast<int*>(context);
  return STATUS_UNSUCCESSFUL;  // ignored
}

TEST_F(DataLog, Publish_AcceptsLengthsFromHeaderOnlyToAFullPage) {
  struct Case {
    ULONG length;
    NTSTATUS expected;
  } cases[] = {{0, STATUS_INVALID_PARAMETER}, {3, STATUS_INVALID_PARAMETER},
               {131041, STATUS_INVALID_PARAMETER}, {0xFFFFFFFF, STATUS_INVALID_PARAMETER},
               {4, STATUS_SUCCESS}, {131040, STATUS_SUCCESS}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    std::vector<uint8_t> record = MakeRecord(c.length > 131040 ? 8 : c.length);
    std::memcpy(record.data(), &c.length, 4);
    EXPECT_EQ(Publish(log_, record), c.expected);
    EXPECT_EQ(DlPublishDataDeferReadyLog(log_, reinterpret_cast<const DlRecord*>(record.data())), c.expected);
    int calls = 0;
    EXPECT_EQ(DlPublishDataWithCallbackLog(log_, static_cast<LONG>(c.length), FillWithSevens, &calls), c.expected);
    EXPECT_EQ(calls, c.expected == STATUS_SUCCESS ? 1 : 0);
  }
  EXPECT_EQ(DlPublishDataWithCallbackDeferReadyLog(log_, -4, FillWithSevens, nullptr), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(DlGetMaxDataLengthLog(log_), 131040u);

  // Read back in order: the header-only records and the full-page ones, three of each.
  std::vector<uint8_t> buffer(131040);
  std::vector<std::vector<uint8_t>> records, all;
  while (ReadNow(buffer, &records) == STATUS_SUCCESS) all.insert(all.end(), records.begin(), records.end());
  ASSERT_EQ(all.size(), 6u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(all[i].size(), 4u);
  EXPECT_EQ(all[3], MakeRecord(131040));
  EXPECT_EQ(all[5][131039], 7);  // written in place by the fill routine
}

TEST_F(DataLog, Pages_TwoHalfRecordsFillAPageAndTheThirdClosesIt) {
  for (uint8_t fill : {1, 2, 3}) ASSERT_EQ(Publish(log_, MakeRecord(65520, fill)), STATUS_SUCCESS);
  EXPECT_EQ(PagesInUse(log_), 2);
  DlPage* head = DlPageOfHead(log_->Head);
  EXPECT_EQ(head->WriteOffset, 65520);
  ASSERT_NE(head->Next, nullptr);
  EXPECT_EQ(static_cast<ULONG>(head->Next->WriteOffset), DL_PAGE_CLOSED | 131040);

  std::vector<uint8_t> buffer(3 * 65520);
  std::vector<std::vector<uint8_t>> records;
  ASSERT_EQ(ReadNow(buffer, &records), STATUS_SUCCESS);
  ASSERT_EQ(records.size(), 3u);
  for (uint8_t i = 0; i < 3; ++i) EXPECT_EQ(records[i], MakeRecord(65520, i + 1));
  // The read page went back; the head stays.
  EXPECT_EQ(PagesInUse(log_), 1);
  EXPECT_EQ(oxm::LiveAllocations("oxdp"), 1u);
}

TEST_F(DataLog, Limit_BelowOnePageAllowsNoPageAndTenPagesHoldTen) {
  DlSetMaxSizeLog(log_, 100000);
  EXPECT_EQ(DlGetMaxSizeLog(log_), 131040u);
  EXPECT_EQ(Publish(log_, MakeRecord(8)), STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_EQ(oxm::LiveAllocations("oxdp"), 0u);

  DlSetMaxSizeLog(log_, 131040 * 10);
  EXPECT_EQ(DlGetMaxSizeLog(log_), 131040u * 11);
  EXPECT_EQ(log_->EarlyReadyThreshold, 3u);
  int published = 0;
  while (Publish(log_, MakeRecord(131040)) == STATUS_SUCCESS) ++published;
  EXPECT_EQ(published, 10);
  EXPECT_EQ(PagesInUse(log_), 10);

  DlSetMaxSizeLog(log_, 0);
  EXPECT_EQ(DlGetMaxSizeLog(log_), 0u);
  EXPECT_EQ(Publish(log_, MakeRecord(131040)), STATUS_SUCCESS);
}

TEST_F(DataLog, Read_RecordLargerThanTheRestWakesTheNextWaitAtOnce) {
  ASSERT_EQ(Publish(log_, MakeRecord(60, 1)), STATUS_SUCCESS);
  ASSERT_EQ(Publish(log_, MakeRecord(60, 2)), STATUS_SUCCESS);
  std::vector<uint8_t> buffer(100);
  std::vector<std::vector<uint8_t>> records;
  ASSERT_EQ(ReadNow(buffer, &records), STATUS_SUCCESS);
  EXPECT_EQ(lastLength_, 60u);
  ASSERT_EQ(ReadNow(buffer, &records), STATUS_SUCCESS);  // not a time-out: the event was set again
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0], MakeRecord(60, 2));

  // A first record that never fits: overflow, again and again, until a larger buffer takes it.
  ASSERT_EQ(Publish(log_, MakeRecord(200, 3)), STATUS_SUCCESS);
  EXPECT_EQ(ReadNow(buffer), STATUS_BUFFER_OVERFLOW);
  EXPECT_EQ(lastLength_, 0u);
  EXPECT_EQ(ReadNow(buffer), STATUS_BUFFER_OVERFLOW);
  std::vector<uint8_t> large(200);
  ASSERT_EQ(ReadNow(large, &records), STATUS_SUCCESS);
  EXPECT_EQ(records[0], MakeRecord(200, 3));
  EXPECT_EQ(ReadNow(large), STATUS_TIMEOUT);
}

TEST_F(DataLog, Read_FaultingBufferLosesNoRecordAndPagesComeBack) {
  // Three records over two pages.
  ASSERT_EQ(Publish(log_, MakeRecord(100000, 1)), STATUS_SUCCESS);
  ASSERT_EQ(Publish(log_, MakeRecord(100000, 2)), STATUS_SUCCESS);
  ASSERT_EQ(Publish(log_, MakeRecord(50, 3)), STATUS_SUCCESS);
  ASSERT_EQ(PagesInUse(log_), 2);
  std::vector<uint8_t> buffer(300000);
  std::vector<std::vector<uint8_t>> records;

  // The second record's place in the buffer faults: the first is returned, the second stays.
  oxm::MakeBufferFault(buffer.data() + 100000 + 500, 1);
  ASSERT_EQ(ReadNow(buffer, &records), STATUS_SUCCESS);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0], MakeRecord(100000, 1));
  // Now the first byte faults: nothing copied, the fault's status, and still nothing lost.
  oxm::MakeBufferFault(buffer.data(), 1);
  EXPECT_EQ(ReadNow(buffer), STATUS_ACCESS_VIOLATION);
  EXPECT_EQ(lastLength_, 0u);
  oxm::ClearBufferFaults();

  ASSERT_EQ(ReadNow(buffer, &records), STATUS_SUCCESS);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0], MakeRecord(100000, 2));
  EXPECT_EQ(records[1], MakeRecord(50, 3));
  EXPECT_EQ(PagesInUse(log_), 1);
  EXPECT_EQ(oxm::LiveAllocations("oxdp"), 1u);
}

// A producer still filling its record hides the records after it, in its page and in newer ones.
struct HeldFill {
  std::atomic<bool> inside{false};
  std::atomic<bool> release{false};
};

NTSTATUS FillHeld(PVOID record, LONG length, PVOID context) {
  auto* held = static_cast<HeldFill*>(context);
  std::memset(static_cast<uint8_t*>(record) + 4, 9, length - 4);
  held->inside = true;
  while (!held->release) std::this_thread::yield();
  return STATUS_SUCCESS;
}

TEST_F(DataLog, Read_IncompleteRecordHidesLaterOnesUntilCompleted) {
  std::vector<uint8_t> buffer(200000);
  std::vector<std::vector<uint8_t>> records;
  ASSERT_EQ(Publish(log_, MakeRecord(16, 1)), STATUS_SUCCESS);
  ASSERT_EQ(ReadNow(buffer, &records), STATUS_SUCCESS);
  HeldFill held;
  std::thread producer([&] { EXPECT_EQ(DlPublishDataWithCallbackLog(log_, 20, FillHeld, &held), STATUS_SUCCESS); });
  while (!held.inside) std::this_thread::yield();
  ASSERT_EQ(Publish(log_, MakeRecord(24, 2)), STATUS_SUCCESS);      // same page
  ASSERT_EQ(Publish(log_, MakeRecord(131040, 3)), STATUS_SUCCESS);  // a newer page
  EXPECT_EQ(ReadNow(buffer), STATUS_NOT_FOUND);  // signalled, but the held record comes first

  held.release = true;
  producer.join();
  ASSERT_EQ(ReadNow(buffer, &records), STATUS_SUCCESS);
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0].size(), 20u);
  EXPECT_EQ(records[0][19], 9);
  EXPECT_EQ(records[1], MakeRecord(24, 2));
  EXPECT_EQ(records[2], MakeRecord(131040, 3));
  EXPECT_EQ(PagesInUse(log_), 1);
}

TEST_F(DataLog, DeferredReady_OneWakePerBurstAndEarlyPastTheThreshold) {
  const uint64_t dpcsBefore = oxm::DpcCount();
  std::vector<uint8_t> record = MakeRecord(64);
  for (int i = 0; i < 100; ++i)
    ASSERT_EQ(DlPublishDataDeferReadyLog(log_, reinterpret_cast<const DlRecord*>(record.data())), STATUS_SUCCESS);
  std::vector<uint8_t> buffer(64 * 200);
  EXPECT_EQ(ReadNow(buffer), STATUS_TIMEOUT);
  oxm::AdvanceClock(49999);
  EXPECT_EQ(ReadNow(buffer), STATUS_TIMEOUT);
  oxm::AdvanceClock(1);
  std::vector<std::vector<uint8_t>> records;
  ASSERT_EQ(ReadNow(buffer, &records), STATUS_SUCCESS);
  EXPECT_EQ(records.size(), 100u);
  EXPECT_EQ(oxm::DpcCount() - dpcsBefore, 1u);
  EXPECT_EQ(ReadNow(buffer), STATUS_TIMEOUT);  // one wake for the burst

  // A second burst arms the timer again.
  ASSERT_EQ(DlPublishDataDeferReadyLog(log_, reinterpret_cast<const DlRecord*>(record.data())), STATUS_SUCCESS);
  EXPECT_EQ(ReadNow(buffer), STATUS_TIMEOUT);
  oxm::AdvanceClock(50000);
  ASSERT_EQ(ReadNow(buffer, &records), STATUS_SUCCESS);
  EXPECT_EQ(records.size(), 1u);

  // Bounded to ten pages the threshold is 3: with four pages in use a deferred publish wakes at once.
  DlSetMaxSizeLog(log_, 131040 * 10);
  std::vector<uint8_t> page = MakeRecord(131040);
  for (int i = 0; i < 3; ++i) ASSERT_EQ(Publish(log_, page), STATUS_SUCCESS);
  std::vector<uint8_t> large(131040);
  while (ReadNow(large) == STATUS_SUCCESS) {
  }
  ASSERT_EQ(PagesInUse(log_), 1);
  for (LONG pages = 2; pages <= 4; ++pages) {
    ASSERT_EQ(DlPublishDataDeferReadyLog(log_, reinterpret_cast<const DlRecord*>(page.data())), STATUS_SUCCESS);
    ASSERT_EQ(PagesInUse(log_), pages);
    EXPECT_EQ(ReadNow(large), pages > 3 ? STATUS_SUCCESS : STATUS_TIMEOUT) << pages << " pages";
  }
}

TEST_F(DataLog, Shutdown_CancelsWaitsUntilResetDiscardsTheRecords) {
  ASSERT_EQ(Publish(log_, MakeRecord(32)), STATUS_SUCCESS);
  std::vector<uint8_t> buffer(256);
  ASSERT_EQ(ReadNow(buffer), STATUS_SUCCESS);
  ASSERT_EQ(DlPublishDataDeferReadyLog(log_, reinterpret_cast<const DlRecord*>(MakeRecord(32).data())),
            STATUS_SUCCESS);
  DlShutdownLog(log_);
  EXPECT_EQ(ReadNow(buffer), STATUS_CANCELLED);
  EXPECT_EQ(ReadNow(buffer), STATUS_CANCELLED);

  // A waiter blocked without a time-out is released by the shutdown as well.
  DlResetLog(log_);
  std::thread waiter([&] {
    ULONG length;
    EXPECT_EQ(DlWaitForDataLog(log_, buffer.data(), 256, &length, nullptr), STATUS_CANCELLED);
  });
  oxm::WaitForWaitingThreads(1);
  DlShutdownLog(log_);
  waiter.join();

  ASSERT_EQ(Publish(log_, MakeRecord(32)), STATUS_SUCCESS);
  DlResetLog(log_);
  EXPECT_EQ(ReadNow(buffer), STATUS_NOT_FOUND);  // signalled by the publish, the record gone
  EXPECT_EQ(ReadNow(buffer), STATUS_TIMEOUT);
  // The deferred timer still armed at release is cancelled by it (the fixture checks the pool).
  ASSERT_EQ(DlPublishDataDeferReadyLog(log_, reinterpret_cast<const DlRecord*>(MakeRecord(32).data())),
            STATUS_SUCCESS);
}

}  // namespace
