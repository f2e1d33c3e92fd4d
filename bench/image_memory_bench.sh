#!/usr/bin/env bash
# The service's peak memory and time for a full format of an 8 GiB card
# image with a large root image, raw and as an LZMA container, against the
# same format without a root image; each run by this build and, when given,
# by a baseline build, in the same run of the script.
#
#   bench/image_memory_bench.sh [BIN_DIR] [BASELINE_BIN_DIR] [ROOT_MIB]
#       (defaults: build/bin, none, 1024)
#
# Peak memory is the service's VmHWM (max RSS) read from /proc when the
# format has answered.  Goal: at most 48 MiB above the run without a root
# image, whatever the image's size; the time at most 1.05x the baseline's.
# Each card's root copy 1 is compared with the image (cmp) and its ext4
# partition checked (e2fsck).
set -euo pipefail
# shellcheck source=bench_lib.sh source-path=SCRIPTDIR
source "$(dirname "${BASH_SOURCE[0]}")/bench_lib.sh"

BIN=$(cd "${1:-build/bin}" && pwd)
BASE=${2:-}
[[ -z "$BASE" ]] || BASE=$(cd "$BASE" && pwd)
ROOT_MIB=${3:-1024}
require_programs "$BIN" tavrix tavrix-service tavrix-diskpart
[[ -z "$BASE" ]] || require_programs "$BASE" tavrix tavrix-service tavrix-diskpart
for tool in xz e2fsck cmp; do command -v "$tool" > /dev/null || { echo "missing $tool" >&2; exit 2; }; done

WORK=$(mktemp -d "${TMPDIR:-/tmp}/tavrix-bench-XXXXXX")
trap bench_cleanup EXIT

# Inputs (not timed): a root image that compresses about 4:1, its LZMA
# container (properties, dictionary size, unpacked size, raw stream), a raw
# boot image.
head -c $(((ROOT_MIB << 20) * 3 / 4)) /dev/urandom | base64 -w 0 | head -c $((ROOT_MIB << 20)) > "$WORK/root.img"
{
  printf '\x5d\x00\x00\x80\x00'
  for shift in 0 8 16 24 32 40 48 56; do
    printf '%b' "\\x$(printf %02x $((((ROOT_MIB << 20) >> shift) & 255)))"
  done
  xz --format=raw --lzma1=preset=1 -c "$WORK/root.img"
} > "$WORK/root.rfc"
make_format_inputs

report() {
  local label=$1 bin=$2 result none_t none_m raw_t raw_m packed_t packed_m
  # A failing format ends the script: the assignments carry its status.
  result=$(format_once "$label-none" "$bin" "")
  read -r none_t none_m <<< "$result"
  result=$(format_once "$label-raw" "$bin" "$WORK/root.img")
  read -r raw_t raw_m <<< "$result"
  result=$(format_once "$label-lzma" "$bin" "$WORK/root.rfc" "$WORK/root.img")
  read -r packed_t packed_m <<< "$result"
  printf '%-9s no root image: %7.3f s %8.1f MiB\n' "$label" "$none_t" "$(awk -v k="$none_m" 'BEGIN { print k / 1024 }')"
  printf '%-9s raw %5d MiB:  %7.3f s %8.1f MiB (%+.1f MiB)\n' "$label" "$ROOT_MIB" "$raw_t" \
    "$(awk -v k="$raw_m" 'BEGIN { print k / 1024 }')" "$(awk -v a="$raw_m" -v b="$none_m" 'BEGIN { print (a - b) / 1024 }')"
  printf '%-9s LZMA %4d MiB:  %7.3f s %8.1f MiB (%+.1f MiB)\n' "$label" "$ROOT_MIB" "$packed_t" \
    "$(awk -v k="$packed_m" 'BEGIN { print k / 1024 }')" \
    "$(awk -v a="$packed_m" -v b="$none_m" 'BEGIN { print (a - b) / 1024 }')"
  eval "${label}_raw_t=$raw_t ${label}_packed_t=$packed_t"
}

echo "root image: $ROOT_MIB MiB raw, $(($(stat -c %s "$WORK/root.rfc") >> 20)) MiB as an LZMA container"
report this "$BIN"
if [[ -n "$BASE" ]]; then
  report baseline "$BASE"
  # shellcheck disable=SC2154 # set by report through eval
  awk -v a="$this_raw_t" -v b="$baseline_raw_t" -v c="$this_packed_t" -v d="$baseline_packed_t" \
    'BEGIN { printf "time ratio this / baseline: raw %.3f, LZMA %.3f (goal: at most 1.05)\n", a / b, c / d }'
fi
