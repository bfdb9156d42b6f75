#!/usr/bin/env bash
# Builds the program and starts the window. Without a display it says so and shows the
# converter at work on the command line instead: a sample multi-page TIFF becomes a PDF.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build -G Ninja >/dev/null
cmake --build build -j "$(nproc)" >/dev/null
mkdir -p build/sample
build/tools/quorilan-sample-tiff build/sample/sample.tif
if [ -x build/shell/quorilan-image-converter ] && { [ -n "${DISPLAY:-}" ] || [ -n "${WAYLAND_DISPLAY:-}" ]; }; then
  echo "Starting the window; build/sample/sample.tif is a three-page TIFF to try it on."
  exec build/shell/quorilan-image-converter
fi
echo "No display here, so the window is not started; converting a sample on the command line."
build/tools/quorilan-tiff2pdf --title "Quorilan sample" build/sample/sample.tif build/sample/sample.pdf
build/tools/quorilan-convert -c ccitt4 -o build/sample/sample-fax.tif build/sample/sample.tif
echo "Converted build/sample/sample.tif into build/sample/sample.pdf and build/sample/sample-fax.tif"
