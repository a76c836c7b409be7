#!/usr/bin/env bash
# skip_status.sh PROGRAM [ARGS...]: runs one test program and gives CTest
# its status, with a pass that skipped any case turned into exit status 77
# (every test's SKIP_RETURN_CODE, see VarpiTest.cmake). A GoogleTest program
# and a Python unittest script both exit 0 when they skip, so CTest alone
# would count the skip as a pass; they say so in their summaries, "[  SKIPPED ]"
# and "OK (skipped=N)". A failure stays a failure whatever else was skipped.
# The output goes through as it comes (Python unbuffered), kept in a copy for
# that look: a test that CTest stops at its timeout still shows how far it
# got.
out="$(mktemp)" || exit 1
trap 'rm -f "$out"' EXIT
set -o pipefail
PYTHONUNBUFFERED=1 "$@" 2>&1 | tee "$out"
status=$?
if [ "$status" = 0 ] && grep -qE '^\[  SKIPPED \] |^OK \(.*skipped=[0-9]' "$out"; then
    exit 77
fi
exit "$status"
