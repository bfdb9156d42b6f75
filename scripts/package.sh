#!/usr/bin/env bash
# Builds the Debian package of the release build (build-release/, or the build folder given)
# and checks it with lintian:
#
#   ./scripts/package.sh && sudo apt install ./build-release/quorilan-image-converter_*.deb
#
# A folder that is already configured keeps its build type (scripts/test.sh packages build/).
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build-release}
if [ ! -f "$dir/CMakeCache.txt" ]; then
  # Debian's own compiler and linker flags (hardening: stack protector, fortified calls,
  # read-only relocations bound at start).
  export DEB_BUILD_MAINT_OPTIONS=hardening=+all
  CFLAGS="$(dpkg-buildflags --get CFLAGS) $(dpkg-buildflags --get CPPFLAGS)" \
    CXXFLAGS="$(dpkg-buildflags --get CXXFLAGS) $(dpkg-buildflags --get CPPFLAGS)" \
    LDFLAGS=$(dpkg-buildflags --get LDFLAGS) \
    cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUORILAN_TESTS=OFF >/dev/null
fi
cmake --build "$dir" -j "$(nproc)"
(cd "$dir" && rm -f quorilan-image-converter_*.deb && cpack -G DEB >/dev/null)
deb=$(ls "$dir"/quorilan-image-converter_*.deb)
# An error or a warning fails; what lintian says at the info level is explained in the README.
lintian --fail-on error,warning "$deb"
echo "$deb"
