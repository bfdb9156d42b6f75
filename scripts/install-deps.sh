#!/usr/bin/env bash
# Installs every Debian package the project needs to build, test and benchmark.
# Works as root or through sudo; prints nothing when everything is already there.
set -euo pipefail

packages=(
  # build
  cmake ninja-build g++ pkg-config libtiff-dev zlib1g-dev libdeflate-dev
  libpng-dev libjpeg62-turbo-dev libgif-dev qt6-base-dev fonts-liberation2 liblcms2-dev
  # HEIF/AVIF (HEVC through libde265, AV1 through dav1d and aom), WebP and JPEG XL
  libheif-dev libwebp-dev libjxl-dev
  # text recognition for searchable PDFs: the engine, English, the orientation detector, and
  # German, a second script of accents the tests read
  libtesseract-dev tesseract-ocr-eng tesseract-ocr-osd tesseract-ocr-deu
  # tests and their independent oracles; clang builds the fuzz targets
  libgtest-dev qpdf mupdf-tools poppler-utils libtiff-tools imagemagick clang libclang-rt-14-dev
  # the locales, of which the tests generate a German one: numbers with a decimal comma
  locales
  # colour profiles and camera data: a second reader of both, a colour-managed PDF renderer and
  # the free ICC profiles the tests use
  libimage-exiftool-perl ghostscript icc-profiles-free colord-data
  # encoders that make the fixtures of the newer formats and decoders that check our pixels
  libheif-examples webp libjxl-tools libavif-bin
  # puts HEVC tiles together into a grid picture as phones write them (tests/support/heif_grid.py)
  python3
  # a second writer of icons and cursors (palettes with masks, hot spots)
  icoutils
  # other writers of the classic formats (PNM, PAM, PFM, TGA, PCX)
  netpbm
  # the window under a virtual display, and screenshots of it
  xvfb x11-apps xauth xdotool
  # a private session bus, on which the tests play the file manager
  dbus-daemon
  # the package and what it installs: the Debian package's tools and checker, icons drawn from
  # their SVG, man pages made from the --help texts, checkers of the desktop entry, the AppStream
  # file and the man pages, the MIME database the desktop entry's types come from, and the
  # completion's helpers
  dpkg-dev file lintian librsvg2-bin help2man man-db desktop-file-utils appstream
  shared-mime-info bash-completion
  # benchmarks: peers and measurement
  img2pdf graphicsmagick libvips-tools time ocrmypdf
)

# The locale the tests run conversions under, to show that numbers never take its comma.
test_locale=de_DE.UTF-8

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
locale_missing=false
locale -a 2>/dev/null | grep -qix 'de_DE\.utf-\?8' || locale_missing=true
[ ${#missing[@]} -eq 0 ] && ! $locale_missing && exit 0

if [ "$(id -u)" -eq 0 ]; then
  sudo=()
elif command -v sudo >/dev/null; then
  sudo=(sudo)
else
  echo "install-deps: need root or sudo to install: ${missing[*]}" >&2
  exit 1
fi

if [ ${#missing[@]} -gt 0 ]; then
  echo "install-deps: installing ${missing[*]}" >&2
  export DEBIAN_FRONTEND=noninteractive
  "${sudo[@]}" apt-get update -qq
  "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# Listed in /etc/locale.gen, so that locale-gen keeps it when the locales package is updated.
if $locale_missing; then
  echo "install-deps: generating the $test_locale locale" >&2
  if grep -q "^# *$test_locale UTF-8" /etc/locale.gen; then
    "${sudo[@]}" sed -i "s/^# *\($test_locale UTF-8\)/\1/" /etc/locale.gen
  elif ! grep -q "^$test_locale UTF-8" /etc/locale.gen; then
    echo "$test_locale UTF-8" | "${sudo[@]}" tee -a /etc/locale.gen >/dev/null
  fi
  "${sudo[@]}" locale-gen >/dev/null
fi
