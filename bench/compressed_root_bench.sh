#!/usr/bin/env bash
# A full format of an 8 GiB card image with a root image given raw, as .xz
# and as .zst (which the service unpacks while it writes), in one run.
#
#   bench/compressed_root_bench.sh [BIN_DIR] [ROOT_MIB] [ROUNDS]
#       (defaults: build/bin, 256, 3)
#
# Prints the median time of each and the ratios to the raw image's (goal:
# .zst at most 1.1), and the service's peak memory.  Each card's root copy
# 1 is compared with the raw image (cmp) and its ext4 partition checked.
set -euo pipefail
# shellcheck source=bench_lib.sh source-path=SCRIPTDIR
source "$(dirname "${BASH_SOURCE[0]}")/bench_lib.sh"

BIN=$(cd "${1:-build/bin}" && pwd)
ROOT_MIB=${2:-256}
ROUNDS=${3:-3}
require_programs "$BIN" tavrix tavrix-service tavrix-diskpart
for tool in xz zstd e2fsck cmp; do command -v "$tool" > /dev/null || { echo "missing $tool" >&2; exit 2; }; done

WORK=$(mktemp -d "${TMPDIR:-/tmp}/tavrix-bench-XXXXXX")
trap bench_cleanup EXIT

# A root image that compresses about 4:1, as a controller's file system does.
head -c $(((ROOT_MIB << 20) * 3 / 4)) /dev/urandom | base64 -w 76 > "$WORK/root.img"
truncate -s $((ROOT_MIB << 20)) "$WORK/root.img"
xz -T0 -6 -k -c "$WORK/root.img" > "$WORK/root.img.xz"
zstd -q -T0 -19 -c "$WORK/root.img" > "$WORK/root.img.zst"
make_format_inputs

declare -A times peaks
for ((round = 0; round < ROUNDS; round++)); do
  for kind in raw xz zst; do
    root="$WORK/root.img"
    [[ $kind == raw ]] || root="$WORK/root.img.$kind"
    # A failing format ends the script: the assignment carries its status.
    result=$(format_once "$kind" "$BIN" "$root" "$WORK/root.img")
    read -r t m <<< "$result"
    times[$kind]+="$t "
    peaks[$kind]=$m
  done
done
for kind in raw xz zst; do
  size=$(stat -c %s "$WORK/root.img")
  [[ $kind == raw ]] || size=$(stat -c %s "$WORK/root.img.$kind")
  printf '%-4s %6.1f MiB file: median %7.3f s, peak %6.1f MiB\n' "$kind" "$(awk -v b="$size" 'BEGIN { print b / 1048576 }')" \
    "$(median <<< "${times[$kind]}")" "$(awk -v k="${peaks[$kind]}" 'BEGIN { print k / 1024 }')"
done
awk -v r="$(median <<< "${times[raw]}")" -v x="$(median <<< "${times[xz]}")" -v z="$(median <<< "${times[zst]}")" \
  'BEGIN { printf "ratio to raw: .xz %.3f, .zst %.3f (goal: .zst at most 1.1)\n", x / r, z / r }'
