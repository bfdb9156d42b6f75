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
mkdir -p "$out/tiff" "$out/bmp" "$out/png" "$out/jpeg" "$out/gif" "$out/webp" "$out/convert" \
  "$out/jxl" "$out/ico"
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

# JPEG XL (cjxl): lossless 8-bit colour, grey 16-bit, float, alpha (straight and premultiplied),
# lossy and progressive, a recompressed JPEG turned by its EXIF orientation, an animation.
jxl() { cjxl "$@" >/dev/null 2>&1; }
tmp=$(mktemp -d)
magick "$tif/rgb.tif" "$tmp/rgb.png"
magick "$tif/rgb.tif" -resize 400% "$tmp/big.png"
magick "$tif/gray16.tif" -depth 16 "$tmp/gray16.png"
magick "$tif/rgb16.tif" -depth 16 "$tmp/rgb16.png"
magick "$tif/float.tif" -define quantum:format=floating-point -depth 32 "$tmp/float.pfm"
magick "$tif/deflate-alpha.tif" PNG32:"$tmp/alpha.png"
jxl "$tmp/rgb.png" "$out/jxl/rgb.jxl" -d 0
jxl "$tmp/gray16.png" "$out/jxl/gray16.jxl" -d 0
jxl "$tmp/rgb16.png" "$out/jxl/rgb16.jxl" -d 0
jxl "$tmp/float.pfm" "$out/jxl/float.jxl" -d 0
jxl "$tmp/alpha.png" "$out/jxl/alpha.jxl" -d 0
jxl "$tmp/alpha.png" "$out/jxl/premultiplied.jxl" -d 1 --premultiply=1
jxl "$tmp/big.png" "$out/jxl/lossy.jxl" -d 2
jxl "$tmp/big.png" "$out/jxl/progressive.jxl" -d 2 -p
cp "$out/jpeg/base.jpg" "$tmp/turned.jpg"
exiftool -q -overwrite_original -n -Orientation=6 -Artist=Quorilan "$tmp/turned.jpg"
jxl "$tmp/turned.jpg" "$out/jxl/recompressed.jxl"
magick -delay 10 "$tif/palette8.tif" "$tif/palette4.tif" "$tmp/animation.gif"
jxl "$tmp/animation.gif" "$out/jxl/animation.jxl" -d 0

# Icons and cursors: ImageMagick's 32-bit pictures, icotool's palettes with masks, a PNG
# picture and a cursor with its hot spot.
magick "$tif/deflate-alpha.tif" -define icon:auto-resize=24,16 "$out/ico/argb.ico"
magick "$tif/deflate-alpha.tif" -channel A -threshold 50% +channel +dither -colors 12 "$tmp/p4.png"
magick "$tif/palette8.tif" -alpha set -channel A -fx 'i<6?1:0' +channel +dither -colors 40 "$tmp/p8.png"
magick "$tif/palette1.tif" -alpha set -channel A -fx 'j<4?1:0' +channel "$tmp/p1.png"
icotool -c -o "$out/ico/palettes.ico" -b 8 "$tmp/p8.png" -b 4 "$tmp/p4.png" -b 1 "$tmp/p1.png" 2>/dev/null
icotool -c -o "$out/ico/png.ico" -r "$tmp/alpha.png" "$tmp/p4.png"
icotool -c --cursor --hotspot-x=3 --hotspot-y=2 -o "$out/ico/cursor.cur" "$tmp/alpha.png"
rm -rf "$tmp"
# PNM: the text and binary forms, 16 bits, the PAM kinds, PFM in both byte orders, netpbm's
# writers beside ImageMagick's, and two images in one file.
mkdir -p "$out/pnm" "$out/tga" "$out/pcx"
p=$out/pnm
magick "$tif/g4.tif" -compress none "$p/plain.pbm"
magick "$tif/g4.tif" "$p/raw.pbm"
magick "$tif/rgb.tif" -colorspace Gray -compress none "$p/plain.pgm"
magick "$tif/gray16.tif" -depth 16 "$p/raw16.pgm"
magick "$tif/rgb.tif" -compress none "$p/plain.ppm"
magick "$tif/rgb.tif" "$p/raw.ppm"
magick "$tif/rgb16.tif" -depth 16 "$p/raw16.ppm"
magick "$tif/deflate-alpha.tif" "$p/rgba.pam"
magick "$tif/deflate-alpha.tif" -colorspace Gray "$p/gray-alpha.pam"
pamtopam < "$p/raw.pbm" > "$p/blackandwhite.pam"
magick "$tif/rgb.tif" -endian LSB "$p/little.pfm"
pamtopfm -endian=big < "$p/raw.ppm" > "$p/big.pfm"
pnmtoplainpnm < "$p/raw16.pgm" > "$p/netpbm-plain16.pgm"
cat "$p/raw.ppm" "$p/plain.pgm" "$p/raw.pbm" > "$p/three.pnm"

