#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ with clang into build-fuzz/ and runs each one
# for SECONDS (default 60) from a seed corpus made at run time (fuzz/seeds/NAME.sh).
# An input that crashes, leaks, hangs or trips a sanitizer is kept as
# build-fuzz/crashes/NAME-* and the script exits non-zero.
#
#   scripts/fuzz.sh [SECONDS] [NAME...]      (default: every target)
#
# A longer run by hand: scripts/fuzz.sh 3600 ext4kit. The corpus grows in
# build-fuzz/corpus/NAME across runs.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
shift || true

cmake -G Ninja -S . -B build-fuzz -DTAVRIX_FUZZ=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ > /dev/null
ninja -C build-fuzz -j"$(nproc)"

targets=("$@")
if [[ ${#targets[@]} -eq 0 ]]; then
  for bin in build-fuzz/bin/fuzz_*; do targets+=("${bin##*/fuzz_}"); done
fi

mkdir -p build-fuzz/crashes
status=0
for name in "${targets[@]}"; do
  corpus=build-fuzz/corpus/$name
  seeds=build-fuzz/seeds/$name
  mkdir -p "$corpus"
  rm -rf "$seeds"
  mkdir -p "$seeds"
  [[ -x fuzz/seeds/$name.sh ]] && "fuzz/seeds/$name.sh" "$seeds"
  options=()
  [[ -f fuzz/$name.options ]] && read -r -a options < "fuzz/$name.options"
  echo "fuzz_$name: ${seconds}s"
  if ! build-fuzz/bin/fuzz_"$name" "${options[@]}" -max_total_time="$seconds" -print_final_stats=1 \
      -artifact_prefix="build-fuzz/crashes/$name-" "$corpus" "$seeds" > "build-fuzz/$name.log" 2>&1; then
    tail -n 60 "build-fuzz/$name.log"
    echo "fuzz_$name: FAILED (input in build-fuzz/crashes/)"
    status=1
  else
    grep -E "^stat::number_of_executed_units|^stat::peak_rss_mb" "build-fuzz/$name.log" || true
    echo "fuzz_$name: no crash"
  fi
done
exit $status
