// Processor intrinsics under the kernel toolchain's names. The target build gets them from
// <intrin.h>; here they are provided for the host compiler. __cpuid fills
// CpuInfo[0..3] with EAX, EBX, ECX, EDX of the leaf (all zero where the processor has no such
// instruction). The crc32 forms are the SSE4.2 CRC-32C instruction: a caller must have seen
// bit 20 of ECX of leaf 1 set, and must itself be compiled with OX_CRC32_TARGET.
#pragma once

#include <oxkrnl/types.h>

#if defined(__x86_64__) || defined(__i386__)

#define OX_CRC32_TARGET __attribute__((target("sse4.2")))

inline void __cpuid(int CpuInfo[4], int Function) {
  unsigned int a = 0, b = 0, c = 0, d = 0;
  __asm__ __volatile__("cpuid" : "=a"(a), "=b"(b), "=c"(c), "=d"(d) : "a"(static_cast<unsigned int>(Function)), "c"(0u));
  CpuInfo[0] = static_cast<int>(a);
  CpuInfo[1] = static_cast<int>(b);
  CpuInfo[2] = static_cast<int>(c);
  CpuInfo[3] = static_cast<int>(d);
}

OX_CRC32_TARGET inline unsigned int _mm_crc32_u8(unsigned int Crc, unsigned char Value) {
  return __builtin_ia32_crc32qi(Crc, Value);
}

#if defined(__x86_64__)
OX_CRC32_TARGET inline unsigned long long _mm_crc32_u64(unsigned long long Crc, unsigned long long Value) {
  return __builtin_ia32_crc32di(Crc, Value);
}
#define OX_HAVE_CRC32_U64 1
#endif

#define OX_HAVE_CRC32 1
#else
#define OX_CRC32_TARGET
inline void __cpuid(int CpuInfo[4], int) { CpuInfo[0] = CpuInfo[1] = CpuInfo[2] = CpuInfo[3] = 0; }
#endif
