#include "app/process_file.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>

#include "app/report.h"
#include "platform/files.h"

file_names make_file_names(const std::string& path) {
    file_names n;
    size_t dot = path.find_last_of('.');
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
    return n;
}

namespace {

enum class input_kind { png, svgz, unknown };

// Only the first three bytes decide; the extension does not.
input_kind read_signature(const char* path, bool* readable) {
    std::FILE* f = std::fopen(path, "rb");
    *readable = f != nullptr;
    if (!f) return input_kind::unknown;
    unsigned char head[12] = {};
    size_t got = std::fread(head, 1, sizeof head, f);
    std::fclose(f);
    if (got >= 3 && head[0] == 0x89 && head[1] == 'P' && head[2] == 'N') return input_kind::png;
    if (got >= 3 && head[0] == 0x1F && head[1] == 0x8B && head[2] == 0x08) return input_kind::svgz;
    return input_kind::unknown;
}

// The name this file's flow writes, judged from the options after the
// fix-ups: the first writer of the stage chain that is asked for.
const std::string& output_name(const std::string& path, const file_names& n, const file_flags& f) {
    if (f.qflate) return path;
    if (f.reflate) return f.pngbr ? n.pngbr : path;
    if (f.svgz) return n.svgz;
    if (f.jpeg) return n.jpg;
    if (f.webp || f.webpl) return n.webp;
    if (f.pngbr) return n.pngbr;
    return path;
}

uint64_t existing_size(const std::string& name) {
    uint64_t size = 0;
    if (!platform::file_size(name.c_str(), &size)) return 0;
    return size;
}

int process_checked_file(const std::string& path, const user_flags& uflags) {
    const file_names names = make_file_names(path);
    if (names.ext != "PNG" && names.ext != "png" && names.ext != "svgz") return 0;

    // All-ones when the file system does not give the size.
    uint64_t in_file_size = UINT32_MAX;
    bool have_size = platform::file_size(path.c_str(), &in_file_size);
    if (have_size && in_file_size <= 37) return 1;
    if (!platform::file_writable(path.c_str())) return 1;
    bool readable = false;
    input_kind kind = read_signature(path.c_str(), &readable);
    if (kind == input_kind::unknown) return 1;

    file_flags flags = make_file_flags(uflags);
    flags.status = fix_file_flags(&flags);
    const std::string out_name = output_name(path, names, flags);
    const uint64_t old_size = existing_size(out_name);

    run_report& report = the_report();
    if (kind == input_kind::svgz) {
        report.files_counted += 1;
        return 0;
    }

    if (flags.status != 0) return flags.status;
    report.pngs_processed += 1;
    report.total_input_bytes += in_file_size;
    if (platform::file_exists(out_name.c_str())) {
        uint64_t new_size = existing_size(out_name);
        uint64_t before = old_size != 0 ? old_size : in_file_size;
        if (new_size < before) report.total_saved_bytes += before - new_size;
    }
    report.files_counted += 1;
    update_progress_title();
    return 0;
}

}  // namespace

int process_file(const char* path, const user_flags& flags) {
    // Whatever a stage throws (an allocation failure, a size it cannot
    // handle), the file is left as it was and the batch goes on.
    try {
        return process_checked_file(path, flags);
    } catch (...) {
        return 1;
    }
}
