// The pixel scan of the per-file driver.
#pragma once

#include <vector>

#include "app/options.h"

// Brings the three image facts of `flags` up to date. They only move one
// way here: `has_alpha` is only ever set, `single_alpha` and `is_gray` only
// ever cleared.
void scan_rgba(const std::vector<unsigned char>& rgba, unsigned w, unsigned h, file_flags* flags);
