#include "app/options.h"

#include <cctype>
#include <climits>
#include <cstring>
#include <string_view>

user_flags default_user_flags(uint8_t threads) {
    user_flags f;
    std::memset(&f, 0, sizeof f);
    f.worker_threads = threads;
    f.deflate_threads = threads;
    f.level = 1;
    f.rgb[0] = f.rgb[1] = f.rgb[2] = 255;
    f.scan_after_decode = 1;
    f.zero_transparent = 1;
    f.colortype = 255;
    f.filter = 255;
    f.bitdepth = 255;
    f.psorting = 255;
    f.psub = 255;
    f.apremul = 255;
    f.grayscale = 255;
    f.graycolor = 255;
    // Grey weights of red, green and blue; the third completes the first two
    // to a sum of 1.
    f.gray_weights[0] = 0.114f;
    f.gray_weights[1] = 0.587f;
    f.gray_weights[2] = 0.299f;
    return f;
}

namespace {

// Reads a number the way atoi does (leading white space, a sign, digits up to
// the first non-digit, no digits giving 0), saturating instead of
// overflowing so that a huge value stays out of every range. `whole`
// (may be null) tells whether the text is that number and nothing more:
// white space, a sign and at least one digit, with nothing after the digits.
long long read_number(const char* text, bool* whole = nullptr) {
    while (std::isspace(static_cast<unsigned char>(*text))) ++text;
    bool negative = false;
    if (*text == '+' || *text == '-') negative = *text++ == '-';
    long long value = 0;
    bool digits = false;
    while (std::isdigit(static_cast<unsigned char>(*text))) {
        if (value < LLONG_MAX / 100) value = value * 10 + (*text - '0');
        digits = true;
        ++text;
    }
    if (whole) *whole = digits && *text == '\0';
    return negative ? -value : value;
}

// The value of a "-name=N" word: empty reads 0; anything else must be a
// whole number, so that a file name such as "-resize=24.png" is not taken
// for "-resize=24". False for a value that is no number.
bool read_value(const char* text, long long* value) {
    bool whole = true;
    *value = read_number(text, *text == '\0' ? nullptr : &whole);
    return whole;
}

bool in_range(long long v, long long lo, long long hi) { return v >= lo && v <= hi; }

// How a value word checks its number.
enum class check { range, colortype, bitdepth };

struct value_option {
    const char* prefix;
    check kind;
    long long lo, hi;
    uint8_t user_flags::*field;
};

// The words of the form "-name=N", in matching order ("-resize=" and
// "-reflate=" store more than one byte and are handled on their own).
const value_option value_options_head[] = {
    {"-colortype=", check::colortype, 0, 0, &user_flags::colortype},
    {"-filter=", check::range, 0, 11, &user_flags::filter},
    {"-bitdepth=", check::bitdepth, 0, 0, &user_flags::bitdepth},
    {"-psorting=", check::range, 0, 13, &user_flags::psorting},
    {"-psub=", check::range, 0, 8, &user_flags::psub},
    {"-psortb=", check::range, 0, 3, &user_flags::psortb},
    {"-grayscale=", check::range, 1, 3, &user_flags::grayscale},
    {"-graycolor=", check::range, 1, 3, &user_flags::graycolor},
};
const value_option value_options_tail[] = {
    {"-rotate=", check::range, 1, 3, &user_flags::rotate},
    {"-posterize=", check::range, 1, 100, &user_flags::posterize},
    {"-predicter=", check::range, 1, 100, &user_flags::predicter},
    {"-quantizer=", check::range, 1, 100, &user_flags::quantizer},
    {"-palette=", check::range, 1, 100, &user_flags::palette},
    {"-spalette=", check::range, 1, 100, &user_flags::spalette},
    {"-apremul=", check::range, 0, 1, &user_flags::apremul},
    {"-atransform=", check::range, 1, 3, &user_flags::atransform},
    {"-svgz=", check::range, 0, 100, &user_flags::svgz},
    {"-jpeg=", check::range, 0, 100, &user_flags::jpeg},
    {"-jsample=", check::range, 0, 3, &user_flags::jsample},
    {"-jprogressive=", check::range, 0, 2, &user_flags::jprogressive},
    {"-webp=", check::range, 0, 100, &user_flags::webp},
    {"-wsample=", check::range, 0, 100, &user_flags::wsample},
    {"-deflate=", check::range, 0, 100, &user_flags::deflate},
    {"-qflate=", check::range, 0, 2, &user_flags::qflate},
};

bool value_ok(const value_option& o, long long v) {
    switch (o.kind) {
        case check::colortype: return v == 0 || v == 2 || v == 3 || v == 4 || v == 6;
        case check::bitdepth: return v == 1 || v == 2 || v == 4 || v == 8;
        case check::range: break;
    }
    return in_range(v, o.lo, o.hi);
}

bool starts_with(std::string_view word, std::string_view prefix) {
    return word.substr(0, prefix.size()) == prefix;
}

// Tries the value words of one table; true when one matched.
template <size_t N>
bool match_value_option(std::string_view word, const value_option (&table)[N], user_flags* f,
                        bool* incorrect) {
    for (const value_option& o : table) {
        if (!starts_with(word, o.prefix)) continue;
        long long v = 0;
        if (!read_value(word.data() + std::strlen(o.prefix), &v) || !value_ok(o, v)) *incorrect = true;
        f->*o.field = static_cast<uint8_t>(v);
        return true;
    }
    return false;
}

// The bare words after "-rgb:", in matching order; true when one matched.
bool match_bare_option(std::string_view word, user_flags* f) {
    if (word == "-webpl") f->webpl = 1;
    else if (word == "-aedges") f->aedges = 1;
    else if (word == "-crop") f->crop = 1;
    else if (word == "-anotrans") f->anotrans = 1;
    else if (word == "-aalpha") f->aalpha = 1;
    else if (word == "-aextract") f->aextract = 1;
    else if (word == "-acombine") f->acombine = 1;
    else if (word == "-alpha") f->alpha = 1;
    else if (word == "-palpha") f->palpha = 1;
    else if (word == "-pre") f->pre = 1;
    else if (word == "-reset") f->reset = 1;
    else if (word == "-pngbr") f->pre = f->pngbr = 1;
    else if (word == "-inflate") {
        f->reflate = 1;
        f->level = 0;
        f->force = 1;
    } else if (word == "-nodeflate") f->level = 0;
    else if (word.size() == 3 && starts_with(word, "-s") && word[2] >= '0' && word[2] <= '4')
        f->level = static_cast<uint8_t>(word[2] - '0' + 1);
    else if (word == "-force") f->force = 1;
    else return false;
    return true;
}

}  // namespace

