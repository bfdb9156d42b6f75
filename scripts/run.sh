#!/usr/bin/env bash
# Builds the program, makes a sample multi-page TIFF and converts it to a PDF.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build -G Ninja >/dev/null
cmake --build build -j "$(nproc)" >/dev/null
mkdir -p build/sample
build/tools/quorilan-sample-tiff build/sample/sample.tif
build/tools/quorilan-tiff2pdf --title "Quorilan sample" build/sample/sample.tif build/sample/sample.pdf
echo "Converted build/sample/sample.tif into build/sample/sample.pdf"
