// The subset run of the long tables of cases. test.sh sets VARPI_TEST_SUBSET
// in the environment of the sanitizer builds' tests, where the thousands of
// encodes of such a table are what make a test slow; there a table runs a
// representative part of its cases, and the release build runs every case.
// The Python tests read the same variable.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <cstring>

namespace test_support {

// True when VARPI_TEST_SUBSET is set to anything but "" or "0".
inline bool subset_run() {
    const char* v = std::getenv("VARPI_TEST_SUBSET");
    return v != nullptr && *v != 0 && std::strcmp(v, "0") != 0;
}

// Whether the case whose indices (its position in each dimension of the
// table, counted from 0) add up to `index_sum` runs: every case in a full
// run; in a subset run one diagonal in `n`, about 1 case in n, so that each
// value of each dimension still runs with some values of the others (as
// long as another dimension has `n` values or more).
inline bool runs_case(std::size_t index_sum, std::size_t n) {
    return !subset_run() || index_sum % n == 0;
}

}  // namespace test_support
