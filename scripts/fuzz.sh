#!/usr/bin/env bash
# Builds the fuzz targets with clang, libFuzzer, ASan and UBSan, and runs each for the given
# number of seconds (default 180): `scripts/fuzz.sh [seconds] [harness...]`. Each run starts from
# the seeds in fuzz/corpus and the inputs in fuzz/regressions, and grows a working corpus under
# build/fuzz/corpus; a failing input is written to build/fuzz/artifacts and fails the script.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-180}
shift || true
harnesses=("$@")
[ ${#harnesses[@]} -gt 0 ] || harnesses=(client_lines request connections screen pattern)
export PATH="$PWD/.venv/bin:$PATH"
# ccache sees the ignore list's name on the command line, not what it says.
export CCACHE_EXTRAFILES=$PWD/fuzz/sanitizer_ignore.txt

cmake -S . -B build/fuzz -G Ninja -DCMAKE_CXX_COMPILER=clang++-14 -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DKELTO_FUZZ=ON -DKELTO_BUILD_TESTS=OFF >/dev/null
cmake --build build/fuzz -j "$(nproc)" --target "${harnesses[@]/%/_fuzzer}"

declare -A dictionary=([client_lines]=protocol [request]=protocol [connections]=protocol [screen]=screen [pattern]=pattern)
export ASAN_OPTIONS=detect_leaks=1:allocator_may_return_null=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
for name in "${harnesses[@]}"; do
  work=build/fuzz/corpus/$name
  artifacts=build/fuzz/artifacts/$name
  mkdir -p "$work" "$artifacts"
  seeds=(fuzz/corpus/"$name")
  [ -d fuzz/regressions/"$name" ] && seeds+=(fuzz/regressions/"$name")
  echo "== $name: ${seconds}s"
  log=build/fuzz/$name.log
  if ! build/fuzz/fuzz/"${name}"_fuzzer "$work" "${seeds[@]}" -max_total_time="$seconds" \
      -dict=fuzz/dict/"${dictionary[$name]}".dict -max_len=4096 -timeout=10 -rss_limit_mb=2048 \
      -artifact_prefix="$artifacts"/ -print_final_stats=1 >"$log" 2>&1; then
    tail -n 60 "$log"
    echo "fuzz: $name failed; the input is in $artifacts" >&2
    exit 1
  fi
  grep -E '^stat::(number_of_executed_units|average_exec_per_sec|peak_rss_mb)|^#[0-9]+.*DONE' "$log" \
    | tr '\n' ' '
  echo
done
