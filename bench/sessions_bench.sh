#!/usr/bin/env bash
# Four cards at once against the same four one after another, in one run:
# four loop devices (--direct-io=on, the card reader's path) over 8 GiB card
# images, one service with --sessions 4, and the format benchmark's inputs
# (a copy list of 2000 files of 100 MiB in all, a 256 MiB raw root image, a
# 4 MiB boot image, written chunks only, --verify).  One `tavrix format`
# process per card, started one after another or all at once.
#
#   bench/sessions_bench.sh [BIN_DIR] [ROUNDS]
#
# Prints each round's wall times and their ratio, the service's processor
# time (user + system) against the wall time of each run (near the number
# of processors: bound by the processor; well below: by the devices), and
# its peak memory (VmHWM) over the four-at-once runs.  Needs root (losetup).
# Exits non-zero when a card fails its checks (e2fsck -fn, cmp of the root
# copies).
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/bench_lib.sh"

BIN=$(cd "${1:-build/bin}" && pwd)
ROUNDS=${2:-1}
CARDS=4
CARD_MIB=8192
FILES=2000
TOTAL_MIB=100
ROOT_MIB=256
require_programs "$BIN" tavrix tavrix-service tavrix-diskpart

WORK=$(mktemp -d "${TMPDIR:-/tmp}/tavrix-sessions-XXXXXX")
LOOPS=()
SERVICES=()
cleanup() {
  local status=$? loop pid
  for pid in "${SERVICES[@]}"; do { kill "$pid" 2> /dev/null && wait "$pid" 2> /dev/null; } || true; done
  for loop in "${LOOPS[@]}"; do losetup -d "$loop" 2> /dev/null || true; done
  rm -rf "$WORK"
  exit "$status"
}
trap cleanup EXIT

make_tree "$WORK/tree" "$FILES" "$TOTAL_MIB"
"$BIN/tavrix" make-copy-list "$WORK/tree" / "$WORK/copy.list" > /dev/null
head -c $((ROOT_MIB << 20)) /dev/urandom > "$WORK/root.img"
{ printf '\xed\xfe\xed\xfe'; head -c $(((4 << 20) - 4)) /dev/urandom; } > "$WORK/boot.bin"

DRIVES=()
for ((c = 0; c < CARDS; c++)); do
  truncate -s $((CARD_MIB << 20)) "$WORK/card$c.img"
  LOOPS+=("$(losetup --find --show --direct-io=on "$WORK/card$c.img")")
  DRIVES+=(--drive "$c=${LOOPS[c]}")
done
mkdir "$WORK/tmp"
TMPDIR="$WORK/tmp" "$BIN/tavrix-service" "$WORK/pipe" --sessions "$CARDS" "${DRIVES[@]}" \
  > "$WORK/service.log" 2> "$WORK/service.err" &
SERVICE=$!
SERVICES+=("$SERVICE")
for _ in $(seq 200); do [[ -S "$WORK/pipe" ]] && break; sleep 0.05; done
[[ -S "$WORK/pipe" ]] || { echo "the service did not start" >&2; cat "$WORK/service.err" >&2; exit 1; }

# The service's processor time so far, in seconds (user + system).
cpu_seconds() {
  awk -v tick="$(getconf CLK_TCK)" '{ print ($14 + $15) / tick }' "/proc/$SERVICE/stat"
}

format_card() { # CARD
  "$BIN/tavrix" --pipe "$WORK/pipe" --quiet format --drive "$1" --p1-sectors 131072 --p2-sectors 32768 \
    --boot "$WORK/boot.bin" --rootfs "$WORK/root.img" --copy-list "$WORK/copy.list" --written-chunks-only \
    --verify > "$WORK/format$1.out" 2>&1 || { echo "card $1:" >&2; cat "$WORK/format$1.out" >&2; return 1; }
}

check_card() { # CARD
  local device=${LOOPS[$1]} p6 p3
  p6=$(sfdisk -d "$device" | sed -n 's/^.*6 : start= *\([0-9]*\),.*/\1/p')
  p3=$(sfdisk -d "$device" | sed -n 's/^.*3 : start= *\([0-9]*\),.*/\1/p')
  e2fsck -fn "$WORK/card$1.img?offset=$((p6 * 512))" > "$WORK/e2fsck.out" 2>&1 ||
    { cat "$WORK/e2fsck.out" >&2; echo "card $1: e2fsck found faults" >&2; exit 1; }
  cmp -s -n $((ROOT_MIB << 20)) "$WORK/root.img" "$device" --ignore-initial=0:$((p3 * 512)) ||
    { echo "card $1: root copy differs" >&2; exit 1; }
}

run() { # MODE (serial | parallel) -> "WALL CPU"
  local c t0 t1 cpu0 cpu1 pids=()
  for ((c = 0; c < CARDS; c++)); do wipe_layout "${LOOPS[c]}" "$CARD_MIB"; done
  cpu0=$(cpu_seconds)
  t0=$(now)
  if [[ $1 == serial ]]; then
    for ((c = 0; c < CARDS; c++)); do format_card "$c" || exit 1; done
  else
    for ((c = 0; c < CARDS; c++)); do format_card "$c" & pids+=($!); done
    for pid in "${pids[@]}"; do wait "$pid" || exit 1; done
  fi
  t1=$(now)
  cpu1=$(cpu_seconds)
  for ((c = 0; c < CARDS; c++)); do check_card "$c"; done
  echo "$(elapsed "$t0" "$t1") $(awk -v a="$cpu0" -v b="$cpu1" 'BEGIN { printf "%.2f", b - a }')"
}

best_serial="" best_parallel=""
for r in $(seq "$ROUNDS"); do
  read -r ts cs <<< "$(run serial)"
  read -r tp cp <<< "$(run parallel)"
  best_serial=$(min "$best_serial" "$ts")
  best_parallel=$(min "$best_parallel" "$tp")
  echo "round $r: one after another ${ts}s (service cpu ${cs}s), four at once ${tp}s (service cpu ${cp}s)"
done
peak_kib=$(awk '/^VmHWM/ { print $2 }' "/proc/$SERVICE/status")
awk -v s="$best_serial" -v p="$best_parallel" -v m="$peak_kib" -v n="$(nproc)" 'BEGIN {
  printf "best: one after another %.2f s, four at once %.2f s, ratio %.2f\n", s, p, p / s
  printf "service peak memory (VmHWM, whole run) %.1f MiB; processors %d\n", m / 1024, n
}'
