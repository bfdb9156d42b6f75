#!/bin/sh
# Regenerates the fuzz seed corpora in tests/data/seeds from the project's own test fixtures:
# the TIFF kinds the tests write, and from them BMP, PNG, JPEG and GIF files written by our own
# encoders and, for the variants they do not write, by ImageMagick. The seeds of fuzz_convert
# are all of these, each behind one byte that chooses the output.
#   fuzz/make-seeds.sh [BUILD_DIR]    (default: build)
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
cmake --build "$build" --target quorilan-write-tiff-seeds quorilan-convert >/dev/null

out=$root/tests/data/seeds
rm -rf "$out"
mkdir -p "$out/tiff" "$out/bmp" "$out/png" "$out/jpeg" "$out/gif" "$out/convert" "$out/heif"
"$build/tests/quorilan-write-tiff-seeds" "$out/tiff" 2>/dev/null

tif=$out/tiff
ours() { "$build/tools/quorilan-convert" "$@"; }
magick() { convert -define png:exclude-chunks=date,time "$@"; }

# BMP: ours, then 1-, 4- and 8-bit palettes, RLE, alpha and bit fields.
ours -o "$out/bmp/rgb.bmp" "$tif/rgb.tif"
magick "$tif/rgb.tif" BMP3:"$out/bmp/rgb24.bmp"
magick "$tif/g4.tif" -type bilevel BMP3:"$out/bmp/mono.bmp"
magick "$tif/palette4.tif" -type palette BMP3:"$out/bmp/pal4.bmp"
magick "$tif/palette8.tif" -type palette -compress None BMP3:"$out/bmp/pal8.bmp"
magick "$tif/palette8.tif" -type palette -compress RLE BMP3:"$out/bmp/rle8.bmp"
magick "$tif/deflate-alpha.tif" BMP:"$out/bmp/argb.bmp"
magick "$tif/rgb.tif" -define bmp:subtype=RGB565 BMP:"$out/bmp/rgb565.bmp"

# PNG: ours, then every colour type, 16 bits and interlacing.
ours -o "$out/png/rgb.png" "$tif/rgb.tif"
magick "$tif/g4.tif" -type bilevel "$out/png/mono.png"
magick "$tif/gray16.tif" PNG16:"$out/png/gray16.png" 2>/dev/null || magick "$tif/gray16.tif" -depth 16 "$out/png/gray16.png"
magick "$tif/palette8.tif" PNG8:"$out/png/pal.png"
magick "$tif/deflate-alpha.tif" PNG32:"$out/png/rgba.png"
magick "$tif/rgb16.tif" PNG48:"$out/png/rgb16.png"
magick "$tif/rgb.tif" -interlace PNG "$out/png/interlaced.png"

# JPEG: ours, then progressive, grey and CMYK.
ours -o "$out/jpeg/base.jpg" "$tif/rgb.tif"
magick "$tif/rgb.tif" -interlace JPEG "$out/jpeg/prog.jpg"
magick "$tif/rgb.tif" -colorspace Gray "$out/jpeg/gray.jpg"
magick "$tif/rgb.tif" -colorspace CMYK "$out/jpeg/cmyk.jpg"
magick "$tif/rgb.tif" -sampling-factor 2x2 -define jpeg:restart-interval=1 "$out/jpeg/restart.jpg"

# GIF: a frame, an interlaced one, transparency, and two frames at an offset.
magick "$tif/palette8.tif" "$out/gif/plain.gif"
magick "$tif/palette8.tif" -interlace GIF "$out/gif/interlaced.gif"
magick "$tif/deflate-alpha.tif" "$out/gif/transparent.gif"
magick -page 12x8+0+0 "$tif/palette4.tif" -page 6x4+3+2 "$tif/palette1.tif" "$out/gif/two-frames.gif"

# HEIF and AVIF (the one reader takes both): HEVC and AV1, a grid, a turned and mirrored one,
# 10 bits, alpha, two top-level images, Display P3 code points, EXIF and XMP, a thumbnail.
heif=$out/heif
work=$(mktemp -d)
magick "$tif/rgb.tif" -resize 128x64! -depth 8 "$work/rgb.png"
magick "$tif/deflate-alpha.tif" -resize 64x64! -depth 8 PNG32:"$work/alpha.png"
magick "$tif/rgb16.tif" -resize 64x64! -depth 16 "$work/deep.png"
magick "$work/rgb.png" "$work/camera.jpg"
exiftool -q -overwrite_original -Orientation#=6 -Make=Seed -XMP-dc:Title=Seed "$work/camera.jpg"
heif-enc -q 50 -o "$heif/hevc.heic" "$work/rgb.png" >/dev/null
heif-enc -q 50 -b 10 -o "$heif/hevc10.heic" "$work/deep.png" >/dev/null
heif-enc -q 50 -o "$heif/alpha.heic" "$work/alpha.png" >/dev/null
heif-enc -q 50 -o "$heif/two.heic" "$work/rgb.png" "$work/alpha.png" >/dev/null
heif-enc -q 50 -t 32 -o "$heif/camera.heic" "$work/camera.jpg" >/dev/null
heif-enc -A -q 50 -o "$heif/av1.avif" "$work/rgb.png" >/dev/null
heif-enc -A -q 50 -o "$heif/alpha.avif" "$work/alpha.png" >/dev/null
magick "$work/rgb.png" -crop 64x64 +repage "$work/tile_%d.png"
heif-enc -q 50 -o "$work/tile_0.heic" "$work/tile_0.png" >/dev/null
heif-enc -q 50 -o "$work/tile_1.heic" "$work/tile_1.png" >/dev/null
python3 "$root/tests/support/heif_grid.py" "$heif/grid.heic" 120 60 2 1 "$work"/tile_[01].heic
avifenc -s 9 --min 40 --max 50 --grid 2x1 "$work/rgb.png" "$heif/grid.avif" >/dev/null
avifenc -s 9 --min 40 --max 50 --irot 1 --imir 0 "$work/rgb.png" "$heif/turned.avif" >/dev/null
avifenc -s 9 --min 40 --max 50 -d 10 "$work/deep.png" "$heif/deep10.avif" >/dev/null
avifenc -s 9 --min 40 --max 50 --cicp 12/13/6 "$work/rgb.png" "$heif/p3.avif" >/dev/null
rm -rf "$work"

# fuzz_convert: each file behind a byte that cycles through the outputs, grey every other time.
n=0
for f in "$out"/tiff/* "$out"/bmp/* "$out"/png/* "$out"/jpeg/* "$out"/gif/*; do
    choice=$(( (n % 9) | ((n / 9 % 2) * 128) ))
    { printf "\\$(printf %o "$choice")"; cat "$f"; } > "$out/convert/$n-$(basename "$f")"
    n=$((n + 1))
done
echo "seeds written to $out"
