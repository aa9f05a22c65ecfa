#!/usr/bin/env bash
# Static check of oxflt.sys: the export table is exactly include/oxflt.exports; every import is a
# routine of an allowed kernel module named in the allowed list; the image is a native-subsystem
# x64 image whose entry point is DriverEntry, with unwind data; no section is both writable and
# executable; and no object of the image carries static constructors or thread-local data, which
# the kernel never runs or sets up.
#
# check_image.sh IMAGE EXPORTS_LIST ALLOWED_IMPORTS OBJDUMP [OBJECT...]
set -euo pipefail
image=$1 exports=$2 allowed=$3 objdump=$4
shift 4
nm=${objdump%objdump}nm
fail=0
bad() { echo "image check: $*"; fail=1; }

headers=$("$objdump" -p "$image")
format=$("$objdump" -f "$image")

# Machine and format.
grep -q 'file format pei-x86-64' <<<"$format" || bad "not a PE32+ x86-64 image: $(grep 'file format' <<<"$format")"
grep -qE '^Magic\s+020b' <<<"$headers" || bad "optional header magic is not PE32+"
# Subsystem: 1, native.
grep -qE '^Subsystem\s+0+1\s' <<<"$headers" || bad "subsystem is not native: $(grep -E '^Subsystem' <<<"$headers")"
# A DLL-style image that moves and runs with no-execute data.
dllchars=$(awk '/^DllCharacteristics/ {print $2}' <<<"$headers")
(( (16#$dllchars & 0x0040) != 0 )) || bad "image is not DYNAMIC_BASE (DllCharacteristics $dllchars)"
(( (16#$dllchars & 0x0100) != 0 )) || bad "image is not NX_COMPAT (DllCharacteristics $dllchars)"

# Entry point: DriverEntry.
base=$(awk '/^ImageBase/ {print $2}' <<<"$headers")
entry=$(awk '/^AddressOfEntryPoint/ {print $2}' <<<"$headers")
driver_entry=$("$nm" "$image" | awk '$3 == "DriverEntry" {print $1}')
if [ -z "$driver_entry" ] || (( 16#$base + 16#$entry != 16#$driver_entry )); then
  bad "entry point ${base}+${entry} is not DriverEntry (${driver_entry:-missing})"
fi

# Exports: exactly the list.
actual_exports=$(awk '/^\[Ordinal\/Name Pointer\] Table/ {t=1; next} t && /^[ \t]*\[/ {print $NF; next} t {t=0}' <<<"$headers" | sort)
expected_exports=$(grep -vE '^\s*(#|$)' "$exports" | sort)
if [ "$actual_exports" != "$expected_exports" ]; then
  bad "export table differs from $exports:"
  diff <(echo "$expected_exports") <(echo "$actual_exports") | sed -n -e 's/^</  missing: /p' -e 's/^>/  unexpected: /p'
fi

# Imports: module and routine pairs, each allowed.
imports=$(awk '
  /^[ \t]*DLL Name:/ {dll=tolower($3); next}
  /^[ \t]*vma:[ \t]+Hint\/Ord/ {t=1; next}
  t && NF == 0 {t=0; next}
  t && NF >= 3 {print dll, $3}' <<<"$headers" | sort -u)
allowed_imports=$({ grep -vE '^\s*(#|$)' "$allowed" || true; } | awk '{print tolower($1), $2}' | sort -u)
[ -n "$imports" ] || bad "no imports found"
while read -r module routine; do
  [ -z "$module" ] && continue
  grep -qxF "$module $routine" <<<"$allowed_imports" ||
    bad "import not allowed: $module $routine (a new kernel dependency: list it in $(basename "$allowed") once it is meant)"
done <<<"$imports"
stale=$(comm -13 <(echo "$imports") <(echo "$allowed_imports") || true)
[ -z "$stale" ] || echo "image check: allowed but not imported (the list may shrink): $(echo $stale)"

# Sections: none writable and executable.
while read -r name flags; do
  if [[ $flags == *CODE* && $flags != *READONLY* ]]; then bad "section $name is writable and executable"; fi
done < <("$objdump" -h "$image" | awk '/^ *[0-9]+ / {name=$2; getline; print name, $0}')

# x64 unwind data: without it the kernel cannot dispatch an exception through the library's frames
# to a guarded region's handler, nor walk a stack that passes through them.
"$objdump" -h "$image" | grep -qE '^ *[0-9]+ \.pdata ' || bad "no .pdata section: the image has no unwind data"

# No static constructors, destructors or thread-local data in any object of the image.
for object in "$@"; do
  sections=$("$objdump" -h "$object" | awk '/^ *[0-9]+ / {print $2}')
  if found=$(grep -E '^(\.ctors|\.dtors|\.init_array|\.fini_array|\.CRT\$X|\.tls)' <<<"$sections"); then
    bad "$(basename "$object") has $(echo $found): a static constructor, destructor or thread-local would never run"
  fi
done

if [ $fail -eq 0 ]; then
  echo "image check: $(basename "$image") passes: $(grep -c . <<<"$actual_exports") exports, $(grep -c . <<<"$imports") imports from $(awk '{print $1}' <<<"$imports" | sort -u | tr '\n' ' ')"
fi
exit $fail
