#!/usr/bin/env bash
# Copy-in benchmark: 1000 files of 4 KiB and one 256 MiB file go into an ext4 host
# image through the service's own copy (mounted with journal replay, journalling and
# the write-back cache), against mke2fs -d building the same tree into an image of the
# same size and feature set in the same run. Prints both times and their ratio (goal:
# at most 1.0).
#
# usage: bench/ext4_copy_in/run.sh [BUILD_DIR] [ROUNDS]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../../build}
rounds=${2:-3}
driver=$build/bin/tavrix-bench-copy-in
[ -x "$driver" ] || { echo "missing $driver (build the tree first)" >&2; exit 2; }

work=$(mktemp -d "${TMPDIR:-/tmp}/ext4-copy-in.XXXXXX")
trap 'rm -rf "$work"' EXIT
tree=$work/tree
mkdir -p "$tree"
for d in $(seq 0 9); do
  mkdir -p "$tree/small/d$d"
  for f in $(seq 0 99); do
    head -c 4096 /dev/urandom > "$tree/small/d$d/f$f"
  done
done
head -c $((256 << 20)) /dev/urandom > "$tree/big.bin"

size=512M
mkfs_opts=(-q -F -t ext3 -O "^resize_inode,^ext_attr" -b 4096 -I 256 -i 16384 -m 0 -g 32768 -E "nodiscard,lazy_itable_init=0")
now() { date +%s.%N; }
calc() { awk "BEGIN { printf \"%.3f\", $1 }"; }
lt() { awk "BEGIN { exit !($1 < $2) }"; }

best_kit=""
best_mke2fs=""
for r in $(seq "$rounds"); do
  cat "$tree"/big.bin "$tree"/small/*/* > /dev/null  # same warm page cache for both

  rm -f "$work/base.img"; truncate -s $size "$work/base.img"
  t0=$(now); mke2fs "${mkfs_opts[@]}" -d "$tree" "$work/base.img" $size; t1=$(now)
  base=$(calc "$t1 - $t0")

  rm -f "$work/kit.img"; truncate -s $size "$work/kit.img"
  mke2fs "${mkfs_opts[@]}" "$work/kit.img" $size
  kit=$("$driver" "$work/kit.img" "$tree" "$work/list")

  echo "round $r: copy-in ${kit}s, mke2fs -d ${base}s"
  if [ -z "$best_kit" ] || lt "$kit" "$best_kit"; then best_kit=$kit; fi
  if [ -z "$best_mke2fs" ] || lt "$base" "$best_mke2fs"; then best_mke2fs=$base; fi
done

# The copy must be right: clean file system, same content.
e2fsck -fn "$work/kit.img" > "$work/fsck.txt" 2>&1 || { cat "$work/fsck.txt"; echo "e2fsck found faults" >&2; exit 1; }
debugfs -R "dump /big.bin $work/big.out" "$work/kit.img" 2> /dev/null
cmp -s "$tree/big.bin" "$work/big.out" || { echo "big.bin differs" >&2; exit 1; }
debugfs -R "dump /small/d7/f42 $work/small.out" "$work/kit.img" 2> /dev/null
cmp -s "$tree/small/d7/f42" "$work/small.out" || { echo "small file differs" >&2; exit 1; }

ratio=$(calc "$best_kit / $best_mke2fs")
printf 'best copy-in %.3fs, best mke2fs -d %.3fs, ratio %.2f (goal <= 1.0)\n' "$best_kit" "$best_mke2fs" "$ratio"
