#!/usr/bin/env bash
# Times the costs that do not grow with a picture: many small files in one run against
# ImageMagick's mogrify, and many tiny pages (750 and 3000) through quorilan-convert and
# quorilan-tiff2pdf against tiff2pdf. Prints medians, ratios and output sizes.
#   bench/batch.sh [RUNS]      (default 5 runs per tool and job)
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${1:-5}
out=bench/out/batch
mkdir -p "$out"
cmake -S . -B build -G Ninja >/dev/null
cmake --build build --target quorilan-convert quorilan-tiff2pdf quorilan-sample-tiff >/dev/null
ours=build/tools/quorilan-convert
t2p=build/tools/quorilan-tiff2pdf
gen=build/tools/quorilan-sample-tiff
source bench/lib.sh

# 100 JPEG photos of 300 x 200.
if [ ! -d "$out/jpegs" ]; then
  mkdir -p "$out/jpegs"
  for i in $(seq 1 100); do
    convert -size 300x200 plasma:fractal -seed "$i" -quality 85 "$out/jpegs/p$i.jpg"
  done
fi
for n in 750 3000; do
  [ -f "$out/tiny$n.tif" ] || "$gen" --tiny "$n" "$out/tiny$n.tif"
done

size_of() { du -cb "$@" 2>/dev/null | tail -1 | cut -f1; }
printf '%-22s %-10s %9s %11s %10s %7s\n' job tool median_s peak_rss_MB output_MB ratio
row() { # job tool seconds rss_kb bytes ratio
  printf '%-22s %-10s %9s %11.1f %10.2f %7s\n' "$1" "$2" "$3" \
    "$(awk -v k="$4" 'BEGIN { print k / 1024 }')" "$(awk -v s="$5" 'BEGIN { print s / 1048576 }')" "$6"
}

# Many small files: one run over the folder, the same PNGs out.
rm -rf "$out/png.ours" "$out/png.mogrify" && mkdir -p "$out/png.ours" "$out/png.mogrify"
read -r t1 r1 < <(measure "$ours" -f png -d "$out/png.ours" "$out"/jpegs/*.jpg)
read -r t2 r2 < <(measure mogrify -path "$out/png.mogrify" -format png "$out"/jpegs/*.jpg)
row jpegs100_to_png ours "$t1" "$r1" "$(size_of "$out"/png.ours/*.png)" -
row jpegs100_to_png mogrify "$t2" "$r2" "$(size_of "$out"/png.mogrify/*.png)" "$(ratio "$t1" "$t2")"

# Many pages: time per page must not grow with the page count.
declare -A T=()
for n in 750 3000; do
  for ext in tif pdf; do
    read -r t r < <(measure "$ours" -o "$out/tiny$n.ours.$ext" "$out/tiny$n.tif")
    T[$n.$ext]=$t
    row "tiny${n}_to_$ext" ours "$t" "$r" "$(size_of "$out/tiny$n.ours.$ext")" -
  done
  read -r t r < <(measure "$t2p" "$out/tiny$n.tif" "$out/tiny$n.t2p.pdf")
  read -r tp rp < <(measure tiff2pdf -o "$out/tiny$n.tiff2pdf.pdf" "$out/tiny$n.tif")
  row "tiny${n}_tiff2pdf" ours "$t" "$r" "$(size_of "$out/tiny$n.t2p.pdf")" -
  row "tiny${n}_tiff2pdf" tiff2pdf "$tp" "$rp" "$(size_of "$out/tiny$n.tiff2pdf.pdf")" "$(ratio "$t" "$tp")"
done
echo "3000 pages / 750 pages: to TIFF $(ratio "${T[3000.tif]}" "${T[750.tif]}"), to PDF $(ratio "${T[3000.pdf]}" "${T[750.pdf]}") (linear: 4.00)"
echo "ratio = our median time / the peer's median time (below 1.00: we are faster)"
