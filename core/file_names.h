// The names one input gives: its extension, its base, and every file a run
// may write beside it, each as a place in the input's folder. This is the one
// list of a file's outputs: the per-file driver's checks of output names,
// the leftover sweep, the batch's rule for files whose outputs coincide, and
// the writers all take their names from it.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "platform/files.h"

struct file_names {
    std::string ext;   // after the last ".", the whole name when there is none
    std::string base;  // before the last ".", the whole name when there is none
    platform::file_place svgz;      // base + ".svgz"       ("-svgz=")
    platform::file_place jpg;       // base + ".jpg"        ("-jpeg=")
    platform::file_place webp;      // base + ".webp"       ("-webp=", "-webpl")
    platform::file_place pngbr;     // base + ".pngbr"      ("-pngbr")
    platform::file_place svgz_png;  // base + "-svgz.png"   (the PNG of an SVGZ input)
    platform::file_place rgb;       // base + "-rgb.png"    ("-aextract", "-acombine")
    platform::file_place alpha;     // base + "-alpha.png"  ("-aextract", "-acombine")

    // Every output name above, in this order.
    std::array<const platform::file_place*, 7> outputs() const;
};

// Each output name: its field and what it adds to the base, in the order of
// file_names::outputs(). The batch's grouping makes the names from these
// endings without building a file_names for every file.
struct output_name_rule {
    platform::file_place file_names::*field;
    std::string_view suffix;
};
inline constexpr std::array<output_name_rule, 7> output_name_rules = {{
    {&file_names::svgz, ".svgz"},
    {&file_names::jpg, ".jpg"},
    {&file_names::webp, ".webp"},
    {&file_names::pngbr, ".pngbr"},
    {&file_names::svgz_png, "-svgz.png"},
    {&file_names::rgb, "-rgb.png"},
    {&file_names::alpha, "-alpha.png"},
}};

// The names of the file `name` in `folder`; without a folder `name` may be
// a whole path, and the names are paths beside it.
file_names make_file_names(const std::string& name, const platform::open_folder* folder = nullptr);

// The text after the last "." of a path, the whole path when it has none.
inline std::string_view extension_of(std::string_view path) {
    const size_t dot = path.find_last_of('.');
    return dot == std::string_view::npos ? path : path.substr(dot + 1);
}

// True for the extensions the per-file driver processes ("PNG", "png",
// "svgz"); a file with any other is skipped and writes nothing.
inline bool is_processed_extension(std::string_view ext) { return ext == "PNG" || ext == "png" || ext == "svgz"; }
inline bool is_processed(const file_names& n) { return is_processed_extension(n.ext); }
