// The codec's entry points on standard containers, and the filter-type
// reader.
#include <cstdlib>
#include <new>

#include "libs/data/lodepng/codec_internal.h"
#include "libs/data/lodepng/lodepng.h"

namespace lodepng {

unsigned decode(std::vector<unsigned char>& out, unsigned& w, unsigned& h, State& state,
                const unsigned char* in, size_t insize) {
    // The pixels are converted straight into `out`: no second buffer of the
    // image's size is filled and copied.
    unsigned char* raw = nullptr;
    unsigned error = lodepng_decode_raw(&raw, &w, &h, &state, in, insize);
    bool convert = false;
    if (!error) error = lodepng_decode_conversion(&state, raw, w, h, &convert);
    if (!error) {
        const size_t old = out.size();
        const size_t size = lodepng_get_raw_size(w, h, &state.info_raw);
        try {
            if (convert) {
                out.resize(old + size);
                error = lodepng_convert(out.data() + old, raw, &state.info_raw, &state.info_png.color, w, h);
                if (error) out.resize(old);
            } else {
                out.insert(out.end(), raw, raw + size);
            }
        } catch (const std::bad_alloc&) {
            error = 83;
        }
    }
    free(raw);
    return state.error = error;
}

unsigned decode(std::vector<unsigned char>& out, unsigned& w, unsigned& h, State& state,
                const std::vector<unsigned char>& png) {
    return decode(out, w, h, state, png.empty() ? nullptr : png.data(), png.size());
}

unsigned decode(std::vector<unsigned char>& out, unsigned& w, unsigned& h,
                const unsigned char* in, size_t insize, LodePNGColorType colortype,
                unsigned bitdepth) {
    State state;
    state.info_raw.colortype = colortype;
    state.info_raw.bitdepth = bitdepth;
    return decode(out, w, h, state, in, insize);
}

unsigned decode(std::vector<unsigned char>& out, unsigned& w, unsigned& h,
                const std::vector<unsigned char>& png, LodePNGColorType colortype,
                unsigned bitdepth) {
    return decode(out, w, h, png.empty() ? nullptr : png.data(), png.size(), colortype, bitdepth);
}

unsigned encode(std::vector<unsigned char>& out, const unsigned char* in, unsigned w, unsigned h,
                State& state, SortParams sort) {
    unsigned char* buffer = nullptr;
    size_t size = 0;
    unsigned error = lodepng_encode(&buffer, &size, in, w, h, &state, &sort);
    if (buffer) {
        // Appended also after a failure: the caller treats that tail as
        // garbage.
        try {
            out.insert(out.end(), buffer, buffer + size);
        } catch (const std::bad_alloc&) {
            if (!error) error = state.error = 83;
        }
    }
    free(buffer);
    return error;
}

unsigned encode(std::vector<unsigned char>& out, const std::vector<unsigned char>& in, unsigned w,
                unsigned h, State& state, SortParams sort) {
    if (state.info_raw.colortype <= 6 && in.size() < lodepng_get_raw_size(w, h, &state.info_raw)) {
        return 84;
    }
    return encode(out, in.empty() ? nullptr : in.data(), w, h, state, sort);
}

unsigned getFilterTypesInterlaced(std::vector<std::vector<unsigned char>>& filterTypes,
                                  const std::vector<unsigned char>& png) {
    // The decoder's own first half reads the file, so this accepts exactly
    // the files the decoder accepts: it stops at IEND, ignores what
    // follows, and skips ancillary chunks the same way. Its callers keep
    // the file's own layout, so the palette is taken as it stands, as a
    // decode without conversion takes it.
    State state;
    state.decoder.color_convert = 0;
    unsigned w = 0, h = 0;
    unsigned char* filtered = nullptr;
    size_t size = 0;
    unsigned error = lodepng_decode_filtered(&filtered, &size, &w, &h, &state,
                                             png.empty() ? nullptr : png.data(), png.size());
    if (error) {
        free(filtered);
        return 1;
    }
    const unsigned bpp = lodepng_get_bpp(&state.info_png.color);
    std::vector<std::vector<unsigned char>> result;
    bool ok = true;
    try {
        if (state.info_png.interlace_method == 0) {
            result.resize(1);
            const size_t linebytes = 1 + lodepng_linebytes(w, bpp);
            for (size_t pos = 0; pos < size; pos += linebytes) result[0].push_back(filtered[pos]);
        } else {
            unsigned passw[7], passh[7];
            size_t filter_passstart[8], padded_passstart[8], passstart[8];
            Adam7_getpassvalues(passw, passh, filter_passstart, padded_passstart, passstart, w, h,
                                bpp);
            result.resize(7);
            size_t pos = 0;
            for (int i = 0; i < 7; ++i) {
                if (passw[i] == 0 || passh[i] == 0) continue;
                const size_t linebytes = 1 + lodepng_linebytes(passw[i], bpp);
                for (unsigned y = 0; y < passh[i]; ++y, pos += linebytes) {
                    if (pos < size) result[i].push_back(filtered[pos]);
                }
            }
        }
    } catch (const std::bad_alloc&) {
        ok = false;
    }
    free(filtered);
    if (!ok) return 1;
    // A type above 4 makes the decoder refuse the file; no caller may get
    // one as a filter to reuse.
    for (const auto& list : result) {
        for (unsigned char type : list) {
            if (type > 4) return 1;
        }
    }
    filterTypes = std::move(result);
    return 0;
}

unsigned getFilterTypes(std::vector<unsigned char>& filterTypes,
                        const std::vector<unsigned char>& png, unsigned h) {
    std::vector<std::vector<unsigned char>> passes;
    if (getFilterTypesInterlaced(passes, png)) return 1;
    try {
        if (passes.size() == 1) {
            filterTypes = std::move(passes[0]);
            return 0;
        }
        // Even rows are the lines of the sixth pass, odd rows those of the
        // seventh. An image one pixel wide has no sixth pass: its even rows
        // get type 0.
        for (unsigned y = 0; y < h; ++y) {
            const std::vector<unsigned char>& list = (y % 2 == 0) ? passes[5] : passes[6];
            const size_t index = y / 2;
            filterTypes.push_back(index < list.size() ? list[index] : 0);
        }
    } catch (const std::bad_alloc&) {
        return 1;
    }
    return 0;
}

}  // namespace lodepng
