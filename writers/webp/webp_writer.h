// "-webp=", "-webpl", "-wpal": the image written as a WebP file.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/flags.h"
#include "libs/data/lodepng/lodepng.h"
#include "libs/data/lodepng/sort_palette.h"

// Not built yet: writes nothing.
void write_webp(const std::string& out_name, const std::vector<unsigned char>& input, std::vector<unsigned char>& rgba,
                unsigned w, unsigned h, uint64_t in_size, lodepng::State* state, SortParams* sort, file_flags* opts);
