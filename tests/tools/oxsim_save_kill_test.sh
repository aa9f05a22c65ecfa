#!/usr/bin/env bash
# A real oxsim killed with SIGKILL at random moments while it saves a client again and again
# (8,000 permanent filters: a value and a continuation chunk, suspended and resumed between the
# saves): every next run restores the client whole, as one of the two states it was saved in.
# Usage: oxsim_save_kill_test.sh OXSIM
set -uo pipefail
oxsim=$1
work=$(mktemp -d)
pid=
cleanup() {
  [ -n "$pid" ] && kill -9 "$pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
hive=$work/hive.db

client='"name": "big", "guid": "{6F780000-0000-4000-8000-00000000B001}", "priority": 3,
  "filters": [{"permanentId": "{6F780000-0000-4000-8000-000000010000}", "facility": 16, "operation": 1, "repeat": 8000}]'
steps=$(for i in $(seq 1 60); do printf '{"client": "big", "do": "suspend"}, {"client": "big", "do": "save"}, {"client": "big", "do": "resume"}, {"client": "big", "do": "save"}, '; done)
cat >"$work/saves.json" <<JSON
{"persistence": {"clients": [{$client, "save": true}], "steps": [${steps%, }]}}
JSON
cat >"$work/check.json" <<JSON
{"persistence": {"clients": [{$client}]}}
JSON

"$oxsim" run --hive "$hive" "$work/saves.json" >/dev/null || { echo "FAIL: the first run failed"; exit 1; }
failures=0
for round in $(seq 1 8); do
  "$oxsim" run --hive "$hive" "$work/saves.json" >/dev/null 2>&1 &
  pid=$!
  sleep "0.$((RANDOM % 9 + 1))"
  kill -9 "$pid" 2>/dev/null
  wait "$pid" 2>/dev/null
  pid=
  out=$("$oxsim" run --json --hive "$hive" "$work/check.json")
  if ! python3 - "$out" <<'PY'
import json, sys
client = json.loads(sys.argv[1])["persistence"]["clients"][0]
ok = client.get("outcome") == "restored" and client.get("filters") == 8000 and client.get("flags") in ("0x00000003", "0x0000000B")
sys.exit(0 if ok else 1)
PY
  then
    echo "FAIL: round $round: the client did not come back whole: $(grep -o '"clients".\{0,300\}' <<<"$out")"
    failures=$((failures + 1))
  fi
done
[ "$failures" -eq 0 ] && echo "every run after a kill restored the client whole"
exit "$failures"
