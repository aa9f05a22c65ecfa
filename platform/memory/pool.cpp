// Pool: tagged allocations with per-tag accounting, poisoning, a quarantine of recent frees,
// failure injection, and the machine controls that report on them.
//
// Every block starts with a PoolHeader: a check word derived from the magic and the header's own
// address, the tag, pool type, size, the tracking shard and the machine generation. Tracking is
// sharded by thread: a thread allocates into its own shard (its lock, intrusive live list and
// per-tag counters), and a free goes to the shard recorded in the block, so threads that allocate
// and free their own blocks never share a cache line. Per-tag counters live in each shard's
// open-addressed table, updated under the shard lock the operation already holds; the machine
// controls add the shards up.
//
// A freed block is filled with kPoolFreedFill and kept in its shard's quarantine for a while before
// its memory is released. Its header then says "freed", so a second free of it is recognised as a
// double free rather than read after release, and a block whose fill has changed by the time it
// leaves the quarantine was written after it was freed. Under AddressSanitizer the quarantined
// bytes are also poisoned, so any access to them is reported where it happens.
#include <oxkrnl/machine_memory.h>
#include <oxkrnl/memory.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <vector>

#include "core/rooms.h"
#include "core/verifier.h"
#include "memory/memory_room.h"
#include "sync/lock_order.h"

#if defined(OXK_ASAN)
#include <sanitizer/asan_interface.h>
#define OXK_POISON(p, n) ASAN_POISON_MEMORY_REGION((p), (n))
#define OXK_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION((p), (n))
#else
#define OXK_POISON(p, n) ((void)(p), (void)(n))
#define OXK_UNPOISON(p, n) ((void)(p), (void)(n))
#endif

namespace oxk {
namespace {

constexpr ULONG kLiveMagic = 0x6C6F6F50;   // "Pool"
constexpr ULONG kFreedMagic = 0x65657246;  // "Free"
constexpr unsigned kShards = 64;
constexpr unsigned kQuarantineDepth = 32;
constexpr SIZE_T kQuarantineBytes = SIZE_T{4} << 20;  // per shard
constexpr SIZE_T kLargestBlock = SIZE_T{1} << 40;     // larger requests fail
constexpr SIZE_T kCacheLine = 64;

// BAD_POOL_CALLER parameter 1 values.
constexpr ULONG_PTR kPoolDoubleFree = 0x07;
constexpr ULONG_PTR kPoolWrongTag = 0x0A;
constexpr ULONG_PTR kPoolNeverAllocated = 0x42;

struct alignas(16) PoolHeader {
  ULONG check;
  ULONG tag;
  ULONG type;
  ULONG shard;
  SIZE_T size;
  ULONG64 generation;
  LIST_ENTRY link;  // in the shard's live list
};
static_assert(sizeof(PoolHeader) == 48);
static_assert(sizeof(PoolHeader) % 16 == 0, "pool blocks must stay 16-byte aligned");

// Cache-aligned blocks sit kCacheLine bytes into a cache-aligned allocation, header just before.
constexpr SIZE_T kAlignedPrefix = kCacheLine;

ULONG CheckWord(const PoolHeader* header, ULONG magic) {
  auto address = reinterpret_cast<ULONG_PTR>(header);
  return magic ^ static_cast<ULONG>(address >> 4) ^ static_cast<ULONG>(address >> 36);
}

bool IsPagedType(ULONG type) { return (type & 1) != 0; }
bool IsCacheAlignedType(ULONG type) { return (type & 4) != 0; }

void* BaseOf(PoolHeader* header) {
  if (!IsCacheAlignedType(header->type)) return header;
  return reinterpret_cast<unsigned char*>(header + 1) - kAlignedPrefix;
}

// Live allocations and bytes per tag: open addressing with linear probing, grown at 3/4 load.
// Keys are never removed; a tag whose count drops to zero simply reports nothing.
class TagTable {
 public:
  struct Entry {
    ULONG tag;
    ULONG used;
    uint64_t allocations;
    uint64_t bytes;
  };

  ~TagTable() { std::free(entries_); }

  void Add(ULONG tag, SIZE_T bytes) {
    Entry* e = Find(tag, true);
    e->allocations += 1;
    e->bytes += bytes;
  }

  void Subtract(ULONG tag, SIZE_T bytes) {
    Entry* e = Find(tag, false);
    if (e == nullptr) return;
    e->allocations -= 1;
    e->bytes -= bytes;
  }

