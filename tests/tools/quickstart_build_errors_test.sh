#!/usr/bin/env bash
# scripts/quickstart.sh shows what a failing build printed, and fails. A stand-in cmake that fails
# as a compile error would plays the build.
# Usage: quickstart_build_errors_test.sh SOURCE_DIR
set -uo pipefail
source_dir=$1
fake=$(mktemp -d)
trap 'rm -rf "$fake"' EXIT
cat >"$fake/cmake" <<'SH'
#!/bin/sh
echo "frame/lifecycle.cpp:12:3: error: 'Oops' was not declared in this scope" >&2
exit 1
SH
chmod +x "$fake/cmake"
out=$(PATH="$fake:$PATH" "$source_dir/scripts/quickstart.sh" 2>&1)
rc=$?
[ "$rc" -ne 0 ] || { echo "FAIL: quickstart succeeded with a failing build"; exit 1; }
grep -q "error: 'Oops' was not declared" <<<"$out" || { echo "FAIL: the build's error was not shown: $out"; exit 1; }
echo "quickstart shows the build's errors"
