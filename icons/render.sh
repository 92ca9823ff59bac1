#!/usr/bin/env bash
# Renders the icons from icon.svg (needs rsvg-convert from librsvg2-bin): NxN.png in every size the window and
# the tray offer, and the .ico with six PNG images.
set -euo pipefail
cd "$(dirname "$0")"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
for s in 16 22 24 32 48 64 128 256; do
  rsvg-convert -w $s -h $s icon.svg -o "$tmp/$s.png"
  cp "$tmp/$s.png" "${s}x${s}.png"
done
cp "$tmp/256.png" 128x128@2x.png
/usr/bin/python3 - "$tmp" <<'PY'
import struct, sys
sizes = [16, 24, 32, 48, 64, 256]
images = [open(f"{sys.argv[1]}/{s}.png", "rb").read() for s in sizes]
out = struct.pack("<HHH", 0, 1, len(images))
offset = 6 + 16 * len(images)
for s, data in zip(sizes, images):
    out += struct.pack("<BBBBHHII", s % 256, s % 256, 0, 0, 1, 32, len(data), offset)
    offset += len(data)
open("icon.ico", "wb").write(out + b"".join(images))
PY
