#!/usr/bin/env bash
# Builds the fuzz preset and runs every fuzz target for SECONDS (default 60) on a scratch copy of
# its seed corpus, the targets side by side. Fails if any target finds a crash, a leak, a time-out
# or a broken invariant; the input that did it is kept and its path printed.
#   scripts/run_fuzzers.sh 3600    # an hour each
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
targets=(fuzz_property_record fuzz_ex_verdict_lookup fuzz_filter_record fuzz_volume_answers fuzz_option_rebuild)

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz --target "${targets[@]}"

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
