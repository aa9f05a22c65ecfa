// The object manager's core: object headers, reference counts and the kernel handle table.
#include "core/object.h"

#include <oxkrnl/system.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/verifier.h"

namespace oxk {
namespace {

constexpr ULONG kObjectMagic = 0x4A424F4B;  // "KOBJ"

struct alignas(16) ObjectHeader {
  ULONG magic;
  bool permanent;
  std::atomic<LONG_PTR> references;
  POBJECT_TYPE type;
  size_t bodySize;
};

ObjectHeader* HeaderOf(PVOID object) { return reinterpret_cast<ObjectHeader*>(object) - 1; }

struct HandleEntry {
  PVOID object;
  ACCESS_MASK access;
};

// Guards the set of live objects and the handle table.
std::mutex gLock;
std::unordered_set<ObjectHeader*> gObjects;
std::unordered_map<ULONG_PTR, HandleEntry> gHandles;
ULONG_PTR gNextHandle = 4;

// Memory kept for types that reuse it: the block, its size and type, most recent last.
struct FreeBlock {
  POBJECT_TYPE type;
  size_t size;
  void* memory;
};
std::vector<FreeBlock> gFreeBlocks;

// The memory of an object: reused for its type, or released.
void ReleaseObjectMemory(ObjectHeader* header, size_t bodySize) {
  POBJECT_TYPE type = header->type;
  header->magic = 0;
  header->~ObjectHeader();
  if (type != nullptr && type->ReuseMemory) {
    std::lock_guard<std::mutex> guard(gLock);
    gFreeBlocks.push_back(FreeBlock{type, bodySize, header});
    return;
  }
  ::operator delete(header, std::align_val_t{alignof(ObjectHeader)});
}

void DestroyObject(ObjectHeader* header) {
  {
    std::lock_guard<std::mutex> guard(gLock);
    gObjects.erase(header);
  }
  PVOID body = header + 1;
  if (header->type && header->type->Destroy) header->type->Destroy(body);
  ReleaseObjectMemory(header, header->bodySize);
}

}  // namespace

PVOID CreateObject(POBJECT_TYPE type, size_t bodySize, bool permanent) {
  void* memory = nullptr;
  if (type != nullptr && type->ReuseMemory) {
    std::lock_guard<std::mutex> guard(gLock);
    for (size_t i = gFreeBlocks.size(); i-- > 0;) {
      if (gFreeBlocks[i].type == type && gFreeBlocks[i].size == bodySize) {
        memory = gFreeBlocks[i].memory;
        gFreeBlocks.erase(gFreeBlocks.begin() + static_cast<std::ptrdiff_t>(i));
        break;
      }
    }
  }
  if (memory == nullptr) memory = ::operator new(sizeof(ObjectHeader) + bodySize, std::align_val_t{alignof(ObjectHeader)});
  auto* header = new (memory) ObjectHeader;
  header->magic = kObjectMagic;
  header->permanent = permanent;
  header->references.store(1, std::memory_order_relaxed);
  header->type = type;
  header->bodySize = bodySize;
  std::memset(static_cast<void*>(header + 1), 0, bodySize);
  std::lock_guard<std::mutex> guard(gLock);
  gObjects.insert(header);
  return header + 1;
}

POBJECT_TYPE TypeOfObject(PVOID object) { return HeaderOf(object)->type; }

bool IsObject(PVOID object) {
  if (object == nullptr) return false;
  std::lock_guard<std::mutex> guard(gLock);
  return gObjects.count(HeaderOf(object)) != 0;
}

void ReferenceObject(PVOID object) {
  ObjectHeader* header = HeaderOf(object);
  if (header->magic != kObjectMagic) BugCheckNamed(0x18 /* REFERENCE_BY_POINTER */, 0, (ULONG_PTR)object, 0, 0, "ObfReferenceObject");
  LONG_PTR before = header->references.fetch_add(1, std::memory_order_relaxed);
  if (before <= 0 && !header->permanent)
    BugCheckNamed(0x18 /* REFERENCE_BY_POINTER */, 0, (ULONG_PTR)object, (ULONG_PTR)before, 0, "ObfReferenceObject");
}

bool ReferenceObjectUnlessZero(PVOID object) {
  ObjectHeader* header = HeaderOf(object);
  LONG_PTR count = header->references.load(std::memory_order_relaxed);
  do {
    if (count <= 0 && !header->permanent) return false;
  } while (!header->references.compare_exchange_weak(count, count + 1, std::memory_order_acquire,
                                                     std::memory_order_relaxed));
  return true;
}

void DereferenceObject(PVOID object) {
  ObjectHeader* header = HeaderOf(object);
  if (header->magic != kObjectMagic) BugCheckNamed(0x18 /* REFERENCE_BY_POINTER */, 0, (ULONG_PTR)object, 0, 0, "ObfDereferenceObject");
  LONG_PTR before = header->references.fetch_sub(1, std::memory_order_acq_rel);
  if (before <= 0) BugCheckNamed(0x18 /* REFERENCE_BY_POINTER */, 0, (ULONG_PTR)object, (ULONG_PTR)before, 0, "ObfDereferenceObject");
  if (before == 1 && !header->permanent) DestroyObject(header);
}

LONG_PTR ReferenceCount(PVOID object) { return HeaderOf(object)->references.load(std::memory_order_relaxed); }

HANDLE InsertHandle(PVOID object, ACCESS_MASK grantedAccess) {
  ReferenceObject(object);
  std::lock_guard<std::mutex> guard(gLock);
  ULONG_PTR value = gNextHandle;
  gNextHandle += 4;
  gHandles.emplace(value, HandleEntry{object, grantedAccess});
  // Kernel handles have the top bit set.
  return reinterpret_cast<HANDLE>(value | (ULONG_PTR{1} << 63));
}

NTSTATUS ReferenceObjectByHandle(HANDLE handle, ACCESS_MASK desiredAccess, POBJECT_TYPE type, PVOID* object,
                                 ACCESS_MASK* grantedAccess, bool requireAccess) {
  ULONG_PTR value = reinterpret_cast<ULONG_PTR>(handle) & ~(ULONG_PTR{1} << 63);
  std::lock_guard<std::mutex> guard(gLock);
  auto it = gHandles.find(value);
  if (it == gHandles.end()) return STATUS_INVALID_HANDLE;
  if (type != nullptr && HeaderOf(it->second.object)->type != type) return STATUS_OBJECT_TYPE_MISMATCH;
  if (requireAccess && (desiredAccess & ~it->second.access) != 0) return STATUS_ACCESS_DENIED;
  HeaderOf(it->second.object)->references.fetch_add(1, std::memory_order_relaxed);
  *object = it->second.object;
  if (grantedAccess) *grantedAccess = it->second.access;
  return STATUS_SUCCESS;
}

NTSTATUS CloseHandle(HANDLE handle) {
  ULONG_PTR value = reinterpret_cast<ULONG_PTR>(handle) & ~(ULONG_PTR{1} << 63);
  PVOID object;
  {
    std::lock_guard<std::mutex> guard(gLock);
    auto it = gHandles.find(value);
    if (it == gHandles.end()) return STATUS_INVALID_HANDLE;
    object = it->second.object;
    gHandles.erase(it);
  }
  POBJECT_TYPE type = HeaderOf(object)->type;
  if (type && type->Close) type->Close(object, handle);
  DereferenceObject(object);
  return STATUS_SUCCESS;
}

size_t LiveObjectCount(POBJECT_TYPE type) {
  std::lock_guard<std::mutex> guard(gLock);
  if (type == nullptr) return gObjects.size();
  size_t n = 0;
  for (ObjectHeader* header : gObjects) n += header->type == type;
  return n;
}

size_t LiveHandleCount() {
  std::lock_guard<std::mutex> guard(gLock);
  return gHandles.size();
}

void DestroyAllObjects() {
  std::unordered_map<ULONG_PTR, HandleEntry> handles;
  {
    std::lock_guard<std::mutex> guard(gLock);
    handles.swap(gHandles);
  }
  for (auto& [value, entry] : handles) {
    POBJECT_TYPE type = HeaderOf(entry.object)->type;
    if (type && type->Close) type->Close(entry.object, reinterpret_cast<HANDLE>(value | (ULONG_PTR{1} << 63)));
  }
  std::unordered_set<ObjectHeader*> objects;
  {
    std::lock_guard<std::mutex> guard(gLock);
    objects.swap(gObjects);
  }
  for (ObjectHeader* header : objects) {
    if (header->type && header->type->Destroy) header->type->Destroy(header + 1);
    header->magic = 0;
    header->~ObjectHeader();
    ::operator delete(header, std::align_val_t{alignof(ObjectHeader)});
  }
  std::vector<FreeBlock> blocks;
  {
    std::lock_guard<std::mutex> guard(gLock);
    blocks.swap(gFreeBlocks);
  }
  for (const FreeBlock& block : blocks) ::operator delete(block.memory, std::align_val_t{alignof(ObjectHeader)});
}

}  // namespace oxk

