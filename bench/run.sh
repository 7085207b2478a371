#!/usr/bin/env bash
# run.sh - the benchmark in one command: installs the peers it needs from Debian, builds
# zipsieve (unless given one), the floors and the runner, makes the archives, times every
# tool round by round, and writes the tables and the charts. Everything generated goes below
# bench/out/; the full run's results.md and results*.png go to bench/
#
#   bench/run.sh [--quick] [--zipsieve PATH | --rev REV] [--rounds N] [--seed N]
#                [--only W1,W2,...] [--no-sync] [--no-install]
#
#   --quick        small archives, 3 rounds, under a minute; results in bench/out/quick/
#   --zipsieve P   time this binary instead of building one
#   --rev REV      build zipsieve from commit REV (git archive) instead of the working tree
#   --rounds N     rounds (default 5, quick 3)
#   --seed N       generator seed (default 1); archives are cached by seed and size
#   --only LIST    only these workloads (W1 W1s W2 W2s W3 W4 W5 W6; compression methods:
#                  M9 M12 M14 M93 M95)
#   --also N=PATH  time another zipsieve binary too, as the row "zipsieve d (N)"; repeatable
#   --tools LIST   only these rows, by key: zs zsr zs:N unzip bsdtar pyzip 7z f_inflate
#                  f_write f_copy zst unzip_t 7z_t (zipsieve d and the --also rows are
#                  always timed)
#   --no-sync      runs back to back, as a machine that has written nothing in between: no
#                  sync and no fresh read of the archive before each run (by default the
#                  previous output is deleted, the file system synced and the archive read
#                  back into the page cache before every run)
#   --results F    write the tables to F, with the charts and the raw timings (JSON) beside it;
#                  a run replaces the sections of F (deflate and stored, compression methods)
#                  whose workloads it ran and keeps the others
#   --no-install   do not apt-get install missing peers
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/.." && pwd)
out=$here/out

quick=() zipsieve="" rev="" install=1 pass=()
while (($#)); do
  case $1 in
    --quick) quick=(--quick) ;;
    --zipsieve) zipsieve=$(realpath "$2"); shift ;;
    --rev) rev=$2; shift ;;
    --rounds | --seed | --only | --also | --tools | --results) pass+=("$1" "$2"); shift ;;
    --no-sync) pass+=("$1") ;;
    --no-install) install=0 ;;
    -h | --help) sed -n '2,/^set -e/p' "$0" | sed '$d; s/^# \{0,1\}//'; exit 0 ;;
    *) echo "run.sh: unknown option $1 (try --help)" >&2; exit 2 ;;
  esac
  shift
done

# The peers and what the bench itself needs, as Debian packages.
need=()
have() { command -v "$1" >/dev/null 2>&1; }
have unzip || need+=(unzip)
have bsdtar || need+=(libarchive-tools)
have 7zz || have 7z || need+=(7zip)
have zstd || need+=(zstd)
have g++ || need+=(g++)
have cmake || need+=(cmake make)
have /usr/bin/python3 || need+=(python3)
[[ -e /usr/include/zlib.h ]] || need+=(zlib1g-dev)
# The floors decode each method with its own library.
[[ -e /usr/include/bzlib.h ]] || need+=(libbz2-dev)
[[ -e /usr/include/lzma.h ]] || need+=(liblzma-dev)
[[ -e /usr/include/zstd.h ]] || need+=(libzstd-dev)
/usr/bin/python3 -c 'import matplotlib' 2>/dev/null || need+=(python3-matplotlib)
if ((${#need[@]})); then
  if ((!install)); then
    echo "run.sh: missing packages: ${need[*]}" >&2; exit 1
  fi
  sudo=(); ((EUID == 0)) || sudo=(sudo)
  echo "== installing ${need[*]}"
  "${sudo[@]}" apt-get update -q
  DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -q "${need[@]}"
fi

mkdir -p "$out/bin"
revision=""
if [[ -z $zipsieve ]]; then
  if [[ -n $rev ]]; then
    src=$out/src-$rev build=$out/build-$rev
    rm -rf "$src" && mkdir -p "$src"
    git -C "$top" archive "$rev" | tar -x -C "$src"
    revision="$(git -C "$top" rev-parse --short "$rev") (git archive)"
  else
    src=$top build=$out/build
  fi
  echo "== building zipsieve from $src in $build"
  cmake -S "$src" -B "$build" -DCMAKE_BUILD_TYPE=Release -DZIPSIEVE_TESTS=OFF >"$out/cmake.log"
  jobs=$(nproc); ((jobs > 8)) && jobs=8  # the machine is shared
  cmake --build "$build" -j"$jobs" >>"$out/cmake.log"
  zipsieve=$build/zipsieve
else
  revision="given binary"
fi
[[ -x $zipsieve ]] || { echo "run.sh: no zipsieve binary at $zipsieve" >&2; exit 1; }

echo "== building the floors and the runner"
g++ -std=c++17 -O2 -Wall -Wextra -o "$out/bin/floors" "$here/floors.cpp" -lz -lbz2 -llzma -lzstd
g++ -std=c++17 -O2 -Wall -Wextra -o "$out/bin/measure" "$here/measure.cpp"

echo "== running"
args=(--zipsieve "$zipsieve" --floors "$out/bin/floors" --measure "$out/bin/measure" --out "$out")
[[ -n $revision ]] && args+=(--revision "$revision")
exec /usr/bin/python3 "$here/bench.py" "${args[@]}" "${quick[@]}" "${pass[@]}"
