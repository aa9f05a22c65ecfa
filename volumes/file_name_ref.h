// Layout of a file name reference.
#pragma once

#include "fnt.h"

#define FNT_TAG_FILE_NAME_REF OX_TAG("oxft")

struct _FntFileNameRef {
  EX_SPIN_LOCK Lock;  // shared to read Name, exclusive to replace it
  LIST_ENTRY Link;    // in the module's list of all holders
  OxStringRef* Name GUARDED_BY(Lock);  // current full name (non-paged), or null before the first
};
