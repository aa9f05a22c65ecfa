// A page of memory at the same address in every process of the test binary, so that a death test
// can name an address that its child process computes in its own run.
#pragma once

#include <sys/mman.h>

#include <cstdint>
#include <cstdio>
#include <string>

namespace oxtest {

// The page (zeroed when first mapped), or null when the address is taken on this host.
inline void* FixedAddressPage() {
  static void* page = [] {
    void* wanted = reinterpret_cast<void*>(uintptr_t{0x6F7800000000});
    void* got = mmap(wanted, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
    return got == wanted ? got : nullptr;
  }();
  return page;
}

// A STOP-line parameter as the bug check prints it, escaped for a death-test pattern.
inline std::string StopParameter(uint64_t value) {
  char text[32];
  std::snprintf(text, sizeof(text), "0x%016llX", static_cast<unsigned long long>(value));
  return text;
}

}  // namespace oxtest