# TGA: true colour, grey, colour-mapped and alpha, plain and RLE, from ImageMagick and netpbm
# (which stores rows from the bottom up).
t=$out/tga
magick "$tif/rgb.tif" -compress None "$t/rgb.tga"
magick "$tif/rgb.tif" -compress RLE "$t/rgb-rle.tga"
magick "$tif/rgb.tif" -orient bottom-left -compress RLE "$t/rgb-rle-bottom-up.tga"
magick "$tif/deflate-alpha.tif" -compress RLE "$t/rgba-rle.tga"
magick "$tif/palette8.tif" -type palette -compress None "$t/mapped.tga"
magick "$tif/palette8.tif" -type palette -compress RLE "$t/mapped-rle.tga"
magick "$tif/rgb.tif" -colorspace Gray -compress RLE "$t/gray-rle.tga"
magick "$tif/rgb.tif" "$p/source.ppm"
pamtotga -rgb -norle < "$p/source.ppm" > "$t/netpbm-rgb.tga" 2>/dev/null
pamtotga -cmap < "$p/source.ppm" > "$t/netpbm-mapped-rle.tga" 2>/dev/null
pamtotga -mono < "$p/source.ppm" > "$t/netpbm-gray-rle.tga" 2>/dev/null

# PCX: 1 bit, 1 bit in 4 planes, 8 bits with the palette at the end, 24 and 32 bits.
c=$out/pcx
magick "$tif/rgb.tif" "$c/rgb.pcx"
magick "$tif/deflate-alpha.tif" "$c/rgba.pcx"
magick "$tif/palette8.tif" -type palette "$c/palette.pcx"
magick "$tif/g4.tif" -type bilevel "$c/mono.pcx"
ppmtopcx -24bit < "$p/source.ppm" > "$c/netpbm-rgb.pcx" 2>/dev/null
magick "$tif/palette4.tif" ppm:- | ppmtopcx -planes 4 > "$c/netpbm-16.pcx" 2>/dev/null
magick "$tif/palette8.tif" ppm:- | ppmtopcx -8bit > "$c/netpbm-256.pcx" 2>/dev/null
pamtopam < "$p/raw.pbm" | ppmtopcx > "$c/netpbm-mono.pcx" 2>/dev/null
rm "$p/source.ppm"
# WebP: lossy, lossless, alpha both ways, an extended file with a colour profile and camera
# data, and an animation whose first frame is smaller than its canvas.
webp=$out/webp
cwebp -quiet -q 80 "$out/png/rgb.png" -o "$webp/lossy.webp"
cwebp -quiet -lossless "$out/png/rgb.png" -o "$webp/lossless.webp"
cwebp -quiet -q 80 -alpha_q 60 "$out/png/rgba.png" -o "$webp/alpha.webp"
cwebp -quiet -lossless "$out/png/rgba.png" -o "$webp/lossless-alpha.webp"
webpmux -set icc /usr/share/color/icc/compatibleWithAdobeRGB1998.icc "$webp/lossy.webp" -o "$webp/tmp.webp"
exiftool -q -q -Make=Seed -Orientation#=6 -o "$webp/camera.jpg" "$out/jpeg/base.jpg"
exiftool -q -q -b -exif "$webp/camera.jpg" > "$webp/camera.exif"
exiftool -q -q -XMP-dc:Title=Seed -o "$webp/camera.xmp"
webpmux -set exif "$webp/camera.exif" "$webp/tmp.webp" -o "$webp/tmp2.webp"
webpmux -set xmp "$webp/camera.xmp" "$webp/tmp2.webp" -o "$webp/extended.webp"
rm -f "$webp/tmp.webp" "$webp/tmp2.webp" "$webp/camera.jpg" "$webp/camera.exif" "$webp/camera.xmp"
magick -size 6x4 gradient:red-blue "$webp/a.png"
magick -size 12x8 xc:'rgba(0,255,0,0.5)' "$webp/b.png"
cwebp -quiet -lossless "$webp/a.png" -o "$webp/a.webp"
cwebp -quiet -q 70 "$webp/b.png" -o "$webp/b.webp"
webpmux -frame "$webp/a.webp" +100+2+2 -frame "$webp/b.webp" +100+0+0 -loop 0 \
  -o "$webp/animated.webp"
rm -f "$webp/a.png" "$webp/b.png" "$webp/a.webp" "$webp/b.webp"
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
for f in "$out"/tiff/* "$out"/bmp/* "$out"/png/* "$out"/jpeg/* "$out"/gif/* "$out"/webp/*; do
    choice=$(( (n % 9) | ((n / 9 % 2) * 128) ))
    { printf "\\$(printf %o "$choice")"; cat "$f"; } > "$out/convert/$n-$(basename "$f")"
    n=$((n + 1))
done
echo "seeds written to $out"
