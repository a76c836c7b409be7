// "-jpeg=": the image written as a JPEG file.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/flags.h"
#include "libs/data/lodepng/lodepng.h"

// Not built yet: writes nothing.
void write_jpeg(const std::string& out_name, std::vector<unsigned char>& rgba, unsigned w, unsigned h, uint64_t in_size,
                file_flags* opts);
