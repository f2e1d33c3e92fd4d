#!/usr/bin/env bash
# The full format of an 8 GiB card image through the service with and
# without --verify (the inputs of format_card_bench.sh: a 256 MiB raw root
# image, a 4 MiB LZMA boot image, a copy list of 2000 files of 100 MiB in
# all, written chunks only), against reading the bytes the format wrote once,
# in the same run: every data extent of the sparse card (filled by a first,
# untimed format), read as soon as a format without --verify is done, through the
# page cache as the service reads a card image file (the baseline the goal is
# measured against), and also with O_DIRECT (from the disk, as a card reader's
# block device is read).
#
#   bench/format_verify_bench.sh [BIN_DIR]      (default: build/bin)
#   ROUNDS=N  runs the three measurements N times, alternating the order of
#             the two formats (default 2); the medians are reported.
#   LOOP=1    formats a loop device (--direct-io=on) of the card image
#             instead, as a card reader is written (unbuffered, synchronous);
#             one read of the written bytes is then an O_DIRECT read of them
#             through the loop device.  Needs root.
#
# Both kinds of format go to the same card, in turn.  Prints the times, the
# extra time of --verify (the difference of the medians, and the median of
# each round's difference) and its ratio to the time of one read of the
# written bytes (goal: at most 1.0).  Exits non-zero when a format fails or
# the verified card's root copy or ext4 partition is wrong.
set -euo pipefail
# shellcheck source=bench_lib.sh source-path=SCRIPTDIR
source "$(dirname "${BASH_SOURCE[0]}")/bench_lib.sh"

BIN=$(cd "${1:-build/bin}" && pwd)
ROUNDS=${ROUNDS:-2}
LOOP=${LOOP:-0}
CARD_MIB=8192
P1_SECTORS=131072 # 64 MiB
P2_SECTORS=32768  # 16 MiB
ROOT_MIB=256
BOOT_BYTES=$((4 << 20))
FILES=2000
TOTAL_MIB=100
require_programs "$BIN" tavrix tavrix-service tavrix-diskpart
for tool in xz python3 cc e2fsck sfdisk; do
  command -v "$tool" > /dev/null || { echo "missing $tool" >&2; exit 2; }
done

WORK=$(mktemp -d "${TMPDIR:-/tmp}/tavrix-verify-bench-XXXXXX")
trap bench_cleanup EXIT


# ---------------------------------------------------------------------------
# Inputs (not timed), as in format_card_bench.sh

make_tree "$WORK/tree" "$FILES" "$TOTAL_MIB"
"$BIN/tavrix" make-copy-list "$WORK/tree" / "$WORK/copy.list" > /dev/null
head -c $((ROOT_MIB << 20)) /dev/urandom > "$WORK/root.img"
# (Cut from a file: a pipe's reader stopping early would end the script.)
head -c $((BOOT_BYTES * 3 / 4 + 3)) /dev/urandom | base64 -w 0 > "$WORK/boot.b64"
head -c "$BOOT_BYTES" "$WORK/boot.b64" > "$WORK/boot.bin"
{
  printf '\x5d\x00\x00\x80\x00'
  for shift in 0 8 16 24 32 40 48 56; do printf '%b' "\\x$(printf %02x $(((BOOT_BYTES >> shift) & 255)))"; done
  xz --format=raw --lzma1=preset=6 -c "$WORK/boot.bin"
} > "$WORK/boot.lzma"

# The data extents of a sparse file, one "OFFSET LENGTH" line each.
extents() {
  python3 - "$1" << 'EOF'
import os, sys
fd = os.open(sys.argv[1], os.O_RDONLY)
end = os.fstat(fd).st_size
at = 0
while at < end:
    try:
        data = os.lseek(fd, at, os.SEEK_DATA)
    except OSError:
        break
    hole = os.lseek(fd, data, os.SEEK_HOLE)
    print(data, hole - data)
    at = hole
EOF
}

# Reads every extent once in requests of MIB MiB (the service writes 1 MiB
# chunks and reads back up to 4 MiB at once), in one process: a few lines of
# C built here; MODE "direct" reads past the page cache.
cat > "$WORK/read_extents.c" << 'EOF'
#define _GNU_SOURCE
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>
int main(int argc, char** argv) {
  if (argc != 5) return 2;
  const long long request = atoll(argv[4]) << 20;
  const int fd = open(argv[1], O_RDONLY | (strcmp(argv[2], "direct") == 0 ? O_DIRECT : 0));
  FILE* extents = fopen(argv[3], "r");
  void* buffer = NULL;
  if (fd < 0 || extents == NULL || request <= 0 ||
      posix_memalign(&buffer, 4096, (size_t)request) != 0)
    return 1;
  long long offset = 0, length = 0;
  while (fscanf(extents, "%lld %lld", &offset, &length) == 2) {
    for (const long long end = offset + length; offset < end;) {
      const long long want = end - offset < request ? end - offset : request;
      const ssize_t got = pread(fd, buffer, (size_t)want, offset);
      if (got <= 0) return 1;
      offset += got;
    }
  }
  return 0;
}
EOF
cc -O2 -o "$WORK/read_extents" "$WORK/read_extents.c"
read_extents() { "$WORK/read_extents" "$1" "$2" "$WORK/extents" "${3:-1}"; }

# ---------------------------------------------------------------------------

format() { # EXTRA_OPTIONS...
  "$BIN/tavrix" --pipe "$WORK/pipe" format --drive 0 --p1-sectors $P1_SECTORS --p2-sectors $P2_SECTORS \
    --ext4-image "$WORK/ext4.img" --boot "$WORK/boot.lzma" --rootfs "$WORK/root.img" \
    --copy-list "$WORK/copy.list" --written-chunks-only "$@" > "$WORK/format.log" 2> /dev/null ||
    { cat "$WORK/format.log"; exit 1; }
}

