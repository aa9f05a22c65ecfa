// The lock-order validator (lock_order.h): lock classes, the locks each thread holds, the graph of
// orders between classes, and the reports that stop the machine.
//
// Cost. The common acquisition, a class seen before while holding a few locks whose orders are
// known, is one probe of the address table, one probe of the pair table per held lock, and a store
// into the thread's own array; none of them takes a lock or writes shared memory. Only a lock seen
// for the first time, or an order seen for the first time, takes a mutex.
#include "sync/lock_order.h"

#include <dlfcn.h>
#include <elf.h>

#include <oxkrnl/machine_memory.h>
#include <oxkrnl/machine_sync.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/verifier.h"
#include "sync/sync_room.h"

namespace oxk {

std::atomic<bool> gLockValidation{true};

namespace {

#define OXK_FAST_TLS __attribute__((tls_model("initial-exec")))

// ---------------------------------------------------------------------------------------------
// Classes

enum class ClassOrigin : unsigned char { kInitialised, kFirstAcquired, kStatic, kPoolField, kNamed };

struct LockClass {
  ClassOrigin origin;
  LockKind kind;
  void* site;        // initialising or first acquiring call site
  ULONG tag;         // kPoolField: the pool tag of the block and the field's offset in it
  SIZE_T offset;
  const void* lock;  // kStatic: the lock's address
  std::string name;  // kNamed
};

// Guards the classes and the order graph; taken only on the slow paths.
std::mutex gGraphMutex;
std::deque<LockClass> gClasses;  // class id - 1
std::unordered_map<uintptr_t, uint32_t> gClassBySite;
std::unordered_map<uint64_t, uint32_t> gClassByField;  // tag << 32 | offset
std::unordered_map<uintptr_t, uint32_t> gClassByStatic;
std::unordered_map<std::string, uint32_t> gClassByName;

uint32_t NewClass(LockClass info) {
  gClasses.push_back(std::move(info));
  return static_cast<uint32_t>(gClasses.size());
}

template <typename Map, typename Key>
uint32_t InternClass(Map& map, Key key, LockClass info) {
  auto it = map.find(key);
  if (it != map.end()) return it->second;
  uint32_t id = NewClass(std::move(info));
  map.emplace(key, id);
  return id;
}

// ---------------------------------------------------------------------------------------------
// Address table: lock address to class, open addressing keyed by the lock's cache line so that
// the pool can forget the locks of a freed block by probing only the lines it covers. Readers take
// no lock; writers hold gAddressMutex. A forgotten slot becomes a tombstone, reused by a later
// insertion on its probe path.

constexpr size_t kAddressBits = 18;
constexpr size_t kAddressSlots = size_t{1} << kAddressBits;
constexpr uintptr_t kEmpty = 0;
constexpr uintptr_t kTombstone = 1;

struct AddressSlot {
  std::atomic<uintptr_t> key{kEmpty};
  std::atomic<uint32_t> cls{0};
};

AddressSlot gAddresses[kAddressSlots];
std::mutex gAddressMutex;
std::atomic<size_t> gAddressesUsed{0};  // slots ever taken (tombstones included)
std::atomic<size_t> gAddressesLive{0};

inline size_t SlotOfLine(uintptr_t line) {
  return static_cast<size_t>((line * 0x9E3779B97F4A7C15ull) >> (64 - kAddressBits));
}
inline size_t SlotOf(const void* lock) { return SlotOfLine(reinterpret_cast<uintptr_t>(lock) >> 6); }

inline uint32_t LookUpClass(const void* lock) {
  auto key = reinterpret_cast<uintptr_t>(lock);
  for (size_t i = SlotOf(lock), n = 0; n < kAddressSlots; i = (i + 1) & (kAddressSlots - 1), ++n) {
    uintptr_t k = gAddresses[i].key.load(std::memory_order_acquire);
    if (k == key) return gAddresses[i].cls.load(std::memory_order_relaxed);
    if (k == kEmpty) return 0;
  }
  return 0;
}

// Sets the lock's class; a full table leaves the lock unclassed (0), which the checks skip.
void StoreClass(const void* lock, uint32_t cls) {
  std::lock_guard<std::mutex> guard(gAddressMutex);
  auto key = reinterpret_cast<uintptr_t>(lock);
  AddressSlot* reuse = nullptr;
  for (size_t i = SlotOf(lock), n = 0; n < kAddressSlots; i = (i + 1) & (kAddressSlots - 1), ++n) {
    AddressSlot& slot = gAddresses[i];
    uintptr_t k = slot.key.load(std::memory_order_relaxed);
    if (k == key) {
      slot.cls.store(cls, std::memory_order_relaxed);
      return;
    }
    if (k == kTombstone && reuse == nullptr) reuse = &slot;
    if (k == kEmpty) {
      if (reuse == nullptr) {
        // Keep a quarter of the table empty so that probes of a missing lock stay short.
        if (gAddressesUsed.load(std::memory_order_relaxed) * 4 >= kAddressSlots * 3) return;
        reuse = &slot;
        gAddressesUsed.fetch_add(1, std::memory_order_relaxed);
      }
      break;
    }
  }
  if (reuse == nullptr) return;
  reuse->cls.store(cls, std::memory_order_relaxed);
  reuse->key.store(key, std::memory_order_release);
  gAddressesLive.fetch_add(1, std::memory_order_relaxed);
}

void ForgetRange(uintptr_t base, uintptr_t end) {
  bool locked = false;
  for (uintptr_t line = base >> 6; line <= (end - 1) >> 6; ++line) {
    for (size_t i = SlotOfLine(line);; i = (i + 1) & (kAddressSlots - 1)) {
      AddressSlot& slot = gAddresses[i];
      uintptr_t k = slot.key.load(std::memory_order_acquire);
      if (k == kEmpty) break;
      if (k < base || k >= end) continue;
      if (!locked) {
        gAddressMutex.lock();
        locked = true;
        if (slot.key.load(std::memory_order_relaxed) != k) continue;
      }
      slot.key.store(kTombstone, std::memory_order_release);
      gAddressesLive.fetch_sub(1, std::memory_order_relaxed);
    }
  }
  if (locked) gAddressMutex.unlock();
}

// ---------------------------------------------------------------------------------------------
// Orders: the graph under gGraphMutex, and a table of the pairs already in it for lock-free reads.

struct Order {
  uint32_t to;
  void* fromSite;  // where the earlier lock was acquired
  void* toSite;    // where the later one was
  const char* routine;
};

std::vector<std::vector<Order>> gOrders;  // by class id

constexpr size_t kPairBits = 16;
constexpr size_t kPairSlots = size_t{1} << kPairBits;
std::atomic<uint64_t> gPairs[kPairSlots];
std::atomic<size_t> gPairsUsed{0};

inline uint64_t PairKey(uint32_t from, uint32_t to) { return uint64_t{from} << 32 | to; }
inline size_t SlotOfPair(uint64_t key) { return static_cast<size_t>((key * 0x9E3779B97F4A7C15ull) >> (64 - kPairBits)); }

inline bool PairKnown(uint32_t from, uint32_t to) {
  uint64_t key = PairKey(from, to);
  for (size_t i = SlotOfPair(key);; i = (i + 1) & (kPairSlots - 1)) {
    uint64_t k = gPairs[i].load(std::memory_order_acquire);
    if (k == key) return true;
    if (k == 0) return false;
  }
}

void RememberPair(uint64_t key) {
  // Past three quarters the pairs stay in the graph only, and their checks take the slow path.
  if (gPairsUsed.load(std::memory_order_relaxed) * 4 >= kPairSlots * 3) return;
  for (size_t i = SlotOfPair(key);; i = (i + 1) & (kPairSlots - 1)) {
    uint64_t k = gPairs[i].load(std::memory_order_relaxed);
    if (k == key) return;
    if (k == 0) {
      gPairs[i].store(key, std::memory_order_release);
      gPairsUsed.fetch_add(1, std::memory_order_relaxed);
      return;
    }
  }
}

const Order* FindOrder(uint32_t from, uint32_t to) {
  if (from >= gOrders.size()) return nullptr;
  for (const Order& order : gOrders[from])
    if (order.to == to) return &order;
  return nullptr;
}

// A path of known orders from `from` to `to`, as the list of classes along it; empty if none.
std::vector<uint32_t> FindPath(uint32_t from, uint32_t to) {
  std::vector<uint32_t> parent(gClasses.size() + 1, 0);
  std::vector<uint32_t> queue{from};
  parent[from] = from;
  for (size_t head = 0; head < queue.size(); ++head) {
    uint32_t cls = queue[head];
    if (cls == to) {
      std::vector<uint32_t> path{to};
      while (path.back() != from) path.push_back(parent[path.back()]);
      return {path.rbegin(), path.rend()};
    }
    if (cls >= gOrders.size()) continue;
    for (const Order& order : gOrders[cls]) {
      if (parent[order.to] != 0) continue;
      parent[order.to] = cls;
      queue.push_back(order.to);
    }
  }
  return {};
}

// ---------------------------------------------------------------------------------------------
// Reports

std::string Hex(uintptr_t value) {
  char text[32];
  std::snprintf(text, sizeof(text), "0x%" PRIxPTR, value);
  return text;
}

// "Function at file:line" for a code address, through addr2line; the module and offset if that
// is not available. Only reports call it, just before the machine stops.
std::string DescribeCode(void* address) {
  if (address == nullptr) return "an unknown site";
  Dl_info info{};
  if (dladdr(address, &info) == 0 || info.dli_fname == nullptr) return Hex(reinterpret_cast<uintptr_t>(address));
  auto value = reinterpret_cast<uintptr_t>(address) - 1;  // inside the call instruction
  auto base = reinterpret_cast<uintptr_t>(info.dli_fbase);
  bool shared = reinterpret_cast<const Elf64_Ehdr*>(info.dli_fbase)->e_type == ET_DYN;
  uintptr_t lookup = shared ? value - base : value;
  const char* module = info.dli_fname;
  std::string fallback = std::string(module) + "+" + Hex(value - base);
  std::string command = "addr2line -f -C -e '" + std::string(module) + "' " + Hex(lookup) + " 2>/dev/null";
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return fallback;
  char function[512] = {};
  char where[512] = {};
  bool ok = std::fgets(function, sizeof(function), pipe) != nullptr && std::fgets(where, sizeof(where), pipe) != nullptr;
  pclose(pipe);
  if (!ok) return fallback;
  function[std::strcspn(function, "\n")] = 0;
  where[std::strcspn(where, "\n")] = 0;
  if (std::strcmp(function, "??") == 0) return fallback;
  std::string file = where;
  if (size_t discriminator = file.find(" ("); discriminator != std::string::npos) file.resize(discriminator);
  if (size_t slash = file.rfind('/'); slash != std::string::npos) {
    // Keep the last two components: the room and the file.
    size_t previous = slash > 0 ? file.rfind('/', slash - 1) : std::string::npos;
    if (previous != std::string::npos) file = file.substr(previous + 1);
  }
  return std::string(function) + " at " + file;
}

const char* KindName(LockKind kind) {
  switch (kind) {
    case LockKind::kSpinLock: return "spin lock";
    case LockKind::kExSpinLock: return "executive spin lock";
    case LockKind::kPushLock: return "push lock";
    case LockKind::kEvent: return "event";
    case LockKind::kRundown: return "run-down";
  }
  return "lock";
}

std::string ClassName(uint32_t cls) {
  if (cls == 0 || cls > gClasses.size()) return "an unclassed lock";
  const LockClass& c = gClasses[cls - 1];
  switch (c.origin) {
    case ClassOrigin::kNamed: return "\"" + c.name + "\"";
    case ClassOrigin::kInitialised: return std::string(KindName(c.kind)) + " initialised in " + DescribeCode(c.site);
    case ClassOrigin::kFirstAcquired:
      return std::string(KindName(c.kind)) + " first acquired in " + DescribeCode(c.site);
    case ClassOrigin::kPoolField: {
      char text[96];
      std::string tag = oxm::TagName(c.tag);
      std::snprintf(text, sizeof(text), "%s at offset %zu of pool blocks tagged '%s'", KindName(c.kind),
                    static_cast<size_t>(c.offset), tag.c_str());
      return text;
    }
    case ClassOrigin::kStatic: {
      Dl_info info{};
      std::string where = Hex(reinterpret_cast<uintptr_t>(c.lock));
      if (dladdr(c.lock, &info) != 0 && info.dli_fname != nullptr) {
        where = info.dli_sname != nullptr ? std::string(info.dli_sname)
                                          : std::string(info.dli_fname) + "+" +
                                                Hex(reinterpret_cast<uintptr_t>(c.lock) -
                                                    reinterpret_cast<uintptr_t>(info.dli_fbase));
      }
      return std::string(KindName(c.kind)) + " " + where + " (static)";
    }
  }
  return "a lock";
}

void PrintLine(const std::string& line) {
  std::fprintf(stderr, "%s\n", line.c_str());
}

[[noreturn]] void Stop(ULONG_PTR code, ULONG_PTR p2, ULONG_PTR p3, ULONG_PTR p4, const char* routine) {
  std::fflush(stderr);
  BugCheckNamed(kDriverVerifierDetectedViolation, code, p2, p3, p4, routine);
}

// ---------------------------------------------------------------------------------------------
// Held locks of the calling thread

struct HeldLock {
  const void* lock;
  void* site;
  uint32_t cls;
  LockKind kind;
  bool shared;
};

constexpr unsigned kMaxHeld = 24;

struct HeldLocks {
  unsigned count;
  bool endCheckArmed;
  HeldLock entries[kMaxHeld];
};

constinit OXK_FAST_TLS thread_local HeldLocks tHeld{};

bool IsSpinKind(LockKind kind) { return kind == LockKind::kSpinLock || kind == LockKind::kExSpinLock; }

void ThreadEnds() {
  HeldLocks& held = tHeld;
  if (held.count == 0 || !LockValidationOn()) return;
  const HeldLock& h = held.entries[held.count - 1];
  {
    std::lock_guard<std::mutex> guard(gGraphMutex);
    PrintLine("*** lock validator: a thread ends holding " + std::to_string(held.count) + " lock(s); the last, " +
              ClassName(h.cls) + ", acquired in " + DescribeCode(h.site));
  }
  Stop(kVerifierThreadEndsHoldingLock, reinterpret_cast<ULONG_PTR>(h.lock), h.cls, held.count, nullptr);
}

struct ThreadEndCheck {
  ~ThreadEndCheck() { ThreadEnds(); }
};

void ArmThreadEndCheck(HeldLocks& held) {
  static thread_local ThreadEndCheck check;
  (void)&check;
  held.endCheckArmed = true;
}

// The class of a lock the table does not know yet: a field of a pool block (by tag and offset), a
// static lock (by address), otherwise the site that first acquires it.
uint32_t ClassifyNewLock(const void* lock, LockKind kind, void* site) {
  ULONG tag = 0;
  SIZE_T offset = 0;
  uint32_t cls;
  {
    std::lock_guard<std::mutex> guard(gGraphMutex);
    Dl_info info{};
    if (PoolBlockContaining(lock, &tag, &offset)) {
      cls = InternClass(gClassByField, uint64_t{tag} << 32 | offset,
                        LockClass{ClassOrigin::kPoolField, kind, site, tag, offset, nullptr, {}});
    } else if (dladdr(lock, &info) != 0) {
      cls = InternClass(gClassByStatic, reinterpret_cast<uintptr_t>(lock),
                        LockClass{ClassOrigin::kStatic, kind, site, 0, 0, lock, {}});
    } else {
      cls = InternClass(gClassBySite, reinterpret_cast<uintptr_t>(site),
                        LockClass{ClassOrigin::kFirstAcquired, kind, site, 0, 0, nullptr, {}});
    }
  }
  StoreClass(lock, cls);
  return cls;
}

inline uint32_t ClassOf(const void* lock, LockKind kind, void* site) {
  uint32_t cls = LookUpClass(lock);
  return cls != 0 ? cls : ClassifyNewLock(lock, kind, site);
}

// Adds the order from -> to unless it closes a cycle, in which case the machine stops.
void AddOrder(uint32_t from, void* fromSite, uint32_t to, void* toSite, const char* routine) {
  std::lock_guard<std::mutex> guard(gGraphMutex);
  if (FindOrder(from, to) != nullptr) {
    RememberPair(PairKey(from, to));
    return;
  }
  std::vector<uint32_t> path = from == to ? std::vector<uint32_t>{to} : FindPath(to, from);
  if (!path.empty()) {
    PrintLine("*** lock validator: acquiring " + ClassName(to) + " while holding " + ClassName(from) +
              " closes a cycle of lock orders");
    PrintLine("    this order:  " + ClassName(from) + " (acquired in " + DescribeCode(fromSite) + ") then " +
              ClassName(to) + " (acquired in " + DescribeCode(toSite) + ")");
    if (from == to) {
      PrintLine("    two locks of one class are held at once; nothing orders them");
    }
    for (size_t i = 0; i + 1 < path.size(); ++i) {
      const Order* order = FindOrder(path[i], path[i + 1]);
      PrintLine("    first taken: " + ClassName(path[i]) + " (acquired in " + DescribeCode(order->fromSite) + ") then " +
                ClassName(path[i + 1]) + " (acquired in " + DescribeCode(order->toSite) + ")");
    }
    Stop(kVerifierLockOrderCycle, from, to, path.size(), routine);
  }
  if (gOrders.size() <= from) gOrders.resize(from + 1);
  gOrders[from].push_back(Order{to, fromSite, toSite, routine});
  RememberPair(PairKey(from, to));
}

inline void CheckOrder(uint32_t from, void* fromSite, uint32_t to, void* toSite, const char* routine) {
  if (from == 0 || to == 0 || PairKnown(from, to)) return;
  AddOrder(from, fromSite, to, toSite, routine);
}

void Push(HeldLocks& held, const void* lock, LockKind kind, bool shared, void* site, uint32_t cls) {
  if (held.count == kMaxHeld) {
    PrintLine("*** lock validator: a thread holds more than " + std::to_string(kMaxHeld) + " locks");
    Stop(kVerifierTooManyLocksHeld, reinterpret_cast<ULONG_PTR>(lock), cls, held.count, nullptr);
  }
  if (!held.endCheckArmed) ArmThreadEndCheck(held);
  held.entries[held.count++] = HeldLock{lock, site, cls, kind, shared};
}

[[noreturn]] void StopSelfDeadlock(const HeldLock& h, void* site, bool shared, const char* routine) {
  {
    std::lock_guard<std::mutex> guard(gGraphMutex);
    PrintLine(std::string("*** lock validator: ") + (shared ? "shared" : "exclusive") + " acquisition in " +
              DescribeCode(site) + " of " + ClassName(h.cls) + ", already held " + (h.shared ? "shared" : "exclusive") +
              " since " + DescribeCode(h.site));
  }
  Stop(kVerifierSelfDeadlock, reinterpret_cast<ULONG_PTR>(h.lock), h.shared ? 2 : 1, 0, routine);
}

}  // namespace

void LockInitialized(const void* lock, LockKind kind, void* site) {
  uint32_t cls;
  {
    std::lock_guard<std::mutex> guard(gGraphMutex);
    cls = InternClass(gClassBySite, reinterpret_cast<uintptr_t>(site),
                      LockClass{ClassOrigin::kInitialised, kind, site, 0, 0, nullptr, {}});
  }
  if (LookUpClass(lock) == cls) return;
  StoreClass(lock, cls);
}

void LocksForgotten(const void* base, SIZE_T size) {
  if (size == 0 || gAddressesLive.load(std::memory_order_relaxed) == 0) return;
  auto start = reinterpret_cast<uintptr_t>(base);
  ForgetRange(start, start + size);
}

void LockAcquiring(const void* lock, LockKind kind, bool shared, void* site, const char* routine) {
  HeldLocks& held = tHeld;
  uint32_t cls = ClassOf(lock, kind, site);
  for (unsigned i = 0; i < held.count; ++i) {
    const HeldLock& h = held.entries[i];
    if (h.lock == lock) {
      // A classic spin lock's word knows its owner and stops a recursive acquisition itself.
      if (kind == LockKind::kSpinLock) continue;
      StopSelfDeadlock(h, site, shared, routine);
    }
    CheckOrder(h.cls, h.site, cls, site, routine);
  }
  Push(held, lock, kind, shared, site, cls);
}

void LockTaken(const void* lock, LockKind kind, bool shared, void* site) {
  HeldLocks& held = tHeld;
  Push(held, lock, kind, shared, site, ClassOf(lock, kind, site));
}

void LockReleasing(const void* lock, LockKind kind, bool lowersBelowDispatch, const char* routine) {
  HeldLocks& held = tHeld;
  unsigned i = held.count;
  while (i > 0 && held.entries[i - 1].lock != lock) --i;
  // Not found: the lock's own word reports a release of a lock nobody holds.
  if (i == 0) return;
  --i;
  if (lowersBelowDispatch && IsSpinKind(kind)) {
    for (unsigned j = 0; j < held.count; ++j) {
      if (j == i || !IsSpinKind(held.entries[j].kind)) continue;
      const HeldLock& other = held.entries[j];
      {
        std::lock_guard<std::mutex> guard(gGraphMutex);
        PrintLine("*** lock validator: releasing " + ClassName(held.entries[i].cls) + " (acquired in " +
                  DescribeCode(held.entries[i].site) + ") lowers the IRQL below DISPATCH_LEVEL while " +
                  ClassName(other.cls) + " (acquired in " + DescribeCode(other.site) +
                  ") is still held: spin locks acquired with a saved IRQL are released in reverse order");
      }
      Stop(kVerifierLockReleaseOrder, reinterpret_cast<ULONG_PTR>(lock), reinterpret_cast<ULONG_PTR>(other.lock), 0,
           routine);
    }
  }
  for (unsigned j = i + 1; j < held.count; ++j) held.entries[j - 1] = held.entries[j];
  --held.count;
}

void LockConverted(const void* lock) {
  HeldLocks& held = tHeld;
  for (unsigned i = held.count; i > 0; --i) {
    if (held.entries[i - 1].lock == lock) {
      held.entries[i - 1].shared = false;
      return;
    }
  }
}

void WaitBeginning(const void* object, LockKind kind, void* site, const char* routine) {
  HeldLocks& held = tHeld;
  // Above APC_LEVEL the wait's own IRQL check stops the machine.
  if (held.count == 0 || CurrentThread().irql > APC_LEVEL) return;
  for (unsigned i = 0; i < held.count; ++i) {
    const HeldLock& h = held.entries[i];
    if (!IsSpinKind(h.kind)) continue;
    {
      std::lock_guard<std::mutex> guard(gGraphMutex);
      PrintLine("*** lock validator: a wait in " + DescribeCode(site) + " while holding " + ClassName(h.cls) +
                " (acquired in " + DescribeCode(h.site) + ")");
    }
    Stop(kVerifierWaitHoldingSpinLock, reinterpret_cast<ULONG_PTR>(object), reinterpret_cast<ULONG_PTR>(h.lock), 0,
         routine);
  }
  if (object == nullptr) return;
  uint32_t cls = LookUpClass(object);
  (void)kind;
  for (unsigned i = 0; i < held.count; ++i) CheckOrder(held.entries[i].cls, held.entries[i].site, cls, site, routine);
}

void EventSignalled(const void* event, void* site) {
  HeldLocks& held = tHeld;
  if (held.count == 0) return;
  uint32_t cls = LookUpClass(event);
  for (unsigned i = 0; i < held.count; ++i) CheckOrder(cls, site, held.entries[i].cls, held.entries[i].site, "KeSetEvent");
}

}  // namespace oxk

