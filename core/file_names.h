// The names one input path gives: its extension, its base, and every file a
// run may write beside it. This is the one list of a file's outputs: the
// per-file driver's checks of output names, the leftover sweep, the batch's
// rule for files whose outputs coincide, and the writers all take their
// names from it.
#pragma once

#include <array>
#include <string>

struct file_names {
    std::string ext;   // after the last ".", the whole path when there is none
    std::string base;  // before the last ".", the whole path when there is none
    std::string svgz;      // base + ".svgz"       ("-svgz=")
    std::string jpg;       // base + ".jpg"        ("-jpeg=")
    std::string webp;      // base + ".webp"       ("-webp=", "-webpl")
    std::string pngbr;     // base + ".pngbr"      ("-pngbr")
    std::string svgz_png;  // base + "-svgz.png"   (the PNG of an SVGZ input)
    std::string rgb;       // base + "-rgb.png"    ("-aextract", "-acombine")
    std::string alpha;     // base + "-alpha.png"  ("-aextract", "-acombine")

    // Every output name above, in this order.
    std::array<const std::string*, 7> outputs() const {
        return {&svgz, &jpg, &webp, &pngbr, &svgz_png, &rgb, &alpha};
    }
};

file_names make_file_names(const std::string& path);

// True for the extensions the per-file driver processes ("PNG", "png",
// "svgz"); a file with any other is skipped and writes nothing.
inline bool is_processed(const file_names& n) { return n.ext == "PNG" || n.ext == "png" || n.ext == "svgz"; }
