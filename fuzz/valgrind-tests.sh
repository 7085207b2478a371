#!/usr/bin/env bash
# Runs the whole test suite with every run of the binary under valgrind's memcheck: any
# invalid access, use of uninitialised memory, or leaked block fails the test that ran it
# (exit status 99), and valgrind's report is kept in the log directory.
# Usage: fuzz/valgrind-tests.sh [BUILD_DIR]   (default build-valgrind; slow: see README)
set -euo pipefail
cd "$(dirname "$0")/.."

if ! command -v valgrind >/dev/null; then
  apt-get update -q
  DEBIAN_FRONTEND=noninteractive apt-get install -y -q valgrind
fi

build=${1:-build-valgrind}
jobs=$(nproc)
# Every run of the binary is some fifty times slower under memcheck: the sweeps get the time.
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZIPSIEVE_TEST_TIMEOUT=2400
cmake --build "$build" -j"$jobs"

logs="$PWD/$build/valgrind-logs"
rm -rf "$logs"
mkdir -p "$logs"
export ZIPSIEVE_WRAPPER="valgrind -q --error-exitcode=99 --leak-check=full --show-leak-kinds=all \
--errors-for-leak-kinds=definite,indirect,possible --track-fds=no --log-file=$logs/vg-%p.log"
status=0
ctest --test-dir "$build" --output-on-failure -j"$jobs" || status=$?

reports=$(find "$logs" -name 'vg-*.log' -size +0 | sort)
if [[ -n $reports ]]; then
  echo "valgrind reported errors:" >&2
  for f in $reports; do
    echo "== $f" >&2
    head -40 "$f" >&2
  done
  status=1
fi
runs=$(find "$logs" -name 'vg-*.log' | wc -l)
echo "valgrind: $runs runs of the binary, $(wc -w <<<"$reports") with reports"
exit "$status"