NTKERNELAPI LONG_PTR ObfReferenceObject(PVOID Object) {
  oxk::ReferenceObject(Object);
  return oxk::ReferenceCount(Object);
}

NTKERNELAPI LONG_PTR ObfDereferenceObject(PVOID Object) {
  LONG_PTR after = oxk::ReferenceCount(Object) - 1;
  oxk::DereferenceObject(Object);
  return after;
}

NTKERNELAPI void ObMakeTemporaryObject(PVOID Object) {
  oxk::ObjectHeader* header = oxk::HeaderOf(Object);
  header->permanent = false;
  if (header->references.load(std::memory_order_acquire) == 0) oxk::DestroyObject(header);
}

NTKERNELAPI NTSTATUS ObReferenceObjectByHandle(HANDLE Handle, ACCESS_MASK DesiredAccess, POBJECT_TYPE ObjectType,
                                               KPROCESSOR_MODE AccessMode, PVOID* Object,
                                               POBJECT_HANDLE_INFORMATION HandleInformation) {
  oxk::VerifyIrqlAtMost(APC_LEVEL, "ObReferenceObjectByHandle");
  ACCESS_MASK granted = 0;
  NTSTATUS status = oxk::ReferenceObjectByHandle(Handle, DesiredAccess, ObjectType, Object, &granted,
                                                 AccessMode != KernelMode);
  if (NT_SUCCESS(status) && HandleInformation) {
    HandleInformation->HandleAttributes = 0;
    HandleInformation->GrantedAccess = granted;
  }
  return status;
}

NTKERNELAPI NTSTATUS ZwClose(HANDLE Handle) {
  oxk::VerifyIrqlAtMost(PASSIVE_LEVEL, "ZwClose");
  return oxk::CloseHandle(Handle);
}
