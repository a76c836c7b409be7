/*
 * Tells a file's kind from its first bytes, then maps that kind and the fixed-up options to the
 * writer that ends its flow and to the names the flow writes and reads. plan_outputs builds on
 * final_writer, so the order of the rules lives in one function.
 */
#include "app/output_plan.h"

#include <unistd.h>

#include <cerrno>

input_kind read_signature(const platform::file_place& p, platform::refusal* why) {
    platform::refusal ignored;
    // A null `why` is pointed at a local so the stores below need no check.
    if (!why) why = &ignored;
    const int fd = platform::open_regular_file(p);
    if (fd < 0) {
        if (errno == ELOOP) {
            *why = {"a symbolic link", 0};
        } else {
            *why = errno != 0 ? platform::refusal{"cannot be opened", errno} : platform::refusal{"not a regular file", 0};
        }
        return input_kind::unknown;
    }
    unsigned char head[12] = {};
    size_t got = 0;
    // read may return fewer bytes than asked; EINTR retries, while end of file or any other error
    // stops with what was read so far.
    while (got < sizeof head) {
        const ssize_t n = read(fd, head + got, sizeof head - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    close(fd);
    // A file shorter than three bytes is never a known kind.
    if (got >= 3 && head[0] == 0x89 && head[1] == 'P' && head[2] == 'N') return input_kind::png;
    if (got >= 3 && head[0] == 0x1F && head[1] == 0x8B && head[2] == 0x08) return input_kind::svgz;
    *why = {"neither a PNG nor an SVGZ", 0};
    return input_kind::unknown;
}

flow_end final_writer(input_kind kind, const file_flags& f) {
    if (kind == input_kind::svgz) return flow_end::svgz_png;
    if (f.qflate) return flow_end::png;
    if (f.reflate) return f.pngbr ? flow_end::pngbr : flow_end::png;
    if (f.aextract) return flow_end::pair;
    if (f.svgz) return flow_end::svgz;
    if (f.jpeg) return flow_end::jpeg;
    if (f.webp) return flow_end::webp;
    if (f.webpl) return flow_end::webp_lossless;
    if (f.pngbr) return flow_end::pngbr;
    return flow_end::png;
}

flow_outputs plan_outputs(input_kind kind, const file_names& n, const file_flags& f) {
    flow_outputs plan;
    plan.end = final_writer(kind, f);
    switch (plan.end) {
        case flow_end::png: break;
        // The SVGZ input's PNG goes to a name of its own, yet out_name stays null.
        case flow_end::svgz_png: plan.writes = {&n.svgz_png}; break;
        case flow_end::pair: plan.writes = {&n.rgb, &n.alpha}; break;
        case flow_end::svgz: plan.out_name = &n.svgz; break;
        case flow_end::jpeg: plan.out_name = &n.jpg; break;
        case flow_end::webp:
        case flow_end::webp_lossless: plan.out_name = &n.webp; break;
        case flow_end::pngbr: plan.out_name = &n.pngbr; break;
    }
    // A single named output is also the only name written.
    if (plan.out_name) plan.writes = {plan.out_name};
    // "-acombine" reads the pair back into an image that stays on the PNG
    // roads; the re-encode modes and "-aextract" read no pair.
    if (f.acombine && kind == input_kind::png && !f.qflate && !f.reflate && !f.aextract) {
        plan.reads = {&n.rgb, &n.alpha};
    }
    return plan;
}
