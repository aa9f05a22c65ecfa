// Layout of the extended verdict object.
#pragma once

#include "ev_verdict.h"

#define EV_TAG_EX_VERDICT OX_TAG("oxxv")

// One allocation: the common header, the flags, the length and the buffer inline.
struct _EvExVerdict {
  EvObjectHeader Header;
  ULONG Flags;
  ULONG Length;
  UCHAR Buffer[1];  // Length bytes
};
static_assert(offsetof(EvExVerdict, Header) == 0);
static_assert(offsetof(EvExVerdict, Flags) == 24);
static_assert(offsetof(EvExVerdict, Length) == 28);
static_assert(offsetof(EvExVerdict, Buffer) == 32);
#define EV_EX_VERDICT_HEADER_SIZE ((SIZE_T)offsetof(EvExVerdict, Buffer))
