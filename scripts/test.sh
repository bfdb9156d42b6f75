#!/usr/bin/env bash
# Builds the project and runs every test twice: a normal build, then a build under
# AddressSanitizer and UndefinedBehaviorSanitizer, where any sanitizer report fails the run,
# then gives each fuzz target a short run from its seed files. The normal build is also made
# into the Debian package, which lintian checks.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)

echo "== build and test (build/)"
cmake -S . -B build -G Ninja -DQUORILAN_WERROR=ON >/dev/null
cmake --build build -j "$jobs"
ctest --test-dir build --output-on-failure -j "$jobs"

echo "== the Debian package of build/, checked by lintian"
./scripts/package.sh build

echo "== build and test under AddressSanitizer + UndefinedBehaviorSanitizer (build-asan/)"
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQUORILAN_SANITIZE=ON -DQUORILAN_WERROR=ON >/dev/null
cmake --build build-asan -j "$jobs"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
  LSAN_OPTIONS=suppressions="$PWD/fuzz/lsan.supp" ctest --test-dir build-asan --output-on-failure -j "$jobs"

echo "== fuzz targets: a short run of each from its seeds (build-fuzz/)"
probe=$(mktemp -d)
printf 'extern "C" int LLVMFuzzerTestOneInput(const unsigned char*, unsigned long) { return 0; }\n' \
  >"$probe/probe.cpp"
if command -v clang++ >/dev/null &&
   clang++ -fsanitize=fuzzer "$probe/probe.cpp" -o "$probe/probe" 2>/dev/null; then
  CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DQUORILAN_FUZZ=ON -DQUORILAN_TESTS=OFF \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  targets=(fuzz_bmp fuzz_jpeg fuzz_png fuzz_gif fuzz_tiff fuzz_tiff_to_pdf fuzz_convert fuzz_jxl fuzz_ico
    fuzz_pnm fuzz_tga fuzz_pcx fuzz_webp fuzz_heif)
  cmake --build build-fuzz -j "$jobs" --target "${targets[@]}"
  seeds=(bmp jpeg png gif tiff tiff convert jxl ico pnm tga pcx webp heif)
  mkdir -p build-fuzz/artifacts
  for i in "${!targets[@]}"; do
    corpus="$probe/${targets[$i]}"
    mkdir -p "$corpus"
    echo "-- ${targets[$i]}"
    status=0
    # A fixed seed and a count of runs make this the same run on every machine.
    LSAN_OPTIONS=suppressions="$PWD/fuzz/lsan.supp" build-fuzz/fuzz/"${targets[$i]}" -seed=1 -runs="${FUZZ_RUNS:-5000}" -rss_limit_mb=2048 \
      -timeout=10 -artifact_prefix=build-fuzz/artifacts/ \
      "$corpus" "tests/data/seeds/${seeds[$i]}" >"$corpus.log" 2>&1 || status=$?
    grep -E '^(Done|==[0-9]+==ERROR|SUMMARY|.*Timeout)' "$corpus.log" || true
    if [ "$status" -ne 0 ]; then
      tail -40 "$corpus.log" >&2
      exit "$status"
    fi
  done
else
  echo "clang with libFuzzer is not available: fuzz targets skipped"
fi
rm -rf "$probe"
