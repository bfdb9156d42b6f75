#!/usr/bin/env bash
# Decodes and re-encodes a 4000 x 3000 photo through the imaging layer (quorilan-recode) and
# through vips, ImageMagick and GraphicsMagick in one run; prints median wall time, ratios,
# peak RSS and output sizes.
#   bench/imaging.sh [RUNS]      (default 5 runs per tool and job)
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${1:-5}
out=bench/out
mkdir -p "$out"
cmake -S . -B build -G Ninja >/dev/null
cmake --build build --target quorilan-recode >/dev/null
ours=build/tools/quorilan-recode
source bench/lib.sh

# A photo-like picture: smooth fractal shapes with fine grain, fixed seed.
if [ ! -f "$out/photo.png" ]; then
  convert -seed 7 -size 4000x3000 plasma:fractal -blur 0x2 -attenuate 0.3 +noise Gaussian \
    "$out/photo.png"
  convert "$out/photo.png" -quality 90 "$out/photo.jpg"
  convert "$out/photo.png" BMP3:"$out/photo.bmp"
  convert "$out/photo.png" -compress LZW "$out/photo.tif"
fi

# job name, input, output extension, our options, ImageMagick/GraphicsMagick options, vips suffix
jobs=(
  "jpeg_to_png photo.jpg png -- -- -"
  "png_to_jpeg photo.png jpg --quality=90 -quality=90 [Q=90]"
  "bmp_to_tiff_lzw photo.bmp tif --compression=lzw -compress=LZW [compression=lzw]"
  "tiff_to_bmp photo.tif bmp -- -- -"
)

printf '%-16s %-8s %9s %11s %10s %7s\n' job tool median_s peak_rss_MB output_MB ratio
for job in "${jobs[@]}"; do
  read -r name input ext ouropt magickopt vipsopt <<<"$job"
  in=$out/$input
  ourargs=() magickargs=()
  [ "$ouropt" != -- ] && ourargs=(${ouropt/=/ })
  [ "$magickopt" != -- ] && magickargs=(${magickopt/=/ })
  [ "$vipsopt" = - ] && vipsopt=""
  declare -A T=() R=() S=()
  run() { # tool output command...
    local tool=$1 o=$2
    shift 2
    rm -f "$o"
    read -r T[$tool] R[$tool] < <(measure "$@")
    if [ "${T[$tool]}" = fail ] || [ ! -s "$o" ]; then
      T[$tool]=fail
      S[$tool]=0
    else
      S[$tool]=$(stat -c %s "$o")
    fi
  }
  run ours "$out/$name.ours.$ext" "$ours" "${ourargs[@]}" "$in" "$out/$name.ours.$ext"
  run vips "$out/$name.vips.$ext" vips copy "$in" "$out/$name.vips.$ext$vipsopt"
  run magick "$out/$name.magick.$ext" convert "$in" "${magickargs[@]}" "$out/$name.magick.$ext"
  run gm "$out/$name.gm.$ext" gm convert "$in" "${magickargs[@]}" "$out/$name.gm.$ext"
  for tool in ours vips magick gm; do
    r=$(ratio "${T[ours]}" "${T[$tool]}")
    [ "$tool" = ours ] && r="-"
    printf '%-16s %-8s %9s %11.1f %10.2f %7s\n' "$name" "$tool" "${T[$tool]}" \
      "$(awk -v k="${R[$tool]}" 'BEGIN { print k / 1024 }')" \
      "$(awk -v s="${S[$tool]}" 'BEGIN { print s / 1048576 }')" "$r"
  done
  unset T R S
done
echo "ratio = our median time / the peer's median time (below 1.00: we are faster); fail = the peer cannot do it"
