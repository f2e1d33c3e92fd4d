#!/usr/bin/env bash
# The full format of an 8 GiB card through the service (a 256 MiB raw root
# image, a 4 MiB boot image, a copy list of 2000 files of 100 MiB in all,
# written chunks only), once over an image file (the page cache, flushed
# where order matters) and once over a loop device of an image file of the
# same size (the card reader's path: exclusive, unbuffered, synchronous), in
# the same run.  Prints both wall times, their ratio and the service's device
# counters (TAVRIX_IO_COUNTS) for each.
#
#   bench/loop_format_bench.sh [BIN_DIR] [ROUNDS] [-- FORMAT_OPTION...]
#
# Options after "--" go to every `tavrix format` (e.g. --no-verify: the
# client reads the card back unless told not to).  Needs root (losetup).  Exits non-zero when a card fails
# its checks (sfdisk, e2fsck -fn, cmp of the root copies).
set -euo pipefail
# shellcheck source=bench_lib.sh source-path=SCRIPTDIR
source "$(dirname "${BASH_SOURCE[0]}")/bench_lib.sh"

BIN=$(cd "${1:-build/bin}" && pwd)
ROUNDS=${2:-2}
shift $(($# < 2 ? $# : 2))
[[ "${1:-}" == "--" ]] && shift
FORMAT_OPTIONS=("$@")
CARD_MIB=8192
FILES=2000
TOTAL_MIB=100
ROOT_MIB=256
require_programs "$BIN" tavrix tavrix-service tavrix-diskpart

WORK=$(mktemp -d "${TMPDIR:-/tmp}/tavrix-loop-format-XXXXXX")
trap bench_cleanup EXIT


make_tree "$WORK/tree" "$FILES" "$TOTAL_MIB"
"$BIN/tavrix" make-copy-list "$WORK/tree" / "$WORK/copy.list" > /dev/null
head -c $((ROOT_MIB << 20)) /dev/urandom > "$WORK/root.img"
{ printf '\xed\xfe\xed\xfe'; head -c $(((4 << 20) - 4)) /dev/urandom; } > "$WORK/boot.bin"

truncate -s $((CARD_MIB << 20)) "$WORK/image.img" "$WORK/backing.img"
LOOP=$(losetup --find --show --direct-io=on "$WORK/backing.img")
LOOPS+=("$LOOP")
mkdir "$WORK/tmp"
start_counted_service image "$BIN" "$WORK/image.img" "$WORK/tmp"
start_counted_service loop "$BIN" "$LOOP" "$WORK/tmp"

format() { # NAME CARD_FILE -> "SECONDS WRITES BYTES FLUSHES"
  # A card without a layout each time: the format partitions it afresh.
  wipe_layout "$2" "$CARD_MIB"
  local before t0 t1
  before=$(grep -c '^device io 03' "$WORK/$1.log" || true)
  t0=$(now)
  "$BIN/tavrix" --pipe "$WORK/$1.pipe" --quiet format --drive 0 --p1-sectors 131072 --p2-sectors 32768 \
    --boot "$WORK/boot.bin" --rootfs "$WORK/root.img" --copy-list "$WORK/copy.list" --written-chunks-only \
    "${FORMAT_OPTIONS[@]}" > "$WORK/format.out" 2>&1 || { cat "$WORK/format.out" >&2; exit 1; }
  t1=$(now)
  check_card "$1" "$2" "$WORK/root.img"
  local line
  line=$(grep '^device io 03' "$WORK/$1.log" | sed -n "$((before + 1))p")
  read -r writes bytes flushes <<< "$(sed -n \
    's/.*: \([0-9]*\) writes, \([0-9]*\) bytes written, .* \([0-9]*\) flushes/\1 \2 \3/p' <<< "$line")"
  echo "$(elapsed "$t0" "$t1") $writes $bytes $flushes"
}

best_image="" best_loop=""
for r in $(seq "$ROUNDS"); do
  read -r ti wi bi fli <<< "$(format image "$WORK/image.img")"
  read -r tl wl bl fl <<< "$(format loop "$WORK/backing.img")"
  best_image=$(min "$best_image" "$ti")
  best_loop=$(min "$best_loop" "$tl")
  echo "round $r: image file ${ti}s ($wi writes, $bi bytes, $fli flushes), loop device ${tl}s ($wl writes, $bl bytes, $fl flushes)"
done
awk -v i="$best_image" -v l="$best_loop" \
  'BEGIN { printf "best: image file %.2f s, loop device %.2f s, ratio loop / image %.2f\n", i, l, l / i }'
