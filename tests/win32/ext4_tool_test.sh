#!/usr/bin/env bash
# tavrix-ext4.exe under Wine: a file system made in an image file, files put
# in (one named with accented and CJK characters, one of several MiB) and
# got out again through the Win32 file layer; then the image is checked on
# Linux with e2fsck and debugfs.
#   ext4_tool_test.sh PATH/TO/tavrix-ext4.exe
set -euo pipefail
exe=$1
for tool in wine winepath e2fsck debugfs cmp; do
  command -v "$tool" >/dev/null || { echo "missing $tool"; exit 1; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/tavrix-win-ext4.XXXXXX")
trap 'rm -rf "$work"' EXIT
win() { winepath -w "$1" 2>/dev/null; }
ext4() { wine "$exe" "$(win "$work/card.img")" "$@"; }
fail() { echo "FAIL: $*"; exit 1; }

name='Grüße-日本語-été.txt'
printf 'small file with a non-ASCII name\n' > "$work/$name"
head -c $((5 * 1024 * 1024 + 1234)) /dev/urandom > "$work/big.bin"

ext4 mkfs --size $((64 * 1024 * 1024)) --label WINETEST > "$work/mkfs.txt" || fail "mkfs"
grep -q '^Label: WINETEST' "$work/mkfs.txt" || fail "mkfs output: $(cat "$work/mkfs.txt")"
ext4 put "$(win "$work/$name")" "/data/$name" || fail "put $name"
ext4 put "$(win "$work/big.bin")" /data/sub/big.bin || fail "put big.bin"
if ext4 ls -R / > "$work/ls.txt"; then :; else
  status=$?
  # A failure that printed nothing is a crash Wine keeps quiet about with
  # WINEDEBUG=-all: run it once more with the exception channel on so the
  # log says where it was.
  WINEDEBUG=err+all,+seh ext4 ls -R / > /dev/null 2> "$work/ls-debug.txt" || true
  fail "ls: exit $status, output: $(cat "$work/ls.txt"); a second run's Wine log: $(tail -n 30 "$work/ls-debug.txt")"
fi
grep -q "$name" "$work/ls.txt" || fail "ls does not show $name: $(cat "$work/ls.txt")"
grep -q 'big.bin' "$work/ls.txt" || fail "ls does not show big.bin"

ext4 get "/data/$name" "$(win "$work/out-$name")" || fail "get $name"
ext4 get /data/sub/big.bin "$(win "$work/out-big.bin")" || fail "get big.bin"
cmp "$work/$name" "$work/out-$name" || fail "$name came back different"
cmp "$work/big.bin" "$work/out-big.bin" || fail "big.bin came back different"

# The Linux oracles.
if ! e2fsck -fn "$work/card.img" > "$work/fsck.txt" 2>&1; then
  cat "$work/fsck.txt"; fail "e2fsck"
fi
if grep -E 'Fix\? no|wrong|differences' "$work/fsck.txt"; then fail "e2fsck found faults"; fi
debugfs -R "cat /data/$name" "$work/card.img" 2>/dev/null > "$work/debugfs-small"
cmp "$work/$name" "$work/debugfs-small" || fail "debugfs reads $name differently"
debugfs -R "dump /data/sub/big.bin $work/debugfs-big" "$work/card.img" 2>/dev/null
cmp "$work/big.bin" "$work/debugfs-big" || fail "debugfs reads big.bin differently"
debugfs -R "ls -p /data" "$work/card.img" 2>/dev/null | grep -q "/$name/" || fail "debugfs does not list $name"
echo "ok"
