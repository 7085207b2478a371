#!/usr/bin/env bash
# A short fuzz run for CI: build the libFuzzer target with clang, seed it from the archive
# builder and the saved regression inputs, run it for a minute or so on every core, and
# fail on any finding. The long runs are described in fuzz/README.md.
set -euo pipefail
cd "$(dirname "$0")/.."

need=()
for pkg in clang libclang-rt-14-dev; do
  dpkg -s "$pkg" >/dev/null 2>&1 || need+=("$pkg")
done
if ((${#need[@]})); then
  apt-get update -q
  DEBIAN_FRONTEND=noninteractive apt-get install -y -q "${need[@]}"
fi

build=build-fuzz
seconds=${ZIPSIEVE_FUZZ_SECONDS:-90}
jobs=$(nproc)
((jobs > 8)) && jobs=8

cmake -S . -B "$build" -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DZIPSIEVE_FUZZ=ON -DZIPSIEVE_TESTS=OFF
cmake --build "$build" -j"$jobs" --target zipsieve_fuzz zipsieve_fuzz_seeds

corpus="$build/fuzz-corpus"
artifacts="$PWD/$build/fuzz-artifacts"
rm -rf "$corpus" "$artifacts"
mkdir -p "$corpus" "$artifacts"
"$build/fuzz/zipsieve_fuzz_seeds" "$corpus"

# Every input that once found a fault runs again first.
regressions=(fuzz/regressions/*)
if [[ -e ${regressions[0]} ]]; then
  echo "== fuzz regressions"
  "$build/fuzz/zipsieve_fuzz" "${regressions[@]}"
fi

echo "== fuzz for ${seconds}s on $jobs processes"
"$build/fuzz/zipsieve_fuzz" "$corpus" -dict=fuzz/zip.dict -max_len=16384 -timeout=20 -rss_limit_mb=4096 \
  -fork="$jobs" -max_total_time="$seconds" -artifact_prefix="$artifacts/" -print_final_stats=1
if compgen -G "$artifacts/*" >/dev/null; then
  echo "fuzz findings:" >&2
  ls -l "$artifacts" >&2
  exit 1
fi
