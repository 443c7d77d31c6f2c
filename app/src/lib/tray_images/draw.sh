#!/usr/bin/env bash
# Redraws the two 64 x 64 tray images with ImageMagick. The committed PNGs are what the
# program embeds; run this only to change the drawing.
set -euo pipefail
cd "$(dirname "$0")"

# The keyboard: a rounded body, a row of key marks, a space bar, and a cable that rises
# from the top edge just right of the middle and curls to the right.
keyboard() {  # colour, key-mark draw commands
  convert -size 64x64 xc:none -fill none -stroke "$1" -strokewidth 4 \
    -draw "stroke-linecap round stroke-linejoin round
           roundrectangle 4,25 60,51 7,7
           $2
           line 19,43 45,43
           path 'M 36,25 L 36,18 Q 36,13 41,13 Q 46,13 46,8'" \
    "$3"
}

finish() {  # the embedded form: 8-bit RGBA, not interlaced, no metadata
  convert "$1" -strip -interlace none -define png:color-type=6 -define png:bit-depth=8 \
    -define png:exclude-chunks=date,time "$2"
}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Idle: the keyboard in #F08A5D, three key marks.
keyboard '#F08A5D' "line 15,34 19,34 line 30,34 34,34 line 45,34 49,34" "$work/idle.png"
finish "$work/idle.png" tray-idle.png

# Active: #E8C14A, no middle key mark, struck through from corner to corner; the stroke
# cuts a gap into the outline where it crosses it.
keyboard '#E8C14A' "line 15,34 19,34 line 45,34 49,34" "$work/body.png"
convert "$work/body.png" \
  \( -size 64x64 xc:none -stroke black -strokewidth 11 -draw "line 0,0 63,63" \) \
  -compose DstOut -composite \
  -fill none -stroke '#E8C14A' -strokewidth 4 -draw "stroke-linecap round line 5,5 59,59" \
  "$work/active.png"
finish "$work/active.png" tray-active.png
