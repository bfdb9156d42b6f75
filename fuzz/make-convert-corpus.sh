#!/usr/bin/env bash
# Writes a corpus for long fuzz_convert campaigns into DIR: pictures of every colour type and
# depth the decoders meet (PNG grey, grey+alpha, palette with tRNS, RGB, RGBA at 8 and 16 bits,
# 1-bit; JPEG colour, grey, CMYK; GIF; BMP 4 and 24 bits; TIFF LZW, Deflate, G4, grey+alpha,
# RGBA), each whole, cut to two thirds, and with one byte flipped a third and half way in,
# behind every output choice (with grey for BMP, TIFF LZW and PDF).
#   fuzz/make-convert-corpus.sh DIR     (needs ImageMagick's convert)
set -euo pipefail
out=${1:?usage: make-convert-corpus.sh DIR}
mkdir -p "$out"
img=$(mktemp -d)
trap 'rm -rf "$img"' EXIT
cd "$img"
convert -size 96x64 plasma:fractal -seed 3 base.png
convert base.png -colorspace gray -depth 8 g8.png
convert base.png -colorspace gray -depth 16 g16.png
alpha() { # options..., output
  convert base.png "${@:1:$#-1}" -alpha set -channel A -evaluate set 70% +channel "${@: -1}"
}
alpha -colorspace gray -depth 8 ga8.png
alpha -colorspace gray -depth 16 ga16.png
convert base.png -colors 16 -transparent "$(convert base.png -format '%[pixel:p{0,0}]' info:)" \
  PNG8:pal.png
convert base.png -depth 8 rgb8.png
convert base.png -depth 16 rgb16.png
alpha -depth 8 rgba8.png
alpha -depth 16 rgba16.png
convert base.png -monochrome mono.png
convert base.png -quality 80 c.jpg
convert base.png -colorspace gray g.jpg
convert base.png -colorspace cmyk cmyk.jpg
convert base.png c.gif
convert base.png -colors 4 bmp3:c4.bmp
convert base.png bmp:c.bmp
convert base.png -compress lzw c.tif
convert base.png -colorspace gray -compress zip g.tif
convert base.png -monochrome -compress group4 f.tif
convert ga8.png -compress lzw ga.tif
convert rgba8.png -compress lzw rgba.tif
python3 - "$out" <<'PY'
import glob, os, sys
out = sys.argv[1]
for f in sorted(glob.glob('*')):
    data = open(f, 'rb').read()
    variants = {'whole': data, 'cut': data[:len(data) * 2 // 3]}
    for part in (3, 2):
        b = bytearray(data)
        b[len(b) // part] ^= 0x5A
        variants['flip%d' % part] = bytes(b)
    for name, v in variants.items():
        for choice in range(9):  # the order of fuzz_convert's outputs
            for grey in ((0, 0x80) if choice in (0, 3, 8) else (0,)):
                path = os.path.join(out, '%s.%s.%d%s' % (f, name, choice, '.grey' if grey else ''))
                open(path, 'wb').write(bytes([choice | grey]) + v)
PY
ls "$out" | wc -l
