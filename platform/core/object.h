// Internal to the emulated kernel: the object manager's core. Every kernel object that library
// code can reference or hold a handle to (driver objects, threads, processes, registry keys,
// events...) is created here, with a header that holds its type, its reference count and whether
// it is permanent. Handles refer to objects and hold one reference each.
#pragma once

#include <oxkrnl/types.h>

#include <cstddef>
#include <string>

// An object type. Library code sees POBJECT_TYPE as an opaque pointer.
struct _OBJECT_TYPE {
  const char* Name;
  // Called when a handle to an object of this type is closed (may be null).
  void (*Close)(PVOID Object, HANDLE Handle);
  // Called once when the last reference of a temporary object goes (may be null); the header's
  // memory is released after it returns.
  void (*Destroy)(PVOID Object);
  // Keep the memory of destroyed objects of this type and hand it, most recently freed first, to
  // the next object of the same size, as the kernel's pool reuses freed blocks: an object's
  // address can then be met again after it is gone.
  bool ReuseMemory;
};

namespace oxk {

// Creates an object of the type with a zeroed body of bodySize bytes (16-byte aligned) and one
// reference, held by the caller. A permanent object survives its last reference until it is made
// temporary (ObMakeTemporaryObject).
PVOID CreateObject(POBJECT_TYPE type, size_t bodySize, bool permanent);
POBJECT_TYPE TypeOfObject(PVOID object);
// Whether object is a live object created here.
bool IsObject(PVOID object);
void ReferenceObject(PVOID object);
// Adds a reference unless the count already reached 0 (the object is being destroyed); for
// lookups through tables that do not keep their objects alive.
bool ReferenceObjectUnlessZero(PVOID object);
// Drops a reference; destroys the object when it was the last and the object is temporary.
void DereferenceObject(PVOID object);
LONG_PTR ReferenceCount(PVOID object);

// Creates a handle holding a new reference on the object, with the access granted.
HANDLE InsertHandle(PVOID object, ACCESS_MASK grantedAccess);
// References the object of a handle. STATUS_INVALID_HANDLE for an unknown handle,
// STATUS_OBJECT_TYPE_MISMATCH when type is given and differs, STATUS_ACCESS_DENIED when
// desiredAccess asks for rights the handle was not granted (checked only when requireAccess).
NTSTATUS ReferenceObjectByHandle(HANDLE handle, ACCESS_MASK desiredAccess, POBJECT_TYPE type, PVOID* object,
                                 ACCESS_MASK* grantedAccess = nullptr, bool requireAccess = true);
// Closes a handle: calls the type's Close routine, then drops the handle's reference.
NTSTATUS CloseHandle(HANDLE handle);

// Live objects of a type (all types if null), for machine control and leak checks.
size_t LiveObjectCount(POBJECT_TYPE type = nullptr);
// Live handles.
size_t LiveHandleCount();
// Destroys whatever objects and handles remain (machine shutdown).
void DestroyAllObjects();

}  // namespace oxk
