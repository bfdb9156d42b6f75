#!/usr/bin/env bash
# Times quorilan-tiff2pdf against tiff2pdf and img2pdf on the same workloads in one run and
# prints median wall time, ratios against each peer, peak RSS and output sizes.
#   bench/tiff2pdf.sh [RUNS]      (default 5 runs per tool and workload)
#   WORKLOADS="fax100_strips fax100_onestrip" bench/tiff2pdf.sh   (only those)
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${1:-5}
out=bench/out
mkdir -p "$out"
cmake -S . -B build -G Ninja >/dev/null
cmake --build build >/dev/null
ours=build/tools/quorilan-tiff2pdf
gen=build/tools/quorilan-sample-tiff

make_input() { # name, generator arguments...
  local name=$1; shift
  [ -f "$out/$name.tif" ] || "$gen" "$@" "$out/$name.tif"
}
make_input fax100_strips --fax 100 64
make_input fax100_onestrip --fax 100 0
make_input scan20_lzw --scan 20
make_input tiny3000 --tiny 3000
# A 4000 x 3000 photo as one JPEG strip (YCbCr), which both tools pass through.
if [ ! -f "$out/photo_jpeg.tif" ]; then
  convert -seed 7 -size 4000x3000 plasma:fractal -blur 0x2 -attenuate 0.3 +noise Gaussian \
    -depth 8 -compress none "$out/photo_plain.tif"
  tiffcp -c jpeg:90 -r 3000 "$out/photo_plain.tif" "$out/photo_jpeg.tif"
  rm -f "$out/photo_plain.tif"
fi

source bench/lib.sh

printf '%-18s %-14s %9s %10s %12s %8s\n' workload tool median_s peak_rss_MB output_MB ratio
for w in ${WORKLOADS:-fax100_strips fax100_onestrip scan20_lzw tiny3000 photo_jpeg}; do
  in=$out/$w.tif
  declare -A T=() R=() S=()
  read -r T[ours] R[ours] < <(measure "$ours" "$in" "$out/$w.ours.pdf")
  S[ours]=$(stat -c %s "$out/$w.ours.pdf")
  if [ "$w" = scan20_lzw ]; then
    read -r T[tiff2pdf-z] R[tiff2pdf-z] < <(measure tiff2pdf -z -o "$out/$w.t2p.pdf" "$in")
    S[tiff2pdf-z]=$(stat -c %s "$out/$w.t2p.pdf")
  else
    read -r T[tiff2pdf] R[tiff2pdf] < <(measure tiff2pdf -o "$out/$w.t2p.pdf" "$in")
    S[tiff2pdf]=$(stat -c %s "$out/$w.t2p.pdf")
  fi
  # img2pdf takes minutes on the scan: one run there.
  peerRuns=$runs
  [ "$w" = scan20_lzw ] && peerRuns=1
  read -r T[img2pdf] R[img2pdf] < <(runs=$peerRuns measure img2pdf -o "$out/$w.img2pdf.pdf" "$in")
  if [ "${T[img2pdf]}" != fail ]; then
    S[img2pdf]=$(stat -c %s "$out/$w.img2pdf.pdf")
  else
    unset 'T[img2pdf]'
  fi
  for tool in ours tiff2pdf tiff2pdf-z img2pdf; do
    [ -n "${T[$tool]:-}" ] || continue
    r=$(ratio "${T[ours]}" "${T[$tool]}")
    [ "$tool" = ours ] && r="-"
    printf '%-18s %-14s %9s %10.1f %12.2f %8s\n' "$w" "$tool" "${T[$tool]}" \
      "$(awk -v k="${R[$tool]}" 'BEGIN { print k / 1024 }')" \
      "$(awk -v s="${S[$tool]}" 'BEGIN { print s / 1048576 }')" "$r"
  done
  unset T R S
done
echo "ratio = our median time / the peer's median time (below 1.00: we are faster)"
