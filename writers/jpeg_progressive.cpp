#include "writers/jpeg_progressive.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/sjpeg/libjpeg_glue.h"

namespace {

// ---------------------------------------------------------------------------
// Scripts. A progressive script sends each component's DC first, then its
// AC coefficients in bands (Ss..Se), possibly with the low Al bits held back
// and sent later by refinement scans (Ah -> Al). Every scan is entropy coded
// on its own, with its own optimised Huffman tables, so the size of a file
// is the sum of the sizes of its scans plus a fixed part: the choice for the
// DC layout and for each component's AC plan can be made separately.

// One AC scan of a single component; `stage` orders the scans of all
// components in the assembled script (lower first).
struct ac_scan {
    int Ss, Se, Ah, Al, stage;
};

using ac_plan = std::vector<ac_scan>;

// DC layouts: which components share a DC scan.
enum dc_layout { dc_luma_then_chroma, dc_all_together, dc_each_alone };

// The fixed plan: luma two bits short in two bands, then refined bit by bit;
// chroma in two bands at full precision. Stages interleave them as
// Y 1-8, Cb 1-8, Cr 1-8, Y 9-63, Y refinements, Cb 9-63, Cr 9-63.
const ac_plan kFixedLuma = {{1, 8, 0, 2, 0}, {9, 63, 0, 2, 1}, {1, 63, 2, 1, 2}, {1, 63, 1, 0, 3}};
const ac_plan kFixedChroma = {{1, 8, 0, 0, 0}, {9, 63, 0, 0, 4}};

// Candidate plans of the search (the first ones are those of the fixed
// script): band splits after 2, 5, 8 or 12 coefficients or none, and 0, 1 or
// 2 bits held back.
const ac_plan kLumaPlans[] = {
    kFixedLuma,
    {{1, 63, 0, 0, 0}},
    {{1, 5, 0, 0, 0}, {6, 63, 0, 0, 1}},
    {{1, 8, 0, 0, 0}, {9, 63, 0, 0, 1}},
    {{1, 8, 0, 1, 0}, {9, 63, 0, 1, 1}, {1, 63, 1, 0, 2}},
    {{1, 5, 0, 2, 0}, {6, 63, 0, 2, 1}, {1, 63, 2, 1, 2}, {1, 63, 1, 0, 3}},
    {{1, 63, 0, 1, 0}, {1, 63, 1, 0, 2}},
    {{1, 63, 0, 2, 0}, {1, 63, 2, 1, 2}, {1, 63, 1, 0, 3}},
    {{1, 2, 0, 1, 0}, {3, 63, 0, 1, 1}, {1, 63, 1, 0, 2}},
    {{1, 12, 0, 2, 0}, {13, 63, 0, 2, 1}, {1, 63, 2, 1, 2}, {1, 63, 1, 0, 3}},
};
const ac_plan kChromaPlans[] = {
    kFixedChroma,
    {{1, 63, 0, 0, 0}},
    {{1, 63, 0, 1, 0}, {1, 63, 1, 0, 5}},
    {{1, 8, 0, 1, 0}, {9, 63, 0, 1, 4}, {1, 63, 1, 0, 5}},
    {{1, 2, 0, 0, 0}, {3, 63, 0, 0, 4}},
};
const dc_layout kDcLayouts[] = {dc_luma_then_chroma, dc_all_together, dc_each_alone};

constexpr size_t kLumaPlanCount = sizeof kLumaPlans / sizeof kLumaPlans[0];
constexpr size_t kChromaPlanCount = sizeof kChromaPlans / sizeof kChromaPlans[0];
constexpr size_t kDcLayoutCount = sizeof kDcLayouts / sizeof kDcLayouts[0];

// Which part of a script a scan belongs to, for the size attribution:
// 0 the DC scans, 1 + c the AC scans of component c.
struct script {
    std::vector<jpeg_scan_info> scans;
    std::vector<int> part;
};

jpeg_scan_info make_scan(std::initializer_list<int> components, int Ss, int Se, int Ah, int Al) {
    jpeg_scan_info s;
    std::memset(&s, 0, sizeof s);
    s.comps_in_scan = static_cast<int>(components.size());
    int i = 0;
    for (int c : components) s.component_index[i++] = c;
    s.Ss = Ss;
    s.Se = Se;
    s.Ah = Ah;
    s.Al = Al;
    return s;
}

// The script of a DC layout and one AC plan per component (1 or 3).
script assemble(int components, dc_layout dc, const ac_plan* const* plans) {
    script s;
    auto add = [&](const jpeg_scan_info& scan, int part) {
        s.scans.push_back(scan);
        s.part.push_back(part);
    };
    if (components == 1 || dc == dc_all_together) {
        add(components == 1 ? make_scan({0}, 0, 0, 0, 0) : make_scan({0, 1, 2}, 0, 0, 0, 0), 0);
    } else if (dc == dc_luma_then_chroma) {
        add(make_scan({0}, 0, 0, 0, 0), 0);
        add(make_scan({1, 2}, 0, 0, 0, 0), 0);
    } else {
        for (int c = 0; c < 3; ++c) add(make_scan({c}, 0, 0, 0, 0), 0);
    }
    int last_stage = 0;
    for (int c = 0; c < components; ++c) {
        for (const ac_scan& a : *plans[c]) last_stage = a.stage > last_stage ? a.stage : last_stage;
    }
    for (int stage = 0; stage <= last_stage; ++stage) {
        for (int c = 0; c < components; ++c) {
            for (const ac_scan& a : *plans[c]) {
                if (a.stage == stage) add(make_scan({c}, a.Ss, a.Se, a.Ah, a.Al), 1 + c);
            }
        }
    }
    return s;
}

// Bytes of each scan of a finished JPEG (the Huffman tables sent before a
// scan count to it) and of everything else. False when the data is not laid
// out as expected.
bool measure_scans(const std::string& jpeg, std::vector<size_t>* scan_bytes, size_t* other_bytes) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(jpeg.data());
    const size_t n = jpeg.size();
    scan_bytes->clear();
    *other_bytes = 0;
    size_t pos = 2, tables = 0;
    if (n < 2 || p[0] != 0xFF || p[1] != 0xD8) return false;
    *other_bytes = 2;
    while (pos + 2 <= n) {
        if (p[pos] != 0xFF) return false;
        const unsigned char marker = p[pos + 1];
        if (marker == 0xD9) {
            *other_bytes += 2 + tables;
            return pos + 2 == n;
        }
        if (pos + 4 > n) return false;
        const size_t length = (size_t{p[pos + 2]} << 8) | p[pos + 3];
        if (length < 2 || pos + 2 + length > n) return false;
        size_t end = pos + 2 + length;
        if (marker == 0xC4) {
            tables += 2 + length;
        } else if (marker == 0xDA) {
            // The entropy-coded data runs to the next marker that is neither
            // a stuffed FF 00 nor a restart marker.
            while (end + 1 < n && !(p[end] == 0xFF && p[end + 1] != 0x00 && (p[end + 1] < 0xD0 || p[end + 1] > 0xD7))) {
                ++end;
            }
            scan_bytes->push_back(tables + (end - pos));
            tables = 0;
        } else {
            *other_bytes += 2 + length;
        }
        pos = end;
    }
    return false;
}

