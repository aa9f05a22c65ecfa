#!/usr/bin/env bash
# The main job: builds oxsim and runs the quickstart scenario on the hive in the user's state
# directory. Extra arguments go to `oxsim run` (for example --trace 5 or --json).
# The build is quiet when it succeeds; when it fails, its output (with the compiler's errors) is
# shown and the script exits with the build's status.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
log=$(mktemp)
trap 'rm -f "$log"' EXIT
quiet() {
  if ! "$@" >"$log" 2>&1; then
    cat "$log" >&2
    echo "quickstart: '$*' failed" >&2
    exit 1
  fi
}
quiet cmake --preset release
quiet cmake --build --preset release --target oxsim
rm -f "$log"
trap - EXIT
exec build/release/oxsim run "$@" examples/quickstart.json
