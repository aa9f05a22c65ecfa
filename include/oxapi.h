// Linkage of the library's exported names: C linkage, default visibility; everything else in the
// library is hidden.
#pragma once

#if defined(OXFLT_BUILDING)
#define OX_API extern "C" __attribute__((visibility("default")))
#else
#define OX_API extern "C"
#endif
