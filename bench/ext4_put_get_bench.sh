#!/usr/bin/env bash
# A 256 MiB file into and out of an ext4 image with `tavrix-ext4 put`/`get`,
# against dd moving the same bytes to and from the same image file (into its
# tail, past the file system) and against debugfs `write`/`dump`, in the
# same run.  Writes end with the image synced to the disk; reads start with
# the image dropped from the page cache.  Both kinds of file system run in the
# same run: the card's (block maps) and today's default ext4 (extents, flex_bg,
# 64bit, metadata_csum, made by `tavrix-ext4 mkfs --features ext4`).
#
#   bench/ext4_put_get_bench.sh [BIN_DIR] [RUNS]     (default: build/bin, 3)
#
# Prints the medians in MiB/s and the ratios tavrix-ext4 / dd (goal 0.8 or
# more both ways), tavrix-ext4 / debugfs (goal above 1) and ext4 / card for
# tavrix-ext4 (goal 1 or more: extents are not slower).  Exits non-zero when a
# copy differs from the source or a file system is not clean.
set -euo pipefail

BIN=$(cd "${1:-build/bin}" && pwd)
RUNS=${2:-3}
MIB=256
FS_MIB=1024
[[ -x "$BIN/tavrix-ext4" ]] || { echo "missing $BIN/tavrix-ext4" >&2; exit 2; }
for tool in debugfs e2fsck dd; do
  command -v "$tool" > /dev/null || { echo "missing $tool" >&2; exit 2; }
done

# shellcheck source=bench_lib.sh source-path=SCRIPTDIR
source "$(dirname "${BASH_SOURCE[0]}")/bench_lib.sh"
WORK=$(mktemp -d "${TMPDIR:-/tmp}/tavrix-putget-bench-XXXXXX")
trap bench_cleanup EXIT
IMG="$WORK/fs.img"
SRC="$WORK/src.bin"
OUT="$WORK/out.bin"
head -c $((MIB << 20)) /dev/urandom > "$SRC"

rate() { awk -v s="$1" -v m="$MIB" 'BEGIN { printf "%.0f", m / s }'; }
# Drops the file's pages from the page cache.
uncache() { dd if="$1" iflag=nocache count=0 status=none; }
same() { cmp -s "$SRC" "$1" || { echo "$2: copy differs from the source" >&2; exit 1; }; }
timed() {
  local t0 t1
  t0=$(now)
  "$@" > /dev/null 2>&1
  t1=$(now)
  elapsed "$t0" "$t1"
}

KINDS=(card ext4)
fresh_image() {
  rm -f "$IMG"
  if [[ $1 == ext4 ]]; then
    "$BIN/tavrix-ext4" "$IMG" mkfs --features ext4 --size $((FS_MIB << 20)) > /dev/null
  else
    "$BIN/tavrix-ext4" "$IMG" mkfs --size $((FS_MIB << 20)) > /dev/null
  fi
  # The image file goes on past the file system: dd's region.
  truncate -s $(((FS_MIB + MIB) << 20)) "$IMG"
  sync "$IMG"
}

put_tavrix() { "$BIN/tavrix-ext4" "$IMG" put "$SRC" /big.bin && sync "$IMG"; }
get_tavrix() { "$BIN/tavrix-ext4" "$IMG" get /big.bin "$OUT" && sync "$OUT"; }
put_dd() { dd if="$SRC" of="$IMG" bs=1M seek="$FS_MIB" count="$MIB" conv=notrunc,fsync status=none; }
get_dd() { dd if="$IMG" of="$OUT" bs=1M skip="$FS_MIB" count="$MIB" conv=fsync status=none; }
put_debugfs() { debugfs -w -R "write $SRC big2.bin" "$IMG" && sync "$IMG"; }
get_debugfs() { debugfs -R "dump /big2.bin $OUT" "$IMG" && sync "$OUT"; }

NAMES=(put_tavrix get_tavrix put_dd get_dd put_debugfs get_debugfs)
for kind in "${KINDS[@]}"; do for name in "${NAMES[@]}"; do : > "$WORK/$kind-$name.txt"; done; done
for ((i = 1; i <= RUNS; i++)); do
  for kind in "${KINDS[@]}"; do
    fresh_image "$kind"
    t=$(timed put_tavrix); echo "$t" >> "$WORK/$kind-put_tavrix.txt"
    t=$(timed put_dd); echo "$t" >> "$WORK/$kind-put_dd.txt"
    t=$(timed put_debugfs); echo "$t" >> "$WORK/$kind-put_debugfs.txt"
    uncache "$IMG"; rm -f "$OUT"
    t=$(timed get_tavrix); echo "$t" >> "$WORK/$kind-get_tavrix.txt"; same "$OUT" "tavrix-ext4 get ($kind)"
    uncache "$IMG"; rm -f "$OUT"
    t=$(timed get_dd); echo "$t" >> "$WORK/$kind-get_dd.txt"; same "$OUT" "dd"
    uncache "$IMG"; rm -f "$OUT"
    t=$(timed get_debugfs); echo "$t" >> "$WORK/$kind-get_debugfs.txt"; same "$OUT" "debugfs dump ($kind)"
    if ! e2fsck -fn "$IMG" > "$WORK/fsck.txt" 2>&1 || grep -qE 'Fix\? no|wrong|differences' "$WORK/fsck.txt"; then
      cat "$WORK/fsck.txt" >&2
      exit 1
    fi
  done
  echo "run $i done"
done

declare -A M
for kind in "${KINDS[@]}"; do
  for name in "${NAMES[@]}"; do
    M[$kind-$name]=$(median < "$WORK/$kind-$name.txt")
    echo "$kind $name: ${M[$kind-$name]}s, $(rate "${M[$kind-$name]}") MiB/s"
  done
  awk -v k="$kind" -v t="${M[$kind-put_tavrix]}" -v d="${M[$kind-put_dd]}" -v g="${M[$kind-put_debugfs]}" \
    'BEGIN { printf "%s put: %.2f of dd (goal >= 0.8), %.2fx debugfs write speed (goal > 1)\n", k, d / t, g / t }'
  awk -v k="$kind" -v t="${M[$kind-get_tavrix]}" -v d="${M[$kind-get_dd]}" -v g="${M[$kind-get_debugfs]}" \
    'BEGIN { printf "%s get: %.2f of dd (goal >= 0.8), %.2fx debugfs dump speed (goal > 1)\n", k, d / t, g / t }'
done
awk -v c="${M[card-put_tavrix]}" -v e="${M[ext4-put_tavrix]}" -v cg="${M[card-get_tavrix]}" -v eg="${M[ext4-get_tavrix]}" \
  'BEGIN { printf "tavrix-ext4 on ext4 against the card file system: put %.2fx, get %.2fx (goal >= 1)\n", c / e, cg / eg }'
