#!/usr/bin/env bash
# The full format of an 8 GiB card image through the service (a 256 MiB raw
# root image, a 4 MiB LZMA boot image, a copy list of 2000 files of 100 MiB
# in all, written chunks only) against the same card built in the same run
# by standard tools: sfdisk, mkfs.fat, mke2fs -d into a temporary image, dd
# of that image into partition 6, the boot image unpacked with xz into its
# three slots, dd of the root image into partitions 3, 4 and 5.
#
#   bench/format_card_bench.sh [BIN_DIR]      (default: build/bin)
#
# Prints both wall times, the ratio service / tools (goal: at most 1.0) and
# the bytes each wrote to the card.  Exits non-zero when either card fails
# its checks (sfdisk, fsck.fat, e2fsck, cmp).
set -euo pipefail
# shellcheck source=bench_lib.sh source-path=SCRIPTDIR
source "$(dirname "${BASH_SOURCE[0]}")/bench_lib.sh"

BIN=$(cd "${1:-build/bin}" && pwd)
CARD_MIB=8192
P1_SECTORS=131072   # 64 MiB
P2_SECTORS=32768    # 16 MiB: boot slots of 10922 sectors
ROOT_MIB=256        # gives root partitions of 512 MiB
BOOT_BYTES=$((4 << 20))
FILES=2000
TOTAL_MIB=100
require_programs "$BIN" tavrix tavrix-service tavrix-diskpart
for tool in sfdisk mkfs.fat fsck.fat mke2fs e2fsck xz; do
  command -v "$tool" > /dev/null || { echo "missing $tool" >&2; exit 2; }
done

WORK=$(mktemp -d "${TMPDIR:-/tmp}/tavrix-bench-XXXXXX")
trap bench_cleanup EXIT

allocated() { du --block-size=1 "$1" | cut -f1; }
mib() { awk -v b="$1" 'BEGIN { printf "%.1f MiB", b / 1048576 }'; }

# ---------------------------------------------------------------------------
# Inputs (not timed)

# The tree: 20 folders of 100 files, random bytes, 100 MiB in all.
make_tree "$WORK/tree" "$FILES" "$TOTAL_MIB"
"$BIN/tavrix" make-copy-list "$WORK/tree" / "$WORK/copy.list" > /dev/null

head -c $((ROOT_MIB << 20)) /dev/urandom > "$WORK/root.img"

# The boot image: an LZMA container (properties, dictionary size, unpacked
# size, then the raw stream).
head -c $((BOOT_BYTES * 3 / 4 + 3)) /dev/urandom | base64 -w 0 | head -c "$BOOT_BYTES" > "$WORK/boot.bin"
{
  printf '\x5d\x00\x00\x80\x00'
  for shift in 0 8 16 24 32 40 48 56; do printf '%b' "\\x$(printf %02x $(((BOOT_BYTES >> shift) & 255)))"; done
  xz --format=raw --lzma1=preset=6 -c "$WORK/boot.bin"
} > "$WORK/boot.lzma"

# ---------------------------------------------------------------------------
# The service

truncate -s $((CARD_MIB << 20)) "$WORK/card-service.img"
mkdir "$WORK/service-tmp"
TAVRIX_DRIVES="0=$WORK/card-service.img" TMPDIR="$WORK/service-tmp" \
  "$BIN/tavrix-service" "$WORK/pipe" > "$WORK/service.log" &
SERVICES=($!)
for _ in $(seq 200); do [[ -S "$WORK/pipe" ]] && break; sleep 0.05; done

t0=$(now)
"$BIN/tavrix" --pipe "$WORK/pipe" format --drive 0 --p1-sectors $P1_SECTORS --p2-sectors $P2_SECTORS \
  --ext4-image "$WORK/ext4.img" --boot "$WORK/boot.lzma" --rootfs "$WORK/root.img" \
  --copy-list "$WORK/copy.list" --written-chunks-only --no-verify > "$WORK/format.log" 2> /dev/null ||
  { cat "$WORK/format.log"; exit 1; }
t1=$(now)
service_time=$(elapsed "$t0" "$t1")
"$BIN/tavrix" --pipe "$WORK/pipe" raw 0 > /dev/null 2>&1 || true
wait "${SERVICES[0]}" 2> /dev/null || true
SERVICES=()
ext4_mib=$(sed -n 's/^PAR:\([0-9]*\)MB written$/\1/p' "$WORK/format.log")

# ---------------------------------------------------------------------------
# The standard tools

