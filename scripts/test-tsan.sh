#!/usr/bin/env bash
# Builds the tests that run cards and sessions on several threads at once (the
# ctest label tsan, the CMake target tsan_tests) with ThreadSanitizer into
# build-tsan/ and runs them. Any report of ThreadSanitizer ends its test program
# with exit code 66, and this script then fails.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)

launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi

cmake -G Ninja -S . -B build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAVRIX_SANITIZE_THREAD=ON "${launcher[@]}"
ninja -C build-tsan -j"$jobs" tsan_tests

export TSAN_OPTIONS="halt_on_error=1:exitcode=66:second_deadlock_stack=1${TSAN_OPTIONS:+:$TSAN_OPTIONS}"
cd build-tsan
ctest -L tsan --no-tests=error --output-on-failure -j"$jobs"
