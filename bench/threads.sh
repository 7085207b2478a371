#!/usr/bin/env bash
# The thread-scaling table of bench/results.md: wall seconds of `zipsieve d` on the full
# archives (made by bench/run.sh first) with 1, 2, 4 and 8 threads and with zlib alone on one
# thread, the median of ROUNDS runs each, every run into a fresh directory with the archive in
# the page cache. Prints the table's rows in Markdown.
#   bench/threads.sh [ZIPSIEVE] [ROUNDS]
set -euo pipefail
here=$(dirname "$0")
zs=$(realpath "${1:-$here/out/build/zipsieve}")
cd "$here"
rounds=${2:-3}
[[ -x $zs ]] || { echo "no zipsieve at $zs: run bench/run.sh first, or name one" >&2; exit 2; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# One run's wall seconds.
timed() {
  rm -rf "$work/x" && mkdir "$work/x"
  local start end
  start=$(date +%s.%N)
  (cd "$work/x" && "$zs" "$@" >/dev/null 2>&1) || true
  end=$(date +%s.%N)
  awk -v a="$start" -v b="$end" 'BEGIN {print b - a}'
}

median() { sort -n | awk '{v[NR] = $1} END {printf "%.2f", NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }

echo "| workload | 1 thread | 2 | 4 | 8 | zlib alone, 1 thread |"
echo "|---|---:|---:|---:|---:|---:|"
for w in W1 W1s W2 W2s W3 W5 W6; do
  archive=$(ls out/archives/"$w"-seed1-*.zip 2>/dev/null | head -n 1 || true)  # a workload not made is left out
  [[ -n $archive ]] || continue
  cat "$archive" >/dev/null
  row="| $w"
  for opts in "--threads=1" "--threads=2" "--threads=4" "--threads=8" "--zlib-only --threads=1"; do
    # shellcheck disable=SC2086
    m=$(for ((r = 0; r < rounds; r++)); do timed $opts d "$PWD/$archive"; done | median)
    row+=" | $m"
  done
  echo "$row |"
done
