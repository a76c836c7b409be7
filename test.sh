#!/usr/bin/env bash
# Builds and runs the whole test suite:
#   build/        release build, every test in full (unit and end to end);
#                 the benchmark programs of bench/ are compiled too, not run
#   build-asan/   AddressSanitizer + UndefinedBehaviorSanitizer: the unit and
#                 driver tests and the smoke runs of the program
#   build-tsan/   ThreadSanitizer: the multi-threaded tests (engines,
#                 transforms, the batch driver)
#   build-fuzz/   clang + libFuzzer, bounded fuzzing runs; a crash or any
#                 sanitizer error (undefined behaviour too) fails the run and
#                 leaves its input in build-fuzz/tests/fuzz/artifacts/TARGET/
# A test's labels say which legs run it (cmake/VarpiTest.cmake). The
# sanitizer legs run with VARPI_TEST_SUBSET=1: a test whose long table of
# cases makes it slow there runs a representative part of the table, and
# every case in the release leg.
# Every leg must find tests to run: a leg whose label matches none fails
# (--no-tests=error) rather than pass on nothing. A test that skips a case
# shows as skipped in CTest's summary.
#
# The sanitizer and fuzzing trees are built one after the other in the
# background, at a low priority, while the tests of the leg before run: they
# take the processor time that the tests leave idle. Each build and each test
# run uses as many jobs as there are processors (the thread-sanitizer tests
# one), so at most one build and one test run share them.
set -eu
. "$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/scripts/setup.sh"

varpi_ensure_packages $VARPI_BUILD_PACKAGES $VARPI_TEST_PACKAGES
varpi_fetch_webp_headers
jobs="$(varpi_jobs)"

# The sanitizer and fuzzing builds: optimised, with line tables (what a
# report needs) rather than full debug information, which costs more
# compile time than the sanitizers themselves.
flags="-O2 -g1 -DNDEBUG"
checked_build=(-DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_C_FLAGS_RELWITHDEBINFO=$flags"
    "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=$flags")

# stage TEXT: prints TEXT with the seconds since the start.
stage() {
    echo "== [${SECONDS}s] $*"
}

# The build running in the background (its process group), ended with the
# script.
background=""
trap '[ -z "$background" ] || kill -- "-$background" 2>/dev/null || true' EXIT

# in_background DIR [CMAKE ARGS...]: starts varpi_build at a low priority in
# a process group of its own; `finish` waits for it.
in_background() {
    set -m
    (
        renice -n 10 -p "$BASHPID" >/dev/null
        varpi_build "$@"
    ) &
    background=$!
    set +m
}

# finish NAME: waits for the background build; fails when it failed.
finish() {
    local status=0
    wait "$background" || status=$?
    background=""
    if [ "$status" != 0 ]; then
        echo "varpi: the $1 build failed" >&2
        return "$status"
    fi
    stage "$1 build done"
}

stage "release build (with the benchmark programs)"
# (varpi.sh may have configured build/ without tests: the cache check turns
# them back on)
mkdir -p "$VARPI_ROOT/build"
touch "$VARPI_BUILT_STAMP.new"
varpi_build build -DCMAKE_BUILD_TYPE=Release -DVARPI_TESTS=ON -DVARPI_BENCH=ON
# The binary is current: the next varpi.sh starts it without a build.
mv -f "$VARPI_BUILT_STAMP.new" "$VARPI_BUILT_STAMP"

in_background build-asan "${checked_build[@]}" -DVARPI_SANITIZE=ON
stage "release tests, all of them (the sanitizer build runs meanwhile)"
ctest --test-dir "$VARPI_ROOT/build" --output-on-failure --no-tests=error -j "$jobs"
finish sanitizer

VARPI_TARGET="varpi png_rgba varpi_thread_tests" \
    in_background build-tsan "${checked_build[@]}" -DVARPI_TSAN=ON -DVARPI_ONLY=
stage "sanitizer tests: unit and driver tests and the smoke runs (the thread-sanitizer build runs meanwhile)"
VARPI_TEST_SUBSET=1 ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    ctest --test-dir "$VARPI_ROOT/build-asan" --output-on-failure --no-tests=error -j "$jobs" -L 'unit|app|smoke'
finish thread-sanitizer

VARPI_TARGET=varpi_fuzzers in_background build-fuzz "${checked_build[@]}" -DVARPI_FUZZ=ON \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++
# One test at a time: each starts threads of its own, and ThreadSanitizer
# slows down far more than the others when the threads outnumber the
# processors.
stage "thread-sanitizer tests: the multi-threaded tests (the fuzzing build runs meanwhile)"
VARPI_TEST_SUBSET=1 TSAN_OPTIONS=halt_on_error=1 \
    ctest --test-dir "$VARPI_ROOT/build-tsan" --output-on-failure --no-tests=error -L threads
finish fuzzing

# Each run lasts the time that run_fuzz.sh gives it, whatever else runs.
stage "fuzzing, bounded runs"
ctest --test-dir "$VARPI_ROOT/build-fuzz" --output-on-failure --no-tests=error -j "$jobs" -L fuzz
stage "all tests passed"