card="$WORK/card-tools.img"
truncate -s $((CARD_MIB << 20)) "$card"
root_sectors=$((512 * 2048))   # the 512 MiB root partitions
p3=$((2048 + P1_SECTORS + P2_SECTORS))
t0=$(now)
sfdisk --quiet "$card" > /dev/null << EOF
label: gpt
start=2048, size=$P1_SECTORS, type=EBD0A0A2-B9E5-4433-87C0-68B6B72699C7
size=$P2_SECTORS, type=EBD0A0A2-B9E5-4433-87C0-68B6B72699C7, attrs="GUID:62,63"
size=$root_sectors, type=EBD0A0A2-B9E5-4433-87C0-68B6B72699C7, attrs="GUID:62,63"
size=$root_sectors, type=EBD0A0A2-B9E5-4433-87C0-68B6B72699C7, attrs="GUID:62,63"
size=$root_sectors, type=EBD0A0A2-B9E5-4433-87C0-68B6B72699C7, attrs="GUID:62,63"
type=C12A7328-F81F-11D2-BA4B-00A0C93EC93B, attrs="GUID:62,63"
EOF
mkfs.fat -F 16 -n TAVRIX-SD2 --offset=2048 -h 2048 "$card" $((P1_SECTORS / 2)) > /dev/null 2>&1
read -r p6_start p6_size <<< "$(sfdisk -d "$card" | sed -n 's/^.*6 : start= *\([0-9]*\), size= *\([0-9]*\).*/\1 \2/p')"
truncate -s $((p6_size * 512)) "$WORK/ext4-tools.img"
mke2fs -q -F -t ext3 -O ^resize_inode,^ext_attr -b 4096 -I 256 -i 16384 -m 0 -g 32768 \
  -E nodiscard,lazy_itable_init=0 -L TVUSER -d "$WORK/tree" "$WORK/ext4-tools.img"
dd if="$WORK/ext4-tools.img" of="$card" bs=1M oflag=seek_bytes seek=$((p6_start * 512)) \
  conv=notrunc,fsync status=none
slot=$((P2_SECTORS / 3))
for copy in 0 1 2; do
  xz --format=lzma -dc "$WORK/boot.lzma" |
    dd of="$card" bs=1M iflag=fullblock oflag=seek_bytes seek=$(((2048 + P1_SECTORS + copy * slot) * 512)) \
      conv=notrunc,fsync status=none
done
for copy in 0 1 2; do
  dd if="$WORK/root.img" of="$card" bs=1M oflag=seek_bytes seek=$(((p3 + copy * root_sectors) * 512)) \
    conv=notrunc,fsync status=none
done
rm "$WORK/ext4-tools.img"
t1=$(now)
tools_time=$(elapsed "$t0" "$t1")

# ---------------------------------------------------------------------------
# Both cards must hold what was asked for.

check() {
  local card=$1 name=$2
  local dump
  dump=$(sfdisk -d "$card" 2>&1 > /dev/null)
  [[ -z "$dump" ]] || { echo "$name: sfdisk: $dump" >&2; return 1; }
  read -r -a starts <<< "$(sfdisk -d "$card" | sed -n 's/.*start= *\([0-9]*\).*/\1/p' | tr '\n' ' ')"
  read -r -a sizes <<< "$(sfdisk -d "$card" | sed -n 's/.*size= *\([0-9]*\).*/\1/p' | tr '\n' ' ')"
  [[ ${#starts[@]} -eq 6 && ${sizes[2]} -eq $root_sectors ]] || { echo "$name: layout" >&2; return 1; }
  dd if="$card" of="$WORK/p1.img" bs=1M iflag=skip_bytes,count_bytes skip=$((starts[0] * 512)) \
    count=$((sizes[0] * 512)) status=none
  fsck.fat -n "$WORK/p1.img" > /dev/null || { echo "$name: fsck.fat" >&2; return 1; }
  e2fsck -fn "$card?offset=$((starts[5] * 512))" > "$WORK/e2fsck.log" 2>&1 ||
    { echo "$name: e2fsck" >&2; cat "$WORK/e2fsck.log" >&2; return 1; }
  for copy in 0 1 2; do
    cmp -s -n "$BOOT_BYTES" "$WORK/boot.bin" "$card" --ignore-initial=0:$(((starts[1] + copy * slot) * 512)) ||
      { echo "$name: boot copy $copy" >&2; return 1; }
    cmp -s -n $((ROOT_MIB << 20)) "$WORK/root.img" "$card" --ignore-initial=0:$((starts[2 + copy] * 512)) ||
      { echo "$name: root copy $copy" >&2; return 1; }
  done
}
check "$WORK/card-service.img" service
check "$card" tools

boot_padded=$(((BOOT_BYTES + 511) / 512 * 512))
service_bytes=$((ext4_mib * 1048576 + 3 * boot_padded + 3 * (ROOT_MIB << 20)))
tools_bytes=$((p6_size * 512 + 3 * BOOT_BYTES + 3 * (ROOT_MIB << 20)))
echo "card ${CARD_MIB} MiB; partition 6: $(mib $((p6_size * 512))); ${FILES} files, ${TOTAL_MIB} MiB copied in"
printf "service:        %8s s   image writes to the card %s (ext4: %s MiB of chunks), card allocated %s\n" \
  "$service_time" "$(mib "$service_bytes")" "$ext4_mib" "$(mib "$(allocated "$WORK/card-service.img")")"
printf "standard tools: %8s s   image writes to the card %s, card allocated %s\n" \
  "$tools_time" "$(mib "$tools_bytes")" "$(mib "$(allocated "$card")")"
awk -v s="$service_time" -v t="$tools_time" \
  'BEGIN { printf "ratio service / tools: %.2f (goal: at most 1.0)\n", s / t }'
