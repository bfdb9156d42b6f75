#!/usr/bin/env bash
# Searchable PDFs: quorilan-tiff2pdf --ocr against ocrmypdf on the same images and language, in
# one run. Pages are drawn from known text (bench/ocr_pages.py), so that the share of its words
# found in pdftotext's output, in order, measures what each tool read.
#   bench/ocr.sh [RUNS]           (default 3 runs of the 20-page timing; 1 of each kind)
#   KINDS="clean300 fax_normal" bench/ocr.sh   (only those kinds)
# Prints, for each kind: word accuracy of both tools, our size with OCR against our size
# without, ocrmypdf's size against ours without, and the share of the words both read whose
# boxes overlap (intersection over union >= 0.5); then the time of a 20-page scan.
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${1:-3}
out=bench/out/ocr
mkdir -p "$out"
cmake -S . -B build -G Ninja >/dev/null
cmake --build build --target quorilan-tiff2pdf >/dev/null
ours=build/tools/quorilan-tiff2pdf
pages=bench/ocr_pages.py
font=/usr/share/fonts/truetype/liberation2/LiberationSerif-Regular.ttf
command -v ocrmypdf >/dev/null || { echo "ocrmypdf is not installed (scripts/install-deps.sh)"; exit 1; }
source bench/lib.sh

# draw NAME SEED DPI FINISH...: an A4 page of known text at DPI into $out/NAME.tif, the text in
# $out/NAME.txt; FINISH: ImageMagick's arguments after the text (colour, turning, compression).
draw() {
  local name=$1 seed=$2 dpi=$3
  shift 3
  local w=$((dpi * 827 / 100)) h=$((dpi * 1169 / 100))
  python3 "$pages" text "$seed" 42 9 >"$out/$name.txt"
  [ -f "$out/$name.tif" ] && return
  convert -size "${w}x${h}" xc:white -units PixelsPerInch -density "$dpi" -font "$font" \
    -pointsize 11 -interline-spacing 8 -annotate "+$((dpi / 2))+$((dpi * 2 / 3))" \
    "$(cat "$out/$name.txt")" "$@" "$out/$name.tif"
}

# Two columns of narrower lines.
draw_columns() {
  local name=twocol dpi=300
  python3 "$pages" text 21 45 5 >"$out/left.txt"
  python3 "$pages" text 22 45 5 >"$out/right.txt"
  cat "$out/left.txt" "$out/right.txt" >"$out/$name.txt"
  [ -f "$out/$name.tif" ] && return
  convert -size 2480x3508 xc:white -units PixelsPerInch -density $dpi -font "$font" \
    -pointsize 10 -interline-spacing 10 -annotate +150+200 "$(cat "$out/left.txt")" \
    -annotate +1300+200 "$(cat "$out/right.txt")" -threshold 60% -type bilevel \
    -compress group4 "$out/$name.tif"
}

# A table: ruled cells of three words each, three to a row.
draw_table() {
  local name=table dpi=300 rules=() words=() text="" row col cell
  for ((row = 0; row < 20; row++)); do
    for ((col = 0; col < 3; col++)); do
      cell=$(python3 "$pages" text $((100 + row * 3 + col)) 1 3 | tr -d '\n')
      text+="$cell "
      words+=(-annotate "+$((200 + col * 700))+$((300 + row * 140))" "$cell")
    done
    text+=$'\n'
    rules+=(-draw "line 180,$((210 + row * 140)) 2300,$((210 + row * 140))")
  done
  rules+=(-draw "line 180,3010 2300,3010")
  for col in 0 1 2 3; do
    rules+=(-draw "line $((180 + col * 700)),210 $((180 + col * 700)),3010")
  done
  printf '%s' "$text" >"$out/$name.txt"
  [ -f "$out/$name.tif" ] && return
  convert -size 2480x3508 xc:white -units PixelsPerInch -density $dpi -stroke black \
    -strokewidth 3 "${rules[@]}" -stroke none -fill black -font "$font" -pointsize 10 \
    "${words[@]}" -threshold 60% -type bilevel -compress group4 "$out/$name.tif"
}

draw clean300 1 300 -threshold 60% -type bilevel -compress group4
draw_columns
draw_table
# A fax of two pages, as fax machines send them: NAME SEED, then draw's DPI and FINISH.
draw_fax() {
  local name=$1 seed=$2
  shift 2
  draw "${name}_1" "$seed" "$@"
  draw "${name}_2" $((seed + 50)) "$@"
  cat "$out/${name}_1.txt" "$out/${name}_2.txt" >"$out/$name.txt"
  [ -f "$out/$name.tif" ] || tiffcp "$out/${name}_1.tif" "$out/${name}_2.tif" "$out/$name.tif"
}

