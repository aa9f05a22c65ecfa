// Data logs under many producers and readers on real threads: every record arrives exactly once,
// each producer's records in order, and the epochs give every page back, also when a small limit
// makes producers wait for the reader's reclamation.
#include <atomic>
#include <thread>
#include <vector>

#include "data_log_fixture.h"

namespace {

// Records carry their producer and sequence number; their length varies with the sequence.
struct Tag {
  uint32_t producer;
  uint32_t sequence;
};

std::vector<uint8_t> TaggedRecord(uint32_t producer, uint32_t sequence) {
  ULONG length = 12 + (sequence * 37 + producer * 11) % 600;
  std::vector<uint8_t> record = oxtest::MakeRecord(length, static_cast<uint8_t>(sequence));
  Tag tag{producer, sequence};
  std::memcpy(record.data() + 4, &tag, sizeof(tag));
  return record;
}

struct Seen {
  std::vector<std::vector<uint32_t>> sequences;  // per producer, in the order one reader got them
};

class DataLogConcurrency : public oxtest::DataLogTest {
 protected:
  // Runs producers (half of them at DISPATCH_LEVEL) and readers until every record is read, then
  // checks each producer's records: all there, none twice, in order per reader.
  void Run(int producers, int perProducer, int readers) {
    std::atomic<int> read{0};
    const int total = producers * perProducer;
    std::vector<Seen> seen(readers);
    std::vector<std::thread> threads;
    std::atomic<int> corrupt{0};
    for (int r = 0; r < readers; ++r) {
      seen[r].sequences.resize(producers);
      threads.emplace_back([&, r] {
        std::vector<uint8_t> buffer(4096 + 1000 * r);
        for (;;) {
          ULONG length = 0;
          NTSTATUS status = DlWaitForDataLog(log_, buffer.data(), static_cast<ULONG>(buffer.size()), &length, nullptr);
          if (status == STATUS_CANCELLED) return;
          for (const auto& record : oxtest::SplitRecords(buffer.data(), length)) {
            Tag tag;
            std::memcpy(&tag, record.data() + 4, sizeof(tag));
            if (tag.producer >= static_cast<uint32_t>(producers) || record != TaggedRecord(tag.producer, tag.sequence)) {
              ++corrupt;
              continue;
            }
            seen[r].sequences[tag.producer].push_back(tag.sequence);
            ++read;
          }
        }
      });
    }
    std::vector<std::thread> writers;
    std::atomic<int> refused{0};
    for (int p = 0; p < producers; ++p) {
      writers.emplace_back([&, p] {
        oxm::RunAtIrql(p % 2 == 0 ? PASSIVE_LEVEL : DISPATCH_LEVEL, [&] {
          for (int i = 0; i < perProducer; ++i) {
            std::vector<uint8_t> record = TaggedRecord(p, i);
            // A bounded log refuses while full; the producer tries again once readers made room.
            while (oxtest::Publish(log_, record) == STATUS_INSUFFICIENT_RESOURCES) {
              ++refused;
              std::this_thread::yield();
            }
          }
        });
      });
    }
    for (std::thread& writer : writers) writer.join();
    while (read.load() + corrupt.load() < total) std::this_thread::yield();
    DlShutdownLog(log_);
    for (std::thread& thread : threads) thread.join();

    EXPECT_EQ(corrupt, 0);
    EXPECT_EQ(read, total);
    for (int p = 0; p < producers; ++p) {
      std::vector<int> count(perProducer);
      for (const Seen& reader : seen) {
        const std::vector<uint32_t>& got = reader.sequences[p];
        for (size_t i = 0; i < got.size(); ++i) {
          ++count[got[i]];
          if (i > 0) EXPECT_LT(got[i - 1], got[i]) << "producer " << p << " out of order";
        }
      }
      for (int i = 0; i < perProducer; ++i) ASSERT_EQ(count[i], 1) << "producer " << p << " record " << i;
    }
    // Everything read: once the epoch advances, only the head page is left.
    DlResetLog(log_);
    EXPECT_EQ(oxtest::PagesInUse(log_), 1);
    EXPECT_EQ(oxm::LiveAllocations("oxdp"), 1u);
    refused_ = refused;
  }

  int refused_ = 0;
};

TEST_F(DataLogConcurrency, EightProducersOneReader_EveryRecordOnceInOrder) { Run(8, 20000, 1); }

TEST_F(DataLogConcurrency, EightProducersFourReaders_EveryRecordOnceInOrderPerReader) { Run(8, 20000, 4); }

TEST_F(DataLogConcurrency, BoundedLog_ProducersWaitForReclaimedPagesAndPoolReturns) {
  DlSetMaxSizeLog(log_, 131040 * 2);  // at most two pages
  Run(6, 20000, 2);
  EXPECT_GT(refused_, 0);
  DlReleaseLog(log_);
  log_ = nullptr;
  EXPECT_EQ(oxm::LiveAllocations("oxd"), 0u);
}

}  // namespace
