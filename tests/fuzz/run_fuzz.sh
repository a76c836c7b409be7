#!/bin/sh
# run_fuzz.sh FUZZER SECONDS ARTIFACT_DIR DICT SEED_DIR...
# Seeds are the files named *.png, or those of the name patterns in
# VARPI_SEED_PATTERNS (space-separated). Copies the seed files into a fresh
# temporary corpus (the repository is never written), runs the fuzzer for a
# bounded time and removes the corpus.
# A crash, a sanitizer error or a timeout fails the run and leaves its input
# in ARTIFACT_DIR (created when missing), which is then named and listed.
set -euf  # no file name globbing: the patterns go to find as they are
fuzzer=$1; seconds=$2; artifacts=$3; dict=$4; shift 4
corpus=$(mktemp -d "${TMPDIR:-/tmp}/varpi-fuzz-corpus.XXXXXX")
trap 'rm -rf "$corpus"' EXIT
n=0
for dir in "$@"; do
    [ -d "$dir" ] || { echo "seed folder missing: $dir" >&2; exit 1; }
    for pattern in ${VARPI_SEED_PATTERNS:-*.png}; do
        for f in $(find "$dir" -type f -name "$pattern"); do
            n=$((n + 1))
            cp "$f" "$corpus/seed-$n"
        done
    done
done
mkdir -p "$artifacts"
echo "fuzzing with $n seed files for $seconds s"
status=0
"$fuzzer" -max_total_time="$seconds" -rss_limit_mb=2048 -malloc_limit_mb=1024 -timeout=20 \
    -dict="$dict" -artifact_prefix="$artifacts/" -print_final_stats=1 "$corpus" || status=$?
if [ "$status" -ne 0 ]; then
    echo "fuzzing failed (status $status); the inputs that failed are kept in $artifacts/, newest first:" >&2
    ls -lt "$artifacts" >&2
fi
exit "$status"