// ---------------------------------------------------------------------------
// Library calls. Each guarded function holds no C++ object with a
// destructor: a library error jumps back to its setjmp. The source and the
// destination share one error manager, whose jump buffer each guarded
// function sets again (the source's coefficient arrays are read while the
// destination writes).

struct transcode_records {
    jpeg_decompress_struct src;
    jpeg_compress_struct dst;
    platform::jpeg_silent_error err;
    platform::jpeg_memory_destination dest;
    jvirt_barray_ptr* coefficients;
    bool src_created;
};

bool read_guarded(transcode_records* r, const unsigned char* data, size_t size) {
    r->src.err = platform::jpeg_silent_errors(&r->err);
    r->src_created = true;  // destroying a zeroed record is harmless
    if (setjmp(r->err.jump)) return false;
    jpeg_create_decompress(&r->src);
    jpeg_mem_src(&r->src, data, static_cast<unsigned long>(size));
    jpeg_read_header(&r->src, TRUE);
    r->coefficients = jpeg_read_coefficients(&r->src);
    return r->coefficients != nullptr && r->err.pub.num_warnings == 0;
}

// One transcode with `scans` (simple progression when count is 0) into
// r->dest, which the caller has zeroed and releases.
bool write_guarded(transcode_records* r, const jpeg_scan_info* scans, int count) {
    std::memset(&r->dst, 0, sizeof r->dst);
    if (setjmp(r->err.jump)) {
        jpeg_destroy_compress(&r->dst);
        return false;
    }
    r->dst.err = &r->err.pub;
    jpeg_create_compress(&r->dst);
    platform::jpeg_memory_dest(&r->dst, &r->dest);
    jpeg_copy_critical_parameters(&r->src, &r->dst);
    if (count > 0) {
        r->dst.scan_info = scans;
        r->dst.num_scans = count;
    } else {
        jpeg_simple_progression(&r->dst);
    }
    r->dst.optimize_coding = TRUE;
    r->dst.write_JFIF_header = FALSE;
    r->dst.write_Adobe_marker = FALSE;
    jpeg_write_coefficients(&r->dst, r->coefficients);
    jpeg_finish_compress(&r->dst);
    jpeg_destroy_compress(&r->dst);
    return r->err.pub.num_warnings == 0;
}

