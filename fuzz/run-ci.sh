#!/usr/bin/env bash
# A short fuzz run for CI: build the libFuzzer targets with clang, replay the saved findings
# and the seeds from the archive builder, run the differential target for a fixed number of
# inputs on up to 8 cores, and fail on any finding. The long runs are described in fuzz/README.md.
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
jobs=$(nproc)
((jobs > 8)) && jobs=8
diffRuns=${ZIPSIEVE_FUZZ_DIFF_RUNS:-4000}

cmake -S . -B "$build" -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DZIPSIEVE_FUZZ=ON -DZIPSIEVE_TESTS=OFF
cmake --build "$build" -j"$jobs" --target zipsieve_fuzz zipsieve_fuzz_fastpath zipsieve_fuzz_library zipsieve_fuzz_seeds

seeds="$build/fuzz-seeds"
artifacts="$PWD/$build/fuzz-artifacts"
rm -rf "$seeds" "$artifacts" "$build"/fuzz-corpus-*
mkdir -p "$seeds" "$artifacts"
"$build/fuzz/zipsieve_fuzz_seeds" "$seeds"

# Every input that once found a fault runs again first, through both targets.
regressions=(fuzz/regressions/*)
if [[ -e ${regressions[0]} ]]; then
  echo "== fuzz regressions"
  "$build/fuzz/zipsieve_fuzz" "${regressions[@]}"
  "$build/fuzz/zipsieve_fuzz_fastpath" "${regressions[@]}"
  "$build/fuzz/zipsieve_fuzz_library" "${regressions[@]}"
fi

# The main target runs every seed once. The differential target (the fast path of deflate
# against zlib alone) fuzzes on one process per seed, each on a corpus of its own, for a fixed
# number of inputs. Long runs of both, which find what is new, are for the developer's
# machine (fuzz/README.md).
echo "== fuzz: the seeds through the main target, $jobs x $diffRuns differential runs"
"$build/fuzz/zipsieve_fuzz" "$seeds" -runs=0
"$build/fuzz/zipsieve_fuzz_library" "$seeds" -runs=0
pids=()
for ((seed = 1; seed <= jobs; seed++)); do
  corpus="$build/fuzz-corpus-$seed"
  cp -r "$seeds" "$corpus"
  "$build/fuzz/zipsieve_fuzz_fastpath" "$corpus" -seed="$seed" -runs="$diffRuns" -dict=fuzz/zip.dict \
    -max_len=16384 -timeout=20 -rss_limit_mb=4096 -artifact_prefix="$artifacts/" -print_final_stats=1 \
    >"$build/fuzz-$seed.log" 2>&1 &
  pids+=($!)
done
failed=0
for ((i = 0; i < ${#pids[@]}; i++)); do
  if ! wait "${pids[i]}"; then
    failed=1
    echo "fuzz process $((i + 1)) failed:" >&2
    tail -n 60 "$build/fuzz-$((i + 1)).log" >&2
  fi
done
tail -n 3 "$build"/fuzz-*.log
if ((failed)) || compgen -G "$artifacts/*" >/dev/null; then
  echo "fuzz findings:" >&2
  ls -l "$artifacts" >&2
  exit 1
fi
