#!/usr/bin/env bash
# `tavrix-ext4 mkfs` of a 4 GiB image against mke2fs creating the same
# geometry (4 KiB blocks, 32768 blocks per group, 256-byte inodes, one inode
# per 16 KiB, a 64 MiB journal, no reserved blocks, the same features) with
# its inode tables written (lazy_itable_init=0, lazy_journal_init=1), in the
# same run.  Both end with the image synced to the disk.
#
#   bench/ext4_mkfs_bench.sh [BIN_DIR] [RUNS]     (default: build/bin, 5)
#
# Prints every time, the medians and the ratio tavrix-ext4 / mke2fs (the
# goal is 1.0 or less).  Exits non-zero when a created file system is not
# clean for e2fsck -fn.
set -euo pipefail

BIN=$(cd "${1:-build/bin}" && pwd)
RUNS=${2:-5}
SIZE=$((4 << 30))
[[ -x "$BIN/tavrix-ext4" ]] || { echo "missing $BIN/tavrix-ext4" >&2; exit 2; }
for tool in mke2fs e2fsck; do
  command -v "$tool" > /dev/null || { echo "missing $tool (e2fsprogs)" >&2; exit 2; }
done

WORK=$(mktemp -d "${TMPDIR:-/tmp}/tavrix-mkfs-bench-XXXXXX")
# shellcheck source=bench_lib.sh source-path=SCRIPTDIR
source "$(dirname "${BASH_SOURCE[0]}")/bench_lib.sh"
trap bench_cleanup EXIT
IMG="$WORK/fs.img"

run_tavrix() {
  rm -f "$IMG"
  local t0 t1
  t0=$(now)
  "$BIN/tavrix-ext4" "$IMG" mkfs --size "$SIZE" > /dev/null
  sync "$IMG"
  t1=$(now)
  elapsed "$t0" "$t1"
}

run_mke2fs() {
  rm -f "$IMG"
  truncate -s "$SIZE" "$IMG"
  local t0 t1
  t0=$(now)
  mke2fs -q -F -t ext3 -O ^resize_inode,^ext_attr -b 4096 -I 256 -i 16384 -m 0 -g 32768 -J size=64 \
    -E nodiscard,lazy_itable_init=0,lazy_journal_init=1 "$IMG" > /dev/null
  sync "$IMG"
  t1=$(now)
  elapsed "$t0" "$t1"
}

check() {
  if ! e2fsck -fn "$IMG" > "$WORK/fsck.txt" 2>&1 || grep -qE 'Fix\? no|wrong|differences' "$WORK/fsck.txt"; then
    echo "$1: e2fsck -fn is not clean:" >&2
    cat "$WORK/fsck.txt" >&2
    exit 1
  fi
}

: > "$WORK/tavrix.txt"
: > "$WORK/mke2fs.txt"
for ((i = 1; i <= RUNS; i++)); do
  t=$(run_tavrix); check tavrix-ext4; echo "$t" >> "$WORK/tavrix.txt"
  m=$(run_mke2fs); check mke2fs; echo "$m" >> "$WORK/mke2fs.txt"
  echo "run $i: tavrix-ext4 mkfs ${t}s, mke2fs ${m}s"
done
T=$(median < "$WORK/tavrix.txt")
M=$(median < "$WORK/mke2fs.txt")
echo "median: tavrix-ext4 mkfs ${T}s, mke2fs ${M}s"
awk -v t="$T" -v m="$M" 'BEGIN { printf "ratio tavrix-ext4 / mke2fs: %.2f (goal <= 1.0)\n", t / m }'
