#!/usr/bin/env bash
# The built-in example: a full card preparation.  A sparse 8 GiB image file
# stands in for the card (drive 0); the script makes a small LZMA boot image,
# a root-file-system image (packed with xz, as builds deliver them) and a host
# tree, names them in a recipe, has the service prepare the card through
# `tavrix format --recipe`, and checks the result with sfdisk, fsck.fat,
# e2fsck, cmp and `tavrix list`.
set -euo pipefail
cd "$(dirname "$0")/.."
# TAVRIX_INSTALLED=1: the installed programs (a package), not a build's.
if [ -n "${TAVRIX_INSTALLED:-}" ]; then
  service_program=$(PATH="$PATH:/usr/sbin:/sbin" command -v tavrix-service)
  client_program=$(command -v tavrix)
else
  build=${TAVRIX_BUILD_DIR:-build}
  bin=$build/bin
  if ! [ -x "$bin/tavrix-service" ] || ! [ -x "$bin/tavrix-diskpart" ] || ! [ -x "$bin/tavrix" ]; then
    cmake -G Ninja -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo
    ninja -C "$build"
  fi
  service_program=$bin/tavrix-service
  client_program=$bin/tavrix
fi
echo "== programs: $service_program, $client_program"

work=$(mktemp -d "${TMPDIR:-/tmp}/tavrix-example-XXXXXX")
service_pid=
cleanup() {
  if [ -n "$service_pid" ]; then kill "$service_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

pipe="$work/pipe"
card="$work/card.img"
truncate -s 8G "$card"
echo "== card: $card (8 GiB, sparse) as drive 0"

# The boot image: an LZMA container (properties, dictionary size, the
# unpacked size, then a raw LZMA1 stream).
head -c 3000000 /dev/urandom | base64 > "$work/boot.bin"
boot_size=$(stat -c %s "$work/boot.bin")
{
  printf '\x5d\x00\x00\x80\x00'
  for shift in 0 8 16 24 32 40 48 56; do printf '%b' "\\x$(printf %02x $(((boot_size >> shift) & 255)))"; done
  xz --format=raw --lzma1=preset=6 -c "$work/boot.bin"
} > "$work/boot.lzma"
echo "== boot image: $boot_size bytes, $(stat -c %s "$work/boot.lzma") bytes compressed"

# The root file system: a 48 MiB ext4 image made from a small tree.
mkdir -p "$work/rootfs/etc" "$work/rootfs/bin"
echo "controller" > "$work/rootfs/etc/hostname"
head -c 200000 /dev/urandom > "$work/rootfs/bin/app"
mke2fs -q -t ext4 -d "$work/rootfs" "$work/rootfs.img" 48M
# Packed as it would come from a build: the service unpacks it while it writes.
xz -k -T0 "$work/rootfs.img"
echo "== root file-system image: $(stat -c %s "$work/rootfs.img") bytes, $(stat -c %s "$work/rootfs.img.xz") as .xz"

# The host tree that goes into the card's ext4 data partition.
mkdir -p "$work/data/config" "$work/data/logs"
echo "setpoint=21.5" > "$work/data/config/room1.cfg"
echo "setpoint=19.0" > "$work/data/config/room2.cfg"
head -c 1048576 /dev/urandom > "$work/data/logs/history.bin"

# The recipe names the format's inputs; its paths are its own folder's.
cat > "$work/card.toml" <<'RECIPE'
# The example controller's card.
p1_sectors = 131072
p2_sectors = 32768
boot = "boot.lzma"
rootfs = "rootfs.img.xz"
copy_dir = "data"
chunks = "written"
RECIPE
echo "== recipe: $work/card.toml"

TAVRIX_DRIVES="0=$card" TMPDIR="$work" "$service_program" "$pipe" > "$work/service.log" &
service_pid=$!
for _ in $(seq 100); do [ -S "$pipe" ] && break; sleep 0.05; done
tavrix() { "$client_program" --pipe "$pipe" "$@"; }

echo "== tavrix list-drives"
tavrix list-drives
echo "== tavrix format --recipe (the full preparation)"
tavrix format --drive 0 --recipe "$work/card.toml" --ext4-image "$work/ext4.img"

echo
echo "== summary"
sfdisk --dump "$card" | sed -n '/^.*: start/p'
read -r -a starts <<< "$(sfdisk --json "$card" | sed -n 's/.*"start": \([0-9]*\).*/\1/p' | tr '\n' ' ')"
read -r -a sizes <<< "$(sfdisk --json "$card" | sed -n 's/.*"size": \([0-9]*\).*/\1/p' | tr '\n' ' ')"
# fsck.fat has no offset option: it checks a copy of partition 1.
dd if="$card" of="$work/p1.img" bs=1M iflag=skip_bytes,count_bytes skip=$((starts[0] * 512)) \
  count=$((sizes[0] * 512)) conv=sparse status=none
fsck.fat -n "$work/p1.img" | tail -n 1
e2fsck -fn "$card?offset=$((starts[5] * 512))" 2>&1 | tail -n 1
slot=$((sizes[1] / 3))
for copy in 0 1 2; do
  if ! cmp -s -n "$boot_size" "$work/boot.bin" "$card" --ignore-initial=0:$(((starts[1] + copy * slot) * 512)); then
    echo "boot image copy $copy differs"
    exit 1
  fi
  echo "boot image copy $copy: identical"
done
for p in 2 3 4; do
  if ! cmp -s -n "$(stat -c %s "$work/rootfs.img")" "$work/rootfs.img" "$card" --ignore-initial=0:$((starts[p] * 512)); then
    echo "root file system in partition $((p + 1)) differs"
    exit 1
  fi
  echo "root file system in partition $((p + 1)): identical"
done
echo "== tavrix list (the ext4 data partition)"
tavrix --quiet list --drive 0 --dirs "$work/listing.txt" > /dev/null
cat "$work/listing.txt"

tavrix raw 0 > /dev/null || true   # a code that is no command ends the service
wait "$service_pid" || true
service_pid=
