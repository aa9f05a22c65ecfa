#!/usr/bin/env bash
# The low-resource sweep over every bundled example: each run fails one library allocation (and a
# second pass every allocation from that one on), and a crash, a leak or a failure reported as
# success fails the script. Runs go side by side as child processes of oxsim.
#   scripts/sweep_examples.sh [OXSIM]    # default: build/debug/oxsim
set -euo pipefail
cd "$(dirname "$0")/.."
oxsim=${1:-build/debug/oxsim}
jobs=$(( $(nproc) > 1 ? $(nproc) / 2 : 1 ))

# What an example shows that the library documents as done without, silently, when memory runs out:
# a media stream's description, and the process UID of a stream whose process was not tracked; an
# option's save at a change (its outcome is not reported; a later save tries again). The offline
# events saved at the stop, which has no status to return, report a failure through the library's
# trace, and the report shows it.
silent_for() {
  case "$(basename "$1")" in
    media_streams.json) echo "--silent ^MstCreateStream" ;;
    options.json) echo "--silent ^\{5D7A1C00-" ;;
  esac
}

failed=0
for scenario in examples/*.json; do
  for mode in "" "--all-after"; do
    # shellcheck disable=SC2046
    if ! out=$("$oxsim" sweep $mode -j "$jobs" $(silent_for "$scenario") "$scenario"); then
      failed=1
      echo "$out"
    else
      echo "$(basename "$scenario")${mode:+ $mode}: $(tail -n 1 <<<"$out" | sed 's/^ *//')"
    fi
  done
done
exit "$failed"
