#include "core/file_names.h"

file_names make_file_names(const std::string& path) {
    file_names n;
    const size_t dot = path.find_last_of('.');
    if (dot == std::string::npos) {
        n.ext = path;
        n.base = path;
    } else {
        n.ext = path.substr(dot + 1);
        n.base = path.substr(0, dot);
    }
    n.svgz = n.base + ".svgz";
    n.jpg = n.base + ".jpg";
    n.webp = n.base + ".webp";
    n.pngbr = n.base + ".pngbr";
    n.svgz_png = n.base + "-svgz.png";
    n.rgb = n.base + "-rgb.png";
    n.alpha = n.base + "-alpha.png";
    return n;
}
