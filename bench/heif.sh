#!/usr/bin/env bash
# HEIF and AVIF against the peers in one run: a 12-megapixel phone-like HEIC (a grid of 512 x 512
# tiles, 4032 x 3024) to JPEG at quality 90 by us, vips and heif-convert; and a 12-megapixel PNG
# encoded as AVIF at the same quality by us, vips and avifenc. Prints median wall time, ratios
# to ours, peak RSS and output sizes.
#   bench/heif.sh [RUNS]      (default 3 runs per tool and job)
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${1:-3}
out=bench/out
mkdir -p "$out"
cmake -S . -B build -G Ninja >/dev/null
cmake --build build --target quorilan-convert >/dev/null
ours=build/tools/quorilan-convert
source bench/lib.sh

# The photo: smooth fractal shapes with fine grain, fixed seed; the HEIC made as phones make
# theirs, HEVC tiles of 512 x 512 in a grid cropped to the picture's size.
if [ ! -f "$out/phone.heic" ]; then
  convert -seed 7 -size 4096x3072 plasma:fractal -blur 0x2 -attenuate 0.3 +noise Gaussian \
    -depth 8 "$out/phone-tiles.png"
  convert "$out/phone-tiles.png" -crop 4032x3024+0+0 +repage "$out/phone.png"
  tiles=$(mktemp -d)
  convert "$out/phone-tiles.png" -crop 512x512 +repage -depth 8 "$tiles/t_%02d.png"
  for t in "$tiles"/t_*.png; do heif-enc -q 85 -p preset=ultrafast -o "${t%.png}.heic" "$t" >/dev/null; done
  python3 tests/support/heif_grid.py "$out/phone.heic" 4032 3024 8 6 "$tiles"/t_*.heic
  rm -rf "$tiles"
fi

q=${AVIF_QUALITY:-60}
printf '%-14s %-13s %9s %11s %10s %7s\n' job tool median_s peak_rss_MB output_KB ratio
report() { # job, tools...
  local job=$1
  shift
  for tool in "$@"; do
    printf '%-14s %-13s %9s %11s %10s %7s\n' "$job" "$tool" "${T[$tool]}" \
      "$(awk -v k="${R[$tool]}" 'BEGIN { printf "%.0f", k / 1024 }')" \
      "$(awk -v b="${S[$tool]}" 'BEGIN { printf "%.0f", b / 1024 }')" \
      "$([ "$tool" = ours ] && echo - || ratio "${T[ours]}" "${T[$tool]}")"
  done
}
declare -A T=() R=() S=()
run() { # tool output command...
  local tool=$1 o=$2
  shift 2
  rm -f "$o"
  read -r T[$tool] R[$tool] < <(measure "$@")
  if [ "${T[$tool]}" = fail ] || [ ! -s "$o" ]; then T[$tool]=fail; S[$tool]=0; else S[$tool]=$(stat -c %s "$o"); fi
}

run ours "$out/heic.ours.jpg" "$ours" -q 90 -o "$out/heic.ours.jpg" "$out/phone.heic"
run vips "$out/heic.vips.jpg" vips copy "$out/phone.heic" "$out/heic.vips.jpg[Q=90]"
run heif-convert "$out/heic.hc.jpg" heif-convert -q 90 "$out/phone.heic" "$out/heic.hc.jpg"
report heic_to_jpeg ours vips heif-convert

T=() R=() S=()
run ours "$out/png.ours.avif" "$ours" -q "$q" -o "$out/png.ours.avif" "$out/phone.png"
run vips "$out/png.vips.avif" vips copy "$out/phone.png" "$out/png.vips.avif[Q=$q,compression=av1]"
run avifenc "$out/png.avifenc.avif" avifenc -s 6 -j all --min 0 --max 63 -a end-usage=q \
  -a cq-level=$(((100 - q) * 63 / 100)) "$out/phone.png" "$out/png.avifenc.avif"
report png_to_avif ours vips avifenc
