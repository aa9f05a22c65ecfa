// Layout of a file name reference.
#pragma once

#include "fnt.h"

#define FNT_TAG_FILE_NAME_REF OX_TAG("oxft")

struct _FntFileNameRef {
  EX_SPIN_LOCK Lock;  // shared to read Name, exclusive to replace it
  LIST_ENTRY Link;    // in the module's list of all holders
  OxStringRef* Name GUARDED_BY(Lock);  // current full name (non-paged), or null before the first
};

// Whether Name is the holder's current name, read without the lock and writing nothing. The
// caller holds a reference on Name, so that no other string can have its address meanwhile; a
// name replaced since the caller took Name answers FALSE. Any IRQL.
BOOLEAN FntIsCurrentNameFileNameRef(FntFileNameRef* FileNameRef, OxStringRef* Name);
