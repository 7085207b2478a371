#!/usr/bin/env bash
# Installs the built project into a scratch prefix and builds programs outside it against the
# installed library: with find_package (shared and static), with pkg-config (C++ and C99), and
# imports the Python module from the prefix; each reads the same archive.
# Usage: install_test.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
build=$1
src=$2
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
prefix=$scratch/prefix
cmake --install "$build" --prefix "$prefix" >/dev/null

archive=$src/examples/sample.zip
want=$'hello.txt 24 intact\nnotes/ 0 intact\nnotes/lines.txt 18893 intact\nnotes/stored.txt 18 intact'
check() {  # name, then the command that reads the archive on standard input
  local name=$1
  shift
  local got
  got=$("$@" <"$archive")
  if [[ "$got" != "$want" ]]; then
    echo "FAIL: $name gave:"
    echo "$got"
    exit 1
  fi
  echo "ok: $name"
}

soname=$(readelf -d "$prefix"/lib*/libzipsieve.so | sed -n 's/.*SONAME.*\[\(.*\)\]/\1/p')
[[ "$soname" == libzipsieve.so.* ]] || { echo "FAIL: SONAME '$soname'"; exit 1; }
echo "ok: SONAME $soname"

cmake -S "$src/tests/install" -B "$scratch/app" -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$scratch/app" >/dev/null
check "find_package, shared" "$scratch/app/outside_shared"
check "find_package, static" "$scratch/app/outside_static"

export PKG_CONFIG_PATH=$(dirname "$(find "$prefix" -name zipsieve.pc)")
libdir=$(pkg-config --variable=libdir zipsieve)
# shellcheck disable=SC2046
g++ -std=c++20 "$src/tests/install/outside.cpp" -o "$scratch/pc_cpp" $(pkg-config --cflags --libs zipsieve) -Wl,-rpath,"$libdir"
check "pkg-config, C++" "$scratch/pc_cpp"
# shellcheck disable=SC2046
gcc -std=c99 -pedantic -Wall -Werror "$src/tests/install/outside.c" -o "$scratch/pc_c" $(pkg-config --cflags --libs zipsieve) -Wl,-rpath,"$libdir"
check "pkg-config, C99" "$scratch/pc_c"

unset ZIPSIEVE_LIBRARY
pypath=$(dirname "$(dirname "$(find "$prefix" -name __init__.py -path '*zipsieve*')")")
check "Python from the prefix" env PYTHONPATH="$pypath" python3 -c '
import sys, zipsieve
for e in zipsieve.entries(sys.stdin.buffer):
    print(e.name, len(e.read()), e.outcome.result)
assert zipsieve._lib._name.startswith(sys.argv[1]), zipsieve._lib._name
' "$prefix"
