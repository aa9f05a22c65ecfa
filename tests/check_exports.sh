#!/usr/bin/env bash
# Compares the dynamic symbols that the shared library defines with the checked-in export list.
set -euo pipefail
lib=$1
list=$2
actual=$(nm -D --defined-only "$lib" | awk '{print $3}' | grep -v -E '^(_init|_fini|__bss_start|_edata|_end)$' | sort)
expected=$(grep -v -E '^\s*(#|$)' "$list" | sort)
if [ "$actual" != "$expected" ]; then
  echo "exported symbols differ from $list:"
  diff <(echo "$expected") <(echo "$actual") | sed -e 's/^</missing:/' -e 's/^>/unexpected:/' | grep -E '^(missing|unexpected)'
  exit 1
fi
echo "$(echo "$actual" | grep -c .) exports match"
