#!/usr/bin/env bash
# CopyToDisk and CopyFromDisk of a tree of 2000 files (100 MiB in all)
# through the service's socket, against debugfs `write` and `rdump` of the
# same tree on the same kind of card image, in the same run: once with the
# card's own file system in partition 6 and once with today's default ext4
# (`tavrix-ext4 mkfs --features ext4`: extents, flex_bg, 64bit, metadata_csum).
#
#   bench/ext4_copy_bench.sh [BIN_DIR]      (default: build/bin)
#
# Prints the four times and the two ratios (debugfs time / service time;
# above 1 means the service is faster) for each kind, and the service's ext4
# times against its card times (1 or more: extents are not slower).  Exits
# non-zero when a copy fails or its result differs from the source tree.
set -euo pipefail
# shellcheck source=bench_lib.sh source-path=SCRIPTDIR
source "$(dirname "${BASH_SOURCE[0]}")/bench_lib.sh"

BIN=$(cd "${1:-build/bin}" && pwd)
FILES=2000
TOTAL_MIB=100
EXT4_MIB=256
require_programs "$BIN" tavrix tavrix-service tavrix-diskpart tavrix-ext4
for tool in debugfs e2fsck sfdisk; do
  command -v "$tool" > /dev/null || { echo "missing $tool (e2fsprogs, fdisk)" >&2; exit 2; }
done

WORK=$(mktemp -d "${TMPDIR:-/tmp}/tavrix-bench-XXXXXX")
trap bench_cleanup EXIT


# The tree: 20 folders of 100 files, random bytes, 100 MiB in all.
make_tree "$WORK/tree" "$FILES" "$TOTAL_MIB"

# A card image: the full GPT layout, a fresh file system of KIND in partition 6.
make_card() {
  local image=$1 kind=$2
  truncate -s $(((EXT4_MIB + 8) << 20)) "$image"
  {
    echo "select disk 0"; echo "clean"; echo "convert gpt"
    for i in 1 2 3 4 5; do echo "create partition primary size = 1 id = EBD0A0A2-B9E5-4433-87C0-68B6B72699C7"; done
    echo "create partition primary size = $EXT4_MIB id = C12A7328-F81F-11D2-BA4B-00A0C93EC93B"
    echo "exit"
  } > "$WORK/layout.txt"
  TAVRIX_DRIVES="0=$image" "$BIN/tavrix-diskpart" /s "$WORK/layout.txt" > /dev/null
  local start size
  read -r start size <<< "$(sfdisk -d "$image" | sed -n "s|^$image""6 : start= *\([0-9]*\), size= *\([0-9]*\).*|\1 \2|p")"
  local features=()
  [[ $kind == ext4 ]] && features=(--features ext4)
  "$BIN/tavrix-ext4" "$image@$((start * 512))" mkfs "${features[@]}" --size $((size * 512)) > /dev/null
  echo $((start * 512))
}
check_clean() {
  local out
  out=$(e2fsck -fn "$1?offset=$OFFSET" 2>&1) || { echo "$out" >&2; echo "e2fsck: $1 not clean" >&2; exit 1; }
  if grep -qE "Fix\? no|wrong|differences" <<< "$out"; then echo "$out" >&2; exit 1; fi
}

run_kind() {
local kind=$1
rm -rf "$WORK/out" "$WORK/rdump" "$WORK"/*.img "$WORK/socket"
OFFSET=$(make_card "$WORK/service.img" "$kind")
cp --sparse=always "$WORK/service.img" "$WORK/debugfs.img"

# --- the service -----------------------------------------------------------
SOCKET="$WORK/socket"
TAVRIX_DRIVES="0=$WORK/service.img" "$BIN/tavrix-service" "$SOCKET" > "$WORK/service.out" &
SERVICES=($!)
for ((i = 0; i < 200; i++)); do [[ -S "$SOCKET" ]] && break; sleep 0.05; done
cli() { "$BIN/tavrix" --quiet --pipe "$SOCKET" "$@"; }
for ((i = 0; i < 100; i++)); do cli list-drives > /dev/null 2>&1 && break; sleep 0.05; done

cli make-copy-list "$WORK/tree" /tree "$WORK/to.lst" > /dev/null
t0=$(now); cli copy-to --drive 0 "$WORK/to.lst" > /dev/null; t1=$(now)
SERVICE_TO=$(elapsed "$t0" "$t1")

# The host folders must exist before CopyFromDisk writes into them.
mkdir "$WORK/out"
(cd "$WORK/tree" && find . -mindepth 1 -type d -exec mkdir -p "$WORK/out/{}" \; -o -type f -exec touch "$WORK/out/{}" \;)
cli make-copy-list --from "$WORK/out" /tree "$WORK/from.lst" > /dev/null
t0=$(now); cli copy-from --drive 0 "$WORK/from.lst" > /dev/null; t1=$(now)
SERVICE_FROM=$(elapsed "$t0" "$t1")
kill "${SERVICES[0]}"; wait "${SERVICES[0]}" 2> /dev/null || true; SERVICES=()
diff -r "$WORK/tree" "$WORK/out" > /dev/null || { echo "CopyFromDisk result differs from the tree" >&2; exit 1; }
check_clean "$WORK/service.img"

# --- debugfs ---------------------------------------------------------------
{
  echo "mkdir /tree"
  for ((d = 0; d < 20; d++)); do
    echo "mkdir /tree/d$d"; echo "cd /tree/d$d"
    for f in "$WORK/tree/d$d"/*; do echo "write $f ${f##*/}"; done
  done
} > "$WORK/debugfs-write.txt"
t0=$(now); debugfs -w -f "$WORK/debugfs-write.txt" "$WORK/debugfs.img?offset=$OFFSET" > /dev/null 2>&1; t1=$(now)
DEBUGFS_TO=$(elapsed "$t0" "$t1")
check_clean "$WORK/debugfs.img"

mkdir "$WORK/rdump"
t0=$(now); debugfs -R "rdump /tree $WORK/rdump" "$WORK/debugfs.img?offset=$OFFSET" > /dev/null 2>&1; t1=$(now)
DEBUGFS_FROM=$(elapsed "$t0" "$t1")
diff -r "$WORK/tree" "$WORK/rdump/tree" > /dev/null || { echo "debugfs rdump differs from the tree" >&2; exit 1; }

echo "$kind: into ext4:   CopyToDisk   ${SERVICE_TO}s   debugfs write ${DEBUGFS_TO}s   ratio $(ratio "$DEBUGFS_TO" "$SERVICE_TO")x"
echo "$kind: out of ext4: CopyFromDisk ${SERVICE_FROM}s   debugfs rdump ${DEBUGFS_FROM}s   ratio $(ratio "$DEBUGFS_FROM" "$SERVICE_FROM")x"
TO[$kind]=$SERVICE_TO
FROM[$kind]=$SERVICE_FROM
}

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
declare -A TO FROM
echo "tree: $FILES files, $TOTAL_MIB MiB; ext4 partition $EXT4_MIB MiB"
for kind in card ext4; do run_kind "$kind"; done
echo "service on ext4 against the card file system: into $(ratio "${TO[card]}" "${TO[ext4]}")x, out of $(ratio "${FROM[card]}" "${FROM[ext4]}")x (goal >= 1)"