draw_fax fax_fine 3 204 -density 204x196 -threshold 60% -type bilevel -compress group4
draw_fax fax_normal 4 204 -resize 100%x48% -density 204x98 -threshold 60% -type bilevel \
  -compress group4
draw grey200 5 200 -blur 0x0.6 -type grayscale -compress lzw
draw colour_photo 6 300 \
  \( -size 1100x800 -seed 5 plasma:fractal \) -geometry +1250+2500 -composite \
  -fill '#203080' -quality 85 -compress jpeg
draw turned90 7 300 -rotate 90 -threshold 60% -type bilevel -compress group4

printf '%-13s %9s %9s %10s %10s %8s %9s\n' kind acc_ours acc_peer size_ours size_peer boxes \
  boxes_iou
for kind in ${KINDS:-clean300 twocol table fax_fine fax_normal grey200 colour_photo turned90}; do
  in=$out/$kind.tif
  "$ours" "$in" "$out/$kind.plain.pdf"
  "$ours" --ocr eng "$in" "$out/$kind.ours.pdf" 2>"$out/$kind.ours.log"
  # ocrmypdf gets the same images (our PDF without text) and the same language, and writes a
  # PDF, not PDF/A, so that no conversion is timed; its pages keep their way up, as ours do
  # (--rotate-pages would turn the page itself, and its words' boxes with it).
  ocrmypdf -q -l eng --output-type pdf "$out/$kind.plain.pdf" \
    "$out/$kind.peer.pdf" 2>"$out/$kind.peer.log" || true
  pdftotext "$out/$kind.ours.pdf" "$out/$kind.ours.txt"
  pdftotext "$out/$kind.peer.pdf" "$out/$kind.peer.txt" 2>/dev/null || : >"$out/$kind.peer.txt"
  pdftotext -bbox "$out/$kind.ours.pdf" "$out/$kind.ours.html"
  pdftotext -bbox "$out/$kind.peer.pdf" "$out/$kind.peer.html" 2>/dev/null || : >"$out/$kind.peer.html"
  plain=$(stat -c %s "$out/$kind.plain.pdf")
  peer=$(stat -c %s "$out/$kind.peer.pdf" 2>/dev/null || echo 0)
  read -r matched share < <(python3 "$pages" boxes "$out/$kind.ours.html" "$out/$kind.peer.html")
  printf '%-13s %9s %9s %10s %10s %8s %9s\n' "$kind" \
    "$(python3 "$pages" accuracy "$out/$kind.txt" "$out/$kind.ours.txt")" \
    "$(python3 "$pages" accuracy "$out/$kind.txt" "$out/$kind.peer.txt")" \
    "$(ratio "$(stat -c %s "$out/$kind.ours.pdf")" "$plain")" "$(ratio "$peer" "$plain")" \
    "$matched" "$share"
done
echo "acc: share of the known words found in order; size: PDF with OCR / ours without;"
echo "boxes: words both read; boxes_iou: share of those whose boxes overlap with IoU >= 0.5"

# Twenty clean pages: the time of the whole job on this machine's cores.
if [ ! -f "$out/scan20.tif" ]; then
  for i in $(seq 1 20); do
    draw "scan20_$i" $((1000 + i)) 300 -threshold 60% -type bilevel -compress group4
  done
  tiffcp "$out"/scan20_{1..20}.tif "$out/scan20.tif"
fi
"$ours" "$out/scan20.tif" "$out/scan20.plain.pdf"
read -r t_ours r_ours < <(measure "$ours" --ocr eng "$out/scan20.tif" "$out/scan20.ours.pdf")
read -r t_peer r_peer < <(measure ocrmypdf -q -l eng --output-type pdf "$out/scan20.plain.pdf" \
  "$out/scan20.peer.pdf")
printf '\n%-10s %9s %12s %10s\n' tool median_s peak_rss_MB size_MB
printf '%-10s %9s %12.1f %10.2f\n' ours "$t_ours" "$(awk -v k="$r_ours" 'BEGIN{print k/1024}')" \
  "$(awk -v s="$(stat -c %s "$out/scan20.ours.pdf")" 'BEGIN{print s/1048576}')"
printf '%-10s %9s %12.1f %10.2f\n' ocrmypdf "$t_peer" \
  "$(awk -v k="$r_peer" 'BEGIN{print k/1024}')" \
  "$(awk -v s="$(stat -c %s "$out/scan20.peer.pdf")" 'BEGIN{print s/1048576}')"
echo "20 pages, $(nproc) cores: time ratio ours / ocrmypdf = $(ratio "$t_ours" "$t_peer")"
