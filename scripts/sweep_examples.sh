#!/usr/bin/env bash
# The low-resource sweep over every bundled example: each run fails one library allocation (and a
# second pass every allocation from that one on), and a crash, a leak or a failure reported as
# success fails the script. Runs go side by side as child processes of oxsim.
#   scripts/sweep_examples.sh [OXSIM]    # default: build/debug/oxsim
set -euo pipefail
cd "$(dirname "$0")/.."
oxsim=${1:-build/debug/oxsim}
jobs=$(( $(nproc) > 1 ? $(nproc) / 2 : 1 ))

failed=0
for scenario in examples/*.json; do
  for mode in "" "--all-after"; do
    if ! out=$("$oxsim" sweep $mode -j "$jobs" "$scenario"); then
      failed=1
      echo "$out"
    else
      echo "$(basename "$scenario")${mode:+ $mode}: $(tail -n 1 <<<"$out" | sed 's/^ *//')"
    fi
  done
done
exit "$failed"
