#!/usr/bin/env bash
# Seed payloads for the FormatCard parser: the argument (4 bytes) and then the
# payload of a quick and of full requests, with and without the optional paths.
#   fuzz/seeds/format_request.sh OUTDIR
set -euo pipefail
out=$1
mkdir -p "$out"
python3 - "$out" <<'PY'
import struct, sys, os
out = sys.argv[1]
def full(argument, strings):
    payload = struct.pack("<Iii", argument, 65536, 8192)
    for text in strings:
        payload += text.encode() + b"\0"
    return payload
seeds = {
    "quick": struct.pack("<Ii", 0, -1),
    "full": full(1, ["/tmp/ext4.img", "/tmp/boot.rfc", "/tmp/rootfs.rfc", "/tmp/extra.img", "/tmp/copy.list"]),
    "full-no-options": full(0, ["/tmp/ext4.img", "/tmp/boot.bin", "", "", ""]),
    "full-verify": full(0x800001, ["/tmp/ext4.img", "/tmp/boot.bin", "/tmp/rootfs.img", "", ""]),
    "cut-short": full(0, ["/tmp/ext4.img", "/tmp/boot.bin"])[:-1],
}
for name, data in seeds.items():
    with open(os.path.join(out, name), "wb") as f:
        f.write(data)
PY