  void Clear() {
    if (entries_) std::memset(entries_, 0, capacity_ * sizeof(Entry));
    used_ = 0;
  }

  template <typename F>
  void ForEach(F&& f) const {
    for (size_t i = 0; i < capacity_; ++i)
      if (entries_[i].used && entries_[i].allocations != 0) f(entries_[i]);
  }

 private:
  static size_t Hash(ULONG tag) { return static_cast<size_t>(tag) * 0x9E3779B97F4A7C15ull >> 32; }

  Entry* Find(ULONG tag, bool insert) {
    if (insert && (used_ + 1) * 4 > capacity_ * 3) Grow();
    if (capacity_ == 0) return nullptr;
    size_t mask = capacity_ - 1;
    for (size_t i = Hash(tag) & mask;; i = (i + 1) & mask) {
      Entry& e = entries_[i];
      if (e.used && e.tag == tag) return &e;
      if (!e.used) {
        if (!insert) return nullptr;
        e.used = 1;
        e.tag = tag;
        ++used_;
        return &e;
      }
    }
  }

  void Grow() {
    size_t capacity = capacity_ ? capacity_ * 2 : 32;
    auto* entries = static_cast<Entry*>(std::calloc(capacity, sizeof(Entry)));
    if (entries == nullptr) {
      std::fprintf(stderr, "oxkrnl: out of host memory for pool accounting\n");
      std::abort();
    }
    Entry* old = entries_;
    size_t oldCapacity = capacity_;
    entries_ = entries;
    capacity_ = capacity;
    used_ = 0;
    for (size_t i = 0; i < oldCapacity; ++i) {
      if (!old[i].used) continue;
      Entry* e = Find(old[i].tag, true);
      e->allocations = old[i].allocations;
      e->bytes = old[i].bytes;
    }
    std::free(old);
  }

  Entry* entries_ = nullptr;
  size_t capacity_ = 0;
  size_t used_ = 0;
};

struct alignas(64) PoolShard {
  PoolShard() { InitializeListHead(&live); }

