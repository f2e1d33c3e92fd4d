#!/usr/bin/env bash
# CopyToDisk of the 2000-file / 100 MiB tree over a loop device: the path a
# card reader takes (an exclusive, unbuffered, synchronous block device),
# against the Linux kernel copying the same tree into the same partition of
# the same loop device (mount, cp -r, umount) in the same run.  Every round
# starts from a freshly formatted data partition (a full format through the
# service, written chunks only).
#
#   bench/loop_copy_bench.sh [BIN_DIR] [BASELINE_BIN_DIR] [ROUNDS] [CARD_MIB]
#
# BIN_DIR (default build/bin) holds tavrix-service, tavrix-diskpart and
# tavrix; a BASELINE_BIN_DIR ("-" for none) is measured the same way in the
# same rounds, for before/after figures.  Per command the service's device
# counters (TAVRIX_IO_COUNTS) give device writes, bytes written and flushes;
# the script prints them with the writes per file (goal: at most 1.3), the
# best wall times and the ratios service / kernel (goal: at most 1.0).
# Needs root (losetup, mount).  Exits non-zero when a copy fails its checks
# (e2fsck -fn, cmp of files read back with debugfs).
set -euo pipefail
# shellcheck source=bench_lib.sh source-path=SCRIPTDIR
source "$(dirname "${BASH_SOURCE[0]}")/bench_lib.sh"

BIN=$(cd "${1:-build/bin}" && pwd)
BASE=${2:--}
[[ "$BASE" == "-" ]] || BASE=$(cd "$BASE" && pwd)
ROUNDS=${3:-3}
CARD_MIB=${4:-1536}
FILES=2000
TOTAL_MIB=100
for dir in "$BIN" ${BASE/#-/}; do
  require_programs "$dir" tavrix tavrix-service tavrix-diskpart
done
for tool in losetup mount umount e2fsck debugfs sfdisk; do
  command -v "$tool" > /dev/null || { echo "missing $tool" >&2; exit 2; }
done

WORK=$(mktemp -d "${TMPDIR:-/tmp}/tavrix-loop-bench-XXXXXX")
PART_LOOP=
cleanup() {
  local status=$?
  { mountpoint -q "$WORK/mnt" 2> /dev/null && umount "$WORK/mnt"; } || true
  { [[ -n "$PART_LOOP" ]] && losetup -d "$PART_LOOP" 2> /dev/null; } || true
  bench_cleanup "$status"
}
trap cleanup EXIT


# ---------------------------------------------------------------------------
# Inputs (not timed): 20 folders of 100 files, random bytes, 100 MiB in all.
mkdir -p "$WORK/mnt" "$WORK/out"
make_tree "$WORK/tree" "$FILES" "$TOTAL_MIB"
"$BIN/tavrix" make-copy-list "$WORK/tree" / "$WORK/copy.list" > /dev/null
{ printf '\xed\xfe\xed\xfe'; head -c $((64 << 10)) /dev/urandom; } > "$WORK/boot.bin"
head -c $((4 << 20)) /dev/urandom > "$WORK/root.img"

truncate -s $((CARD_MIB << 20)) "$WORK/card.img"
LOOP=$(losetup --find --show --direct-io=on "$WORK/card.img")
LOOPS+=("$LOOP")

start_counted_service after "$BIN" "$LOOP" "$WORK"
[[ "$BASE" == "-" ]] || start_counted_service before "$BASE" "$LOOP" "$WORK"

fresh_card() {
  "$BIN/tavrix" --pipe "$WORK/after.pipe" --quiet format --drive 0 --p1-sectors 65536 --p2-sectors 8192 \
    --boot "$WORK/boot.bin" --rootfs "$WORK/root.img" --written-chunks-only --no-verify > "$WORK/format.out" 2>&1 ||
    { cat "$WORK/format.out" >&2; exit 1; }
}

read -r P6_START P6_SIZE <<< "$(fresh_card && sfdisk -d "$WORK/card.img" |
  sed -n 's/^.*6 : start= *\([0-9]*\), size= *\([0-9]*\).*/\1 \2/p')"
[[ -n "$P6_START" ]] || { echo "no partition 6 after the format" >&2; exit 1; }

