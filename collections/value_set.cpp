// Value sets: sorted and insertion-order arrays of 32-bit or 64-bit values.
//
// Single additions insert at the position a binary search finds (sorted sets) or append
// (process-id sets). Array operations with more than a few values work in bulk: the caller's
// values are copied and sorted once (radix sort) and merged with the set in one pass, so that
// loading n values costs a sort and O(n) work instead of O(n) per value. Reads of the caller's
// arrays go through memcpy: they need not be aligned.
#include "collections/value_set.h"

#include "frame/globals.h"
#include "frame/locks.h"

namespace {

// Arrays longer than this go through the bulk path.
constexpr ULONG kBulkThreshold = 16;
constexpr ULONG kGrowthSlots = 128;

struct ProcessIdSets {
  LIST_ENTRY List GUARDED_BY(Lock);  // EvValueSet, through ProcessIdLink
  EX_PUSH_LOCK Lock;
};
ProcessIdSets gProcessIdSets;

// A holder of the push lock excludes every writer (each takes it exclusive before the spin lock),
// so it reads the array as a holder of the spin lock shared would.
inline void ReadableUnderPushLock(const EvValueSet* set) REQUIRES_SHARED(set->PushLock)
    ASSERT_SHARED_CAPABILITY(set->SpinLock) {
  (void)set;
}

ULONG LoadCount(const EvValueSet* set) { return ReadULongNoFence(&set->Count); }
void StoreCount(EvValueSet* set, ULONG count) { WriteULongNoFence(&set->Count, count); }

bool IsWide(ULONG type) { return type == EvCollectionValue64; }

bool IsSorted(const EvValueSet* set, ULONG type) {
  return (set->Flags & (IsWide(type) ? EV_VALUE_SET_UNSORTED64 : EV_VALUE_SET_UNSORTED32)) == 0;
}

bool IsInProcessIdList(const EvValueSet* set, ULONG type) {
  return !IsWide(type) && (set->Flags & EV_VALUE_SET_IN_PROCESS_ID_LIST) != 0;
}

PVOID AllocateNonPaged(SIZE_T bytes) {
  return ExAllocatePoolWithTag(gNonPagedPoolType, bytes, OX_TAG_COLLECTION_SET);
}

void FreeSetMemory(PVOID p) {
  if (p != nullptr) ExFreePoolWithTag(p, OX_TAG_COLLECTION_SET);
}

template <typename T>
T LoadValue(const VOID* array, SIZE_T index) {
  T value;
  RtlCopyMemory(&value, static_cast<const UCHAR*>(array) + index * sizeof(T), sizeof(T));
  return value;
}

// Binary search (sorted) or scan (unsorted). On a miss *Index is where the value would be
// inserted in a sorted set.
template <typename T>
bool Search(const T* values, ULONG count, bool sorted, T key, ULONG* index) {
  if (sorted) {
    ULONG low = 0;
    ULONG high = count;
    while (low < high) {
      ULONG mid = low + (high - low) / 2;
      if (values[mid] == key) {
        *index = mid;
        return true;
      }
      if (key <= values[mid]) {
        high = mid;
      } else {
        low = mid + 1;
      }
    }
    *index = low;
    return false;
  }
  for (ULONG i = 0; i < count; i++) {
    if (values[i] == key) {
      *index = i;
      return true;
    }
  }
  *index = count;
  return false;
}

// --- Sorting -------------------------------------------------------------------------------

// Least-significant-digit radix sort by bytes, with scratch of the same size. Passes in which
// every key has the same byte are skipped.
template <typename T>
void RadixSort(T* values, SIZE_T count, T* scratch) {
  T* from = values;
  T* to = scratch;
  for (unsigned shift = 0; shift < sizeof(T) * 8; shift += 8) {
    SIZE_T buckets[256] = {};
    for (SIZE_T i = 0; i < count; i++) buckets[(from[i] >> shift) & 0xFF]++;
    if (buckets[(from[0] >> shift) & 0xFF] == count) continue;
    SIZE_T offset = 0;
    for (SIZE_T& bucket : buckets) {
      SIZE_T n = bucket;
      bucket = offset;
      offset += n;
    }
    for (SIZE_T i = 0; i < count; i++) to[buckets[(from[i] >> shift) & 0xFF]++] = from[i];
    T* swap = from;
    from = to;
    to = swap;
  }
  if (from != values) RtlCopyMemory(values, from, count * sizeof(T));
}

// In-place heap sort, for when no scratch memory is to be had.
template <typename T>
void HeapSort(T* values, SIZE_T count) {
  auto siftDown = [values](SIZE_T root, SIZE_T end) {
    for (;;) {
      SIZE_T child = 2 * root + 1;
      if (child >= end) return;
      if (child + 1 < end && values[child] < values[child + 1]) child++;
      if (!(values[root] < values[child])) return;
      T swap = values[root];
      values[root] = values[child];
      values[child] = swap;
      root = child;
    }
  };
  for (SIZE_T i = count / 2; i-- > 0;) siftDown(i, count);
  for (SIZE_T end = count; end > 1; end--) {
    T swap = values[0];
    values[0] = values[end - 1];
    values[end - 1] = swap;
    siftDown(0, end - 1);
  }
}

// Sorts ascending, with scratch memory when it can be had.
template <typename T>
void SortValues(T* values, SIZE_T count) {
  if (count < 2) return;
  auto* scratch = static_cast<T*>(AllocateNonPaged(count * sizeof(T)));
  if (scratch == nullptr) {
    HeapSort(values, count);
    return;
  }
  RadixSort(values, count, scratch);
  FreeSetMemory(scratch);
}

// Removes adjacent duplicates of a sorted array; returns the new count.
template <typename T>
SIZE_T Unique(T* values, SIZE_T count) {
  if (count == 0) return 0;
  SIZE_T kept = 1;
  for (SIZE_T i = 1; i < count; i++) {
    if (values[i] != values[kept - 1]) values[kept++] = values[i];
  }
  return kept;
}

template <typename T>
bool SortedContains(const T* values, SIZE_T count, T key) {
  SIZE_T low = 0;
  SIZE_T high = count;
  while (low < high) {
    SIZE_T mid = low + (high - low) / 2;
    if (values[mid] == key) return true;
    if (values[mid] < key) {
      low = mid + 1;
    } else {
      high = mid;
    }
  }
  return false;
}

// Whether the value at Last of a caller's array occurs before it.
template <typename T>
bool OccursEarlier(const VOID* array, SIZE_T last) {
  T key = LoadValue<T>(array, last);
  for (SIZE_T i = 0; i < last; i++) {
    if (LoadValue<T>(array, i) == key) return true;
  }
  return false;
}

// --- Growth --------------------------------------------------------------------------------

// Capacity for at least Needed values, grown from the current one in steps of 128; 0 if it
// cannot be represented.
ULONG GrownCapacity(const EvValueSet* set, ULONG64 needed) REQUIRES_SHARED(set->SpinLock) {
  if (needed <= set->Capacity) return set->Capacity;
  ULONG64 steps = (needed - set->Capacity + kGrowthSlots - 1) / kGrowthSlots;
  ULONG64 capacity = set->Capacity + steps * kGrowthSlots;
  return capacity > 0xFFFFFFFFULL ? 0 : static_cast<ULONG>(capacity);
}

// --- Value-by-value operations (push lock and spin lock held exclusive) ---------------------

// A full array grows while the spin lock is held: the array is non-paged, so it may be allocated
// and freed at DISPATCH_LEVEL.
template <typename T>
NTSTATUS AddOneLocked(EvValueSet* set, bool sorted, T value) REQUIRES(set->PushLock, set->SpinLock) {
  auto* values = static_cast<T*>(set->Values);
  ULONG count = set->Count;
  ULONG index = 0;
  if (count != 0 && Search(values, count, sorted, value, &index)) return STATUS_OBJECT_NAME_COLLISION;
  if (!sorted) index = count;

  if (count < set->Capacity) {
    RtlMoveMemory(values + index + 1, values + index, (count - index) * sizeof(T));
    values[index] = value;
    StoreCount(set, count + 1);
    return STATUS_SUCCESS;
  }
  ULONG capacity = GrownCapacity(set, static_cast<ULONG64>(count) + 1);
  auto* grown = capacity != 0 ? static_cast<T*>(AllocateNonPaged(static_cast<SIZE_T>(capacity) * sizeof(T))) : nullptr;
  if (grown == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  if (index != 0) RtlCopyMemory(grown, values, index * sizeof(T));
  grown[index] = value;
  if (count != index) RtlCopyMemory(grown + index + 1, values + index, (count - index) * sizeof(T));
  FreeSetMemory(set->Values);
  set->Values = grown;
  set->Capacity = capacity;
  StoreCount(set, count + 1);
  return STATUS_SUCCESS;
}

template <typename T>
NTSTATUS RemoveOneLocked(EvValueSet* set, bool sorted, T value) REQUIRES(set->PushLock, set->SpinLock) {
  auto* values = static_cast<T*>(set->Values);
  ULONG count = set->Count;
  if (count == 0) return STATUS_SUCCESS;
  ULONG index;
  if (!Search(values, count, sorted, value, &index)) return STATUS_NOT_FOUND;
  RtlMoveMemory(values + index, values + index + 1, (count - index - 1) * sizeof(T));
  StoreCount(set, count - 1);
  return STATUS_SUCCESS;
}

// An array operation value by value: empty the set first if Reset, remove each value in order
// (stopping once the set is empty), then add each. The status of the last single operation;
// *OutOfMemory is set when an addition failed for want of memory.
template <typename T>
NTSTATUS ApplyEachLocked(EvValueSet* set, bool sorted, const VOID* removeArray, SIZE_T removeCount,
                         const VOID* addArray, SIZE_T addCount, bool reset, bool* outOfMemory)
    REQUIRES(set->PushLock, set->SpinLock) {
  NTSTATUS status = STATUS_SUCCESS;
  if (reset) StoreCount(set, 0);
  for (SIZE_T i = 0; i < removeCount && set->Count != 0; i++) {
    status = RemoveOneLocked(set, sorted, LoadValue<T>(removeArray, i));
  }
  for (SIZE_T i = 0; i < addCount; i++) {
    status = AddOneLocked(set, sorted, LoadValue<T>(addArray, i));
    if (status == STATUS_INSUFFICIENT_RESOURCES) *outOfMemory = true;
  }
  return status;
}

// --- Bulk operations --------------------------------------------------------------------------
//
// A bulk operation has two halves. The plan, made under the push lock alone, copies and sorts the
// caller's arrays, works out which values go and which come and what the last single operation
// would have answered, and allocates a grown array if one is needed; the set is not touched.
// The change is then one pass under the spin lock, so that readers at DISPATCH_LEVEL see the set
// as it was before the whole operation or after it. A plan that cannot get its memory is given
// up, and the operation runs value by value, with the same result.

template <typename T>
struct BulkPlan {
  T* Remove = nullptr;  // the values to remove, ascending, without duplicates
  SIZE_T RemoveCount = 0;
  T* Add = nullptr;     // the values to add, absent after the removals: ascending (sorted set) or
                        // in the order of their first occurrence (process ids)
  SIZE_T AddCount = 0;
  T* Grown = nullptr;   // the new array, when the current one is too small
  ULONG GrownCapacity = 0;
  NTSTATUS Status = STATUS_SUCCESS;
  PVOID Blocks[3] = {};  // scratch to free
};

template <typename T>
void ReleasePlan(BulkPlan<T>* plan) {
  for (PVOID& block : plan->Blocks) {
    FreeSetMemory(block);
    block = nullptr;
  }
  FreeSetMemory(plan->Grown);
  plan->Grown = nullptr;
}

template <typename T>
PVOID PlanBlock(BulkPlan<T>* plan, SIZE_T bytes) {
  for (PVOID& block : plan->Blocks) {
    if (block == nullptr) return block = AllocateNonPaged(bytes);
  }
  return nullptr;
}

// Whether a value is in the set once the planned removals are done. Present holds the set's
// values in ascending order (Held of them).
template <typename T>
bool RemainsAfterRemovals(const BulkPlan<T>& plan, const T* present, ULONG held, T value) {
  return SortedContains(present, held, value) &&
         (plan.Remove == nullptr || !SortedContains(plan.Remove, plan.RemoveCount, value));
}

template <typename T>
bool PlanBulk(EvValueSet* set, bool sorted, const VOID* removeArray, SIZE_T removeCount, const VOID* addArray,
              SIZE_T addCount, bool reset, BulkPlan<T>* plan) REQUIRES(set->PushLock) {
  ReadableUnderPushLock(set);
  const auto* values = static_cast<const T*>(set->Values);
  ULONG held = reset ? 0 : set->Count;

  ULONG64 remaining = held;
  if (removeCount != 0 && held != 0) {
    plan->Remove = static_cast<T*>(PlanBlock(plan, removeCount * sizeof(T)));
    if (plan->Remove == nullptr) return false;
    RtlCopyMemory(plan->Remove, removeArray, removeCount * sizeof(T));
    SortValues(plan->Remove, removeCount);
    plan->RemoveCount = Unique(plan->Remove, removeCount);
    // The last removal finds its value if the set held it and no earlier removal took it; once
    // the set is empty the removals stop, the last one made having succeeded.
    ULONG index;
    bool lastFound = Search(values, held, sorted, LoadValue<T>(removeArray, removeCount - 1), &index) &&
                     !OccursEarlier<T>(removeArray, removeCount - 1);
    ULONG removed = 0;
    for (ULONG i = 0; i < held; i++) removed += SortedContains(plan->Remove, plan->RemoveCount, values[i]) ? 1 : 0;
    plan->Status = lastFound || removed == held ? STATUS_SUCCESS : STATUS_NOT_FOUND;
    remaining = held - removed;
  }

  if (addCount != 0) {
    if (sorted) {
      plan->Add = static_cast<T*>(PlanBlock(plan, addCount * sizeof(T)));
      if (plan->Add == nullptr) return false;
      RtlCopyMemory(plan->Add, addArray, addCount * sizeof(T));
      SortValues(plan->Add, addCount);
      SIZE_T unique = Unique(plan->Add, addCount);
      for (SIZE_T j = 0; j < unique; j++) {
        if (!RemainsAfterRemovals(*plan, values, held, plan->Add[j])) plan->Add[plan->AddCount++] = plan->Add[j];
      }
      bool lastCollides = RemainsAfterRemovals(*plan, values, held, LoadValue<T>(addArray, addCount - 1)) ||
                          OccursEarlier<T>(addArray, addCount - 1);
      plan->Status = lastCollides ? STATUS_OBJECT_NAME_COLLISION : STATUS_SUCCESS;
    } else if constexpr (sizeof(T) == sizeof(ULONG)) {
      // One block: the set's values sorted, the (value, position) pairs of the array sorted, and
      // a mark per position of a value to add.
      SIZE_T bytes = addCount * sizeof(ULONG64) + held * sizeof(ULONG) + addCount;
      auto* block = static_cast<PUCHAR>(PlanBlock(plan, bytes));
      if (block == nullptr) return false;
      auto* pairs = reinterpret_cast<ULONG64*>(block);
      auto* present = reinterpret_cast<ULONG*>(block + addCount * sizeof(ULONG64));
      auto* marks = reinterpret_cast<UCHAR*>(present + held);
      RtlCopyMemory(present, values, held * sizeof(ULONG));
      SortValues(present, held);
      for (SIZE_T i = 0; i < addCount; i++) pairs[i] = (static_cast<ULONG64>(LoadValue<ULONG>(addArray, i)) << 32) | i;
      SortValues(pairs, addCount);
      RtlZeroMemory(marks, addCount);
      for (SIZE_T i = 0; i < addCount; i++) {
        auto value = static_cast<ULONG>(pairs[i] >> 32);
        if (i != 0 && static_cast<ULONG>(pairs[i - 1] >> 32) == value) continue;  // a later occurrence
        if (RemainsAfterRemovals(*plan, present, held, value)) continue;
        marks[static_cast<ULONG>(pairs[i])] = 1;
      }
      plan->Status = marks[addCount - 1] != 0 ? STATUS_SUCCESS : STATUS_OBJECT_NAME_COLLISION;
      // The values to add, in their order, take the pairs' place.
      plan->Add = reinterpret_cast<T*>(pairs);
      for (SIZE_T i = 0; i < addCount; i++) {
        if (marks[i] != 0) plan->Add[plan->AddCount++] = LoadValue<ULONG>(addArray, i);
      }
    } else {
      return false;
    }
  }

  ULONG64 total = remaining + plan->AddCount;
  if (total > set->Capacity) {
    plan->GrownCapacity = GrownCapacity(set, total);
    if (plan->GrownCapacity == 0) return false;
    plan->Grown = static_cast<T*>(AllocateNonPaged(static_cast<SIZE_T>(plan->GrownCapacity) * sizeof(T)));
    if (plan->Grown == nullptr) return false;
  }
  return true;
}

// Carries the plan out; the push lock and the spin lock are held exclusive. The array the set no
// longer uses is left in the plan for freeing.
template <typename T>
void ApplyBulkLocked(EvValueSet* set, bool sorted, bool reset, BulkPlan<T>* plan)
    REQUIRES(set->PushLock, set->SpinLock) {
  auto* values = static_cast<T*>(set->Values);
  ULONG kept = reset ? 0 : set->Count;
  if (plan->Remove != nullptr) {
    ULONG held = kept;
    kept = 0;
    for (ULONG i = 0; i < held; i++) {
      if (!SortedContains(plan->Remove, plan->RemoveCount, values[i])) values[kept++] = values[i];
    }
  }
  const T* add = plan->Add;
  SIZE_T adding = plan->AddCount;
  SIZE_T total = kept + adding;
  if (plan->Grown != nullptr) {
    T* grown = plan->Grown;
    if (sorted) {
      SIZE_T i = 0, j = 0, w = 0;
      while (i < kept && j < adding) grown[w++] = values[i] < add[j] ? values[i++] : add[j++];
      while (i < kept) grown[w++] = values[i++];
      while (j < adding) grown[w++] = add[j++];
    } else {
      RtlCopyMemory(grown, values, kept * sizeof(T));
      RtlCopyMemory(grown + kept, add, adding * sizeof(T));
    }
    plan->Grown = static_cast<T*>(set->Values);  // now the old array, for freeing
    set->Values = grown;
    set->Capacity = plan->GrownCapacity;
  } else if (sorted) {
    // Merge from the back, in place.
    SIZE_T i = kept, j = adding, w = total;
    while (j > 0) {
      if (i > 0 && values[i - 1] > add[j - 1]) {
        values[--w] = values[--i];
      } else {
        values[--w] = add[--j];
      }
    }
  } else {
    RtlCopyMemory(values + kept, add, adding * sizeof(T));
  }
  StoreCount(set, static_cast<ULONG>(total));
}

// --- Operations by value width ---------------------------------------------------------------

// An array operation (Reset: an update) under the push lock; see ApplyEachLocked for its result.
template <typename T>
NTSTATUS ApplyArrays(EvValueSet* set, bool sorted, const VOID* removeArray, ULONG removeSize, const VOID* addArray,
                     ULONG addSize, bool reset) {
  SIZE_T removeCount = removeArray != nullptr ? removeSize / sizeof(T) : 0;
  SIZE_T addCount = addArray != nullptr ? addSize / sizeof(T) : 0;
  bool outOfMemory = false;
  NTSTATUS status;
  FltAcquirePushLockExclusive(&set->PushLock);
  BulkPlan<T> plan;
  bool bulk = (removeCount > kBulkThreshold || addCount > kBulkThreshold) &&
              PlanBulk(set, sorted, removeArray, removeCount, addArray, addCount, reset, &plan);
  KIRQL irql = ExAcquireSpinLockExclusive(&set->SpinLock);
  if (bulk) {
    ApplyBulkLocked(set, sorted, reset, &plan);
    status = plan.Status;
  } else {
    status = ApplyEachLocked<T>(set, sorted, removeArray, removeCount, addArray, addCount, reset, &outOfMemory);
  }
  ExReleaseSpinLockExclusive(&set->SpinLock, irql);
  FltReleasePushLock(&set->PushLock);
  ReleasePlan(&plan);
  return outOfMemory ? STATUS_INSUFFICIENT_RESOURCES : status;
}

template <typename T>
bool MatchLocked(const EvValueSet* set, bool sorted, const VOID* item) REQUIRES_SHARED(set->SpinLock) {
  ULONG count = set->Count;
  ULONG index;
  return count != 0 && Search(static_cast<const T*>(set->Values), count, sorted, LoadValue<T>(item, 0), &index);
}

ULONG ValueSize(ULONG type) { return IsWide(type) ? sizeof(ULONG64) : sizeof(ULONG); }

}  // namespace

void EvStartValueSets() {
  InitializeListHead(&gProcessIdSets.List);
  FltInitializePushLock(&gProcessIdSets.Lock);
}

void EvStopValueSets() { FltDeletePushLock(&gProcessIdSets.Lock); }

NTSTATUS EvCreateValueSet(ULONG Type, EvValueSet** Set) {
  auto* set = static_cast<EvValueSet*>(AllocateNonPaged(sizeof(EvValueSet)));
  if (set == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  RtlZeroMemory(set, sizeof(*set));
  FltInitializePushLock(&set->PushLock);
  InitializeListHead(&set->ProcessIdLink);
  if (Type == EvCollectionProcessIds) {
    set->Flags = EV_VALUE_SET_IN_PROCESS_ID_LIST | EV_VALUE_SET_UNSORTED32;
    FltAcquirePushLockExclusive(&gProcessIdSets.Lock);
    InsertTailList(&gProcessIdSets.List, &set->ProcessIdLink);
    FltReleasePushLock(&gProcessIdSets.Lock);
  }
  *Set = set;
  return STATUS_SUCCESS;
}

void EvDestroyValueSet(EvValueSet* Set, ULONG Type) {
  if (IsInProcessIdList(Set, Type)) {
    FltAcquirePushLockExclusive(&gProcessIdSets.Lock);
    RemoveEntryList(&Set->ProcessIdLink);
    FltReleasePushLock(&gProcessIdSets.Lock);
  }
  OxAssumeUnshared(&Set->SpinLock);  // the set is being destroyed
  FltDeletePushLock(&Set->PushLock);
  FreeSetMemory(Set->Values);
  FreeSetMemory(Set);
}

NTSTATUS EvAddValueSet(EvValueSet* Set, ULONG Type, const VOID* Item, ULONG Size) {
  if (Size != ValueSize(Type)) return STATUS_INVALID_PARAMETER;
  bool sorted = IsSorted(Set, Type);
  FltAcquirePushLockExclusive(&Set->PushLock);
  KIRQL irql = ExAcquireSpinLockExclusive(&Set->SpinLock);
  NTSTATUS status = IsWide(Type) ? AddOneLocked(Set, sorted, LoadValue<ULONG64>(Item, 0))
                                 : AddOneLocked(Set, sorted, LoadValue<ULONG>(Item, 0));
  ExReleaseSpinLockExclusive(&Set->SpinLock, irql);
  FltReleasePushLock(&Set->PushLock);
  return status;
}

NTSTATUS EvRemoveValueSet(EvValueSet* Set, ULONG Type, const VOID* Item, ULONG Size) {
  if (Size != ValueSize(Type)) return STATUS_INVALID_PARAMETER;
  if (LoadCount(Set) == 0) return STATUS_SUCCESS;
  bool sorted = IsSorted(Set, Type);
  FltAcquirePushLockExclusive(&Set->PushLock);
  KIRQL irql = ExAcquireSpinLockExclusive(&Set->SpinLock);
  NTSTATUS status = IsWide(Type) ? RemoveOneLocked(Set, sorted, LoadValue<ULONG64>(Item, 0))
                                 : RemoveOneLocked(Set, sorted, LoadValue<ULONG>(Item, 0));
  ExReleaseSpinLockExclusive(&Set->SpinLock, irql);
  FltReleasePushLock(&Set->PushLock);
  return status;
}

NTSTATUS EvAddRemoveValueSet(EvValueSet* Set, ULONG Type, const VOID* RemoveArray, ULONG RemoveSize,
                             const VOID* AddArray, ULONG AddSize) {
  bool sorted = IsSorted(Set, Type);
  return IsWide(Type) ? ApplyArrays<ULONG64>(Set, sorted, RemoveArray, RemoveSize, AddArray, AddSize, false)
                      : ApplyArrays<ULONG>(Set, sorted, RemoveArray, RemoveSize, AddArray, AddSize, false);
}

NTSTATUS EvUpdateValueSet(EvValueSet* Set, ULONG Type, const VOID* Array, ULONG Size) {
  bool sorted = IsSorted(Set, Type);
  return IsWide(Type) ? ApplyArrays<ULONG64>(Set, sorted, nullptr, 0, Array, Size, true)
                      : ApplyArrays<ULONG>(Set, sorted, nullptr, 0, Array, Size, true);
}

NTSTATUS EvGetContentValueSet(EvValueSet* Set, ULONG Type, PVOID Buffer, ULONG BufferSize, PULONG NeededSize) {
  FltAcquirePushLockShared(&Set->PushLock);
  ReadableUnderPushLock(Set);
  ULONG64 needed = static_cast<ULONG64>(Set->Count) * ValueSize(Type);
  NTSTATUS status = STATUS_SUCCESS;
  if (needed != 0) {
    ULONG available = Buffer != nullptr ? BufferSize : 0;
    SIZE_T copy = needed < available ? static_cast<SIZE_T>(needed) : available;
    status = OxkCopyMemoryGuarded(Buffer, Set->Values, copy);
    if (NT_SUCCESS(status) && copy < needed) status = STATUS_BUFFER_TOO_SMALL;
  }
  FltReleasePushLock(&Set->PushLock);
  *NeededSize = needed > 0xFFFFFFFFULL ? 0xFFFFFFFFUL : static_cast<ULONG>(needed);
  return status;
}

NTSTATUS EvClearValueSet(EvValueSet* Set) {
  FltAcquirePushLockExclusive(&Set->PushLock);
  KIRQL irql = ExAcquireSpinLockExclusive(&Set->SpinLock);
  StoreCount(Set, 0);
  ExReleaseSpinLockExclusive(&Set->SpinLock, irql);
  FltReleasePushLock(&Set->PushLock);
  return STATUS_SUCCESS;
}

BOOLEAN EvMatchValueSet(EvValueSet* Set, ULONG Type, const VOID* Item, ULONG Size) {
  if (Size != ValueSize(Type)) return FALSE;
  bool sorted = IsSorted(Set, Type);
  FltAcquirePushLockShared(&Set->PushLock);
  ReadableUnderPushLock(Set);
  bool match = IsWide(Type) ? MatchLocked<ULONG64>(Set, sorted, Item) : MatchLocked<ULONG>(Set, sorted, Item);
  FltReleasePushLock(&Set->PushLock);
  return static_cast<BOOLEAN>(match);
}

BOOLEAN EvMatchValueSetAtDpcLevel(EvValueSet* Set, ULONG Type, const VOID* Item, ULONG Size) {
  if (Size != ValueSize(Type)) return FALSE;
  bool sorted = IsSorted(Set, Type);
  ExAcquireSpinLockSharedAtDpcLevel(&Set->SpinLock);
  bool match = IsWide(Type) ? MatchLocked<ULONG64>(Set, sorted, Item) : MatchLocked<ULONG>(Set, sorted, Item);
  ExReleaseSpinLockSharedFromDpcLevel(&Set->SpinLock);
  return static_cast<BOOLEAN>(match);
}

NTSTATUS EvEnumerateValueSet(EvValueSet* Set, ULONG Type, EvCollectionItemRoutine* Routine, PVOID Context) {
  ULONG size = ValueSize(Type);
  NTSTATUS status = STATUS_SUCCESS;
  FltAcquirePushLockShared(&Set->PushLock);
  ReadableUnderPushLock(Set);
  for (ULONG i = 0; i < Set->Count && NT_SUCCESS(status); i++) {
    status = Routine(static_cast<const UCHAR*>(Set->Values) + static_cast<SIZE_T>(i) * size, size, Context);
  }
  FltReleasePushLock(&Set->PushLock);
  return status;
}

void EvRemoveProcessIdValueSets(ULONG ProcessId) {
  PAGED_CODE();
  FltAcquirePushLockShared(&gProcessIdSets.Lock);
  for (PLIST_ENTRY entry = gProcessIdSets.List.Flink; entry != &gProcessIdSets.List; entry = entry->Flink) {
    EvValueSet* set = CONTAINING_RECORD(entry, EvValueSet, ProcessIdLink);
    if (LoadCount(set) == 0) continue;
    FltAcquirePushLockExclusive(&set->PushLock);
    KIRQL irql = ExAcquireSpinLockExclusive(&set->SpinLock);
    RemoveOneLocked<ULONG>(set, false, ProcessId);
    ExReleaseSpinLockExclusive(&set->SpinLock, irql);
    FltReleasePushLock(&set->PushLock);
  }
  FltReleasePushLock(&gProcessIdSets.Lock);
}
