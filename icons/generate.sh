#!/usr/bin/env bash
# Regenerates the bundle icons from mark.svg (ImageMagick; the .icns container is written
# directly, as ImageMagick 6 cannot write it).
set -euo pipefail
cd "$(dirname "$0")"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
convert -background none mark.svg -resize 32x32 PNG32:32x32.png
convert -background none mark.svg -resize 128x128 PNG32:128x128.png
convert -background none mark.svg -resize 256x256 PNG32:128x128@2x.png
convert -background none mark.svg -define icon:auto-resize=256,48,32,16 icon.ico
convert -background none mark.svg -resize 64x64 PNG32:"$tmp/64.png"
convert -background none mark.svg -resize 512x512 PNG32:"$tmp/512.png"
python3 - "$tmp" <<'PY'
import struct, sys
tmp = sys.argv[1]
entries = [(b"ic12", f"{tmp}/64.png"), (b"ic07", "128x128.png"), (b"ic08", "128x128@2x.png"),
           (b"ic13", "128x128@2x.png"), (b"ic09", f"{tmp}/512.png")]
body = b""
for kind, path in entries:
    data = open(path, "rb").read()
    body += kind + struct.pack(">I", len(data) + 8) + data
open("icon.icns", "wb").write(b"icns" + struct.pack(">I", len(body) + 8) + body)
PY
