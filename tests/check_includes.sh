#!/usr/bin/env bash
# Library code may include only freestanding standard headers, the emulated kernel's interface
# (<oxkrnl/kernel.h> and the headers it gathers) and the library's own headers.
set -euo pipefail
root=$1
allowed='^(cstdint|cstddef|atomic|type_traits|new|utility|limits|cstring|cstdarg|oxkrnl/(kernel|annotations|avl|probe|bugcheck|irql|memory|registry|rtl|sync|system|trace|types|dispatcher|threads|process|io|callbacks)\.h)$'
bad=0
while IFS= read -r -d '' f; do
  while IFS= read -r inc; do
    if ! [[ $inc =~ $allowed ]]; then
      echo "$f: #include <$inc> is not allowed in library code"
      bad=1
    fi
  done < <(grep -E '^\s*#\s*include\s*<' "$f" | sed -E 's/^\s*#\s*include\s*<([^>]+)>.*/\1/')
done < <(find "$root"/frame "$root"/events "$root"/collections "$root"/process "$root"/volumes "$root"/services "$root"/include \
              -type f \( -name '*.cpp' -o -name '*.h' \) -print0 2>/dev/null)
exit $bad
