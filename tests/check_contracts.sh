#!/usr/bin/env bash
# Every exported function declared in include/ states the highest IRQL it may be called at, with
# _IRQL_requires_max_ (or _IRQL_requires_) on the line before its OX_API declaration; the comment
# above it (or its section's) gives the locks it takes and who owns what it returns. Exported data
# (an OX_API line without a parameter list) needs no IRQL.
set -euo pipefail
root=$1
bad=0
for f in "$root"/include/*.h; do
  awk -v file="$f" '
    /^OX_API/ && /\(/ {
      if (previous !~ /^_IRQL_requires(_max)?_\(/) {
        match($0, /[A-Za-z0-9_]+\(/)
        printf "%s:%d: %s has no _IRQL_requires_max_\n", file, NR, substr($0, RSTART, RLENGTH - 1)
        missing = 1
      }
    }
    { previous = $0 }
    END { exit missing }
  ' "$f" || bad=1
done
exit "$bad"
