// The per-file driver: one path of the batch from its checks to its output
// and its statistics.
#pragma once

#include <string>

#include "app/options.h"

// 0 when the file was handled or skipped (another extension, an animated
// PNG); 1 when it failed a check, could not be decoded or an output of it
// could not be written (the file is then not counted); or the file's
// nonzero status.
int process_file(const char* path, const user_flags& flags);

// The names derived from one input path.
struct file_names {
    std::string ext;   // after the last ".", the whole path when there is none
    std::string base;  // before the last ".", the whole path when there is none
    std::string svgz, jpg, webp, pngbr, svgz_png;
    std::string rgb, alpha;  // the "-aextract" pair
};
file_names make_file_names(const std::string& path);
