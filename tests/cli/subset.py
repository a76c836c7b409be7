"""The subset run of the long tables of cases, as tests/support/test_subset.h
has it for the C++ tests. test.sh sets VARPI_TEST_SUBSET in the environment
of the sanitizer builds' tests, where the many runs of such a table are what
make a test slow; there a table runs a representative part of its cases, and
the release build runs every case."""

import os

SUBSET = os.environ.get("VARPI_TEST_SUBSET", "") not in ("", "0")


def runs_case(index_sum, n):
    """Whether the case whose indices (its position in each dimension of the
    table, counted from 0) add up to `index_sum` runs: every case in a full
    run; in a subset run one diagonal in `n`, about 1 case in n, so that each
    value of each dimension still runs with some values of the others (as
    long as another dimension has `n` values or more)."""
    return not SUBSET or index_sum % n == 0
