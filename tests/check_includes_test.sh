#!/usr/bin/env bash
# The library check rejects each compiler builtin and host-only form, and accepts the kernel's own.
set -uo pipefail
check=$1
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail=0
expect() {  # expect pass|fail 'line of library code'
  rm -rf "$tmp/frame" && mkdir -p "$tmp/frame"
  printf '%s\n' "$2" >"$tmp/frame/probe.cpp"
  if "$check" "$tmp" >/dev/null 2>&1; then got=pass; else got=fail; fi
  if [ "$got" != "$1" ]; then
    echo "expected $1, got $got: $2"
    fail=1
  fi
}
expect fail 'LONG v = __atomic_load_n(&gValue, __ATOMIC_ACQUIRE);'
expect fail '__sync_synchronize();'
expect fail 'int order = __builtin_memcmp(a, b, 4);'
expect fail 'std::atomic<LONG> gCount;'
expect fail '#include <atomic>'
expect fail '#include <stdio.h>'
expect fail 'const char16_t* name = nullptr;'
expect fail 'const wchar_t* name = nullptr;'
expect fail 'PCWSTR name = u"x";'
expect fail 'WCHAR c = u'"'"'x'"'"';'
expect fail 'PCWSTR name = L"x";'
expect pass 'LONG v = ReadAcquire(&gValue);  // never __atomic_load_n here'
expect pass 'WCHAR c = OX_W('"'"'u'"'"'); PCWSTR s = OX_W("L");'
expect pass '#include <oxkrnl/kernel.h>'
exit $fail
