// Reference-counted byte buffers and counted UTF-16 strings.
#include "frame/buffer_ref.h"
#include "frame/interlocked.h"

namespace {

// Codes of one object family for the contract bug check.
struct OxRefCodes {
  ULONG Released;
  ULONG Overflow;
  ULONG Underflow;
};

constexpr OxRefCodes kBufferCodes = {OX_BUGCHECK_BUFFER_REFERENCE_RELEASED, OX_BUGCHECK_BUFFER_REFERENCE_OVERFLOW,
                                     OX_BUGCHECK_BUFFER_DEREFERENCE_UNDERFLOW};
constexpr OxRefCodes kStringCodes = {OX_BUGCHECK_STRING_REFERENCE_RELEASED, OX_BUGCHECK_STRING_REFERENCE_OVERFLOW,
                                     OX_BUGCHECK_STRING_DEREFERENCE_UNDERFLOW};

// Adds Count references to the count at the start of Object.
void OxReferenceCounted(void* Object, LONG Count, const OxRefCodes& Codes) {
  auto* count = static_cast<volatile ULONG*>(Object);
  ULONG before = OxExchangeAddULong(count, static_cast<ULONG>(Count));
  if (before == 0) {
    KeBugCheckEx(OX_BUGCHECK_OBJECT_CONTRACT, Codes.Released, reinterpret_cast<ULONG_PTR>(Object),
                 static_cast<ULONG_PTR>(static_cast<LONG_PTR>(Count)), 0);
  }
  // The count would wrap: Count, as unsigned, reaches 2^32 - before.
  if (static_cast<ULONG>(Count) != 0 && static_cast<ULONG>(Count) >= 0U - before) {
    KeBugCheckEx(OX_BUGCHECK_OBJECT_CONTRACT, Codes.Overflow, reinterpret_cast<ULONG_PTR>(Object),
                 static_cast<ULONG_PTR>(static_cast<LONG_PTR>(Count)), 0);
  }
}

// Drops Count references; returns TRUE when the caller must free the block.
BOOLEAN OxDereferenceCounted(void* Object, LONG Count, const OxRefCodes& Codes) {
  auto* count = static_cast<volatile ULONG*>(Object);
  ULONG before = OxExchangeAddULong(count, 0U - static_cast<ULONG>(Count));
  if (static_cast<LONG>(before) < Count) {
    KeBugCheckEx(OX_BUGCHECK_OBJECT_CONTRACT, Codes.Underflow, reinterpret_cast<ULONG_PTR>(Object),
                 static_cast<ULONG_PTR>(static_cast<LONG_PTR>(Count)), 0);
  }
  return static_cast<BOOLEAN>(before == static_cast<ULONG>(Count) && Count != 0);
}

}  // namespace

OX_API NTSTATUS OxAllocateBufferRef(const void* Source, ULONG Length, POOL_TYPE PoolType, OxBufferRef** BufferRef) {
  // The block holds the 8-byte header and the data; a length whose block size does not fit in
  // 32 bits cannot be represented.
  if (Length > 0xFFFFFFFFUL - OX_BUFFER_REF_HEADER_SIZE) return STATUS_INSUFFICIENT_RESOURCES;
  auto* buffer = static_cast<OxBufferRef*>(
      ExAllocatePoolWithTag(PoolType, static_cast<SIZE_T>(Length) + OX_BUFFER_REF_HEADER_SIZE, OX_TAG_BUFFER_REF));
  if (buffer == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  buffer->ReferenceCount = 1;
  buffer->Length = Length;
  if (Length != 0) RtlCopyMemory(buffer->Data, Source, Length);
  *BufferRef = buffer;
  return STATUS_SUCCESS;
}

// Both names return the address 8 bytes into the block: a buffer's data, a string's UNICODE_STRING.
OX_API PVOID OxGetDataBufferRef(OxBufferRef* BufferRef) { return BufferRef->Data; }

OX_API ULONG OxGetLengthBufferRef(OxBufferRef* BufferRef) { return BufferRef->Length; }

OX_API void OxReferenceBufferRefEx(OxBufferRef* BufferRef, LONG Count) {
  OxReferenceCounted(BufferRef, Count, kBufferCodes);
}

OX_API void OxReferenceBufferRef(OxBufferRef* BufferRef) { OxReferenceBufferRefEx(BufferRef, 1); }

OX_API void OxDereferenceBufferRefEx(OxBufferRef* BufferRef, LONG Count) {
  if (OxDereferenceCounted(BufferRef, Count, kBufferCodes)) ExFreePoolWithTag(BufferRef, OX_TAG_BUFFER_REF);
}

OX_API void OxDereferenceBufferRef(OxBufferRef* BufferRef) { OxDereferenceBufferRefEx(BufferRef, 1); }

OX_API NTSTATUS OxAllocateStringRefBuffer(USHORT MaximumLength, POOL_TYPE PoolType, OxStringRef** StringRef) {
  auto* string = static_cast<OxStringRef*>(ExAllocatePoolWithTag(
      PoolType, static_cast<SIZE_T>(MaximumLength) + OX_STRING_REF_HEADER_SIZE, OX_TAG_STRING_REF));
  if (string == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  string->ReferenceCount = 1;
  string->Reserved = 0;
  string->String.Length = 0;
  string->String.MaximumLength = MaximumLength;
  string->String.Buffer = string->Storage;
  *StringRef = string;
  return STATUS_SUCCESS;
}

OX_API NTSTATUS OxAllocateStringRef(PCUNICODE_STRING Source, POOL_TYPE PoolType, OxStringRef** StringRef) {
  OxStringRef* string;
  NTSTATUS status = OxAllocateStringRefBuffer(Source->Length, PoolType, &string);
  if (!NT_SUCCESS(status)) return STATUS_INSUFFICIENT_RESOURCES;
  if (Source->Length != 0) RtlCopyMemory(string->Storage, Source->Buffer, Source->Length);
  string->String.Length = Source->Length;
  *StringRef = string;
  return STATUS_SUCCESS;
}

OX_API PUNICODE_STRING OxGetStringRef(OxStringRef* StringRef) { return &StringRef->String; }

OX_API void OxReferenceStringRefEx(OxStringRef* StringRef, LONG Count) {
  OxReferenceCounted(StringRef, Count, kStringCodes);
}

OX_API void OxReferenceStringRef(OxStringRef* StringRef) { OxReferenceStringRefEx(StringRef, 1); }

OX_API void OxDereferenceStringRefEx(OxStringRef* StringRef, LONG Count) {
  if (OxDereferenceCounted(StringRef, Count, kStringCodes)) ExFreePoolWithTag(StringRef, OX_TAG_STRING_REF);
}

OX_API void OxDereferenceStringRef(OxStringRef* StringRef) { OxDereferenceStringRefEx(StringRef, 1); }
