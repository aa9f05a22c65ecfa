#!/usr/bin/env bash
# oxsim as a user runs it: errors named with exit 2, a hive that is killed in the middle of a
# scenario's registry section keeps none of it, and runs that share a hive wait for each other.
# Usage: oxsim_cli_test.sh OXSIM SOURCE_DIR
set -uo pipefail
oxsim=$1
source_dir=$2
work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill -9 "$pid" 2>/dev/null; done
  chmod -R u+w "$work" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

# expect CODE PATTERN COMMAND...: the command exits with CODE and prints PATTERN (stdout or stderr).
expect() {
  local code=$1 pattern=$2
  shift 2
  local out rc
  out=$("$@" 2>&1)
  rc=$?
  [ "$rc" -eq "$code" ] || fail "$* exited $rc, not $code: $out"
  grep -q -- "$pattern" <<<"$out" || fail "$* did not say \"$pattern\": $out"
}

hive=$work/hive.db
params='HKLM\SYSTEM\CurrentControlSet\Services\oxflt\Parameters'

expect 2 'unknown command "frob"' "$oxsim" frob x
expect 2 'unknown command "reg frob"' "$oxsim" reg frob
expect 2 'A subcommand is required' "$oxsim"
expect 2 'does not exist' "$oxsim" reg import --hive "$hive" "$work/missing.reg"
expect 0 'validate' "$oxsim" --help
expect 2 'is a folder' "$oxsim" run --hive "$hive" "$work"
expect 2 'not a regular file' "$oxsim" run --hive /dev/null "$source_dir/examples/processes.json"
[ ! -e /dev/null-journal ] && [ ! -e /dev/null-wal ] || fail "a journal was made beside /dev/null"
: >"$work/read-only.db"
chmod 444 "$work/read-only.db"
expect 2 'read-only' "$oxsim" run --hive "$work/read-only.db" "$source_dir/examples/processes.json"
expect 2 '32-bit flags' "$oxsim" run --hive "$hive" --trace 5:0x100000000 "$source_dir/examples/processes.json"
expect 1 'STATUS_OBJECT_NAME_NOT_FOUND' "$oxsim" reg query --hive "$hive" 'HKLM\SOFTWARE\Missing'
expect 1 'cannot write .*No such file or directory' "$oxsim" reg export --hive "$hive" -o "$work/missing/out.reg" 'HKLM\SOFTWARE'
expect 0 'valid' "$oxsim" validate "$source_dir/examples/quickstart.json"
for example in "$source_dir"/examples/*.json; do
  expect 0 'valid' "$oxsim" validate "$example"
done
printf '{"steps": [{"note": "a"},\n {"nope": 1}]}' >"$work/bad.json"
expect 2 'bad.json:2:11: error: unknown member "nope"' "$oxsim" validate "$work/bad.json"

# Killed inside the registry section: the host holds once every change is made, before the commit.
cat >"$work/section.json" <<'JSON'
{"registry": [
  {"key": "Parameters", "value": "First", "dword": 1},
  {"key": "Parameters\\Sub", "create": true},
  {"key": "Parameters", "value": "Last", "string": "end"}
]}
JSON
cat >"$work/count.json" <<'JSON'
{"registry": [{"key": "Parameters", "value": "Runs", "increment": 1}]}
JSON
OXSIM_HOLD_BEFORE_COMMIT=$work/holding "$oxsim" run --hive "$hive" "$work/section.json" >/dev/null 2>&1 &
holder=$!
pids+=("$holder")
until [ -e "$work/holding" ] || ! kill -0 "$holder" 2>/dev/null; do sleep 0.01; done
[ -e "$work/holding" ] || fail "the holding run ended before its registry section was made"
# A second run on the held hive waits for it (the busy time-out is far longer than this test).
"$oxsim" run --hive "$hive" "$work/count.json" >"$work/waiter.out" 2>&1 &
waiter=$!
pids+=("$waiter")
# It says that it waits; until the holder is killed it can do nothing else.
until grep -q 'waiting up to' "$work/waiter.out" || ! kill -0 "$waiter" 2>/dev/null; do sleep 0.01; done
kill -0 "$waiter" 2>/dev/null || fail "the second run did not wait for the held hive: $(cat "$work/waiter.out")"
kill -9 "$holder"
wait "$holder" 2>/dev/null
wait "$waiter"
rc=$?
[ "$rc" -eq 0 ] || fail "the waiting run exited $rc: $(cat "$work/waiter.out")"
grep -q 'is in use by another machine; waiting up to 10000 ms' "$work/waiter.out" || fail "the waiting run did not say it waits: $(cat "$work/waiter.out")"
listing=$("$oxsim" reg query --hive "$hive" -s "$params" 2>&1)
grep -q 'First\|Last\|Sub' <<<"$listing" && fail "part of the killed registry section was kept: $listing"
grep -q 'Runs    REG_DWORD    0x1' <<<"$listing" || fail "the waiting run's change is missing: $listing"

# Two runs started together on one hive both succeed.
"$oxsim" run --hive "$hive" "$work/count.json" >"$work/a.out" 2>&1 &
a=$!
"$oxsim" run --hive "$hive" "$work/count.json" >"$work/b.out" 2>&1 &
b=$!
pids+=("$a" "$b")
wait "$a" || fail "first of two runs together failed: $(cat "$work/a.out")"
wait "$b" || fail "second of two runs together failed: $(cat "$work/b.out")"
"$oxsim" reg query --hive "$hive" "$params" | grep -q 'Runs    REG_DWORD    0x3' || fail "two runs together did not both count"

[ "$failures" -eq 0 ] && echo "oxsim command line: all passed"
exit "$failures"