  RoomSpinLock lock;
  LIST_ENTRY live GUARDED_BY(lock);
  TagTable tags GUARDED_BY(lock);
  PoolHeader* quarantine[kQuarantineDepth] GUARDED_BY(lock) = {};
  unsigned quarantineHead GUARDED_BY(lock) = 0;  // oldest entry
  unsigned quarantineCount GUARDED_BY(lock) = 0;
  SIZE_T quarantineBytes GUARDED_BY(lock) = 0;
};

PoolShard gShards[kShards];
std::atomic<ULONG64> gGeneration{1};
std::atomic<unsigned> gNextShard{0};
// Initial-exec: liboxkrnl is linked, never loaded later, and this is read on every allocation.
__attribute__((tls_model("initial-exec"))) thread_local unsigned tShard = kShards;

unsigned ThisThreadShard() {
  if (tShard == kShards) tShard = gNextShard.fetch_add(1, std::memory_order_relaxed) % kShards;
  return tShard;
}

// ---------------------------------------------------------------------------------------------
// Failure injection. Rules are consulted only while any is armed, under their own lock.

struct NthRule {
  uint64_t remaining;
  std::optional<ULONG> tag;
};

RoomSpinLock gInjectionLock;
std::vector<NthRule> gNthRules GUARDED_BY(gInjectionLock);
std::vector<ULONG> gFailTags GUARDED_BY(gInjectionLock);
bool gRateArmed GUARDED_BY(gInjectionLock) = false;
double gRate GUARDED_BY(gInjectionLock) = 0;
std::string gRatePrefix GUARDED_BY(gInjectionLock);
uint64_t gRateState GUARDED_BY(gInjectionLock) = 0;
bool gSweepArmed GUARDED_BY(gInjectionLock) = false;
std::string gSweepPrefix GUARDED_BY(gInjectionLock);
uint64_t gSweepFailAt GUARDED_BY(gInjectionLock) = 0;
bool gSweepAllAfter GUARDED_BY(gInjectionLock) = false;
uint64_t gSweepCount GUARDED_BY(gInjectionLock) = 0;
ULONG gSweepFailedTag GUARDED_BY(gInjectionLock) = 0;
std::atomic<bool> gInjectionArmed{false};
std::atomic<uint64_t> gInjectedFailures{0};

uint64_t SplitMix64(uint64_t& state) {
  uint64_t z = (state += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

void RearmInjection() REQUIRES(gInjectionLock) {
  gInjectionArmed.store(!gNthRules.empty() || !gFailTags.empty() || gRateArmed || gSweepArmed,
                        std::memory_order_relaxed);
}

// Whether this allocation is to fail. Every armed rule sees every allocation it matches, so rules
// count the same way whether or not another rule already failed the allocation.
bool InjectFailure(ULONG tag) {
  RoomSpinGuard guard(gInjectionLock);
  bool fail = false;
  for (auto it = gNthRules.begin(); it != gNthRules.end();) {
    if (it->tag && *it->tag != tag) {
      ++it;
      continue;
    }
    if (--it->remaining == 0) {
      fail = true;
      it = gNthRules.erase(it);
      continue;
    }
    ++it;
  }
  if (std::find(gFailTags.begin(), gFailTags.end(), tag) != gFailTags.end()) fail = true;
  if (gRateArmed && oxm::TagName(tag).starts_with(gRatePrefix)) {
    double draw = static_cast<double>(SplitMix64(gRateState) >> 11) * 0x1.0p-53;
    if (draw < gRate) fail = true;
  }
  if (gSweepArmed && oxm::TagName(tag).starts_with(gSweepPrefix)) {
    ++gSweepCount;
    if (gSweepFailAt != 0 && (gSweepCount == gSweepFailAt || (gSweepAllAfter && gSweepCount > gSweepFailAt))) {
      if (gSweepCount == gSweepFailAt) gSweepFailedTag = tag;
      fail = true;
    }
  }
  RearmInjection();
  if (fail) gInjectedFailures.fetch_add(1, std::memory_order_relaxed);
  return fail;
}

// The allocation sweep outlives boots (a scenario may reboot the machine in the middle of a run);
// the other rules belong to one machine. ClearAllocationFailures clears everything.
void ResetInjection(bool sweepToo = false) {
  RoomSpinGuard guard(gInjectionLock);
  gNthRules.clear();
  gFailTags.clear();
  gRateArmed = false;
  gRatePrefix.clear();
  if (sweepToo) {
    gSweepArmed = false;
    gSweepCount = 0;
    gSweepFailedTag = 0;
  }
  RearmInjection();
}

// ---------------------------------------------------------------------------------------------

void ReleaseBlock(PoolHeader* header) {
  OXK_UNPOISON(header + 1, header->size);
  header->check = 0;
  std::free(BaseOf(header));
}

// Stops the machine if a quarantined block's fill changed: something wrote to it after the free.
void VerifyFreedFill(PoolHeader* header, const char* routine) {
  OXK_UNPOISON(header + 1, header->size);
  auto* bytes = reinterpret_cast<const unsigned char*>(header + 1);
  constexpr uint64_t kFillWord = 0x0101010101010101ull * kPoolFreedFill;
  SIZE_T i = 0;
  for (; i + 8 <= header->size; i += 8) {
    uint64_t word;
    std::memcpy(&word, bytes + i, 8);
    if (word != kFillWord) break;
  }
  for (; i < header->size; ++i) {
    if (bytes[i] != kPoolFreedFill)
      BugCheckNamed(kPageFaultInFreedSpecialPool, reinterpret_cast<ULONG_PTR>(bytes + i), 1, 0,
                    reinterpret_cast<ULONG_PTR>(header + 1), routine);
  }
}

// Takes every quarantined block of a shard off it; the caller releases them.
void DrainQuarantine(PoolShard& shard, std::vector<PoolHeader*>& out) REQUIRES(shard.lock) {
  for (unsigned i = 0; i < shard.quarantineCount; ++i)
    out.push_back(shard.quarantine[(shard.quarantineHead + i) % kQuarantineDepth]);
  shard.quarantineHead = 0;
  shard.quarantineCount = 0;
  shard.quarantineBytes = 0;
}

void ResetShards() {
  std::vector<PoolHeader*> released;
  for (PoolShard& shard : gShards) {
    RoomSpinGuard guard(shard.lock);
    InitializeListHead(&shard.live);
    shard.tags.Clear();
    DrainQuarantine(shard, released);
  }
  for (PoolHeader* header : released) ReleaseBlock(header);
}

const char* PoolTypeName(ULONG type, char* buffer, size_t size) {
  switch (type) {
    case NonPagedPool: return "NonPagedPool";
    case PagedPool: return "PagedPool";
    case NonPagedPoolMustSucceed: return "NonPagedPoolMustSucceed";
    case NonPagedPoolCacheAligned: return "NonPagedPoolCacheAligned";
    case PagedPoolCacheAligned: return "PagedPoolCacheAligned";
    case NonPagedPoolNx: return "NonPagedPoolNx";
    case NonPagedPoolNxCacheAligned: return "NonPagedPoolNxCacheAligned";
    default: std::snprintf(buffer, size, "PoolType%u", type); return buffer;
  }
}

PVOID AllocatePool(POOL_TYPE poolType, SIZE_T bytes, ULONG tag, const char* routine) {
  auto type = static_cast<ULONG>(poolType);
  VerifyIrqlAtMost(IsPagedType(type) ? APC_LEVEL : DISPATCH_LEVEL, routine);
  if (gInjectionArmed.load(std::memory_order_relaxed) && InjectFailure(tag)) return nullptr;
  if (bytes > kLargestBlock) return nullptr;

  PoolHeader* header;
  if (IsCacheAlignedType(type)) {
    SIZE_T total = (kAlignedPrefix + bytes + kCacheLine - 1) & ~(kCacheLine - 1);
    void* base = std::aligned_alloc(kCacheLine, total);
    if (base == nullptr) return nullptr;
    header = reinterpret_cast<PoolHeader*>(static_cast<unsigned char*>(base) + kAlignedPrefix) - 1;
  } else {
    header = static_cast<PoolHeader*>(std::malloc(sizeof(PoolHeader) + bytes));
    if (header == nullptr) return nullptr;
  }
  header->check = CheckWord(header, kLiveMagic);
  header->tag = tag;
  header->type = type;
  header->size = bytes;
  std::memset(header + 1, kPoolFreshFill, bytes);

  unsigned index = ThisThreadShard();
  header->shard = index;
  PoolShard& shard = gShards[index];
  {
    RoomSpinGuard guard(shard.lock);
    header->generation = gGeneration.load(std::memory_order_relaxed);
    InsertTailList(&shard.live, &header->link);
    shard.tags.Add(tag, bytes);
  }
  return header + 1;
}

void FreePool(PVOID block, ULONG tag, bool checkTag, const char* routine) {
  auto address = reinterpret_cast<ULONG_PTR>(block);
  if (block == nullptr || (address & 15) != 0)
    BugCheckNamed(BAD_POOL_CALLER, kPoolNeverAllocated, address, 0, 0, routine);
  PoolHeader* header = static_cast<PoolHeader*>(block) - 1;
  ULONG check = header->check;
  if (check == CheckWord(header, kFreedMagic))
    BugCheckNamed(BAD_POOL_CALLER, kPoolDoubleFree, 0, check, address, routine);
  if (check != CheckWord(header, kLiveMagic) || header->shard >= kShards)
    BugCheckNamed(BAD_POOL_CALLER, kPoolNeverAllocated, address, 0, 0, routine);
  VerifyIrqlAtMost(IsPagedType(header->type) ? APC_LEVEL : DISPATCH_LEVEL, routine);
  if (checkTag && header->tag != tag) BugCheckNamed(BAD_POOL_CALLER, kPoolWrongTag, address, header->tag, tag, routine);

  // The block's locks, if it had any, are gone with it; a new block here has new ones.
  LocksForgotten(header + 1, header->size);

  PoolShard& shard = gShards[header->shard];
  PoolHeader* evicted[kQuarantineDepth];
  unsigned evictedCount = 0;
  {
    RoomSpinGuard guard(shard.lock);
    // Two threads freeing the same block both pass the unlocked check; the second stops here.
    if (header->check != CheckWord(header, kLiveMagic))
      BugCheckNamed(BAD_POOL_CALLER, kPoolDoubleFree, 0, header->check, address, routine);
    header->check = CheckWord(header, kFreedMagic);
    if (header->generation == gGeneration.load(std::memory_order_relaxed)) {
      RemoveEntryList(&header->link);
      shard.tags.Subtract(header->tag, header->size);
    }
    std::memset(header + 1, kPoolFreedFill, header->size);
    OXK_POISON(header + 1, header->size);
    if (shard.quarantineCount == kQuarantineDepth) {
      evicted[evictedCount++] = shard.quarantine[shard.quarantineHead];
      shard.quarantineBytes -= evicted[evictedCount - 1]->size;
      shard.quarantineHead = (shard.quarantineHead + 1) % kQuarantineDepth;
      --shard.quarantineCount;
    }
    shard.quarantine[(shard.quarantineHead + shard.quarantineCount) % kQuarantineDepth] = header;
    ++shard.quarantineCount;
    shard.quarantineBytes += header->size;
    while (shard.quarantineBytes > kQuarantineBytes && shard.quarantineCount > 1) {
      PoolHeader* oldest = shard.quarantine[shard.quarantineHead];
      evicted[evictedCount++] = oldest;
      shard.quarantineBytes -= oldest->size;
      shard.quarantineHead = (shard.quarantineHead + 1) % kQuarantineDepth;
      --shard.quarantineCount;
    }
  }
  // Evicted blocks belong to this thread alone now.
  for (unsigned i = 0; i < evictedCount; ++i) {
    VerifyFreedFill(evicted[i], routine);
    ReleaseBlock(evicted[i]);
  }
}

struct LiveBlock {
  std::string tag;
  SIZE_T size;
  ULONG type;
  const void* address;
};

}  // namespace

// A lock is usually first taken soon after its block was allocated, often by the thread that
// allocated it: the walk looks at the newest blocks of this thread's shard, then at the newest few
// of every other shard, and gives up past them (the caller then classes the lock by its site), so
// that a machine with many live blocks does not pay for a walk of all of them per new lock.
bool PoolBlockContaining(const void* address, ULONG* tag, SIZE_T* offset) {
  constexpr unsigned kOwnShardBlocks = 1024;
  constexpr unsigned kOtherShardBlocks = 32;
  auto target = reinterpret_cast<uintptr_t>(address);
  unsigned first = ThisThreadShard();
  for (unsigned i = 0; i < kShards; ++i) {
    PoolShard& shard = gShards[(first + i) % kShards];
    unsigned budget = i == 0 ? kOwnShardBlocks : kOtherShardBlocks;
    RoomSpinGuard guard(shard.lock);
    for (PLIST_ENTRY entry = shard.live.Blink; entry != &shard.live && budget-- != 0; entry = entry->Blink) {
      PoolHeader* header = CONTAINING_RECORD(entry, PoolHeader, link);
      auto start = reinterpret_cast<uintptr_t>(header + 1);
      if (target < start || target >= start + header->size) continue;
      *tag = header->tag;
      *offset = target - start;
      return true;
    }
  }
  return false;
}

void MemoryBoot(const oxm::MachineConfig&) {
  gGeneration.fetch_add(1, std::memory_order_relaxed);
  ResetShards();
  ResetInjection();
  gInjectedFailures.store(0, std::memory_order_relaxed);
  LookasideBoot();
}

// Blocks still allocated stay allocated and listed: tests and hosts may still own them, and the
// controls below keep reporting them until the next boot.
void MemoryShutdown() {
  std::vector<PoolHeader*> released;
  for (PoolShard& shard : gShards) {
    RoomSpinGuard guard(shard.lock);
    DrainQuarantine(shard, released);
  }
  for (PoolHeader* header : released) ReleaseBlock(header);
  ResetInjection();
}

}  // namespace oxk

NTKERNELAPI PVOID ExAllocatePoolWithTag(POOL_TYPE PoolType, SIZE_T NumberOfBytes, ULONG Tag) {
  return oxk::AllocatePool(PoolType, NumberOfBytes, Tag, "ExAllocatePoolWithTag");
}

NTKERNELAPI void ExFreePoolWithTag(PVOID P, ULONG Tag) { oxk::FreePool(P, Tag, true, "ExFreePoolWithTag"); }

NTKERNELAPI void ExFreePool(PVOID P) { oxk::FreePool(P, 0, false, "ExFreePool"); }

namespace oxm {

std::string TagName(ULONG tag) {
  std::string name(4, ' ');
  for (int i = 0; i < 4; ++i) {
    auto c = static_cast<unsigned char>(tag >> (8 * i));
    name[i] = (c >= 0x20 && c < 0x7F) ? static_cast<char>(c) : '?';
  }
  return name;
}

ULONG TagValue(std::string_view name) {
  ULONG tag = 0;
  for (int i = 0; i < 4; ++i) {
    auto c = i < static_cast<int>(name.size()) ? static_cast<unsigned char>(name[i]) : static_cast<unsigned char>(' ');
    tag |= static_cast<ULONG>(c) << (8 * i);
  }
  return tag;
}

std::vector<PoolTagUsage> PoolUsage(std::string_view prefix) {
  std::map<std::string, PoolTagUsage> byTag;
  for (oxk::PoolShard& shard : oxk::gShards) {
    oxk::RoomSpinGuard guard(shard.lock);
    shard.tags.ForEach([&](const oxk::TagTable::Entry& e) {
      std::string name = TagName(e.tag);
      if (!name.starts_with(prefix)) return;
      PoolTagUsage& usage = byTag[name];
      usage.tag = name;
      usage.allocations += e.allocations;
      usage.bytes += e.bytes;
    });
  }
  std::vector<PoolTagUsage> result;
  for (auto& [name, usage] : byTag) result.push_back(usage);
  return result;
}

uint64_t LiveAllocations(std::string_view prefix) {
  uint64_t total = 0;
  for (const PoolTagUsage& usage : PoolUsage(prefix)) total += usage.allocations;
  return total;
}

std::string PoolLeakReport(std::string_view prefix) {
  std::vector<oxk::LiveBlock> blocks;
  for (oxk::PoolShard& shard : oxk::gShards) {
    oxk::RoomSpinGuard guard(shard.lock);
    for (PLIST_ENTRY e = shard.live.Flink; e != &shard.live; e = e->Flink) {
      auto* header = CONTAINING_RECORD(e, oxk::PoolHeader, link);
      std::string name = TagName(header->tag);
      if (!name.starts_with(prefix)) continue;
      blocks.push_back({name, header->size, header->type, header + 1});
    }
  }
  std::sort(blocks.begin(), blocks.end(), [](const oxk::LiveBlock& a, const oxk::LiveBlock& b) {
    return a.tag != b.tag ? a.tag < b.tag : a.address < b.address;
  });
  std::string report;
  for (const oxk::LiveBlock& block : blocks) {
    char typeBuffer[32];
    char line[160];
    std::snprintf(line, sizeof(line), "%s %10zu bytes %-26s at 0x%016" PRIxPTR "\n", block.tag.c_str(), block.size,
                  oxk::PoolTypeName(block.type, typeBuffer, sizeof(typeBuffer)),
                  reinterpret_cast<uintptr_t>(block.address));
    report += line;
  }
  return report;
}

void FailNthAllocation(uint64_t n, std::string_view tag) {
  if (n == 0) return;
  oxk::RoomSpinGuard guard(oxk::gInjectionLock);
  oxk::gNthRules.push_back({n, tag.empty() ? std::nullopt : std::optional<ULONG>(TagValue(tag))});
  oxk::RearmInjection();
}

void FailAllocationsWithTag(std::string_view tag) {
  oxk::RoomSpinGuard guard(oxk::gInjectionLock);
  oxk::gFailTags.push_back(TagValue(tag));
  oxk::RearmInjection();
}

void FailAllocationsAtRate(double rate, uint64_t seed, std::string_view tagPrefix) {
  oxk::RoomSpinGuard guard(oxk::gInjectionLock);
  oxk::gRateArmed = rate > 0;
  oxk::gRate = rate;
  oxk::gRatePrefix = std::string(tagPrefix);
  oxk::gRateState = seed;
  oxk::RearmInjection();
}

void SweepAllocations(std::string_view tagPrefix, uint64_t failAt, bool allAfter) {
  oxk::RoomSpinGuard guard(oxk::gInjectionLock);
  oxk::gSweepArmed = true;
  oxk::gSweepPrefix = std::string(tagPrefix);
  oxk::gSweepFailAt = failAt;
  oxk::gSweepAllAfter = allAfter;
  oxk::gSweepCount = 0;
  oxk::gSweepFailedTag = 0;
  oxk::RearmInjection();
}

uint64_t SweptAllocations() {
  oxk::RoomSpinGuard guard(oxk::gInjectionLock);
  return oxk::gSweepCount;
}

std::string SweepFailedTag() {
  oxk::RoomSpinGuard guard(oxk::gInjectionLock);
  return oxk::gSweepFailedTag != 0 ? TagName(oxk::gSweepFailedTag) : std::string();
}

void ClearAllocationFailures() { oxk::ResetInjection(true); }

uint64_t InjectedFailures() { return oxk::gInjectedFailures.load(std::memory_order_relaxed); }

}  // namespace oxm
