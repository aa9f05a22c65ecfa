// Layout of the reference-counted buffer and string objects.
#pragma once

#include "ox.h"

#define OX_TAG_BUFFER_REF OX_TAG("oxbr")
#define OX_TAG_STRING_REF OX_TAG("oxsr")

// Bug check 0x0BAD0011 codes for buffer and string objects.
#define OX_BUGCHECK_OBJECT_CONTRACT 0x0BAD0011UL
#define OX_BUGCHECK_STRING_REFERENCE_RELEASED 0x20
#define OX_BUGCHECK_STRING_REFERENCE_OVERFLOW 0x21
#define OX_BUGCHECK_STRING_DEREFERENCE_UNDERFLOW 0x22
#define OX_BUGCHECK_BUFFER_REFERENCE_RELEASED 0x23
#define OX_BUGCHECK_BUFFER_REFERENCE_OVERFLOW 0x24
#define OX_BUGCHECK_BUFFER_DEREFERENCE_UNDERFLOW 0x25

struct _OxBufferRef {
  volatile ULONG ReferenceCount;
  ULONG Length;
  UCHAR Data[1];
};
static_assert(offsetof(OxBufferRef, ReferenceCount) == 0);
static_assert(offsetof(OxBufferRef, Length) == 4);
static_assert(offsetof(OxBufferRef, Data) == 8);
#define OX_BUFFER_REF_HEADER_SIZE 8UL

struct _OxStringRef {
  volatile ULONG ReferenceCount;
  ULONG Reserved;
  UNICODE_STRING String;
  WCHAR Storage[1];
};
static_assert(offsetof(OxStringRef, ReferenceCount) == 0);
static_assert(offsetof(OxStringRef, String) == 8);
static_assert(offsetof(OxStringRef, Storage) == 24);
#define OX_STRING_REF_HEADER_SIZE 24UL
