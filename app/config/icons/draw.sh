#!/usr/bin/env bash
# Redraws the program's default window icon (256 x 256) with ImageMagick: the tray's
# keyboard mark in #F08A5D on a dark rounded tile (#15120F, the dark surface colour).
# The committed PNG is what the program embeds; run this only to change the drawing.
set -euo pipefail
cd "$(dirname "$0")"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The mark is drawn at 64 x 64 coordinates scaled by 3 and centred on the tile.
convert -size 256x256 xc:none \
  -fill '#15120F' -stroke none -draw "roundrectangle 8,8 247,247 48,48" \
  -fill none -stroke '#F08A5D' -strokewidth 12 \
  -draw "translate 32,32 scale 3,3 stroke-width 4 stroke-linecap round stroke-linejoin round
         roundrectangle 4,25 60,51 7,7
         line 15,34 19,34 line 30,34 34,34 line 45,34 49,34
         line 19,43 45,43
         path 'M 36,25 L 36,18 Q 36,13 41,13 Q 46,13 46,8'" \
  "$work/icon.png"
convert "$work/icon.png" -strip -interlace none -define png:color-type=6 -define png:bit-depth=8 \
  -define png:exclude-chunks=date,time icon.png
