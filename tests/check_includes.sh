#!/usr/bin/env bash
# Library code is kernel code that builds for the emulated kernel and for the target OS alike. It
# may include only freestanding standard headers, the kernel interface (<oxkrnl/kernel.h> and the
# headers it gathers) and the library's own headers; and it speaks only the kernel's forms: atomic
# work through the Interlocked and Read/Write accessor routines, wide characters as WCHAR with
# literals through OX_W. Compiler builtins, <atomic> and the host's character types fail the check.
set -euo pipefail
root=$1
allowed='^(cstdint|cstddef|type_traits|new|utility|limits|cstring|cstdarg|oxkrnl/(kernel|annotations|avl|probe|bugcheck|irql|memory|registry|rtl|sync|system|trace|types|dispatcher|threads|process|io|callbacks)\.h)$'
# Forms that compile only on one of the two targets, or bypass the kernel's own routines.
forbidden='(__atomic_|__sync_|__builtin_|std::atomic|_Atomic|\bchar16_t\b|\bchar32_t\b|\bwchar_t\b|(^|[^A-Za-z0-9_"'"'"'])(u|U|L|u8)["'"'"'])'
bad=0
while IFS= read -r -d '' f; do
  while IFS= read -r inc; do
    if ! [[ $inc =~ $allowed ]]; then
      echo "$f: #include <$inc> is not allowed in library code"
      bad=1
    fi
  done < <(grep -E '^\s*#\s*include\s*<' "$f" | sed -E 's/^\s*#\s*include\s*<([^>]+)>.*/\1/')
  # Line comments may name the forbidden forms; code may not.
  if hits=$(sed -E 's://.*$::' "$f" | grep -nE "$forbidden"); then
    while IFS= read -r hit; do
      echo "$f:${hit%%:*}: compiler builtin or host-only type in library code: ${hit#*:}"
    done <<<"$hits"
    bad=1
  fi
done < <(find "$root"/frame "$root"/events "$root"/collections "$root"/process "$root"/volumes "$root"/services "$root"/include \
              -type f \( -name '*.cpp' -o -name '*.h' \) -print0 2>/dev/null)
exit $bad