command_line parse_command_line(int argc, const char* const* argv, user_flags* f) {
    command_line result;
    bool options_ended = false;
    for (int i = 1; i < argc; ++i) {
        std::string_view word = argv[i];
        // "--" ends the options: every word after it is a path, however it
        // looks ("--" again too), so that "varpi -- *.png" takes a file
        // named "-resize=24.png" for the file it is.
        if (options_ended) {
            result.input_words.push_back(i);
            continue;
        }
        if (word == "--") {
            options_ended = true;
            continue;
        }
        if (match_value_option(word, value_options_head, f, &result.incorrect)) continue;
        if (starts_with(word, "-resize=")) {
            long long v = 0;
            if (!read_value(argv[i] + 8, &v) || !in_range(v, 24, 4096)) result.incorrect = true;
            f->resize = static_cast<uint16_t>(v);
            continue;
        }
        if (match_value_option(word, value_options_tail, f, &result.incorrect)) continue;
        if (word == "-wpal") {
            f->wpal = f->webpl = 1;
            continue;
        }
        if (starts_with(word, "-reflate=")) {
            long long v = 0;
            if (!read_value(argv[i] + 9, &v) || !in_range(v, 0, 100)) result.incorrect = true;
            f->reflate = 1;
            f->deflate = static_cast<uint8_t>(v);
            continue;
        }
        if (starts_with(word, "-rgb:")) {
            // The colour is the next three words, each a whole number;
            // another word there, or fewer than three, makes the command
            // line incorrect.
            for (int c = 0; c < 3; ++c) {
                if (i + 1 >= argc) {
                    result.incorrect = true;
                    break;
                }
                bool whole = false;
                f->rgb[c] = static_cast<uint8_t>(read_number(argv[++i], &whole));
                if (!whole) result.incorrect = true;
            }
            continue;
        }
        if (match_bare_option(word, f)) continue;
        // A level word with more after its digit ("-s4x", "-s40") is a
        // mistyped option rather than a path; "-s5" and up stay paths.
        if (word.size() > 3 && starts_with(word, "-s") && word[2] >= '0' && word[2] <= '4') {
            result.incorrect = true;
            continue;
        }
        result.input_words.push_back(i);
    }
    return result;
}

file_flags make_file_flags(const user_flags& u) {
    file_flags f;
    std::memset(&f, 0, sizeof f);
#define VARPI_COPY_FIELD(type, name, dims) std::memcpy(&f.name, &u.name, sizeof f.name);
    VARPI_OPTIONS_HEAD(VARPI_COPY_FIELD)
    VARPI_OPTIONS_TAIL(VARPI_COPY_FIELD)
#undef VARPI_COPY_FIELD
    f.status = 0;
    f.has_alpha = 0;
    f.single_alpha = 1;
    f.is_gray = 1;
    return f;
}

unsigned char fix_file_flags(file_flags* f) {
    const bool reencode = f->pre || f->reset || f->reflate || f->anotrans || f->aedges;
    // A re-encode mode chooses colour type, filter and bit depth itself.
    if (reencode) f->colortype = f->filter = f->bitdepth = 255;
    // The all-orderings trial includes every group trial.
    if (f->psortb) f->psorting = 255;
    // The brotli output is judged on its own compression.
    if (f->pngbr) f->deflate = 0;
    // Outside the re-encode modes, "-filter=" selects the filter that
    // "-atransform=" would otherwise use, so the transform is dropped.
    if (!reencode && f->filter != 255) f->atransform = 0;
    // Re-encoding keeps a PNG a PNG.
    if (reencode && f->reflate) f->svgz = f->jpeg = f->webp = 0;
    return 0;
}

