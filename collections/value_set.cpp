// Value sets: sorted and insertion-order arrays of 32-bit or 64-bit values.
//
// Single additions insert at the position a binary search finds (sorted sets) or append
// (process-id sets). Array operations with more than a few values work in bulk: the caller's
// values are copied and sorted once (radix sort) and merged with the set in one pass, so that
// loading n values costs O(n) after the sort instead of O(n) per value. The bulk path needs
// scratch memory; when that cannot be had it falls back to the value-by-value path, whose
// results are the same. Reads and writes of the caller's arrays go through memcpy: they need not
// be aligned.
#include "collections/value_set.h"

#include "frame/globals.h"

namespace {

// Arrays longer than this go through the bulk path.
constexpr ULONG kBulkThreshold = 16;
constexpr ULONG kGrowthSlots = 128;

struct ProcessIdSets {
  LIST_ENTRY List;
  EX_PUSH_LOCK Lock;
};
ProcessIdSets gProcessIdSets;

ULONG LoadCount(const EvValueSet* set) { return __atomic_load_n(&set->Count, __ATOMIC_RELAXED); }
void StoreCount(EvValueSet* set, ULONG count) { __atomic_store_n(&set->Count, count, __ATOMIC_RELAXED); }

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
ULONG GrownCapacity(const EvValueSet* set, ULONG64 needed) {
  if (needed <= set->Capacity) return set->Capacity;
  ULONG64 steps = (needed - set->Capacity + kGrowthSlots - 1) / kGrowthSlots;
  ULONG64 capacity = set->Capacity + steps * kGrowthSlots;
  return capacity > 0xFFFFFFFFULL ? 0 : static_cast<ULONG>(capacity);
}

// Publishes a new array (the old one is returned for freeing once the spin lock is released).
PVOID SwapArray(EvValueSet* set, PVOID values, ULONG capacity, ULONG count) {
  KIRQL irql = ExAcquireSpinLockExclusive(&set->SpinLock);
  PVOID old = set->Values;
  set->Values = values;
  set->Capacity = capacity;
  StoreCount(set, count);
  ExReleaseSpinLockExclusive(&set->SpinLock, irql);
  return old;
}

// --- Value-by-value operations (push lock held exclusive) ------------------------------------

template <typename T>
NTSTATUS AddOneLocked(EvValueSet* set, bool sorted, T value) {
  auto* values = static_cast<T*>(set->Values);
  ULONG count = set->Count;
  ULONG index = 0;
  if (count != 0 && Search(values, count, sorted, value, &index)) return STATUS_OBJECT_NAME_COLLISION;
  if (!sorted) index = count;

  if (count < set->Capacity) {
    KIRQL irql = ExAcquireSpinLockExclusive(&set->SpinLock);
    RtlMoveMemory(values + index + 1, values + index, (count - index) * sizeof(T));
    values[index] = value;
    StoreCount(set, count + 1);
    ExReleaseSpinLockExclusive(&set->SpinLock, irql);
    return STATUS_SUCCESS;
  }

  ULONG capacity = GrownCapacity(set, static_cast<ULONG64>(count) + 1);
  auto* grown = capacity != 0 ? static_cast<T*>(AllocateNonPaged(static_cast<SIZE_T>(capacity) * sizeof(T))) : nullptr;
  if (grown == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  if (index != 0) RtlCopyMemory(grown, values, index * sizeof(T));
  grown[index] = value;
  if (count != index) RtlCopyMemory(grown + index + 1, values + index, (count - index) * sizeof(T));
  FreeSetMemory(SwapArray(set, grown, capacity, count + 1));
  return STATUS_SUCCESS;
}

template <typename T>
NTSTATUS RemoveOneLocked(EvValueSet* set, bool sorted, T value) {
  auto* values = static_cast<T*>(set->Values);
  ULONG count = set->Count;
  if (count == 0) return STATUS_SUCCESS;
  ULONG index;
  if (!Search(values, count, sorted, value, &index)) return STATUS_NOT_FOUND;
  KIRQL irql = ExAcquireSpinLockExclusive(&set->SpinLock);
  RtlMoveMemory(values + index, values + index + 1, (count - index - 1) * sizeof(T));
  StoreCount(set, count - 1);
  ExReleaseSpinLockExclusive(&set->SpinLock, irql);
  return STATUS_SUCCESS;
}

// Removes each value in order, stopping when the set is empty; the status of the last removal
// made (STATUS_SUCCESS if none).
template <typename T>
NTSTATUS RemoveEachLocked(EvValueSet* set, bool sorted, const VOID* array, SIZE_T count) {
  NTSTATUS status = STATUS_SUCCESS;
  for (SIZE_T i = 0; i < count && set->Count != 0; i++) status = RemoveOneLocked(set, sorted, LoadValue<T>(array, i));
  return status;
}

// Adds each value in order; the status of the last addition. *OutOfMemory is set when any
// addition failed for want of memory.
template <typename T>
NTSTATUS AddEachLocked(EvValueSet* set, bool sorted, const VOID* array, SIZE_T count, bool* outOfMemory) {
  NTSTATUS status = STATUS_SUCCESS;
  for (SIZE_T i = 0; i < count; i++) {
    status = AddOneLocked(set, sorted, LoadValue<T>(array, i));
    if (status == STATUS_INSUFFICIENT_RESOURCES) *outOfMemory = true;
  }
  return status;
}

// --- Bulk operations (push lock held exclusive) ----------------------------------------------

// Removes every value of the array at once. Same result and status as RemoveEachLocked.
template <typename T>
NTSTATUS RemoveManyLocked(EvValueSet* set, bool sorted, const VOID* array, SIZE_T count) {
  ULONG held = set->Count;
  if (held == 0 || count == 0) return STATUS_SUCCESS;
  if (count <= kBulkThreshold) return RemoveEachLocked<T>(set, sorted, array, count);
  auto* remove = static_cast<T*>(AllocateNonPaged(count * sizeof(T)));
  if (remove == nullptr) return RemoveEachLocked<T>(set, sorted, array, count);

  // The last removal finds its value if the set held it and no earlier removal took it.
  auto* values = static_cast<T*>(set->Values);
  ULONG index;
  bool lastFound = Search(values, held, sorted, LoadValue<T>(array, count - 1), &index) &&
                   !OccursEarlier<T>(array, count - 1);

  RtlCopyMemory(remove, array, count * sizeof(T));
  SortValues(remove, count);
  SIZE_T removeCount = Unique(remove, count);

  KIRQL irql = ExAcquireSpinLockExclusive(&set->SpinLock);
  ULONG kept = 0;
  SIZE_T next = 0;
  for (ULONG i = 0; i < held; i++) {
    T value = values[i];
    bool removed;
    if (sorted) {
      while (next < removeCount && remove[next] < value) next++;
      removed = next < removeCount && remove[next] == value;
    } else {
      removed = SortedContains(remove, removeCount, value);
    }
    if (!removed) values[kept++] = value;
  }
  StoreCount(set, kept);
  ExReleaseSpinLockExclusive(&set->SpinLock, irql);
  FreeSetMemory(remove);

  // Once the set is empty the removals stop, the last one made having succeeded.
  return kept == 0 || lastFound ? STATUS_SUCCESS : STATUS_NOT_FOUND;
}

// Makes room for Adding more values and appends (unsorted) or merges (sorted) Add, which holds
// Adding values absent from the set (sorted ascending for a sorted set). FALSE when the array
// cannot grow; the set is then unchanged.
template <typename T>
bool InsertNewLocked(EvValueSet* set, bool sorted, const T* add, SIZE_T adding) {
  auto* values = static_cast<T*>(set->Values);
  ULONG held = set->Count;
  ULONG64 total = static_cast<ULONG64>(held) + adding;

  if (total > set->Capacity) {
    ULONG capacity = GrownCapacity(set, total);
    auto* grown = capacity != 0 ? static_cast<T*>(AllocateNonPaged(static_cast<SIZE_T>(capacity) * sizeof(T))) : nullptr;
    if (grown == nullptr) return false;
    if (!sorted) {
      RtlCopyMemory(grown, values, held * sizeof(T));
      RtlCopyMemory(grown + held, add, adding * sizeof(T));
    } else {
      SIZE_T i = 0, j = 0, w = 0;
      while (i < held && j < adding) grown[w++] = values[i] < add[j] ? values[i++] : add[j++];
      while (i < held) grown[w++] = values[i++];
      while (j < adding) grown[w++] = add[j++];
    }
    FreeSetMemory(SwapArray(set, grown, capacity, static_cast<ULONG>(total)));
    return true;
  }

  KIRQL irql = ExAcquireSpinLockExclusive(&set->SpinLock);
  if (!sorted) {
    RtlCopyMemory(values + held, add, adding * sizeof(T));
  } else {
    // Merge from the back, in place.
    SIZE_T i = held, j = adding, w = static_cast<SIZE_T>(total);
    while (j > 0) {
      if (i > 0 && values[i - 1] > add[j - 1]) {
        values[--w] = values[--i];
      } else {
        values[--w] = add[--j];
      }
    }
  }
  StoreCount(set, static_cast<ULONG>(total));
  ExReleaseSpinLockExclusive(&set->SpinLock, irql);
  return true;
}

// Adds every value of the array at once, into a sorted set. Same result and status as
// AddEachLocked, except that when the array cannot grow to hold them all none is added.
template <typename T>
NTSTATUS AddManySortedLocked(EvValueSet* set, const VOID* array, SIZE_T count, bool* outOfMemory) {
  auto* add = static_cast<T*>(AllocateNonPaged(count * sizeof(T)));
  if (add == nullptr) return AddEachLocked<T>(set, true, array, count, outOfMemory);

  auto* values = static_cast<T*>(set->Values);
  ULONG held = set->Count;
  ULONG index;
  bool lastCollides = (held != 0 && Search(values, held, true, LoadValue<T>(array, count - 1), &index)) ||
                      OccursEarlier<T>(array, count - 1);

  RtlCopyMemory(add, array, count * sizeof(T));
  SortValues(add, count);
  SIZE_T unique = Unique(add, count);
  // Keep only the values the set does not hold.
  SIZE_T adding = 0;
  ULONG i = 0;
  for (SIZE_T j = 0; j < unique; j++) {
    while (i < held && values[i] < add[j]) i++;
    if (i < held && values[i] == add[j]) continue;
    add[adding++] = add[j];
  }

  NTSTATUS status = lastCollides ? STATUS_OBJECT_NAME_COLLISION : STATUS_SUCCESS;
  if (adding != 0 && !InsertNewLocked(set, true, add, adding)) {
    *outOfMemory = true;
    status = STATUS_INSUFFICIENT_RESOURCES;
  }
  FreeSetMemory(add);
  return status;
}

// Adds every value of the array at once, into the insertion-order set of process ids: each new
// value keeps the position of its first occurrence. Same result and status as AddEachLocked,
// except that when the array cannot grow to hold them all none is added.
NTSTATUS AddManyUnsortedLocked(EvValueSet* set, const VOID* array, SIZE_T count, bool* outOfMemory) {
  ULONG held = set->Count;
  // One block: the set's values sorted, the (value, position) pairs of the array sorted, and a
  // mark per position of the values to add.
  SIZE_T bytes = held * sizeof(ULONG) + count * sizeof(ULONG64) + count;
  bytes = (bytes + 7) & ~static_cast<SIZE_T>(7);
  auto* block = static_cast<PUCHAR>(AllocateNonPaged(bytes));
  if (block == nullptr) return AddEachLocked<ULONG>(set, false, array, count, outOfMemory);
  auto* pairs = reinterpret_cast<ULONG64*>(block);
  auto* present = reinterpret_cast<ULONG*>(block + count * sizeof(ULONG64));
  auto* marks = reinterpret_cast<UCHAR*>(present + held);

  RtlCopyMemory(present, set->Values, held * sizeof(ULONG));
  SortValues(present, held);
  for (SIZE_T i = 0; i < count; i++) pairs[i] = (static_cast<ULONG64>(LoadValue<ULONG>(array, i)) << 32) | i;
  SortValues(pairs, count);
  RtlZeroMemory(marks, count);
  SIZE_T adding = 0;
  for (SIZE_T i = 0; i < count; i++) {
    auto value = static_cast<ULONG>(pairs[i] >> 32);
    if (i != 0 && static_cast<ULONG>(pairs[i - 1] >> 32) == value) continue;  // a later occurrence
    if (SortedContains(present, held, value)) continue;
    marks[static_cast<ULONG>(pairs[i])] = 1;
    adding++;
  }
  NTSTATUS status = marks[count - 1] != 0 ? STATUS_SUCCESS : STATUS_OBJECT_NAME_COLLISION;

  if (adding != 0) {
    // The values to add, in their order, reuse the pairs' space.
    auto* add = reinterpret_cast<ULONG*>(pairs);
    SIZE_T w = 0;
    for (SIZE_T i = 0; i < count; i++) {
      if (marks[i] != 0) add[w++] = LoadValue<ULONG>(array, i);
    }
    if (!InsertNewLocked(set, false, add, adding)) {
      *outOfMemory = true;
      status = STATUS_INSUFFICIENT_RESOURCES;
    }
  }
  FreeSetMemory(block);
  return status;
}

template <typename T>
NTSTATUS AddManyLocked(EvValueSet* set, bool sorted, const VOID* array, SIZE_T count, bool* outOfMemory) {
  if (count == 0) return STATUS_SUCCESS;
  if (count <= kBulkThreshold) return AddEachLocked<T>(set, sorted, array, count, outOfMemory);
  if (sorted) return AddManySortedLocked<T>(set, array, count, outOfMemory);
  if constexpr (sizeof(T) == sizeof(ULONG)) return AddManyUnsortedLocked(set, array, count, outOfMemory);
  return AddEachLocked<T>(set, sorted, array, count, outOfMemory);
}

// --- Operations by value width ---------------------------------------------------------------

template <typename T>
NTSTATUS AddRemove(EvValueSet* set, bool sorted, const VOID* removeArray, ULONG removeSize, const VOID* addArray,
                   ULONG addSize) {
  SIZE_T removeCount = removeArray != nullptr ? removeSize / sizeof(T) : 0;
  SIZE_T addCount = addArray != nullptr ? addSize / sizeof(T) : 0;
  bool outOfMemory = false;
  NTSTATUS status = STATUS_SUCCESS;
  FltAcquirePushLockExclusive(&set->PushLock);
  if (removeCount != 0) status = RemoveManyLocked<T>(set, sorted, removeArray, removeCount);
  if (addCount != 0) status = AddManyLocked<T>(set, sorted, addArray, addCount, &outOfMemory);
  FltReleasePushLock(&set->PushLock);
  return outOfMemory ? STATUS_INSUFFICIENT_RESOURCES : status;
}

template <typename T>
NTSTATUS Update(EvValueSet* set, bool sorted, const VOID* array, ULONG size) {
  SIZE_T count = array != nullptr ? size / sizeof(T) : 0;
  bool outOfMemory = false;
  FltAcquirePushLockExclusive(&set->PushLock);
  KIRQL irql = ExAcquireSpinLockExclusive(&set->SpinLock);
  StoreCount(set, 0);
  ExReleaseSpinLockExclusive(&set->SpinLock, irql);
  NTSTATUS status = AddManyLocked<T>(set, sorted, array, count, &outOfMemory);
  FltReleasePushLock(&set->PushLock);
  return outOfMemory ? STATUS_INSUFFICIENT_RESOURCES : status;
}

template <typename T>
bool MatchLocked(const EvValueSet* set, bool sorted, const VOID* item) {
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
  FltDeletePushLock(&Set->PushLock);
  FreeSetMemory(Set->Values);
  FreeSetMemory(Set);
}

NTSTATUS EvAddValueSet(EvValueSet* Set, ULONG Type, const VOID* Item, ULONG Size) {
  if (Size != ValueSize(Type)) return STATUS_INVALID_PARAMETER;
  bool sorted = IsSorted(Set, Type);
  FltAcquirePushLockExclusive(&Set->PushLock);
  NTSTATUS status = IsWide(Type) ? AddOneLocked(Set, sorted, LoadValue<ULONG64>(Item, 0))
                                 : AddOneLocked(Set, sorted, LoadValue<ULONG>(Item, 0));
  FltReleasePushLock(&Set->PushLock);
  return status;
}

NTSTATUS EvRemoveValueSet(EvValueSet* Set, ULONG Type, const VOID* Item, ULONG Size) {
  if (Size != ValueSize(Type)) return STATUS_INVALID_PARAMETER;
  if (LoadCount(Set) == 0) return STATUS_SUCCESS;
  bool sorted = IsSorted(Set, Type);
  FltAcquirePushLockExclusive(&Set->PushLock);
  NTSTATUS status = IsWide(Type) ? RemoveOneLocked(Set, sorted, LoadValue<ULONG64>(Item, 0))
                                 : RemoveOneLocked(Set, sorted, LoadValue<ULONG>(Item, 0));
  FltReleasePushLock(&Set->PushLock);
  return status;
}

NTSTATUS EvAddRemoveValueSet(EvValueSet* Set, ULONG Type, const VOID* RemoveArray, ULONG RemoveSize,
                             const VOID* AddArray, ULONG AddSize) {
  bool sorted = IsSorted(Set, Type);
  return IsWide(Type) ? AddRemove<ULONG64>(Set, sorted, RemoveArray, RemoveSize, AddArray, AddSize)
                      : AddRemove<ULONG>(Set, sorted, RemoveArray, RemoveSize, AddArray, AddSize);
}

NTSTATUS EvUpdateValueSet(EvValueSet* Set, ULONG Type, const VOID* Array, ULONG Size) {
  bool sorted = IsSorted(Set, Type);
  return IsWide(Type) ? Update<ULONG64>(Set, sorted, Array, Size) : Update<ULONG>(Set, sorted, Array, Size);
}

NTSTATUS EvGetContentValueSet(EvValueSet* Set, ULONG Type, PVOID Buffer, ULONG BufferSize, PULONG NeededSize) {
  FltAcquirePushLockShared(&Set->PushLock);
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
    RemoveOneLocked<ULONG>(set, false, ProcessId);
    FltReleasePushLock(&set->PushLock);
  }
  FltReleasePushLock(&gProcessIdSets.Lock);
}