namespace oxm {

void NameLockClass(const void* lock, std::string_view name) {
  uint32_t cls;
  {
    std::lock_guard<std::mutex> guard(oxk::gGraphMutex);
    oxk::LockClass info{oxk::ClassOrigin::kNamed, oxk::LockKind::kSpinLock, nullptr, 0, 0, nullptr, std::string(name)};
    cls = oxk::InternClass(oxk::gClassByName, std::string(name), std::move(info));
  }
  oxk::StoreClass(lock, cls);
}

std::string LockClassName(const void* lock) {
  uint32_t cls = oxk::LookUpClass(lock);
  if (cls == 0) return "";
  std::lock_guard<std::mutex> guard(oxk::gGraphMutex);
  return oxk::ClassName(cls);
}

bool LockOrderKnown(const void* first, const void* second) {
  uint32_t from = oxk::LookUpClass(first);
  uint32_t to = oxk::LookUpClass(second);
  if (from == 0 || to == 0 || from == to) return false;
  std::lock_guard<std::mutex> guard(oxk::gGraphMutex);
  return !oxk::FindPath(from, to).empty();
}

void SetLockValidation(bool on) { oxk::gLockValidation.store(on, std::memory_order_relaxed); }

bool LockValidation() { return oxk::gLockValidation.load(std::memory_order_relaxed); }

}  // namespace oxm
