#!/usr/bin/env bash
# Quick start: installs what is missing, builds the release binary when the
# sources changed, and runs it with the given options and paths.
set -eu
. "$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/scripts/setup.sh"

varpi_ensure_packages $VARPI_BUILD_PACKAGES
varpi_fetch_webp_headers
VARPI_TARGET=varpi varpi_build build -DCMAKE_BUILD_TYPE=Release -DVARPI_TESTS=OFF
exec "$VARPI_ROOT/build/varpi" "$@"
