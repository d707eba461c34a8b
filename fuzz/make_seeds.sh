#!/bin/sh
# Makes the seed corpus of the host readers' fuzz targets with the built
# command: tiny pictures written by hand as PNM, converted to each format
# and layout the readers take.
#   fuzz/make_seeds.sh build/bin/filterhost
set -eu
bin=$1
c="$(cd "$(dirname "$0")" && pwd)/corpus"
mkdir -p "$c/pngreader" "$c/jpegreader" "$c/pnmreader" "$c/gifreader" "$c/tiffreader"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
run() { "$bin" "$@" --quiet --options /nonexistent/options.conf; }

# Six colours in 6 x 4, one of them transparent in the PAM.
printf 'P3\n6 4\n255\n' > "$tmp/colour.ppm"
for i in 0 1 2 3; do printf '255 0 0 0 255 0 0 0 255 255 255 0 0 255 255 %d %d %d\n' $i $((i * 60)) 9 >> "$tmp/colour.ppm"; done
printf 'P7\nWIDTH 3\nHEIGHT 2\nDEPTH 4\nMAXVAL 255\nTUPLTYPE RGB_ALPHA\nENDHDR\n' > "$tmp/alpha.pam"
printf '\377\0\0\377\0\377\0\0\0\0\377\200\1\2\3\377\4\5\6\377\7\10\11\0' >> "$tmp/alpha.pam"
cp "$tmp/colour.ppm" "$tmp/alpha.pam" "$c/pnmreader/"
printf 'P1\n4 2\n0101\n1 0 1 0\n' > "$c/pnmreader/plain.pbm"
printf 'P2\n2 2\n65535\n0 65535\n32768 1\n' > "$c/pnmreader/plain16.pgm"
run convert "$tmp/colour.ppm" "$c/pnmreader/raw.ppm" --to ppm
run convert "$tmp/colour.ppm" "$c/pnmreader/raw.pgm" --to pgm

run convert "$tmp/colour.ppm" "$c/pngreader/palette.png"
run convert "$tmp/alpha.pam" "$c/pngreader/alpha.png"
run convert "$c/pnmreader/raw.pgm" "$c/pngreader/grey.png"
if [ -x /usr/bin/convert ]; then
  /usr/bin/convert "$tmp/alpha.pam" -depth 16 "$c/pngreader/rgba16.png"
  /usr/bin/convert "$tmp/colour.ppm" -interlace PNG "$c/pngreader/interlaced.png"
  /usr/bin/convert "$c/pnmreader/plain16.pgm" -depth 16 "$c/pngreader/grey16.png"
  /usr/bin/convert "$tmp/colour.ppm" -colors 4 -depth 2 -interlace PNG "PNG8:$c/pngreader/palette2.png"
fi
run convert "$tmp/colour.ppm" "$c/jpegreader/colour.jpg"
run convert "$c/pnmreader/raw.pgm" "$c/jpegreader/grey.jpg"
run convert "$tmp/colour.ppm" "$c/gifreader/still.gif"
run convert "$tmp/alpha.pam" "$c/gifreader/interlaced.gif" --set GIF-EXPORT-INTERLACED=1
run animate "$c/gifreader/animation.gif" "$tmp/colour.ppm" "$tmp/alpha.pam" --loop 3

# TIFF: ours in each compression, 16 bits with alpha, and ImageMagick's
# tiles, palette, associated alpha and pages where it is installed.
run convert "$tmp/colour.ppm" "$c/tiffreader/deflate.tif"
run convert "$tmp/colour.ppm" "$c/tiffreader/lzw.tif" --set TIFF-EXPORT-COMPRESSION=lzw
run convert "$c/pnmreader/plain16.pgm" "$c/tiffreader/grey16.tif" --set TIFF-EXPORT-COMPRESSION=none
run convert "$tmp/alpha.pam" "$c/tiffreader/alpha.tif"
if [ -x /usr/bin/convert ]; then
  /usr/bin/convert "$tmp/colour.ppm" -define tiff:tile-geometry=16x16 -compress RLE "$c/tiffreader/tiles.tif"
  /usr/bin/convert "$tmp/colour.ppm" -type Palette -depth 4 "$c/tiffreader/palette.tif"
  /usr/bin/convert "$tmp/alpha.pam" -define tiff:alpha=associated "$c/tiffreader/associated.tif"
  /usr/bin/convert "$tmp/colour.ppm" "$tmp/alpha.pam" -type Bilevel "$c/tiffreader/pages.tif"
fi
