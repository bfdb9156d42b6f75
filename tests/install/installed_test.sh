#!/usr/bin/env bash
# Installs the build into a staging root (DESTDIR) as a package would, and checks what a user
# gets: the layout, the desktop entry (valid, and "Open With" offering the window for every
# sample picture the tests hold), the AppStream file, the man pages (rendered without a
# warning, with every option of the --help), the completion, and the installed programs at work
# on a sample.
#
#   installed_test.sh BUILD_DIR SOURCE_DIR SAMPLE_TIFF_WRITER
# Exit status 77 (skipped) when a checker is missing (./scripts/install-deps.sh installs them).
set -uo pipefail
build=$1 source=$2 sample_writer=$3

for tool in desktop-file-validate update-desktop-database update-mime-database gio appstreamcli \
  man lexgrog qpdf pdftoppm identify; do
  command -v "$tool" >/dev/null || { echo "SKIP: $tool is missing"; exit 77; }
done
[ -f /usr/share/bash-completion/bash_completion ] ||
  { echo "SKIP: bash-completion is missing"; exit 77; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
stage=$work/stage
failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

DESTDIR=$stage cmake --install "$build" --prefix /usr >"$work/install.log" 2>&1 ||
  { cat "$work/install.log"; fail "cmake --install"; exit 1; }
usr=$stage/usr
share=$usr/share

# ---- layout --------------------------------------------------------------------------------
expected=(
  bin/quorilan-convert bin/quorilan-tiff2pdf bin/quorilan-image-converter
  share/applications/quorilan-image-converter.desktop
  share/mime/packages/quorilan-image-converter.xml
  share/metainfo/com.quorilan.ImageConverter.metainfo.xml
  share/icons/hicolor/scalable/apps/quorilan-image-converter.svg
  share/man/man1/quorilan-convert.1.gz share/man/man1/quorilan-tiff2pdf.1.gz
  share/man/man1/quorilan-image-converter.1.gz
  share/bash-completion/completions/quorilan-convert
  share/bash-completion/completions/quorilan-tiff2pdf
  share/doc/quorilan-image-converter/copyright share/doc/quorilan-image-converter/changelog.gz
)
sizes=(16 22 24 32 48 64 128 256)
for size in "${sizes[@]}"; do
  expected+=("share/icons/hicolor/${size}x${size}/apps/quorilan-image-converter.png")
done
for path in "${expected[@]}"; do
  [ -f "$usr/$path" ] || fail "not installed: /usr/$path"
done
# Nothing else, and nothing outside /usr.
(cd "$stage" && find . -type f | sed 's|^\./usr/||' | sort) >"$work/installed"
printf '%s\n' "${expected[@]}" | sort >"$work/expected"
extra=$(comm -23 "$work/installed" "$work/expected")
[ -z "$extra" ] || fail "installed but not expected: $extra"
for program in quorilan-convert quorilan-tiff2pdf quorilan-image-converter; do
  [ -x "$usr/bin/$program" ] || fail "$program is not executable"
done
for size in "${sizes[@]}"; do
  png=$share/icons/hicolor/${size}x${size}/apps/quorilan-image-converter.png
  [ "$(identify -format '%wx%h' "$png" 2>/dev/null)" = "${size}x${size}" ] ||
    fail "the ${size}x${size} icon is $(identify -format '%wx%h' "$png" 2>&1)"
done

# ---- desktop entry and AppStream file ------------------------------------------------------
desktop=$share/applications/quorilan-image-converter.desktop
desktop-file-validate "$desktop" || fail "desktop-file-validate $desktop"
grep -qx 'Exec=quorilan-image-converter %F' "$desktop" || fail "the window does not take several files"
# "Open With" for every sample picture the tests hold, as a GLib file manager sees it: the file's
# type from the MIME database (its name and first bytes, with the installed MIME package), and
# the applications the desktop database registers for that type.
xdg=$work/xdg
mkdir -p "$xdg/mime" "$xdg/applications"
cp -r "$share/mime/packages" "$xdg/mime/"
cp "$desktop" "$xdg/applications/"
update-mime-database "$xdg/mime" || fail "update-mime-database"
update-desktop-database "$xdg/applications" || fail "update-desktop-database"
for dir in "$source"/tests/data/seeds/*/; do
  [ "$(basename "$dir")" = convert ] && continue
  for sample in "$dir"*; do
    type=$(XDG_DATA_HOME=$xdg XDG_DATA_DIRS=/usr/share gio info -a standard::content-type \
      "$sample" | sed -n 's/.*standard::content-type: //p')
    # (GLib leaves out an entry whose program is not on PATH.)
    apps=$(PATH=$usr/bin:$PATH XDG_DATA_HOME=$xdg XDG_DATA_DIRS=/usr/share gio mime "$type" 2>&1)
    grep -q 'quorilan-image-converter\.desktop' <<<"$apps" ||
      fail "\"Open With\" does not offer the window for $type ($sample)"
  done
done
appstreamcli validate --no-net "$share/metainfo/com.quorilan.ImageConverter.metainfo.xml" \
  >"$work/appstream.log" 2>&1 || { cat "$work/appstream.log"; fail "appstreamcli validate"; }

# ---- man pages -----------------------------------------------------------------------------
for program in quorilan-convert quorilan-tiff2pdf quorilan-image-converter; do
  page=$share/man/man1/$program.1.gz
  warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l "$page" 2>&1 >"$work/$program.txt")
  [ -z "$warnings" ] || fail "man -l $page warns: $warnings"
  lexgrog "$page" >/dev/null || fail "lexgrog finds no NAME line in $page"
  for section in NAME SYNOPSIS DESCRIPTION "EXIT STATUS" EXAMPLES; do
    grep -q "^$section" "$work/$program.txt" || fail "$page has no $section section"
  done
  [ "$program" = quorilan-image-converter ] && continue
  for option in $("$usr/bin/$program" --help | grep -oE -- '--[a-z][a-z-]*' | sort -u); do
    grep -qF -- "$option" "$work/$program.txt" || fail "$page does not name $option"
  done
done

# ---- completion ----------------------------------------------------------------------------
# What Tab offers after the words given, with the installed programs first on PATH.
complete_after() {
  PATH=$usr/bin:$PATH bash -c '
    source /usr/share/bash-completion/bash_completion
    source "$1"; shift
    COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1))
    COMP_LINE="$*"; COMP_POINT=${#COMP_LINE}
    _quorilan "$1" "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
    printf "%s\n" "${COMPREPLY[@]}"' _ "$share/bash-completion/completions/$1" "$@" 2>&1
}
offers() { # expected... -- words...
  local want=()
  while [ "$1" != -- ]; do want+=("$1"); shift; done
  shift
  local got
  got=$(complete_after "$@")
  for w in "${want[@]}"; do
    grep -qxF -- "$w" <<<"$got" || fail "completing '$*' offers no $w (got: ${got//$'\n'/ })"
  done
}
offers png tif pdf avif -- quorilan-convert -f ''
offers ccitt4 lzw none -- quorilan-convert --compression ''
offers --format --strip --each-page --title --max-pixels -- quorilan-convert --
offers --creation-date --producer --version -- quorilan-tiff2pdf --
[ -z "$(complete_after quorilan-tiff2pdf --title '')" ] || fail "a title was completed"
# OCR languages: those tesseract lists, osd left out; several joined with +.
if command -v tesseract >/dev/null && grep -qx eng <<<"$(tesseract --list-langs 2>/dev/null)"; then
  offers eng -- quorilan-convert --ocr ''
  offers eng+eng -- quorilan-tiff2pdf --ocr eng+
  grep -qx osd <<<"$(complete_after quorilan-convert --ocr '')" && fail "osd offered as a language"
fi

# ---- the installed programs at work --------------------------------------------------------
"$sample_writer" "$work/sample.tif" >/dev/null || fail "writing the sample TIFF"
"$usr/bin/quorilan-tiff2pdf" "$work/sample.tif" "$work/sample.pdf" ||
  fail "installed quorilan-tiff2pdf"
qpdf --check "$work/sample.pdf" >/dev/null || fail "qpdf --check on the installed tool's PDF"
pages=$(identify "$work/sample.tif" | wc -l)
pdftoppm -r 10 -png "$work/sample.pdf" "$work/page" || fail "pdftoppm on the installed tool's PDF"
[ "$(find "$work" -maxdepth 1 -name 'page*.png' | wc -l)" = "$pages" ] ||
  fail "the PDF does not show the $pages pages"
"$usr/bin/quorilan-convert" -f png --each-page -d "$work" "$work/sample.tif" ||
  fail "installed quorilan-convert"
[ "$(identify -format '%wx%h\n' "$work/sample.tif" | head -1)" = \
  "$(identify -format '%wx%h' "$work/sample-1.png")" ] || fail "sample-1.png is not page 1's size"
# The window starts from the staging root with a file and stays up until it is closed.
QT_QPA_PLATFORM=offscreen "$usr/bin/quorilan-image-converter" "$work/sample.tif" \
  >"$work/window.log" 2>&1 &
window=$!
sleep 3
if kill -0 "$window" 2>/dev/null; then
  kill "$window"
  wait "$window" 2>/dev/null
else
  wait "$window"
  fail "the installed window ended at once (status $?): $(cat "$work/window.log")"
fi

[ "$failures" -eq 0 ] || exit 1
echo "installed layout, desktop entry, AppStream file, man pages, completion and programs: OK"
