// Bug checks: one STOP line on standard error, then abort().
#include <cstdio>
#include <cstdlib>

#include "core/verifier.h"

namespace oxk {

void BugCheckNamed(ULONG code, ULONG_PTR p1, ULONG_PTR p2, ULONG_PTR p3, ULONG_PTR p4, const char* routine) {
  char line[256];
  int n = std::snprintf(line, sizeof(line), "*** STOP 0x%08X (0x%016llX, 0x%016llX, 0x%016llX, 0x%016llX)%s%s\n",
                        static_cast<unsigned>(code), static_cast<unsigned long long>(p1),
                        static_cast<unsigned long long>(p2), static_cast<unsigned long long>(p3),
                        static_cast<unsigned long long>(p4), routine ? " " : "", routine ? routine : "");
  if (n > 0) {
    std::fwrite(line, 1, static_cast<size_t>(n) < sizeof(line) ? static_cast<size_t>(n) : sizeof(line) - 1, stderr);
  }
  std::fflush(stderr);
  std::abort();
}

}  // namespace oxk

NTKERNELAPI void KeBugCheckEx(ULONG BugCheckCode, ULONG_PTR P1, ULONG_PTR P2, ULONG_PTR P3, ULONG_PTR P4) {
  oxk::BugCheckNamed(BugCheckCode, P1, P2, P3, P4, nullptr);
}

NTKERNELAPI void OxkFastFail(ULONG Code) {
  oxk::BugCheckNamed(KERNEL_SECURITY_CHECK_FAILURE, Code, 0, 0, 0, nullptr);
}
