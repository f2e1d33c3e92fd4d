#!/usr/bin/env bash
# Seed lists for the copy-list reader: directory and file records, a record
# whose path fills its field, and a list with a piece of a record at its end.
#   fuzz/seeds/copy_list.sh OUTDIR
set -euo pipefail
out=$1
mkdir -p "$out"
python3 - "$out" <<'PY'
import sys, os
out = sys.argv[1]
def record(source, target):
    field = lambda text: text.encode().ljust(256, b"\0")[:256]
    return field(source) + field(target)
tree = record("", "/etc") + record("/tmp/a.txt", "/etc/a.txt") + record("/tmp/b.bin", "/data/b.bin")
seeds = {
    "tree": tree,
    "full-field": record("s" * 255, "/t" + "u" * 253),
    "trailing-piece": tree + b"/tmp/partial",
    "empty": b"",
}
for name, data in seeds.items():
    with open(os.path.join(out, name), "wb") as f:
        f.write(data)
PY
