#include "transforms/spalette.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstddef>
#include <utility>

#include "core/pixel_fills.h"

// How the palette is chosen
//
// Colours are compared in four planes: red, green and blue each multiplied
// by a share of the alpha (one half, all of it and 0.45 respectively, so that
// green counts about twice as much as red and blue, as the eye sees it, and
// transparent colours come close together), and the alpha itself. A colour
// at distance d from its nearest palette entry adds d x (its pixel count) to
// the total error E.
//
// The search starts with the colours that cover more than q pixels, q being
// 4 / (the most entries) of the image (1/64 for 256 entries): each of them
// is an entry whatever else happens. Every other colour gets a priority:
// roughly the error it would remove as an entry, that is its own pixels and
// those of its neighbourhood (three widening cells around it in the planes)
// that lie closer to it than to the palette so far, each weighted by how far
// the palette is. The colours wait in 8192 buckets by priority; the top one
// is re-rated, and becomes an entry only when it still rates as high as its
// bucket, else it moves down (priorities only fall as the palette grows, so
// nothing is rated more often than needed). Once the error left is below
// 2q, each further round adds the shortfall to a waste account, and the
// search stops when that account reaches 20q: a palette that already fits
// leaves the spare entries unused, which keeps the PNG small.
//
// The pixels are then mapped onto the entries with Floyd-Steinberg error
// diffusion, serpentine, in the same four planes; each pixel's incoming
// error is capped so that dithering never drifts far from the pixel's own
// colour.

