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
# time (user + system) and how busy the machine's processors were during
# each run (near 100 %: bound by the processors; well below: by the
# devices), and the service's peak memory (VmHWM) over the whole run.  Needs root (losetup).
# Exits non-zero when a card fails its checks (e2fsck -fn, cmp of the root
# copies).
set -euo pipefail
# shellcheck source=bench_lib.sh source-path=SCRIPTDIR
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
trap bench_cleanup EXIT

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

# The machine's processor time so far, in seconds, busy and all (from
# /proc/stat: busy is user, nice, system, irq and softirq; idle and iowait
# are not).
machine_seconds() {
  awk -v tick="$(getconf CLK_TCK)" '/^cpu / { print ($2 + $3 + $4 + $7 + $8) / tick, ($2 + $3 + $4 + $5 + $6 + $7 + $8) / tick }' /proc/stat
}

format_card() { # CARD
  "$BIN/tavrix" --pipe "$WORK/pipe" --quiet format --drive "$1" --p1-sectors 131072 --p2-sectors 32768 \
    --boot "$WORK/boot.bin" --rootfs "$WORK/root.img" --copy-list "$WORK/copy.list" --written-chunks-only \
    --verify > "$WORK/format$1.out" 2>&1 || { echo "card $1:" >&2; cat "$WORK/format$1.out" >&2; return 1; }
}

run() { # MODE (serial | parallel) -> "WALL CPU BUSY%"
  local c t0 t1 cpu0 cpu1 busy0 all0 busy1 all1 pids=()
  for ((c = 0; c < CARDS; c++)); do wipe_layout "${LOOPS[c]}" "$CARD_MIB"; done
  cpu0=$(cpu_seconds)
  read -r busy0 all0 <<< "$(machine_seconds)"
  t0=$(now)
  if [[ $1 == serial ]]; then
    for ((c = 0; c < CARDS; c++)); do format_card "$c" || exit 1; done
  else
    for ((c = 0; c < CARDS; c++)); do format_card "$c" & pids+=($!); done
    for pid in "${pids[@]}"; do wait "$pid" || exit 1; done
  fi
  t1=$(now)
  cpu1=$(cpu_seconds)
  read -r busy1 all1 <<< "$(machine_seconds)"
  for ((c = 0; c < CARDS; c++)); do check_card "card $c" "${LOOPS[c]}" "$WORK/root.img" "$WORK/card$c.img"; done
  echo "$(elapsed "$t0" "$t1") $(awk -v a="$cpu0" -v b="$cpu1" 'BEGIN { printf "%.2f", b - a }')" \
    "$(awk -v b0="$busy0" -v a0="$all0" -v b1="$busy1" -v a1="$all1" 'BEGIN { printf "%.0f", 100 * (b1 - b0) / (a1 - a0) }')"
}

# What the devices alone allow for the format's largest part: the three
# root copies written as the card writer writes them (1 MiB at a time,
# unbuffered and synchronous) and read back, one card after another and all
# at once.  Loop devices over files of one disk share that disk and its
# flushes; card readers do not.
device_run() { # MODE -> WALL
  local c t0 t1 pids=()
  t0=$(now)
  for ((c = 0; c < CARDS; c++)); do
    if [[ $1 == serial ]]; then
      device_card "$c"
    else
      device_card "$c" & pids+=($!)
    fi
  done
  for pid in "${pids[@]}"; do wait "$pid"; done
  t1=$(now)
  elapsed "$t0" "$t1"
}
device_card() { # CARD
  local copy
  for copy in 0 1 2; do
    dd if="$WORK/root.img" of="${LOOPS[$1]}" bs=1M seek=$((copy * ROOT_MIB)) oflag=direct,dsync status=none
  done
  dd if="${LOOPS[$1]}" of=/dev/null bs=1M count=$((3 * ROOT_MIB)) iflag=direct status=none
}

best_serial="" best_parallel="" best_dev_serial="" best_dev_parallel=""
for r in $(seq "$ROUNDS"); do
  read -r ts cs bs <<< "$(run serial)"
  read -r tp cp bp <<< "$(run parallel)"
  ds=$(device_run serial)
  dp=$(device_run parallel)
  best_dev_serial=$(min "$best_dev_serial" "$ds")
  best_dev_parallel=$(min "$best_dev_parallel" "$dp")
  echo "round $r: root copies alone (dd): one after another ${ds}s, four at once ${dp}s"
  best_serial=$(min "$best_serial" "$ts")
  best_parallel=$(min "$best_parallel" "$tp")
  echo "round $r: one after another ${ts}s (service cpu ${cs}s, processors ${bs}% busy)," \
    "four at once ${tp}s (service cpu ${cp}s, processors ${bp}% busy)"
done
peak_kib=$(awk '/^VmHWM/ { print $2 }' "/proc/$SERVICE/status")
awk -v s="$best_serial" -v p="$best_parallel" -v m="$peak_kib" -v n="$(nproc)" \
  -v ds="$best_dev_serial" -v dp="$best_dev_parallel" 'BEGIN {
  printf "best: one after another %.2f s, four at once %.2f s, ratio %.2f\n", s, p, p / s
  printf "root copies alone (dd): one after another %.2f s, four at once %.2f s, ratio %.2f\n", ds, dp, dp / ds
  printf "service peak memory (VmHWM, whole run) %.1f MiB; processors %d\n", m / 1024, n
}'