check_copy() { # NAME
  e2fsck -fn "$WORK/card.img?offset=$((P6_START * 512))" > "$WORK/e2fsck.out" 2>&1 ||
    { cat "$WORK/e2fsck.out" >&2; echo "$1: e2fsck found faults" >&2; exit 1; }
  for f in d0/f0000 d7/f0742 d19/f1999; do
    debugfs -R "dump /$f $WORK/out/x" "$WORK/card.img?offset=$((P6_START * 512))" 2> /dev/null
    cmp -s "$WORK/tree/$f" "$WORK/out/x" || { echo "$1: /$f differs" >&2; exit 1; }
  done
}

# CopyToDisk through one service; prints "SECONDS WRITES BYTES FLUSHES".
service_copy() { # NAME
  fresh_card
  local before t0 t1
  before=$(grep -c '^device io 09' "$WORK/$1.log" || true)
  t0=$(now)
  "$BIN/tavrix" --pipe "$WORK/$1.pipe" --quiet copy-to --drive 0 "$WORK/copy.list" > "$WORK/copy.out" 2>&1 ||
    { cat "$WORK/copy.out" >&2; exit 1; }
  t1=$(now)
  check_copy "$1"
  local line
  line=$(grep '^device io 09' "$WORK/$1.log" | sed -n "$((before + 1))p")
  read -r writes bytes flushes <<< "$(sed -n \
    's/.*: \([0-9]*\) writes, \([0-9]*\) bytes written, .* \([0-9]*\) flushes/\1 \2 \3/p' <<< "$line")"
  echo "$(elapsed "$t0" "$t1") $writes $bytes $flushes"
}

kernel_copy() {
  fresh_card
  local t0 t1 device
  t0=$(now)
  # The partition as the kernel sees it on this loop device: its own
  # partition device where the loop device was scanned, else a loop device
  # over that range of it.
  if [[ -b "${LOOP}p6" ]]; then
    device=${LOOP}p6
  else
    PART_LOOP=$(losetup --find --show --direct-io=on --offset $((P6_START * 512)) \
      --sizelimit $((P6_SIZE * 512)) "$LOOP")
    device=$PART_LOOP
  fi
  mount "$device" "$WORK/mnt"
  cp -r "$WORK/tree/." "$WORK/mnt/"
  umount "$WORK/mnt"
  t1=$(now)
  if [[ -n "$PART_LOOP" ]]; then losetup -d "$PART_LOOP"; PART_LOOP=; fi
  check_copy kernel
  elapsed "$t0" "$t1"
}

best_after="" best_before="" best_kernel=""
for r in $(seq "$ROUNDS"); do
  read -r t w b f <<< "$(service_copy after)"
  after_counts="$w $b $f"
  best_after=$(min "$best_after" "$t")
  line="round $r: service ${t}s ($w writes, $b bytes, $f flushes)"
  if [[ "$BASE" != "-" ]]; then
    read -r t w b f <<< "$(service_copy before)"
    before_counts="$w $b $f"
    best_before=$(min "$best_before" "$t")
    line+=", baseline ${t}s ($w writes, $b bytes, $f flushes)"
  fi
  t=$(kernel_copy)
  best_kernel=$(min "$best_kernel" "$t")
  echo "$line, kernel ${t}s"
done

per_file() { awk -v w="$1" -v n="$FILES" 'BEGIN { printf "%.2f", w / n }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
echo "card ${CARD_MIB} MiB over $LOOP (direct I/O); partition 6: $((P6_SIZE / 2048)) MiB; ${FILES} files, ${TOTAL_MIB} MiB"
read -r w b f <<< "$after_counts"
printf 'service:  best %6.2f s, %s device writes (%s per file, goal <= 1.3), %s bytes, %s flushes; / kernel %s (goal <= 1.0)\n' \
  "$best_after" "$w" "$(per_file "$w")" "$b" "$f" "$(ratio "$best_after" "$best_kernel")"
if [[ "$BASE" != "-" ]]; then
  read -r w b f <<< "$before_counts"
  printf 'baseline: best %6.2f s, %s device writes (%s per file), %s bytes, %s flushes; / kernel %s\n' \
    "$best_before" "$w" "$(per_file "$w")" "$b" "$f" "$(ratio "$best_before" "$best_kernel")"
fi
printf 'kernel:   best %6.2f s (mount, cp -r, umount)\n' "$best_kernel"
