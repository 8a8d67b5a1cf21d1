#!/bin/sh
# Regenerates the committed PNG icons from the SVG. Run it after changing the
# SVG and commit the results; the build itself needs no image converter.
# Needs rsvg-convert (librsvg2-bin) and ImageMagick's convert (imagemagick).
set -eu
here=$(cd "$(dirname "$0")" && pwd)
id=io.github.pelgrid.Lumistat
svg="$here/$id.svg"

for size in 16 22 24 32 48 64 128 256; do
  out="$here/hicolor/${size}x${size}/apps"
  mkdir -p "$out"
  rsvg-convert -w "$size" -h "$size" "$svg" -o "$out/$id.png"
done

# The window's own icon: 32 x 32, at most 16 colours, stored as a 4-bit
# palette PNG. Alpha is cut to on/off first so that the corners stay
# transparent through the palette's tRNS entry.
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
rsvg-convert -w 32 -h 32 "$svg" -o "$tmp/32.png"
convert "$tmp/32.png" -channel A -threshold 50% +channel +dither -colors 16 \
  -define png:bit-depth=4 -strip \
  "png8:$here/../../src/lumistat/resources/window-icon.png"

# The Windows program's and installer's icon, from the PNGs above.
h="$here/hicolor"
convert "$h/16x16/apps/$id.png" "$h/24x24/apps/$id.png" "$h/32x32/apps/$id.png" \
  "$h/48x48/apps/$id.png" "$h/64x64/apps/$id.png" "$h/256x256/apps/$id.png" \
  "$here/../windows/pelgrid-lumistat.ico"
