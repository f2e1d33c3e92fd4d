# shellcheck shell=bash
# Shared by the bench scripts (sourced): timing helpers and the benchmark
# tree.  The figures each script prints are its own.

now() { date +%s.%N; }
# Seconds from $1 to $2 (two `now` values), to the millisecond.
elapsed() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", b - a }'; }
# The median of numbers given one per line or separated by blanks.
median() {
  tr ' ' '\n' | awk 'NF' | sort -g |
    awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}
# The smaller of $1 and $2; an empty $1 stands for none yet.
min() { awk -v a="$1" -v b="$2" 'BEGIN { print (a == "" || b < a) ? b : a }'; }

# make_tree DIR FILES TOTAL_MIB: FILES files of random bytes, TOTAL_MIB in
# all, in folders d0, d1 ... of 100 files each (named f0000, f0001 ...).
make_tree() {
  local dir=$1 files=$2 total_mib=$3 d f name
  mkdir -p "$dir"
  head -c $((total_mib << 20)) /dev/urandom > "$dir/all.bin"
  (cd "$dir" && split -n "$files" -a 4 -d all.bin f)
  rm "$dir/all.bin"
  for ((d = 0; d * 100 < files; d++)); do
    mkdir "$dir/d$d"
    for ((f = d * 100; f < d * 100 + 100 && f < files; f++)); do
      printf -v name 'f%04d' "$f"
      mv "$dir/$name" "$dir/d$d/$name"
    done
  done
}

# wipe_layout CARD CARD_MIB: zeros over the first and the last MiB of a card
# (image file or device) of CARD_MIB MiB, where both partition tables lie, so
# that the next format partitions it afresh.  Written past the page cache: a
# loop device over the file reads it unbuffered.
wipe_layout() {
  dd if=/dev/zero of="$1" bs=1M count=1 conv=notrunc oflag=direct status=none
  dd if=/dev/zero of="$1" bs=1M count=1 seek=$(($2 - 1)) conv=notrunc oflag=direct status=none
}

# require_programs DIR NAME...: each of our programs is built in DIR.
require_programs() {
  local dir=$1 name
  shift
  for name in "$@"; do
    [[ -x "$dir/$name" ]] || { echo "missing $dir/$name" >&2; exit 2; }
  done
}

# start_counted_service NAME SERVICE_BIN_DIR DRIVE TMPDIR: a service on
# $WORK/NAME.pipe with DRIVE as drive 0, printing its device counters into
# $WORK/NAME.log; its process id joins SERVICES (for the caller's clean-up).
# Returns once the socket is there.
start_counted_service() {
  TAVRIX_IO_COUNTS=1 TMPDIR="$4" "$2/tavrix-service" "$WORK/$1.pipe" --drive "0=$3" \
    > "$WORK/$1.log" 2> "$WORK/$1.err" &
  SERVICES+=($!)
  for _ in $(seq 200); do [[ -S "$WORK/$1.pipe" ]] && return; sleep 0.05; done
  echo "the service $1 did not start" >&2
  exit 1
}

# The clean-up on exit (`trap bench_cleanup EXIT`): ends the services whose
# process ids are in SERVICES, detaches the loop devices in LOOPS (the last
# one made first) and removes $WORK, keeping the script's exit status.  A
# script with more to undo does that in its own trap and then calls
# `bench_cleanup STATUS` with the status it found.
SERVICES=()
LOOPS=()
bench_cleanup() {
  local status=${1:-$?} pid i
  for pid in "${SERVICES[@]}"; do { kill "$pid" 2> /dev/null && wait "$pid" 2> /dev/null; } || true; done
  for ((i = ${#LOOPS[@]} - 1; i >= 0; i--)); do losetup -d "${LOOPS[i]}" 2> /dev/null || true; done
  rm -rf "$WORK"
  exit "$status"
}

# partition_start CARD N: the first sector of partition N in the table of
# CARD (image file or device); empty when sfdisk finds none.
partition_start() {
  sfdisk -d "$1" | sed -n "s/^.*$2 : start= *\([0-9]*\),.*/\1/p"
}

# check_card NAME CARD ROOT_IMAGE [FS_CARD]: a card that a full format
# wrote holds a table with partitions 3 and 6 (sfdisk), a clean file system
# in partition 6 (e2fsck -fn, read through FS_CARD when given: the image file
# behind a loop device) and ROOT_IMAGE whole as root copy 1 in partition 3
# (cmp).  Exits non-zero with a line naming NAME when it does not.
check_card() {
  local name=$1 card=$2 root=$3 fs_card=${4:-$2} p3 p6
  p3=$(partition_start "$card" 3)
  p6=$(partition_start "$card" 6)
  [[ -n "$p3" && -n "$p6" ]] || { echo "$name: sfdisk finds no partitions 3 and 6" >&2; exit 1; }
  e2fsck -fn "$fs_card?offset=$((p6 * 512))" > "$WORK/e2fsck.out" 2>&1 ||
    { cat "$WORK/e2fsck.out" >&2; echo "$name: e2fsck found faults" >&2; exit 1; }
  cmp -s -n "$(stat -c %s "$root")" "$root" "$card" --ignore-initial=0:$((p3 * 512)) ||
    { echo "$name: root copy differs" >&2; exit 1; }
}

# make_format_inputs: a raw boot image of 1 MiB ($WORK/boot.bin) and a tree
# of one file ($WORK/tree) for format_once.
make_format_inputs() {
  { printf '\xed\xfe\xed\xfe'; head -c $((1 << 20)) /dev/urandom; } > "$WORK/boot.bin"
  mkdir "$WORK/tree"
  head -c 100000 /dev/urandom > "$WORK/tree/f.bin"
}

# format_once NAME BIN_DIR ROOT [RAW_ROOT]: one full format of a fresh 8 GiB
# card image by the build in BIN_DIR through a service of its own, with
# ROOT as the root image (none when empty); prints "seconds peak-KiB", the
# service's VmHWM once the format has answered.  Root copy 1 is compared
# with RAW_ROOT (default ROOT) and partition 6 checked.
format_once() {
  local name=$1 bin=$2 root=$3 raw=${4:-$3} pid peak t0 t1 args=()
  [[ -z "$root" ]] || args=(--rootfs "$root")
  rm -f "$WORK/card.img"
  truncate -s $((8192 << 20)) "$WORK/card.img"
  start_counted_service "$name" "$bin" "$WORK/card.img" "$WORK"
  pid=${SERVICES[-1]}
  t0=$(now)
  "$bin/tavrix" --pipe "$WORK/$name.pipe" --quiet format --drive 0 --p1-sectors 131072 --p2-sectors 32768 \
    --boot "$WORK/boot.bin" "${args[@]}" --copy-dir "$WORK/tree" --no-verify > "$WORK/$name.out" 2>&1 ||
    { cat "$WORK/$name.out" >&2; exit 1; }
  t1=$(now)
  peak=$(awk '/^VmHWM:/ { print $2 }' "/proc/$pid/status")
  "$bin/tavrix" --pipe "$WORK/$name.pipe" raw 0 > /dev/null 2>&1 || true
  wait "$pid" 2> /dev/null || true
  SERVICES=("${SERVICES[@]:0:${#SERVICES[@]}-1}")
  rm -f "$WORK/$name.pipe"
  if [[ -n "$root" ]]; then check_card "$name" "$WORK/card.img" "$raw"; fi
  echo "$(elapsed "$t0" "$t1") $peak"
}
