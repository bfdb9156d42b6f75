#!/usr/bin/env bash
# Times whole conversions through quorilan-convert (the window's pipeline) against ImageMagick,
# GraphicsMagick, img2pdf (PDF) and vips (where it writes the format) in one run; prints
# median wall time, ratios, peak RSS and output sizes.
#   bench/convert.sh [RUNS]      (default 3 runs per tool and job)
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${1:-3}
out=bench/out
mkdir -p "$out"
cmake -S . -B build -G Ninja >/dev/null
cmake --build build --target quorilan-convert quorilan-sample-tiff >/dev/null
ours=build/tools/quorilan-convert
gen=build/tools/quorilan-sample-tiff
source bench/lib.sh

[ -f "$out/scan20_lzw.tif" ] || "$gen" --scan 20 "$out/scan20_lzw.tif"
[ -f "$out/fax100_onestrip.tif" ] || "$gen" --fax 100 0 "$out/fax100_onestrip.tif"
if [ ! -f "$out/photo.png" ]; then
  convert -seed 7 -size 4000x3000 plasma:fractal -blur 0x2 -attenuate 0.3 +noise Gaussian \
    "$out/photo.png"
  convert "$out/photo.png" -quality 90 "$out/photo.jpg"
fi

# Each job: name, input, output extension, then one command line per tool with IN and OUT
# standing for the paths ("-" when the tool cannot do the job).
jobs=(
  "scan_to_pdf|scan20_lzw.tif|pdf|$ours -o OUT IN|convert IN OUT|gm convert IN OUT|img2pdf -o OUT IN|-"
  "scan_to_tiff|scan20_lzw.tif|tif|$ours -c lzw -o OUT IN|convert IN -compress LZW OUT|gm convert IN -compress LZW OUT|-|vips copy IN[n=-1] OUT[compression=lzw]"
  "fax_to_pdf|fax100_onestrip.tif|pdf|$ours -c ccitt4 -o OUT IN|convert IN OUT|gm convert IN OUT|img2pdf -o OUT IN|-"
  "jpeg_to_pdf|photo.jpg|pdf|$ours -o OUT IN|convert IN OUT|gm convert IN OUT|img2pdf -o OUT IN|-"
  "jpeg_to_png|photo.jpg|png|$ours -o OUT IN|convert IN OUT|gm convert IN OUT|-|vips copy IN OUT"
  "png_to_jpeg|photo.png|jpg|$ours -q 90 -o OUT IN|convert IN -quality 90 OUT|gm convert IN -quality 90 OUT|-|vips copy IN OUT[Q=90]"
  "png_to_tiff_g4|photo.png|tif|$ours -c ccitt4 -o OUT IN|convert IN -threshold 50% -compress Group4 OUT|gm convert IN -threshold 50% -compress Group4 OUT|-|-"
)
tools=(ours magick gm img2pdf vips)

printf '%-15s %-8s %9s %11s %10s %7s\n' job tool median_s peak_rss_MB output_MB ratio
for job in "${jobs[@]}"; do
  IFS='|' read -r name input ext c0 c1 c2 c3 c4 <<<"$job"
  # JOBS="fax_to_pdf jpeg_to_pdf" bench/convert.sh: only those jobs.
  [ -z "${JOBS:-}" ] || [[ " $JOBS " == *" $name "* ]] || continue
  cmds=("$c0" "$c1" "$c2" "$c3" "$c4")
  declare -A T=() R=() S=()
  for k in "${!tools[@]}"; do
    tool=${tools[$k]}
    cmd=${cmds[$k]}
    [ "$cmd" = - ] && continue
    o="$out/$name.$tool.$ext"
    rm -f "$o"
    cmd=${cmd//IN/$out/$input}
    cmd=${cmd//OUT/$o}
    # shellcheck disable=SC2086
    read -r T[$tool] R[$tool] < <(measure $cmd)
    if [ "${T[$tool]}" = fail ] || [ ! -s "$o" ]; then T[$tool]=fail; S[$tool]=0; else S[$tool]=$(stat -c %s "$o"); fi
  done
  for tool in "${tools[@]}"; do
    [ -n "${T[$tool]:-}" ] || continue
    r=$(ratio "${T[ours]}" "${T[$tool]}")
    [ "$tool" = ours ] && r="-"
    printf '%-15s %-8s %9s %11.1f %10.2f %7s\n' "$name" "$tool" "${T[$tool]}" \
      "$(awk -v k="${R[$tool]}" 'BEGIN { print k / 1024 }')" \
      "$(awk -v s="${S[$tool]}" 'BEGIN { print s / 1048576 }')" "$r"
  done
  unset T R S
done
echo "ratio = our median time / the peer's median time (below 1.00: we are faster); fail = the peer could not do it"