namespace {

const char dashes[] = "  -----------------------------------------------------------------\n";

// One line of the option list: a form and its text, or (form null) a
// continuation of the text above; a null text ends a group.
struct help_line {
    const char* form;
    const char* text;
};

const help_line help_lines[] = {
    {"-colortype=N", "[0,2,3,4,6]  set colortype"},
    {"-filter=N", "[0-9]        set filter"},
    {"-bitdepth=N", "[1,2,4,8]    set bitdepth"},
    {nullptr, "* if applicable on image data *"},
    {nullptr, nullptr},
    {"-psorting=N", "[0-13] try this group of palette sorting"},
    {"-psub=N", "[1-8] isolate this sorting from the group"},
    {"-psortb=N", "[1-3] try all sorting - set internal effort"},
    {nullptr, nullptr},
    {"-pre", "pre-optimize image data without compression"},
    {"-reset", "remove image data optimization"},
    {nullptr, nullptr},
    {"-inflate", "uncompress the image data"},
    {"-reflate=N", "[1-100] recompress the image data"},
    {"-deflate=N", "[1-100] additional iterations over profiles"},
    {"-qflate=N", "[1-2] optimize deflate stream from:"},
    {nullptr, "1: low, 2: med/high compressed source"},
    {nullptr, nullptr},
    {"-grayscale=N", "[1-3] grayscale - 1: RGB, 2: line, 3: average"},
    {"-graycolor=N", "[1-3] (default) auto, 1: red, 2: green, 3: blue"},
    {nullptr, nullptr},
    {"-resize=N", "[24-4096] image downscaler (keep ratio)"},
    {"-rotate=N", "1: 90, 2: 180, 3: 270"},
    {"-crop", "auto-crop image data"},
    {"-posterize=N", "[1-100] posterizer level"},
    {nullptr, nullptr},
    {"-predicter=N", "[1-100] lossy filter using prediction"},
    {"-quantizer=N", "[1-100] color quantizer strenght"},
    {"-palette=N", "[1-100] convert to palette using liq"},
    {"-spalette=N", "[1-100] convert to palette (rundo's)"},
    {"-palpha", "apply palette only on RGB, preserve alpha"},
    {nullptr, "would be use with -spalette or -palette=N"},
    {nullptr, nullptr},
    {"-apremul=N", "[0-1] (un)premultiply alpha"},
    {"-aedges", "set transparency to one color only"},
    {"-anotrans", "blend colors to remove transparency"},
    {"-aalpha", "create an alpha channel from the image"},
    {"-aextract", "encode RGB and A files"},
    {"-acombine", "search RGB and A files and combine"},
    {"-alpha", "always encode with an alpha channel"},
    {"-atransform=N", "transform RGB data:"},
    {nullptr, "1: extend, 2: color noise, 3: gray noise"},
    {nullptr, "use -filter=N to transform with this filter"},
    {nullptr, nullptr},
    {"-jpeg=N", "[1-100] convert and set JPEG quality"},
    {"-jsample=N", "[0-3]   0: 444, 1: 420 sharp, 2: 420, 3: 400"},
    {"-jprogressive=N", "[0-2]   0: no, 1: yes, 2: y+scans"},
    {nullptr, nullptr},
    {"-webp=N", "[1-100] convert and set WebP quality"},
    {"-wsample=N", "[0-1]   0: VP8, 1: VP8 sharp"},
    {"-webpl", "encode to WebP lossless"},
    {"-wpal", "keep palette from PNG, auto use predictors"},
    {nullptr, nullptr},
    {"-pngbr", "encode to pngbr (brotli)"},
    {"-svgz=N", "[1-100] convert to SVGZ"},
    {nullptr, "user could affect image in SVGZ with -jsample=N"},
    {nullptr, "feed its own svgz file to convert to PNG"},
    {nullptr, nullptr},
    {"-rgb: N N N", "use this color for transforms (if applicable)"},
    {"-s0 to -s4", "optimization strategies / compression level"},
    {"-nodeflate", "no compression"},
    {"-force", "always overwrite files"},
};

}  // namespace

void print_help(std::FILE* out) {
    std::fputs("\n", out);
    std::fputs(dashes, out);
    std::fputs("  varpi v0.04 - experimental web image processor\n", out);
    std::fputs(dashes, out);
    std::fputs("  see README.md in the varpi source folder\n", out);
    std::fputs(dashes, out);
    std::fputs("\n", out);
    // An option line is the form padded to 18 characters, then its text; a
    // continuation lines up with the text.
    for (const help_line& line : help_lines) {
        if (line.text == nullptr) {
            std::fputs("\n", out);
        } else if (line.form == nullptr) {
            std::fprintf(out, "%20s%s\n", "", line.text);
        } else {
            std::fprintf(out, "  %-18s%s\n", line.form, line.text);
        }
    }
    std::fputs("\n", out);
    std::fputs(dashes, out);
    std::fputs("  !! WARNING !! - DO BACKUP - USE ONLY ON TEST FILES\n", out);
    std::fputs(dashes, out);
}
