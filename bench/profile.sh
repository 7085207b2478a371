#!/usr/bin/env bash
# profile.sh - where zipsieve's time goes on each benchmark workload: a sampled profile
# (perf with the cpu-clock software event, which works where hardware counters do not) and
# a count of system calls (strace -c), each from one run in a fresh directory with the
# archive in the page cache. Reports go to bench/out/profile/MODE/.
#
#   bench/profile.sh [--zipsieve PATH] [--mode d|r] [--quick] [--only W1,W2,...]
#
# The archives are run.sh's (made on first use); the default binary is the one run.sh built.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
out=$here/out
zipsieve=$out/build/zipsieve mode=d quick=() only=""
while (($#)); do
  case $1 in
    --zipsieve) zipsieve=$(realpath "$2"); shift ;;
    --mode) mode=$2; shift ;;
    --quick) quick=(--quick) ;;
    --only) only=$2; shift ;;
    *) echo "profile.sh: unknown option $1" >&2; exit 2 ;;
  esac
  shift
done
[[ -x $zipsieve ]] || { echo "profile.sh: no zipsieve at $zipsieve (run bench/run.sh first)" >&2; exit 1; }
[[ -x $out/bin/measure ]] || { echo "profile.sh: no runner in $out/bin (run bench/run.sh first)" >&2; exit 1; }
command -v perf >/dev/null || { echo "profile.sh: perf is missing (apt-get install linux-perf)" >&2; exit 1; }

prof=$out/profile/$mode
work=$out/x/profile
mkdir -p "$prof"
gen_args=(--out "$out/archives" "${quick[@]}")
[[ -n $only ]] && gen_args+=(--only "$only")

/usr/bin/python3 "$here/gen.py" "${gen_args[@]}" | while read -r wl archive _; do
  cat "$archive" >/dev/null
  rm -rf "$work" && mkdir -p "$work"
  # The runner touches memory first, as in the timed runs (see measure.cpp).
  "$out/bin/measure" -t $((1536 << 20)) "$work" /dev/null /dev/null \
    perf record -q -e cpu-clock -F 4000 -o "$prof/$wl.data" -- "$zipsieve" "$mode" "$archive" >/dev/null
  rm -rf "$work" && sync && mkdir -p "$work"
  (cd "$work" && strace -c -o "$prof/$wl.syscalls" "$zipsieve" "$mode" "$archive" 2>/dev/null)
  rm -rf "$work" && sync
  {
    echo "## zipsieve $mode, $wl: $archive"
    echo
    echo "### by object"
    perf report -i "$prof/$wl.data" --stdio --no-children --sort dso --percent-limit 0.5 2>/dev/null | grep -v '^#' | grep -v '^$'
    echo
    echo "### by symbol (>= 0.5%)"
    perf report -i "$prof/$wl.data" --stdio --no-children --sort dso,symbol --percent-limit 0.5 2>/dev/null | grep -v '^#' | grep -v '^$'
    echo
    echo "### system calls"
    head -n 25 "$prof/$wl.syscalls"
    echo
  } >"$prof/$wl.txt"
  echo "profiled $wl: $prof/$wl.txt"
done
rm -rf "$work"
