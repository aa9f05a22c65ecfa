#!/usr/bin/env bash
# Builds the fuzz preset and runs every fuzz target. Fails if any target finds a crash, a leak, a
# time-out or a broken invariant; the input that did it is kept and its path printed.
#
#   scripts/run_fuzzers.sh [SECONDS]          # short run (default 60 s): the targets side by side on
#                                             # a scratch copy of their seed corpora (the test command)
#   scripts/run_fuzzers.sh --long [MINUTES]   # long run (default 10 min a target): one target after
#                                             # the other on every core, growing a kept corpus under
#                                             # build/fuzz-corpus/ between runs
set -euo pipefail
cd "$(dirname "$0")/.."
# The registry-record readers (property records, filter records, saved options, settings, saved
# clients, offline events and collections) and the readers of an answer from outside (extended
# verdict lookup, the volume manager's answers, the answers merged by event processing).
targets=(fuzz_property_record fuzz_ex_verdict_lookup fuzz_filter_record fuzz_volume_answers fuzz_option_rebuild
         fuzz_client_record fuzz_offline_events_record fuzz_collection_record fuzz_settings fuzz_consumer_answer)

long=0
if [ "${1:-}" = "--long" ]; then
  long=1
  minutes=${2:-10}
else
  seconds=${1:-60}
fi

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "$(nproc)" --target "${targets[@]}"

if [ "$long" -eq 1 ]; then
  cores=$(nproc)
  failed=0
  for target in "${targets[@]}"; do
    corpus=build/fuzz-corpus/$target
    artifacts=build/fuzz-artifacts/$target
    mkdir -p "$corpus" "$artifacts"
    cp -n fuzz/corpus/"$target"/* "$corpus/" 2>/dev/null || true
    echo "== $target: $minutes min on $cores cores"
    if build/fuzz/fuzz/"$target" -fork="$cores" -max_total_time=$((minutes * 60)) -timeout=10 \
         -artifact_prefix="$artifacts/" "$corpus" >"$artifacts/log" 2>&1 &&
       [ -z "$(ls -A "$artifacts" | grep -v '^log$')" ]; then
      echo "$target: $(ls "$corpus" | wc -l) inputs in the corpus, nothing found"
    else
      failed=1
      echo "$target: FAILED"
      tail -n 40 "$artifacts/log"
      ls "$artifacts" | grep -v '^log$' | sed "s|^|  input kept: $artifacts/|" || true
    fi
  done
  exit "$failed"
fi

scratch=$(mktemp -d "${TMPDIR:-/tmp}/oxflt-fuzz.XXXXXX")
pids=()
for target in "${targets[@]}"; do
  mkdir -p "$scratch/$target/corpus" "$scratch/$target/artifacts"
  cp fuzz/corpus/"$target"/* "$scratch/$target/corpus/"
  build/fuzz/fuzz/"$target" -max_total_time="$seconds" -timeout=10 -print_final_stats=1 \
    -artifact_prefix="$scratch/$target/artifacts/" "$scratch/$target/corpus" \
    >"$scratch/$target/log" 2>&1 &
  pids+=($!)
done

failed=0
for i in "${!targets[@]}"; do
  target=${targets[$i]}
  if wait "${pids[$i]}" && [ -z "$(ls -A "$scratch/$target/artifacts")" ]; then
    echo "$target: $(grep -E '^Done [0-9]+ runs' "$scratch/$target/log" || echo done), nothing found"
  else
    failed=1
    echo "$target: FAILED"
    tail -n 40 "$scratch/$target/log"
    ls "$scratch/$target/artifacts"/* 2>/dev/null | sed 's/^/  input kept: /' || true
  fi
done

if [ "$failed" -ne 0 ]; then
  echo "fuzzing found a fault; scratch directory kept: $scratch"
  exit 1
fi
rm -rf "$scratch"
