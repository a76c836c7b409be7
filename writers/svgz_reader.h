// The way back: an SVGZ file of this program turned into a PNG.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/flags.h"
#include "libs/data/lodepng/lodepng.h"

// Not built yet: writes nothing.
void read_svgz(const std::string& path, const std::string& png_name, uint64_t in_file_size);
