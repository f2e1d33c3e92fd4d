#!/usr/bin/env bash
# The Windows build: cross-builds the executables and the Windows tests with
# mingw-w64 into build-win/, then runs the tests under Wine in a throw-away
# prefix whose Wine server is shut down at the end.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)

cmake -G Ninja -S . -B build-win -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake -DCMAKE_BUILD_TYPE=RelWithDebInfo
ninja -C build-win -j"$jobs"

# Headless Wine in a prefix of our own (created with mode 0700, owned by us).
WINEPREFIX=$(mktemp -d "${TMPDIR:-/tmp}/tavrix-wine.XXXXXX")
export WINEPREFIX WINEDEBUG=-all WINEARCH=win64
unset DISPLAY WAYLAND_DISPLAY
shutdown_wine() {
  wineserver -k 2>/dev/null || true
  wineserver -w 2>/dev/null || true
  rm -rf "$WINEPREFIX"
}
trap shutdown_wine EXIT

# The persistent server keeps its output descriptors: they must not be ours.
wineserver -p </dev/null >/dev/null 2>&1
wineboot -i </dev/null >/dev/null 2>&1

(cd build-win && ctest --output-on-failure -j"$jobs")
