#!/usr/bin/env bash
# Takes screenshots of the window and its About box under a virtual display, at 100% and at
# 200% scale, into docs/.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build -G Ninja >/dev/null
cmake --build build --target quorilan-image-converter >/dev/null
app=$PWD/build/shell/quorilan-image-converter

shoot() { # scale suffix
  QT_SCALE_FACTOR=$1 xvfb-run -a -s "-screen 0 1200x900x24" bash -c '
    "$0" & pid=$!
    for i in $(seq 50); do
      win=$(xdotool search --name "^Quorilan Free Image Converter$" 2>/dev/null | head -1) && [ -n "$win" ] && break
      sleep 0.1
    done
    sleep 0.5
    import -window "$win" "docs/main-window$1.png"
    xdotool key --window "$win" F1
    for i in $(seq 50); do
      about=$(xdotool search --name "^About Quorilan" 2>/dev/null | head -1) && [ -n "$about" ] && break
      sleep 0.1
    done
    sleep 0.5
    import -window "$about" "docs/about$1.png"
    kill $pid' "$app" "$2"
}
shoot 1 ""
shoot 2 "-200"
ls -l docs/*.png
