#!/usr/bin/env bash
# The main job: builds oxsim and runs the quickstart scenario on the hive in the user's state
# directory. Extra arguments go to `oxsim run` (for example --trace 5 or --json).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake --preset release >/dev/null
cmake --build --preset release --target oxsim >/dev/null
exec build/release/oxsim run "$@" examples/quickstart.json
