#!/usr/bin/env bash
# Seed streams for the request target: valid requests of every command, alone
# and several in one stream, as a client sends them.
#   fuzz/seeds/requests.sh OUTDIR
set -euo pipefail
out=$1
mkdir -p "$out"
python3 - "$out" <<'PY'
import struct, sys, os
out = sys.argv[1]
MAGIC = 0x7777ABCD
def frame(command, payload=b"", value=0):
    return struct.pack("<IiII", MAGIC, len(payload), command, value) + payload
def path(text):
    return text.encode() + b"\0"
def full_format(chunks_only=1):
    payload = struct.pack("<ii", 65536, 8192)
    for text in ("/tmp/ext4.img", "/tmp/boot.bin", "/tmp/rootfs.img", "", "/tmp/copy.list"):
        payload += path(text)
    return frame(0x03000000 | chunks_only, payload, 7)
seeds = {
    "list-drives": frame(0x01000000),
    "open-drive": frame(0x02000000 | 2),
    "quick-format": frame(0x03000000, struct.pack("<i", -1)),
    "full-format": full_format(),
    "list-files": frame(0x04000000, path("/tmp/listing")),
    "list-files-and-dirs": frame(0x0A000000, path("/tmp/listing")),
    "copy-from": frame(0x05000000, path("/tmp/from.list")),
    "copy-to": frame(0x09000000, path("/tmp/to.list")),
    "check-card": frame(0x04800000, path("/tmp/boot.bin") + path("") + path("/tmp/extra.img"), 9),
    "check-card-cut": frame(0x04800000, path("/tmp/boot.bin") + b"/tmp/root"),
    "end": frame(0),
}
seeds["session"] = (seeds["list-drives"] + seeds["open-drive"] + seeds["full-format"] + seeds["copy-to"]
                    + seeds["list-files"] + frame(0x04000000, b"x") + seeds["end"])
for name, data in seeds.items():
    with open(os.path.join(out, name), "wb") as f:
        f.write(data)
PY
