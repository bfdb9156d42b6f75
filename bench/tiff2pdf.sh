#!/usr/bin/env bash
# Times quorilan-tiff2pdf against tiff2pdf and img2pdf on the same workloads in one run and
# prints median wall time and median CPU time (user + system, all threads), the ratios of each
# against each peer, peak RSS and output sizes. Wall time counts only on a machine otherwise
# idle; CPU time is what the conversion costs a busy one.
#   bench/tiff2pdf.sh [RUNS]      (default 5 runs per tool and workload)
#   WORKLOADS="fax100_strips fax100_onestrip" bench/tiff2pdf.sh   (only those)
#   OURS=/path/to/quorilan-tiff2pdf bench/tiff2pdf.sh   (another build of ours, say the last)
#   SKIP_IMG2PDF=1 bench/tiff2pdf.sh   (without img2pdf, which takes minutes on the scan)
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${1:-5}
out=bench/out
mkdir -p "$out"
cmake -S . -B build -G Ninja >/dev/null
cmake --build build --target quorilan-tiff2pdf quorilan-sample-tiff >/dev/null
ours=${OURS:-build/tools/quorilan-tiff2pdf}
gen=build/tools/quorilan-sample-tiff

make_input() { # name, generator arguments...
  local name=$1; shift
  [ -f "$out/$name.tif" ] || "$gen" "$@" "$out/$name.tif"
}
make_input fax100_strips --fax 100 64
make_input fax100_onestrip --fax 100 0
make_input scan20_lzw --scan 20
make_input tiny3000 --tiny 3000
# A 4000 x 3000 photo as one JPEG strip (YCbCr), which both tools pass through; the same photo as
# a scanner or tiffcp stores it, in 64-row JPEG strips, and in 256 x 256 JPEG tiles.
if [ ! -f "$out/photo_jpeg.tif" ] || [ ! -f "$out/scan_jpeg64.tif" ] || [ ! -f "$out/scan_jpeg_tiles.tif" ]; then
  convert -seed 7 -size 4000x3000 plasma:fractal -blur 0x2 -attenuate 0.3 +noise Gaussian \
    -depth 8 -compress none "$out/photo_plain.tif"
  tiffcp -c jpeg:90 -r 3000 "$out/photo_plain.tif" "$out/photo_jpeg.tif"
  tiffcp -c jpeg:90 -r 64 "$out/photo_plain.tif" "$out/scan_jpeg64.tif"
  tiffcp -c jpeg:90 -t -w 256 -l 256 "$out/photo_plain.tif" "$out/scan_jpeg_tiles.tif"
  rm -f "$out/photo_plain.tif"
fi

source bench/lib.sh

printf '%-18s %-14s %9s %8s %10s %12s %8s %9s %10s\n' workload tool median_s cpu_s \
  peak_rss_MB output_MB ratio cpu_ratio size_ratio
for w in ${WORKLOADS:-fax100_strips fax100_onestrip scan20_lzw tiny3000 photo_jpeg scan_jpeg64 scan_jpeg_tiles}; do
  in=$out/$w.tif
  declare -A T=() R=() S=() C=()
  read -r T[ours] R[ours] C[ours] < <(measureCpu "$ours" "$in" "$out/$w.ours.pdf")
  S[ours]=$(stat -c %s "$out/$w.ours.pdf")
  if [ "$w" = scan20_lzw ]; then
    read -r T[tiff2pdf-z] R[tiff2pdf-z] C[tiff2pdf-z] < <(measureCpu tiff2pdf -z -o "$out/$w.t2p.pdf" "$in")
    S[tiff2pdf-z]=$(stat -c %s "$out/$w.t2p.pdf")
  else
    read -r T[tiff2pdf] R[tiff2pdf] C[tiff2pdf] < <(measureCpu tiff2pdf -o "$out/$w.t2p.pdf" "$in")
    S[tiff2pdf]=$(stat -c %s "$out/$w.t2p.pdf")
  fi
  # img2pdf takes minutes on the scan: one run there; SKIP_IMG2PDF=1 leaves it out.
  peerRuns=$runs
  [ "$w" = scan20_lzw ] && peerRuns=1
  if [ -z "${SKIP_IMG2PDF:-}" ]; then
    read -r T[img2pdf] R[img2pdf] C[img2pdf] < <(runs=$peerRuns measureCpu img2pdf -o "$out/$w.img2pdf.pdf" "$in")
    if [ "${T[img2pdf]}" != fail ]; then
      S[img2pdf]=$(stat -c %s "$out/$w.img2pdf.pdf")
    else
      unset 'T[img2pdf]'
    fi
  fi
  for tool in ours tiff2pdf tiff2pdf-z img2pdf; do
    [ -n "${T[$tool]:-}" ] || continue
    r=$(ratio "${T[ours]}" "${T[$tool]}")
    c=$(ratio "${C[ours]}" "${C[$tool]}")
    sr=$(awk -v a="${S[ours]}" -v b="${S[$tool]}" 'BEGIN { printf "%.3f", a / b }')
    [ "$tool" = ours ] && r="-" && c="-" && sr="-"
    printf '%-18s %-14s %9s %8s %10.1f %12.2f %8s %9s %10s\n' "$w" "$tool" "${T[$tool]}" \
      "${C[$tool]}" "$(awk -v k="${R[$tool]}" 'BEGIN { print k / 1024 }')" \
      "$(awk -v s="${S[$tool]}" 'BEGIN { print s / 1048576 }')" "$r" "$c" "$sr"
  done
  unset T R S C
done
echo "ratio = our median wall time / the peer's; cpu_ratio = our median CPU time (user + system)"
echo "/ the peer's (below 1.00: we are faster); wall times hold only on an otherwise idle machine"
echo "size_ratio = our output's size / the peer's (below 1.000: ours is smaller)"
