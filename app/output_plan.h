// Which writer a file's flow ends in, and the names it writes and reads.
//
// This is the one place that orders the writers and tells a file's kind: the
// per-file driver's checks of output names and its measurement of the
// savings, the stage chain's choice of the writer that ends the file, and
// the batch's grouping of files whose outputs coincide all take it from
// here.
#pragma once

#include <string>
#include <vector>

#include "core/file_names.h"
#include "core/flags.h"

// What the first three bytes of a file make it; the extension does not
// decide.
enum class input_kind { png, svgz, unknown };

// Reads the kind of the file at `p` (a symbolic link there is not followed);
// unknown when it cannot be read or holds no regular file. The open never
// waits: a fifo or a device put at the name after the check is refused at
// once. `why` (may be null) receives the reason for unknown.
input_kind read_signature(const platform::file_place& p, platform::refusal* why = nullptr);

// The output that ends a file's flow, judged from its kind and from the
// options after the per-file fix-ups, by the first rule that applies:
// an SVGZ input becomes its "-svgz.png"; "-qflate=" rewrites the PNG in
// place; the re-encode modes ("-reflate=", "-inflate") write the PNG, or the
// ".pngbr" with "-pngbr"; "-aextract" writes the pair and ends the file
// before any writer; then "-svgz=", "-jpeg=", "-webp=" (lossy, unless
// "-webpl" is given too), "-webpl" (after the lossy reductions and the
// palette trials), "-pngbr"; otherwise the PNG is rewritten in place.
enum class flow_end {
    png,       // the input rewritten in place
    svgz_png,  // the PNG of an SVGZ input
    pair,      // "-aextract": NAME-rgb.png and NAME-alpha.png
    svgz,
    jpeg,
    webp,           // "-webp=": ends the file before the lossy reductions
    webp_lossless,  // "-webpl" alone: after the reductions and trials
    pngbr,
};

flow_end final_writer(input_kind kind, const file_flags& f);

// The names a flow touches besides the input itself.
struct flow_outputs {
    flow_end end = flow_end::png;
    // The name the result is written to and the savings are measured on;
    // null for the input itself (also when the pair ends the file, which
    // then counts as the input left as it was).
    const platform::file_place* out_name = nullptr;
    // Every name the flow may write besides the input's own rewrite.
    std::vector<const platform::file_place*> writes;
    // Names the flow reads besides the input: the pair that "-acombine"
    // reads back.
    std::vector<const platform::file_place*> reads;
};

flow_outputs plan_outputs(input_kind kind, const file_names& n, const file_flags& f);
