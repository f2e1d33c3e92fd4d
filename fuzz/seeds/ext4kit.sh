#!/usr/bin/env bash
# Seed images for the kit's fuzz target: small file systems in several feature sets,
# each with a few directories, files, links and (in one) a log to replay.
#   fuzz/seeds/ext4kit.sh OUTDIR
set -euo pipefail
out=$1
mkdir -p "$out"
work=$(mktemp -d "${TMPDIR:-/tmp}/tavrix-fuzz-seeds-XXXXXX")
trap 'rm -rf "$work"' EXIT
head -c 3000 /dev/urandom > "$work/small"
head -c 40000 /dev/urandom > "$work/medium"
: > "$work/empty"

fill() {
  local img=$1
  {
    echo "mkdir d"; echo "mkdir d/e"; echo "mkdir many"
    echo "write $work/small d/small"; echo "write $work/medium d/e/medium"
    echo "symlink d/link small"; echo "symlink d/longlink $(printf 'L%.0s' $(seq 1 80))"
    for i in $(seq 1 60); do echo "write $work/empty many/entry_with_a_longer_name_$i"; done
  } | debugfs -w -f - "$img" > /dev/null 2>&1
  e2fsck -fyD "$img" > /dev/null 2>&1 || true
}

make() {
  local name=$1 size=$2; shift 2
  rm -f "$work/$name"
  truncate -s "$size" "$work/$name"
  mke2fs -q -F -E nodiscard -U 01234567-89ab-cdef-0123-456789abcdef "$@" "$work/$name"
  fill "$work/$name"
}

make ext4_csum.img 384K -t ext4 -O ^has_journal -b 1024 -N 64
make ext4_nocsum.img 384K -t ext4 -O ^has_journal,^metadata_csum,uninit_bg -b 1024 -N 64
make ext3_system.img 384K -t ext3 -O ^has_journal,^resize_inode,^ext_attr -b 1024 -N 64
make ext4_journal.img 2M -t ext4 -b 1024 -N 64
make inline.img 384K -t ext4 -O ^has_journal,inline_data -b 1024 -N 64
# A committed transaction left in the log.
cp "$work/ext4_journal.img" "$work/ext4_pending.img"
printf 'jo -c\njw -b 1500 %s\njc\n' "$work/small" | debugfs -w -f - "$work/ext4_pending.img" > /dev/null 2>&1
cp "$work"/*.img "$out"/
