#!/usr/bin/env bash
# The test command: installs what is missing, builds and runs every suite, then every suite again
# under AddressSanitizer and UndefinedBehaviorSanitizer. CTest's summary closes the output.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
jobs=$(nproc)

echo "== debug build (g++)"
cmake --preset debug >/dev/null
cmake --build --preset debug -j "$jobs"
ctest --preset debug -j "$jobs"

echo "== low-resource sweep of the examples"
scripts/sweep_examples.sh build/debug/oxsim

if command -v x86_64-w64-mingw32-g++ >/dev/null; then
  echo "== target build: oxflt.sys, then its image check"
  cmake --preset windows-driver >/dev/null
  cmake --build --preset windows-driver -j "$jobs"
fi

echo "== thread-safety analysis (clang -Wthread-safety)"
cmake --preset tsa >/dev/null
cmake --build --preset tsa -j "$jobs" --target oxflt oxkrnl

echo "== ThreadSanitizer: concurrency suites"
cmake --preset tsan >/dev/null
cmake --build --preset tsan -j "$jobs"
ctest --preset tsan -j "$jobs" -R 'Concurrency|Stress|Contention|Threads|SList|Lock|Rundown' --no-tests=ignore

if [ -x scripts/run_fuzzers.sh ]; then
  echo "== fuzzing"
  scripts/run_fuzzers.sh "${OX_FUZZ_SECONDS:-60}"
fi

echo "== AddressSanitizer + UndefinedBehaviorSanitizer"
cmake --preset asan >/dev/null
cmake --build --preset asan -j "$jobs"
ctest --preset asan -j "$jobs"