void release_source_guarded(transcode_records* r) {
    if (!r->src_created) return;
    if (setjmp(r->err.jump)) {
        jpeg_destroy_decompress(&r->src);
        return;
    }
    jpeg_finish_decompress(&r->src);
    jpeg_destroy_decompress(&r->src);
}

// One script through the library into *out.
bool transcode(transcode_records* r, const script* s, std::string* out) {
    std::memset(&r->dest, 0, sizeof r->dest);
    const bool ok = write_guarded(r, s ? s->scans.data() : nullptr, s ? static_cast<int>(s->scans.size()) : 0);
    if (ok) out->assign(reinterpret_cast<const char*>(r->dest.data), r->dest.size);
    std::free(r->dest.data);
    r->dest.data = nullptr;
    return ok && !out->empty();
}

// The search: every candidate script is written once and its scans
// measured; the cheapest DC layout and the cheapest plan of each component
// are then put together into one more script. Returns the smallest file.
bool search_scripts(transcode_records* r, int components, std::string* best) {
    best->clear();
    std::vector<size_t> scan_bytes;
    size_t other = 0;
    // Cheapest seen per DC layout, luma plan and chroma plan per component.
    const size_t none = SIZE_MAX;
    std::vector<size_t> dc_cost(kDcLayoutCount, none);
    std::vector<std::vector<size_t>> plan_cost(3);
    plan_cost[0].assign(kLumaPlanCount, none);
    plan_cost[1].assign(kChromaPlanCount, none);
    plan_cost[2].assign(kChromaPlanCount, none);

    std::string candidate;
    for (size_t i = 0; i < kLumaPlanCount; ++i) {
        const size_t dc = i % kDcLayoutCount, chroma = i % kChromaPlanCount;
        const ac_plan* plans[3] = {&kLumaPlans[i], &kChromaPlans[chroma], &kChromaPlans[chroma]};
        const script s = assemble(components, kDcLayouts[dc], plans);
        if (!transcode(r, &s, &candidate)) return false;
        const bool measured = measure_scans(candidate, &scan_bytes, &other) && scan_bytes.size() == s.scans.size();
        if (best->empty() || candidate.size() < best->size()) best->swap(candidate);
        if (!measured) continue;
        std::vector<size_t> part_bytes(4, 0);
        for (size_t k = 0; k < scan_bytes.size(); ++k) part_bytes[s.part[k]] += scan_bytes[k];
        if (part_bytes[0] < dc_cost[dc]) dc_cost[dc] = part_bytes[0];
        for (int c = 0; c < components; ++c) {
            const size_t plan = c == 0 ? i : chroma;
            if (part_bytes[1 + c] < plan_cost[c][plan]) plan_cost[c][plan] = part_bytes[1 + c];
        }
    }

    auto cheapest = [](const std::vector<size_t>& costs) {
        size_t at = 0;
        for (size_t k = 1; k < costs.size(); ++k) {
            if (costs[k] < costs[at]) at = k;
        }
        return at;
    };
    const ac_plan* plans[3] = {&kLumaPlans[cheapest(plan_cost[0])], &kChromaPlans[cheapest(plan_cost[1])],
                               &kChromaPlans[cheapest(plan_cost[2])]};
    const script s = assemble(components, kDcLayouts[cheapest(dc_cost)], plans);
    if (transcode(r, &s, &candidate) && candidate.size() < best->size()) best->swap(candidate);
    return true;
}

}  // namespace

bool jpeg_progressive(const std::string& jpeg, int mode, std::string* out) {
    out->clear();
    transcode_records r;
    std::memset(&r, 0, sizeof r);
    bool ok = read_guarded(&r, reinterpret_cast<const unsigned char*>(jpeg.data()), jpeg.size());
    if (ok) {
        const int components = r.src.num_components;
        if (components != 1 && components != 3) {
            ok = transcode(&r, nullptr, out);  // the library's own progression
        } else if (mode == 2) {
            ok = search_scripts(&r, components, out);
        } else {
            const ac_plan* plans[3] = {&kFixedLuma, &kFixedChroma, &kFixedChroma};
            const script s = assemble(components, dc_luma_then_chroma, plans);
            ok = transcode(&r, &s, out);
        }
    }
    release_source_guarded(&r);
    if (!ok) out->clear();
    return ok && !out->empty();
}
