// The pixel scans of the per-file driver.
#pragma once

#include <vector>

#include "app/options.h"

// Gives every fully transparent pixel red, green and blue 0, so that
// invisible colours never cost bytes.
void zero_transparent_pixels(std::vector<unsigned char>& rgba);

// Brings the three image facts of `flags` up to date. They only move one
// way here: `has_alpha` is only ever set, `single_alpha` and `is_gray` only
// ever cleared.
void scan_rgba(const std::vector<unsigned char>& rgba, unsigned w, unsigned h, file_flags* flags);
