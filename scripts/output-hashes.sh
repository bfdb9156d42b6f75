#!/usr/bin/env bash
# Writes a manifest of what the command lines make of a broad set of inputs: for every run the
# sha256 of each file written, the exit status and the messages. Two builds that must write the
# same bytes (a change of structure, not of behaviour) give the same manifest:
#
#   scripts/output-hashes.sh OLD_BUILD/tools > old.txt
#   scripts/output-hashes.sh build/tools > new.txt
#   diff old.txt new.txt
#
# Inputs: every seed file under tests/data/seeds and every crasher under tests/data/crashers;
# quorilan-tiff2pdf over each TIFF, quorilan-convert over each image to every format, every TIFF
# compression, grey PNG and JPEG, JPEG at quality 40, and several inputs into one PDF and TIFF.
set -uo pipefail
bin=$(cd "${1:?usage: output-hashes.sh TOOLS_DIR}" && pwd)
cd "$(dirname "$0")/.."
top=$(pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# One run: the command's status and messages, then the hash of each file it wrote. Paths of the
# temporary folder are written as WORK so that two runs compare.
run() {
  local label=$1
  shift
  rm -rf "$work/out"
  mkdir -p "$work/out"
  local status=0
  (cd "$work/out" && "$@") >"$work/stdout" 2>"$work/stderr" || status=$?
  echo "== $label"
  echo "status $status"
  sed -e "s|$work|WORK|g" -e "s|$top|TOP|g" "$work/stderr" | sed 's/^/stderr /'
  sha256sum <"$work/stdout" | sed 's/^/stdout /'
  (cd "$work/out" && find . -type f | LC_ALL=C sort | while read -r f; do
    echo "file $f $(sha256sum <"$f" | cut -d' ' -f1)"
  done)
}

export TZ=UTC
date="Friday, September 29, 2006"
mapfile -t tiffs < <(ls tests/data/seeds/tiff/* tests/data/crashers/* | LC_ALL=C sort)
for t in "${tiffs[@]}"; do
  run "tiff2pdf $t" "$bin/quorilan-tiff2pdf" --creation-date "$date" --title T "$top/$t" out.pdf
done

mapfile -t images < <(ls tests/data/seeds/{bmp,gif,jpeg,png,tiff}/* | LC_ALL=C sort)
for i in "${images[@]}"; do
  for f in bmp jpg png tif pdf; do
    run "convert $i -f $f" "$bin/quorilan-convert" -f "$f" -o "out.$f" "$top/$i"
  done
  for c in ccitt3 ccitt4 rle none; do
    run "convert $i -c $c" "$bin/quorilan-convert" -c "$c" -o out.tif "$top/$i"
  done
  run "convert $i grey png" "$bin/quorilan-convert" -g -o out.png "$top/$i"
  run "convert $i grey jpg q40" "$bin/quorilan-convert" -g -q 40 -o out.jpg "$top/$i"
  run "convert $i grey pdf" "$bin/quorilan-convert" -g -b red -o out.pdf "$top/$i"
done

several=(tests/data/seeds/png/* tests/data/seeds/jpeg/* tests/data/seeds/tiff/0-*)
run "convert several pdf" "$bin/quorilan-convert" -o all.pdf "${several[@]/#/$top/}"
run "convert several tif" "$bin/quorilan-convert" -o all.tif "${several[@]/#/$top/}"
run "convert several -d png" "$bin/quorilan-convert" -f png -d . "${several[@]/#/$top/}"