# One card for both kinds of format: two image files (or the loop devices
# over them) lie in different places of the host's disk and were measured to
# differ by more than the verify step.  Every format partitions it afresh.
truncate -s $((CARD_MIB << 20)) "$WORK/card.img"
DRIVE="$WORK/card.img"
if ((LOOP)); then
  LOOPS+=("$(losetup --find --show --direct-io=on "$WORK/card.img")")
  DRIVE=${LOOPS[0]}
fi
TAVRIX_DRIVES="0=$DRIVE" "$BIN/tavrix-service" "$WORK/pipe" > "$WORK/service.log" 2>&1 &
SERVICES+=($!)
for _ in $(seq 200); do [[ -S "$WORK/pipe" ]] && break; sleep 0.05; done
# Not timed: every timed format then overwrites space the host file already
# has, whichever kind comes first.
format
extents "$WORK/card.img" > "$WORK/extents"
written_bytes=$(awk '{ s += $2 } END { print s }' "$WORK/extents")

plain_times=() verify_times=() read_times=() read4_times=() direct_times=() step_times=()
verified_sectors=0
for ((round = 0; round < ROUNDS; round++)); do
  order=(plain verify)
  ((round % 2 == 1)) && order=(verify plain)
  for kind in "${order[@]}"; do
    wipe_layout "$DRIVE" "$CARD_MIB"
    t0=$(now)
    if [[ $kind == plain ]]; then format --no-verify; else format --verify; fi
    t1=$(now)
    if [[ $kind == verify ]]; then
      verify_times+=("$(elapsed "$t0" "$t1")")
      verified_sectors=$(sed -n 's/^PHY:Verify \([0-9]*\) sectors$/\1/p' "$WORK/format.log")
      step_times+=("$(sed -n 's/^PHY:\([0-9]*\)ms Verify done$/\1/p' "$WORK/format.log" |
        awk '{ printf "%.2f", $1 / 1000 }')")
      # The verified card holds its images and a clean file system.
      check_card "verified card" "$WORK/card.img" "$WORK/root.img"
      continue
    fi
    plain_times+=("$(elapsed "$t0" "$t1")")
    # The bytes just written, read once at once: the verify step too reads
    # right after the writes, while the device may still be settling them.
    if ((LOOP)); then
      # Both request sizes, the first one read first every other round.
      for mib in $( ((round % 2 == 0)) && echo 1 4 || echo 4 1); do
        t0=$(now)
        read_extents "$DRIVE" direct "$mib"
        t1=$(now)
        if ((mib == 1)); then read_times+=("$(elapsed "$t0" "$t1")"); else read4_times+=("$(elapsed "$t0" "$t1")"); fi
      done
    else
      t0=$(now)
      read_extents "$WORK/card.img" cached
      t1=$(now)
      read_times+=("$(elapsed "$t0" "$t1")")
      t0=$(now)
      read_extents "$WORK/card.img" direct
      t1=$(now)
      direct_times+=("$(elapsed "$t0" "$t1")")
    fi
  done
done

plain=$(echo "${plain_times[*]}" | median)
verify=$(echo "${verify_times[*]}" | median)
readonce=$(echo "${read_times[*]}" | median)
step=$(echo "${step_times[*]}" | median)
direct=$(echo "${direct_times[*]}" | median)
medium="image file"
cached="page cache"
((LOOP)) && medium="loop device (--direct-io=on)" && cached="O_DIRECT through the loop device"
paired=$(paste -d ' ' <(tr ' ' '\n' <<< "${plain_times[*]}") <(tr ' ' '\n' <<< "${verify_times[*]}") |
  awk '{ print $2 - $1 }' | median)
echo "card ${CARD_MIB} MiB ${medium}; ${FILES} files, ${TOTAL_MIB} MiB copied in; ${ROUNDS} rounds (medians)"
printf "format:                 %8s s   (%s)\n" "$plain" "${plain_times[*]}"
printf "format --verify:        %8s s   (%s)  read back %s MiB\n" "$verify" "${verify_times[*]}" \
  "$(awk -v s="$verified_sectors" 'BEGIN { printf "%.1f", s / 2048 }')"
printf "  its verify step:      %8s s   (%s)\n" "$step" "${step_times[*]}"
printf "read written bytes once: %7s s   (%s)  %s MiB in %s extents (%s)\n" "$readonce" \
  "${read_times[*]}" "$(awk -v b="$written_bytes" 'BEGIN { printf "%.1f", b / 1048576 }')" "$(wc -l < "$WORK/extents")" \
  "$cached"
((LOOP)) && printf "  the same in 4 MiB reads: %5s s   (%s)\n" "$(echo "${read4_times[*]}" | median)" "${read4_times[*]}"
((LOOP)) || printf "  the same, unbuffered:   %6s s   (%s)  (O_DIRECT)\n" "$direct" "${direct_times[*]}"
awk -v p="$plain" -v v="$verify" -v d="$paired" -v r="$readonce" -v s="$step" \
  'BEGIN { printf "extra time of --verify: %.2f s (median of the rounds: %.2f s); extra / read once: %.2f (%.2f); verify step / read once: %.2f (goal: at most 1.0)\n", v - p, d, (v - p) / r, d / r, s / r }'
if ((LOOP)); then
  awk -v p="$plain" -v v="$verify" -v d="$paired" -v r="$(echo "${read4_times[*]}" | median)" -v s="$step" \
    'BEGIN { printf "against the read in 4 MiB requests: extra / read once: %.2f (%.2f); verify step / read once: %.2f\n", (v - p) / r, d / r, s / r }'
fi
