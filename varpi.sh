#!/usr/bin/env bash
# Quick start: installs what is missing, builds the release binary when the
# sources changed, and runs it with the given options and paths.
set -eu
. "$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/scripts/setup.sh"

binary="$VARPI_ROOT/build/varpi"
# Touched when a build of the binary succeeded.
stamp="$VARPI_BUILT_STAMP"

# The binary is up to date when no source of it is newer than the stamp of
# its last build: one walk over the tree (the build folders, .git, the tests
# and the benchmarks left out), which takes milliseconds; cmake is not asked.
binary_up_to_date() {
    [ -x "$binary" ] && [ -f "$stamp" ] || return 1
    local newer
    newer="$(find "$VARPI_ROOT" \
        \( -path "$VARPI_ROOT/.git" -o -path "$VARPI_ROOT/build*" -o -path "$VARPI_ROOT/tests" \
           -o -path "$VARPI_ROOT/bench" \) -prune \
        -o -newer "$stamp" -type f \
        \( -name '*.c' -o -name '*.cc' -o -name '*.cpp' -o -name '*.h' -o -name '*.hpp' -o -name '*.inc' \
           -o -name 'CMakeLists.txt' -o -name '*.cmake' \) -print -quit)"
    [ -z "$newer" ]
}

varpi_ensure_packages $VARPI_BUILD_PACKAGES
if ! binary_up_to_date; then
    if [ -x "$binary" ]; then
        echo "rebuilding varpi (sources changed)..." >&2
    else
        echo "building varpi (first run)..." >&2
    fi
    # A source saved while the build runs is newer than this stamp and
    # brings the next run back here.
    varpi_fetch_webp_headers
    mkdir -p "$VARPI_ROOT/build"
    touch "$stamp.new"
    if [ -f "$VARPI_ROOT/build/CMakeCache.txt" ]; then
        # Configured already (perhaps by test.sh, with the tests): kept so.
        VARPI_TARGET=varpi varpi_build build
    else
        VARPI_TARGET=varpi varpi_build build -DCMAKE_BUILD_TYPE=Release -DVARPI_TESTS=OFF
    fi
    mv -f "$stamp.new" "$stamp"
fi
exec "$binary" "$@"
