#!/usr/bin/env bash
# Renders the application icon from its SVG: one PNG per size the desktop and the package use,
# and the ICO the tray carries (the same six images, PNG-compressed, smallest first).
# The outputs are committed; rerun after editing the SVG (needs rsvg-convert from librsvg2-bin).
set -euo pipefail
cd "$(dirname "$0")"
sizes=(16 32 48 64 128 256)
for s in "${sizes[@]}"; do
  rsvg-convert -w "$s" -h "$s" com.zantrivola.vpn.svg -o "png/${s}.png.tmp"
  mv "png/${s}.png.tmp" "png/${s}.png"
done
python3 - "${sizes[@]}" <<'PY'
import struct, sys
sizes = [int(s) for s in sys.argv[1:]]
images = [open(f"png/{s}.png", "rb").read() for s in sizes]
header = struct.pack("<HHH", 0, 1, len(images))
offset = 6 + 16 * len(images)
entries = b""
for size, data in zip(sizes, images):
    # A width or height of 256 is written as 0.
    entries += struct.pack("<BBBBHHII", size % 256, size % 256, 0, 0, 1, 32, len(data), offset)
    offset += len(data)
with open("zantrivola.ico", "wb") as f:
    f.write(header + entries + b"".join(images))
PY
