#!/usr/bin/env bash
# WebP in one run, side by side with vips and libwebp's own tools on the same files: a 12 MP
# lossy photo to PNG (against vips and dwebp), and a 12 MP PNG encoded lossy at one quality and
# lossless (against vips and cwebp, at libwebp's effort 4 everywhere). Prints median wall time,
# peak RSS, output size and our time over each peer's.
#   bench/webp.sh [RUNS] [QUALITY]      (default 5 runs, quality 75: vips's and cwebp's default)
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${1:-5}
q=${2:-75}
out=bench/out
mkdir -p "$out"
cmake -S . -B build -G Ninja >/dev/null
cmake --build build --target quorilan-convert >/dev/null
ours=build/tools/quorilan-convert
source bench/lib.sh

# A photo-like picture of 4000 x 3000: smooth fractal shapes with fine grain, fixed seed.
if [ ! -f "$out/photo.png" ]; then
  convert -seed 7 -size 4000x3000 plasma:fractal -blur 0x2 -attenuate 0.3 +noise Gaussian \
    "$out/photo.png"
fi
[ -f "$out/photo-q90.webp" ] || cwebp -quiet -q 90 "$out/photo.png" -o "$out/photo-q90.webp"

# job name | output | tool | command (OUT stands for the output)
jobs=(
  "webp_to_png|png|ours|$ours -o OUT $out/photo-q90.webp"
  "webp_to_png|png|vips|vips copy $out/photo-q90.webp OUT"
  "webp_to_png|png|dwebp|dwebp -quiet $out/photo-q90.webp -o OUT"
  "webp_to_pam|pam|dwebp|dwebp -quiet -pam $out/photo-q90.webp -o OUT"
  "png_to_webp_q$q|webp|ours|$ours -q $q -o OUT $out/photo.png"
  "png_to_webp_q$q|webp|vips|vips copy $out/photo.png OUT[Q=$q]"
  "png_to_webp_q$q|webp|cwebp|cwebp -quiet -q $q -m 4 $out/photo.png -o OUT"
  "png_to_webp_lossless|webp|ours|$ours --lossless -o OUT $out/photo.png"
  "png_to_webp_lossless|webp|vips|vips copy $out/photo.png OUT[lossless]"
  "png_to_webp_lossless|webp|cwebp|cwebp -quiet -lossless $out/photo.png -o OUT"
)

printf '%-22s %-6s %9s %11s %10s %7s\n' job tool median_s peak_rss_MB output_MB ratio
declare -A ourTime=()
for job in "${jobs[@]}"; do
  IFS='|' read -r name ext tool command <<<"$job"
  o=$out/$name.$tool.$ext
  rm -f "$o"
  read -r t rss < <(measure ${command//OUT/$o})
  size=0
  if [ "$t" = fail ] || [ ! -s "$o" ]; then t=fail; else size=$(stat -c %s "$o"); fi
  [ "$tool" = ours ] && ourTime[$name]=$t
  r="-"
  [ "$tool" != ours ] && r=$(ratio "${ourTime[$name]:-}" "$t")
  printf '%-22s %-6s %9s %11.1f %10.2f %7s\n' "$name" "$tool" "$t" \
    "$(awk -v k="$rss" 'BEGIN { print k / 1024 }')" "$(awk -v s="$size" 'BEGIN { print s / 1048576 }')" "$r"
done
echo "ratio = our median time / the peer's median time (below 1.00: we are faster)"
