#!/usr/bin/env bash
# Builds and runs the whole test suite:
#   build/        release build, every test (unit and end to end); the
#                 benchmark programs of bench/ are compiled too, not run
#   build-asan/   AddressSanitizer + UndefinedBehaviorSanitizer: unit tests and a smoke run of the program
#   build-tsan/   ThreadSanitizer: the multi-threaded engine and transform tests and the batch driver
#   build-fuzz/   clang + libFuzzer, bounded fuzzing runs; a crash or any
#                 sanitizer error (undefined behaviour too) fails the run and
#                 leaves its input in build-fuzz/tests/fuzz/artifacts/TARGET/
# Every leg must find tests to run: a leg whose label matches none fails
# (--no-tests=error) rather than pass on nothing. A test that skips a case
# shows as skipped in CTest's summary.
set -eu
. "$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/scripts/setup.sh"

varpi_ensure_packages $VARPI_BUILD_PACKAGES $VARPI_TEST_PACKAGES
varpi_fetch_webp_headers
jobs="$(varpi_jobs)"

echo "== release build (with the benchmark programs) and all tests"
# (varpi.sh may have configured build/ without tests: the cache check turns
# them back on)
mkdir -p "$VARPI_ROOT/build"
touch "$VARPI_BUILT_STAMP.new"
varpi_build build -DCMAKE_BUILD_TYPE=Release -DVARPI_TESTS=ON -DVARPI_BENCH=ON
# The binary is current: the next varpi.sh starts it without a build.
mv -f "$VARPI_BUILT_STAMP.new" "$VARPI_BUILT_STAMP"
ctest --test-dir "$VARPI_ROOT/build" --output-on-failure --no-tests=error -j "$jobs"

echo "== sanitizer build: unit tests and the smoke run"
varpi_build build-asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVARPI_SANITIZE=ON
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    ctest --test-dir "$VARPI_ROOT/build-asan" --output-on-failure --no-tests=error -j "$jobs" -L 'unit|app|smoke'

echo "== thread-sanitizer build: multi-threaded engine and transform tests and the batch driver"
VARPI_TARGET="varpi png_rgba zopfli_threads_test transforms_grayscale_test recode_race_test passes_qflate_race_test" varpi_build build-tsan \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVARPI_TSAN=ON -DVARPI_ONLY=
TSAN_OPTIONS=halt_on_error=1 ctest --test-dir "$VARPI_ROOT/build-tsan" --output-on-failure --no-tests=error -L threads

echo "== fuzzing build, bounded runs"
varpi_build build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVARPI_FUZZ=ON \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++
ctest --test-dir "$VARPI_ROOT/build-fuzz" --output-on-failure --no-tests=error -L fuzz
echo "== all tests passed"
