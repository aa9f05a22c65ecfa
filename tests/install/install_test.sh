#!/usr/bin/env bash
# Installs the build into a scratch prefix, then builds and runs a small program outside the tree
# against the installed package twice: through find_package(oxflt) and through pkg-config.
# Usage: install_test.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
build=$1
source_dir=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix
cmake --install "$build" --prefix "$prefix" >/dev/null
for f in bin/oxsim include/oxflt/ox.h include/oxflt/ev.h include/oxkrnl/kernel.h include/oxkrnl/machine.h \
         lib/cmake/oxflt/oxfltConfig.cmake lib/pkgconfig/oxflt.pc; do
  [ -e "$prefix/$f" ] || { echo "FAIL: $f was not installed"; exit 1; }
done
ls "$prefix"/lib/liboxflt.so* "$prefix"/lib/liboxkrnl.so* >/dev/null

# find_package, from a copy of the consumer outside the tree.
cp -r "$source_dir/tests/install/consumer" "$work/consumer"
cmake -S "$work/consumer" -B "$work/consumer-build" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" \
      -DCMAKE_BUILD_TYPE=Debug >/dev/null
cmake --build "$work/consumer-build" >/dev/null
"$work/consumer-build/consumer"

# pkg-config.
PKG_CONFIG_PATH=$prefix/lib/pkgconfig
export PKG_CONFIG_PATH
# shellcheck disable=SC2046
c++ -std=c++20 "$work/consumer/consumer.cpp" -o "$work/consumer-pc" $(pkg-config --cflags --libs oxflt)
"$work/consumer-pc"

# Every installed header compiles on its own with the installed flags.
for header in "$prefix"/include/oxflt/*.h; do
  # shellcheck disable=SC2046
  echo "#include \"$(basename "$header")\"" | c++ -std=c++20 -fsyntax-only -x c++ - $(pkg-config --cflags oxflt) ||
    { echo "FAIL: $(basename "$header") does not compile on its own"; exit 1; }
done

# The installed host runs a scenario from its installed libraries.
"$prefix/bin/oxsim" run --hive "$work/hive.db" "$source_dir/examples/processes.json" >/dev/null
echo "installed package: find_package, pkg-config and oxsim work"
