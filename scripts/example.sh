#!/usr/bin/env bash
# The built-in example: starts the service on a private socket over a card
# image file and drives it with the tavrix client.
set -euo pipefail
cd "$(dirname "$0")/.."
bin=build/bin
[ -x "$bin/tavrix-service" ] || { cmake -G Ninja -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo && ninja -C build; }

work=$(mktemp -d "${TMPDIR:-/tmp}/tavrix-example-XXXXXX")
service_pid=
cleanup() {
  [ -n "$service_pid" ] && kill "$service_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

pipe="$work/pipe"
card="$work/card.img"
truncate -s 8G "$card"                     # a sparse file stands in for the card
echo "== card image: $card (8 GiB, sparse) as drive 0"

TAVRIX_DRIVES="0=$card" TMPDIR="$work" "$bin/tavrix-service" "$pipe" > "$work/service.log" &
service_pid=$!
for _ in $(seq 100); do [ -S "$pipe" ] && break; sleep 0.05; done

tavrix() { "$bin/tavrix" --pipe "$pipe" "$@"; }
echo "== tavrix list-drives";  tavrix list-drives
echo "== tavrix open 0";       tavrix open 0 || true
echo "== tavrix raw 0 (ends the service)"; tavrix raw 0 || true
wait "$service_pid" || true
service_pid=
echo "== the service's console:"; cat "$work/service.log"
