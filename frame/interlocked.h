// Typed forms of the kernel's pointer and pointer-sized accessors.
//
// The kernel's routines take PVOID and LONG64; the library's fields are typed pointers and
// ULONG_PTR list heads. These wrappers only convert: each is exactly the kernel routine it names,
// with that routine's ordering (NoFence: atomic, unordered; Acquire loads; Release stores; the
// Interlocked forms are full barriers).
#pragma once

#include <type_traits>

#include <oxkrnl/kernel.h>

template <typename T>
inline T* OxReadPointerNoFence(T* const volatile* Field) {
  return reinterpret_cast<T*>(ReadPointerNoFence(reinterpret_cast<PVOID const volatile*>(Field)));
}
template <typename T>
inline T* OxReadPointerAcquire(T* const volatile* Field) {
  return reinterpret_cast<T*>(ReadPointerAcquire(reinterpret_cast<PVOID const volatile*>(Field)));
}
template <typename T>
inline void OxWritePointerRelease(T* volatile* Field, std::type_identity_t<T>* Value) {
  WritePointerRelease(reinterpret_cast<PVOID volatile*>(Field), reinterpret_cast<PVOID>(Value));
}
template <typename T>
inline T* OxExchangePointer(T* volatile* Field, std::type_identity_t<T>* Value) {
  return reinterpret_cast<T*>(
      InterlockedExchangePointer(reinterpret_cast<PVOID volatile*>(Field), reinterpret_cast<PVOID>(Value)));
}
// The value Field held; the exchange happened when it equals Comparand.
template <typename T>
inline T* OxCompareExchangePointer(T* volatile* Field, std::type_identity_t<T>* Exchange,
                                   std::type_identity_t<T>* Comparand) {
  return reinterpret_cast<T*>(InterlockedCompareExchangePointer(
      reinterpret_cast<PVOID volatile*>(Field), reinterpret_cast<PVOID>(Exchange), reinterpret_cast<PVOID>(Comparand)));
}

static_assert(sizeof(ULONG_PTR) == sizeof(LONG64), "pointer-sized words are 64 bits on every target");
inline ULONG_PTR OxExchangeULongPtr(volatile ULONG_PTR* Field, ULONG_PTR Value) {
  return static_cast<ULONG_PTR>(
      InterlockedExchange64(reinterpret_cast<volatile LONG64*>(Field), static_cast<LONG64>(Value)));
}
inline ULONG_PTR OxCompareExchangeULongPtr(volatile ULONG_PTR* Field, ULONG_PTR Exchange, ULONG_PTR Comparand) {
  return static_cast<ULONG_PTR>(InterlockedCompareExchange64(
      reinterpret_cast<volatile LONG64*>(Field), static_cast<LONG64>(Exchange), static_cast<LONG64>(Comparand)));
}
// The value before the addition, as InterlockedExchangeAdd returns it, for unsigned counts.
inline ULONG OxExchangeAddULong(volatile ULONG* Field, ULONG Value) {
  return static_cast<ULONG>(InterlockedExchangeAdd(reinterpret_cast<volatile LONG*>(Field), static_cast<LONG>(Value)));
}
inline ULONG OxCompareExchangeULong(volatile ULONG* Field, ULONG Exchange, ULONG Comparand) {
  return static_cast<ULONG>(InterlockedCompareExchange(reinterpret_cast<volatile LONG*>(Field),
                                                       static_cast<LONG>(Exchange), static_cast<LONG>(Comparand)));
}