namespace {

constexpr int32_t kNoEntryYet = 2147483647;  // distance of a colour before the first entry
constexpr int kBuckets = 8192;
constexpr uint32_t kNone = UINT32_MAX;

uint32_t colour_key(const unsigned char* p) {
    if (p[3] == 0) return 0;  // every fully transparent pixel is one colour
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

// Open-addressing map from a colour key to its colour number.
class colour_table {
public:
    colour_table() : keys_(kStartSize), numbers_(kStartSize, kNone), mask_(kStartSize - 1) {}

    // The number of `key`; when the key is new it gets `next` and `*added`
    // becomes true.
    uint32_t find_or_add(uint32_t key, uint32_t next, bool* added) {
        size_t slot = hash(key) & mask_;
        while (numbers_[slot] != kNone) {
            if (keys_[slot] == key) {
                *added = false;
                return numbers_[slot];
            }
            slot = (slot + 1) & mask_;
        }
        keys_[slot] = key;
        numbers_[slot] = next;
        *added = true;
        if (++used_ * 2 > keys_.size()) grow();
        return next;
    }

private:
    static constexpr size_t kStartSize = 4096;

    static size_t hash(uint32_t key) {
        return static_cast<size_t>((uint64_t{key} * 0x9E3779B97F4A7C15ull) >> 32);
    }

    void grow() {
        std::vector<uint32_t> old_keys = std::move(keys_);
        std::vector<uint32_t> old_numbers = std::move(numbers_);
        keys_.assign(old_keys.size() * 2, 0);
        numbers_.assign(old_keys.size() * 2, kNone);
        mask_ = keys_.size() - 1;
        for (size_t i = 0; i < old_keys.size(); ++i) {
            if (old_numbers[i] == kNone) continue;
            size_t slot = hash(old_keys[i]) & mask_;
            while (numbers_[slot] != kNone) slot = (slot + 1) & mask_;
            keys_[slot] = old_keys[i];
            numbers_[slot] = old_numbers[i];
        }
    }

    std::vector<uint32_t> keys_;
    std::vector<uint32_t> numbers_;
    size_t mask_;
    size_t used_ = 0;
};

// The distinct colours of an image and the search state of each.
struct colour_set {
    std::vector<uint32_t> count;
    std::vector<uint32_t> rgba;  // R, G, B, A bytes as they stand in the image
    std::vector<int32_t> plane[4];
    std::vector<int32_t> dist;  // squared distance to the nearest entry

    size_t size() const { return count.size(); }

    void add(const unsigned char* p) {
        count.push_back(0);
        rgba.push_back((uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3]);
        const int a = p[3];
        plane[0].push_back((static_cast<int>(std::roundf(0.5f * a)) * p[0]) >> 8);
        plane[1].push_back((a * p[1]) >> 8);
        plane[2].push_back((static_cast<int>(std::roundf(0.45f * a)) * p[2]) >> 8);
        plane[3].push_back(a);
    }
};

// The palette under construction: the colour number of each entry and the
// total error E of the image against it.
struct palette_search {
    colour_set& colours;
    std::vector<uint32_t> entries;
    int64_t error = 0;
};

// Makes colour `c` the next entry and brings every colour's distance to its
// nearest entry and the total error up to date (exactly: the error is kept
// as the sum of count x distance over the colours).
void update_nearest(palette_search& s, uint32_t c) {
    colour_set& cs = s.colours;
    s.entries.push_back(c);
    s.error -= int64_t{cs.count[c]} * cs.dist[c];
    cs.dist[c] = 0;
    const int32_t cr = cs.plane[0][c], cg = cs.plane[1][c], cb = cs.plane[2][c], ca = cs.plane[3][c];
    const int32_t* pr = cs.plane[0].data();
    const int32_t* pg = cs.plane[1].data();
    const int32_t* pb = cs.plane[2].data();
    const int32_t* pa = cs.plane[3].data();
    int32_t* dist = cs.dist.data();
    const size_t m = cs.size();
    for (size_t i = 0; i < m; ++i) {
        if (dist[i] <= 0) continue;
        const int32_t dr = pr[i] - cr, dg = pg[i] - cg, db = pb[i] - cb, da = pa[i] - ca;
        const int32_t d = dr * dr + dg * dg + db * db + da * da;  // at most 4 x 255^2
        if (d < dist[i]) {
            s.error += int64_t{d - dist[i]} * cs.count[i];
            dist[i] = d;
        }
    }
}

// Bit b of x moved to bit 4b.
uint32_t spread_bits(uint32_t x) {
    x &= 0xFF;
    x = (x | (x << 12)) & 0x000F000Fu;
    x = (x | (x << 6)) & 0x03030303u;
    x = (x | (x << 3)) & 0x11111111u;
    return x;
}

// The cell code of a colour: the bits of its four planes interleaved (red
// highest), so that dropping the low 4 x n bits leaves the cell of width 2^n
// in every plane.
uint32_t cell_code(const colour_set& c, size_t j) {
    return (spread_bits(c.plane[0][j]) << 3) | (spread_bits(c.plane[1][j]) << 2) |
           (spread_bits(c.plane[2][j]) << 1) | spread_bits(c.plane[3][j]);
}

int rounded_root(double squared) {
    return static_cast<int>(std::sqrt(0.2 * squared) + 0.5);
}

// For the colours not yet chosen: the pixels of the other colours in each of
// three widening cells around it (4, 8 and 16 plane values wide), and how far
// each cell reaches from the colour (its farthest corner).
struct neighbourhoods {
    std::vector<uint32_t> ring[3];
    std::vector<uint8_t> radius[3];
};

neighbourhoods measure_neighbourhoods(const colour_set& c, const std::vector<uint8_t>& chosen) {
    const size_t m = c.size();
    neighbourhoods n;
    for (int level = 0; level < 3; ++level) {
        n.ring[level].assign(m, 0);
        n.radius[level].assign(m, 0);
    }
    // Sorted by cell code, the colours of one cell stand together at every
    // level, so each cell's pixel count is one run's sum.
    std::vector<std::pair<uint32_t, uint32_t>> by_cell;
    for (size_t j = 0; j < m; ++j) {
        if (!chosen[j]) by_cell.emplace_back(cell_code(c, j), static_cast<uint32_t>(j));
    }
    std::sort(by_cell.begin(), by_cell.end());
    std::vector<uint64_t> inner(by_cell.size(), 0);  // the next smaller cell's sum, per colour
    for (int level = 0; level < 3; ++level) {
        const int shift = 8 + 4 * level;
        for (size_t start = 0; start < by_cell.size();) {
            const uint32_t cell = by_cell[start].first >> shift;
            size_t end = start;
            uint64_t sum = 0;
            while (end < by_cell.size() && (by_cell[end].first >> shift) == cell)
                sum += c.count[by_cell[end++].second];
            for (size_t i = start; i < end; ++i) {
                const uint32_t j = by_cell[i].second;
                const uint64_t inside = level == 0 ? c.count[j] : inner[i];
                n.ring[level][j] = static_cast<uint32_t>(sum - inside);
                inner[i] = sum;
            }
            start = end;
        }
        const int mask = (1 << (level + 2)) - 1;
        for (const auto& [code, j] : by_cell) {
            int64_t far = 0;
            for (const auto& p : c.plane) {
                const int low = p[j] & mask;
                const int d = std::max(low, mask - low);
                far += d * d;
            }
            n.radius[level][j] = static_cast<uint8_t>(rounded_root(static_cast<double>(far)));
        }
    }
    return n;
}

int priority_of(const colour_set& c, const neighbourhoods& n, uint32_t j) {
    const uint64_t ring[3] = {n.ring[0][j], n.ring[1][j], n.ring[2][j]};
    const int radius[3] = {n.radius[0][j], n.radius[1][j], n.radius[2][j]};
    return spalette_priority(c.count[j], c.dist[j], ring, radius);
}

// The nearest entry to a dithered value. The entries are kept sorted along
// the plane in which they spread most; the search walks outwards from the
// value's place in that order and gives up a direction once the distance in
// that plane alone exceeds the best sum found, which is exact and visits a
// few dozen entries instead of all. A small cache keeps the last answers:
// dithered images repeat the same values often.
class entry_finder {
public:
    entry_finder(const colour_set& c, const std::vector<uint32_t>& entries)
        : k_(static_cast<int>(entries.size())) {
        int spread[4];
        for (int p = 0; p < 4; ++p) {
            int low = 255, high = 0;
            for (int e = 0; e < k_; ++e) {
                plane_[p][e] = c.plane[p][entries[e]];
                low = std::min(low, plane_[p][e]);
                high = std::max(high, plane_[p][e]);
            }
            spread[p] = high - low;
        }
        axis_ = static_cast<int>(std::max_element(spread, spread + 4) - spread);
        for (int e = 0; e < k_; ++e) order_[e] = static_cast<uint8_t>(e);
        std::stable_sort(order_, order_ + k_,
                         [&](uint8_t a, uint8_t b) { return plane_[axis_][a] < plane_[axis_][b]; });
        for (int i = 0; i < k_; ++i) {
            for (int p = 0; p < 4; ++p) sorted_[i][p] = plane_[p][order_[i]];
            axis_value_[i] = sorted_[i][axis_];
        }
        keys_.assign(kCacheSize, 0);
        answers_.assign(kCacheSize, -1);
    }

    int plane(int p, int e) const { return plane_[p][e]; }

    // The entry with the least squared distance to v; the lowest number among
    // equal ones.
    int nearest(const int v[4]) {
        const uint32_t key =
            (uint32_t(v[0]) << 24) | (uint32_t(v[1]) << 16) | (uint32_t(v[2]) << 8) | uint32_t(v[3]);
        const size_t slot = static_cast<size_t>((uint64_t{key} * 0x9E3779B97F4A7C15ull) >> (64 - kCacheBits));
        if (answers_[slot] >= 0 && keys_[slot] == key) return answers_[slot];

        const int target = v[axis_];
        int up = static_cast<int>(std::lower_bound(axis_value_, axis_value_ + k_, target) - axis_value_);
        int down = up - 1;
        int best = k_;
        int32_t best_sum = INT32_MAX;
        auto visit = [&](int i) {
            const int32_t dr = v[0] - sorted_[i][0], dg = v[1] - sorted_[i][1];
            const int32_t db = v[2] - sorted_[i][2], da = v[3] - sorted_[i][3];
            const int32_t sum = dr * dr + dg * dg + db * db + da * da;
            if (sum < best_sum || (sum == best_sum && order_[i] < best)) {
                best_sum = sum;
                best = order_[i];
            }
        };
        // A tie may still come from a lower entry number: stop only once the
        // plane distance alone is larger than the best sum.
        while (up < k_ || down >= 0) {
            if (up < k_) {
                const int32_t d = sorted_[up][axis_] - target;
                if (d * d > best_sum) {
                    up = k_;
                } else {
                    visit(up++);
                }
            }
            if (down >= 0) {
                const int32_t d = target - sorted_[down][axis_];
                if (d * d > best_sum) {
                    down = -1;
                } else {
                    visit(down--);
                }
            }
        }
        keys_[slot] = key;
        answers_[slot] = static_cast<int16_t>(best);
        return best;
    }

private:
    static constexpr int kCacheBits = 14;
    static constexpr size_t kCacheSize = size_t{1} << kCacheBits;

    int k_;
    int axis_ = 0;
    int32_t plane_[4][256] = {};
    uint8_t order_[256] = {};
    int32_t sorted_[256][4] = {};
    int32_t axis_value_[256] = {};  // sorted_[i][axis_]
    std::vector<uint32_t> keys_;
    std::vector<int16_t> answers_;
};

// Maps every pixel to an entry with serpentine Floyd-Steinberg diffusion of
// `strength` times the error in the four planes.
void remap_dither(const colour_set& c, const std::vector<uint32_t>& entries,
                  const std::vector<uint32_t>& pixel_colour, unsigned char* indices, size_t w, size_t h,
                  float strength) {
    entry_finder finder(c, entries);
    // Two error rows with a spare slot at each end, four planes per slot.
    const size_t slots = w + 2;
    std::vector<float> rows(2 * slots * 4, 0.0f);
    float* current = rows.data();
    float* next = rows.data() + slots * 4;
    for (size_t y = 0; y < h; ++y) {
        std::fill(next, next + slots * 4, 0.0f);
        const bool forward = y % 2 == 0;
        const ptrdiff_t d = forward ? 1 : -1;
        for (size_t i = 0; i < w; ++i) {
            const size_t x = forward ? i : w - 1 - i;
            const size_t at = y * w + x;
            const uint32_t j = pixel_colour[at];
            const ptrdiff_t slot = static_cast<ptrdiff_t>(x) + 1;
            int v[4];
            for (int p = 0; p < 4; ++p) {
                const float e = std::clamp(current[slot * 4 + p], -16.0f, 16.0f);
                const float value = std::trunc(static_cast<float>(c.plane[p][j]) + e + 0.5f);
                v[p] = static_cast<int>(std::clamp(value, 0.0f, 255.0f));
            }
            const int entry = finder.nearest(v);
            indices[at] = static_cast<unsigned char>(entry);
            for (int p = 0; p < 4; ++p) {
                const float err = static_cast<float>(v[p] - finder.plane(p, entry)) * strength;
                current[(slot + d) * 4 + p] += err * (7.0f / 16.0f);
                next[(slot - d) * 4 + p] += err * (3.0f / 16.0f);
                next[slot * 4 + p] += err * (5.0f / 16.0f);
                next[(slot + d) * 4 + p] += err * (1.0f / 16.0f);
            }
        }
        std::swap(current, next);
    }
}

}  // namespace

float spalette_strength(unsigned value) {
    static const float strengths[] = {0.25f, 0.3f, 0.35f, 0.4f, 0.45f, 0.5f, 0.55f, 0.6f, 0.65f, 0.7f, 0.75f};
    if (value <= 50) return strengths[0];
    return strengths[std::min<unsigned>((value - 46) / 5, 10)];
}

int spalette_priority(uint64_t count, int64_t dist, const uint64_t ring[3], const int radius[3]) {
    const int64_t s = dist > 0 ? rounded_root(static_cast<double>(dist)) : 0;
    // count < 2^32, s < 2^15 and each ring < 2^32: the sum stays far below 2^63.
    uint64_t gain = count * static_cast<uint64_t>(s);
    for (int level = 0; level < 3; ++level) {
        if (radius[level] < s) gain += ring[level] * static_cast<uint64_t>(s - radius[level]);
    }
    return static_cast<int>(std::min<uint64_t>(gain >> 4, kBuckets - 1));
}

int build_palette(const unsigned char* rgba, std::vector<unsigned char>* indices, unsigned char* palette,
                  int w, int h, int max_colors, float strength) {
    if (w <= 0 || h <= 0) return 0;
    const size_t n = static_cast<size_t>(w) * static_cast<size_t>(h);
    // Colour numbers, counts and error sums are sized for fewer than 2^32
    // pixels (the decoder allows far fewer).
    if (n > UINT32_MAX) return 0;
    max_colors = std::clamp(max_colors, 1, 256);
    if (indices->size() < n) indices->resize(n, 0);

    // Histogram. A run of equal pixels needs one lookup.
    colour_set colours;
    std::vector<uint32_t> pixel_colour(n);
    {
        colour_table table;
        uint32_t previous_key = 0;
        uint32_t previous = kNone;
        for (size_t i = 0; i < n; ++i) {
            const uint32_t key = colour_key(rgba + i * 4);
            if (previous == kNone || key != previous_key) {
                bool added = false;
                previous = table.find_or_add(key, static_cast<uint32_t>(colours.size()), &added);
                if (added) colours.add(rgba + i * 4);
                previous_key = key;
            }
            pixel_colour[i] = previous;
            colours.count[previous] += 1;
        }
    }
    const size_t m = colours.size();
    colours.dist.assign(m, kNoEntryYet);

    palette_search search{colours, {}, 0};
    for (size_t j = 0; j < m; ++j) search.error += int64_t{colours.count[j]} * colours.dist[j];

    // Colours of more than 4/256 of the image are always entries; without
    // any, the most frequent colour starts the palette.
    const uint64_t q = 4 * static_cast<uint64_t>(n) / static_cast<uint64_t>(max_colors);
    std::vector<uint8_t> chosen(m, 0);
    for (size_t j = 0; j < m && search.entries.size() < static_cast<size_t>(max_colors); ++j) {
        if (colours.count[j] > q) {
            update_nearest(search, static_cast<uint32_t>(j));
            chosen[j] = 1;
        }
    }
    if (search.entries.empty()) {
        const auto most =
            std::max_element(colours.count.begin(), colours.count.end()) - colours.count.begin();
        update_nearest(search, static_cast<uint32_t>(most));
        chosen[most] = 1;
    }

    const neighbourhoods around = measure_neighbourhoods(colours, chosen);

    // The other colours wait in buckets by priority, each bucket a stack
    // (linked through `below`).
    std::vector<uint32_t> top(kBuckets, kNone);
    std::vector<uint32_t> below(m, kNone);
    auto push = [&](uint32_t j, int p) {
        below[j] = top[p];
        top[p] = j;
    };
    int highest = -1;
    for (size_t j = 0; j < m; ++j) {
        if (chosen[j]) continue;
        const int p = priority_of(colours, around, static_cast<uint32_t>(j));
        push(static_cast<uint32_t>(j), p);
        highest = std::max(highest, p);
    }

    if (highest >= 0) {
        const int64_t two_q = 2 * static_cast<int64_t>(q);
        const double waste_limit = 20.0 * static_cast<double>(q);
        double waste = 0.0;
        while (search.entries.size() < static_cast<size_t>(max_colors)) {
            if (search.error < two_q) {
                waste += static_cast<double>(std::min(two_q - search.error, two_q));
                if (waste >= waste_limit) break;
            }
            const uint32_t c = top[highest];
            top[highest] = below[c];
            const int p = priority_of(colours, around, c);
            if (p >= highest) {
                update_nearest(search, c);
            } else {
                push(c, p);
            }
            while (highest >= 0 && top[highest] == kNone) --highest;
            if (highest < 0) break;
        }
    }

    const size_t k = search.entries.size();
    for (size_t e = 0; e < k; ++e) {
        const uint32_t v = colours.rgba[search.entries[e]];
        palette[e * 4 + 0] = static_cast<unsigned char>(v >> 24);
        palette[e * 4 + 1] = static_cast<unsigned char>(v >> 16);
        palette[e * 4 + 2] = static_cast<unsigned char>(v >> 8);
        palette[e * 4 + 3] = static_cast<unsigned char>(v);
    }

    if (k == 1) {
        std::fill(indices->begin(), indices->begin() + static_cast<ptrdiff_t>(n), 0);
    } else {
        remap_dither(colours, search.entries, pixel_colour, indices->data(), static_cast<size_t>(w),
                     static_cast<size_t>(h), strength);
    }
    return static_cast<int>(4 * k);
}

void spalette_convert(std::vector<unsigned char>& rgba, unsigned w, unsigned h, lodepng::State* state,
                      SortParams* sort, file_flags* opts) {
    if (w == 0 || h == 0 || w > INT_MAX || h > INT_MAX) return;
    const uint64_t n = uint64_t{w} * h;
    if (n > UINT32_MAX || rgba.size() / 4 < n) return;
    const bool keep_alpha = opts->palpha != 0;

    // With "-palpha" the colours are chosen for an opaque image whose
    // transparent pixels hold the colours of their neighbours.
    std::vector<unsigned char> alpha;
    if (keep_alpha) {
        alpha.resize(n);
        for (uint64_t i = 0; i < n; ++i) alpha[i] = rgba[i * 4 + 3];
        fill_cleared_rows_and_columns(rgba, w, h);
        for (uint64_t i = 0; i < n; ++i) rgba[i * 4 + 3] = 255;
    }

    std::vector<unsigned char> indices(n, 0);
    unsigned char palette[256 * 4] = {};
    build_palette(rgba.data(), &indices, palette, static_cast<int>(w), static_cast<int>(h), 256,
                  spalette_strength(opts->spalette));

    // An entry of alpha 0 writes 0, 0, 0, 0. With "-palpha" the pixel keeps
    // its own alpha, and a pixel that was fully transparent becomes 0, 0, 0, 0.
    for (uint64_t i = 0; i < n; ++i) {
        unsigned char* p = &rgba[i * 4];
        const unsigned char* entry = &palette[indices[i] * 4];
        const unsigned char a = keep_alpha ? alpha[i] : entry[3];
        const bool shown = entry[3] != 0 && a != 0;
        p[0] = shown ? entry[0] : 0;
        p[1] = shown ? entry[1] : 0;
        p[2] = shown ? entry[2] : 0;
        p[3] = a;
    }
    state->encoder.clean_alpha = 0;
    sort->method = 0;
}
