#include "deflate/zopfli/lz77.h"

#include <bit>
#include <cstdlib>
#include <cstring>

#include "deflate/zopfli/util.h"

static_assert(std::endian::native == std::endian::little, "the engine reads 32- and 64-bit words little-endian");

namespace zopfli {

// ---------------------------------------------------------------------------
// Store

void ZopfliInitLZ77Store(ZopfliLZ77Store* store) {
    store->litlens = nullptr;
    store->dists = nullptr;
    store->size = 0;
    store->packed = 0;
}

void ZopfliCleanLZ77Store(ZopfliLZ77Store* store) {
    std::free(store->litlens);
    std::free(store->dists);
    store->litlens = nullptr;
    store->dists = nullptr;
    store->size = 0;
}

void ZopfliCopyLZ77Store(const ZopfliLZ77Store* source, ZopfliLZ77Store* dest) {
    std::free(dest->litlens);
    std::free(dest->dists);
    const size_t n = source->size;
    const size_t dist_bytes = source->packed ? 1 : 2;
    dest->litlens = static_cast<uint16_t*>(ZopfliMalloc(n * 2));
    dest->dists = ZopfliMalloc(n * dist_bytes);
    if (n) {
        std::memcpy(dest->litlens, source->litlens, n * 2);
        std::memcpy(dest->dists, source->dists, n * dist_bytes);
    }
    dest->size = n;
}

void ZopfliAppendLZ77Store(const ZopfliLZ77Store* source, ZopfliLZ77Store* dest) {
    if (source->size == 0) return;
    const size_t n = dest->size + source->size;
    dest->litlens = static_cast<uint16_t*>(ZopfliRealloc(dest->litlens, n * 2));
    dest->dists = ZopfliRealloc(dest->dists, n * 2);
    std::memcpy(dest->litlens + dest->size, source->litlens, source->size * 2);
    std::memcpy(static_cast<uint16_t*>(dest->dists) + dest->size, source->dists, source->size * 2);
    dest->size = n;
}

void ZopfliStoreLitLenDist(uint16_t value, uint8_t dist_byte, ZopfliLZ77Store* store) {
    const size_t size = store->size;
    // Grow to 1 entry when empty, then double whenever the size reaches a
    // power of two.
    if ((size & (size - 1)) == 0) {
        const size_t cap = size == 0 ? 1 : size * 2;
        store->litlens = static_cast<uint16_t*>(ZopfliRealloc(store->litlens, cap * 2));
        store->dists = ZopfliRealloc(store->dists, cap);
    }
    store->litlens[size] = value;
    static_cast<uint8_t*>(store->dists)[size] = dist_byte;
    store->size = size + 1;
}

size_t StoreEntryLength(const uint16_t* litlens, const void* dists, size_t i, unsigned char packed) {
    if (packed) {
        if (static_cast<const uint8_t*>(dists)[i] == 0) return 1;
        const unsigned v = litlens[i];
        const unsigned s = v & 511;
        const unsigned b = s <= 279 ? 0 : (s <= 283 ? 100 : 200);
        return (v >> 9) + b;
    }
    return static_cast<const uint16_t*>(dists)[i] == 0 ? 1 : litlens[i];
}

void ZopfliLZ77GetHistogram(const uint16_t* litlens, const void* dists, size_t lstart, size_t lend,
                            uint64_t* ll_counts, uint64_t* d_counts, unsigned char packed) {
    std::memset(ll_counts, 0, 288 * sizeof(uint64_t));
    std::memset(d_counts, 0, 32 * sizeof(uint64_t));
    if (packed) {
        const uint8_t* d = static_cast<const uint8_t*>(dists);
        for (size_t i = lstart; i < lend; ++i) {
            if (d[i] == 0) {
                ll_counts[litlens[i]]++;
            } else {
                ll_counts[litlens[i] & 511]++;
                d_counts[d[i] - 1]++;
            }
        }
    } else {
        const uint16_t* d = static_cast<const uint16_t*>(dists);
        for (size_t i = lstart; i < lend; ++i) {
            if (d[i] == 0) {
                ll_counts[litlens[i]]++;
            } else {
                ll_counts[ZopfliGetLengthSymbol(litlens[i])]++;
                d_counts[ZopfliGetDistSymbol(d[i])]++;
            }
        }
    }
    ll_counts[256] = 1;
}

void ZopfliVerifyLenDist(const unsigned char* data, size_t datasize, size_t pos, unsigned dist,
                         unsigned length) {
    ZOPFLI_CHECK(pos + length <= datasize, "pos + length <= datasize");
    for (size_t i = 0; i < length; ++i) {
        ZOPFLI_CHECK(data[pos - dist + i] == data[pos + i], "data[pos - dist + i] == data[pos + i]");
    }
}

// ---------------------------------------------------------------------------
// Greedy parse with one step of lazy matching.
//
// Two hash chains of its own: a main chain over four-byte hashes for matches
// of 4 or more bytes, searched with a quick reject (a match longer than the
// best so far must contain the four bytes that end one past the best length,
// so if the most recent position with their hash is too old no candidate can
// win), and a short chain over three-byte hashes over the last 1,023 bytes,
// tried only when nothing else is found. Positions in both chains are kept
// relative to the range start, so that 0 means "none" and a link is the
// distance to the previous position of the same hash, capped so that
// following a capped link always leaves the window.

namespace {

constexpr uint32_t kHashMul = 0x9E3779B1u;

// The four bytes at pos as a little-endian word; bytes at or past limit read
// as 0 (a match never reaches them, so the fill does not matter).
inline uint32_t Read32(const unsigned char* in, size_t pos, size_t limit) {
    uint32_t v = 0;
    if (pos + 4 <= limit) {
        std::memcpy(&v, in + pos, 4);
        return v;
    }
    for (unsigned i = 0; i < 4 && pos + i < limit; ++i) v |= static_cast<uint32_t>(in[pos + i]) << (8 * i);
    return v;
}

inline uint32_t Hash4(uint32_t v) { return (v * kHashMul) >> 16; }
inline uint32_t Hash3(uint32_t v) { return ((v & 0xFFFFFFu) * kHashMul) >> 22; }

class GreedyOutput {
public:
    GreedyOutput(const unsigned char* in, size_t inend, ZopfliLZ77Store* store)
        : in_(in), inend_(inend), store_(store) {}

    void Literal(size_t pos) { ZopfliStoreLitLenDist(in_[pos], 0, store_); }

    void Match(size_t pos, unsigned length, unsigned dist) {
        if (length != ZOPFLI_MAX_MATCH) ZopfliVerifyLenDist(in_, inend_, pos, dist, length);
        const unsigned s = ZopfliGetLengthSymbol(length);
        const unsigned b = s <= 279 ? 0 : (s <= 283 ? 100 : 200);
        ZopfliStoreLitLenDist(static_cast<uint16_t>(((length - b) << 9) | s),
                              static_cast<uint8_t>(ZopfliGetDistSymbol(dist) + 1), store_);
    }

private:
    const unsigned char* in_;
    size_t inend_;
    ZopfliLZ77Store* store_;
};

// The two hash chains of the parse: about 330 KB, too much for the stack of
// a worker thread, so they live on the heap. One parse covers a whole chunk
// of input, so their allocation costs nothing next to filling them.
struct GreedyChains {
    uint32_t heads[65536];
    uint16_t links[ZOPFLI_WINDOW_SIZE];
    uint32_t heads3[1024];
    uint16_t links3[1024];
};

}  // namespace

void ZopfliLZ77Greedy(const Zopflioptions* opts, const unsigned char* in, size_t instart, size_t inend,
                      ZopfliLZ77Store* store) {
    if (instart >= inend) return;

    GreedyChains* chains = static_cast<GreedyChains*>(ZopfliMalloc(sizeof(GreedyChains)));
    uint32_t* const heads = chains->heads;
    uint16_t* const links = chains->links;
    uint32_t* const heads3 = chains->heads3;
    uint16_t* const links3 = chains->links3;
    std::memset(heads, 0, sizeof(chains->heads));
    std::memset(links, 0xFF, sizeof(chains->links));
    std::memset(heads3, 0, sizeof(chains->heads3));
    std::memset(links3, 0xFF, sizeof(chains->links3));

    // Main chain: rel = position - (max(instart, 32768) - 65536); insertion
    // starts 32,768 bytes before instart (rel 32,768) or at 0.
    const size_t base = instart > ZOPFLI_WINDOW_SIZE ? instart : ZOPFLI_WINDOW_SIZE;
    auto rel = [base](size_t pos) { return static_cast<uint32_t>(pos + 65536 - base); };
    auto abs_pos = [base](uint32_t r) { return static_cast<size_t>(r) + base - 65536; };
    size_t inserted = instart > ZOPFLI_WINDOW_SIZE ? instart - ZOPFLI_WINDOW_SIZE : 0;

    // Short chain: rel3 = position - (max(instart, 1024) - 2048).
    const size_t base3 = instart > 1024 ? instart : 1024;
    auto rel3 = [base3](size_t pos) { return static_cast<uint32_t>(pos + 2048 - base3); };
    auto abs3 = [base3](uint32_t r) { return static_cast<size_t>(r) + base3 - 2048; };
    size_t inserted3 = instart > 1024 ? instart - 1024 : 0;

    GreedyOutput out(in, inend, store);
    const unsigned lazy_limit = opts->greedy_lazy_limit;

    size_t p = instart;
    bool pending = false;
    unsigned pend_len = 0, pend_dist = 0;

    while (p < inend) {
        // 1. Bring the main chain up to p - 1.
        for (; inserted < p; ++inserted) {
            const uint32_t h = Hash4(Read32(in, inserted, inend));
            const uint32_t r = rel(inserted);
            const uint32_t d = r - heads[h];
            links[r & ZOPFLI_WINDOW_MASK] = static_cast<uint16_t>(d > ZOPFLI_MAX_DISTANCE ? ZOPFLI_MAX_DISTANCE : d);
            heads[h] = r;
        }

        // 2. Search the main chain for a match longer than the bound.
        const uint32_t rp = rel(p);
        const uint32_t lowest = (rp > 65535 ? rp : 65535) - ZOPFLI_MAX_DISTANCE;
        const unsigned bound = pending ? pend_len : 3;
        unsigned len = 0, dist = 0;
        if (p + bound < inend) {
            uint32_t tail = Read32(in, p + bound - 3, inend);
            if (heads[Hash4(tail)] >= bound + lowest - 3) {
                const uint32_t first4 = Read32(in, p, inend);
                const size_t limit = (inend - p < ZOPFLI_MAX_MATCH) ? inend - p : ZOPFLI_MAX_MATCH;
                unsigned best = bound;
                uint32_t cand = heads[Hash4(first4)];
                for (unsigned count = 0; count < 650 && cand >= lowest; ++count) {
                    const size_t c = abs_pos(cand);
                    if (Read32(in, c + best - 3, inend) == tail && Read32(in, c, inend) == first4) {
                        const unsigned l =
                            static_cast<unsigned>(4 + CommonLength(in + c + 4, in + p + 4, 0, limit - 4));
                        if (l > best) {
                            len = l;
                            dist = rp - cand;
                            if (l == ZOPFLI_MAX_MATCH) break;
                            best = l;
                            // Nothing can be longer than a match that reaches the end.
                            if (p + best >= inend) break;
                            tail = Read32(in, p + best - 3, inend);
                            if (heads[Hash4(tail)] < best + lowest - 3) break;
                        }
                    }
                    cand -= links[cand & ZOPFLI_WINDOW_MASK];
                }
            }
        }

        if (len == 0) {
            if (pending) {
                // 3. Nothing beats the pending match: it goes out as it is.
                len = pend_len;
                dist = pend_dist;
            } else {
                // 4. Look for a 3-byte match among the last 1,023 positions.
                if (p > 1023 && inserted3 < p - 1023) inserted3 = p - 1023;
                for (; inserted3 < p; ++inserted3) {
                    const uint32_t h = Hash3(Read32(in, inserted3, inend));
                    const uint32_t r = rel3(inserted3);
                    const uint32_t d = r - heads3[h];
                    links3[r & 1023] = static_cast<uint16_t>(d > 1023 ? 1023 : d);
                    heads3[h] = r;
                }
                bool found = false;
                if (p + 3 <= inend) {
                    const uint32_t rp3 = rel3(p);
                    const uint32_t lowest3 = (rp3 > 2047 ? rp3 : 2047) - 1023;
                    uint32_t cand = heads3[Hash3(Read32(in, p, inend))];
                    while (cand >= lowest3) {
                        const size_t c = abs3(cand);
                        if (in[c] == in[p] && in[c + 1] == in[p + 1] && in[c + 2] == in[p + 2]) {
                            found = true;
                            dist = rp3 - cand;
                            break;
                        }
                        cand -= links3[cand & 1023];
                    }
                }
                if (!found) {
                    out.Literal(p);
                    ++p;
                    continue;
                }
                len = 3;
            }
        }

        // 5. Decide between the current match and the pending one. A short
        // match far back costs nearly as much as literals, so it counts as
        // one byte shorter.
        unsigned effective = len;
        if (len == 4 && dist > 2048) effective = 3;
        if (len == 5 && dist > 4096) effective = 4;

        if (len == ZOPFLI_MAX_MATCH) {
            if (pending) {
                out.Literal(p - 1);
                pending = false;
            }
            out.Match(p, len, dist);
            size_t q = p + ZOPFLI_MAX_MATCH - 1;
            if (dist == 1) {
                // A long run of one byte: emit further full-length matches
                // without searching.
                while (q + 259 <= inend && std::memcmp(in + q + 1, in + q, ZOPFLI_MAX_MATCH) == 0) {
                    out.Match(q + 1, ZOPFLI_MAX_MATCH, 1);
                    q += ZOPFLI_MAX_MATCH;
                }
            }
            p = q + 1;
            continue;
        }
        if (pending) {
            if (pend_len + 1 >= effective) {
                out.Match(p - 1, pend_len, pend_dist);
                p = p - 1 + pend_len;
                pending = false;
            } else {
                out.Literal(p - 1);
                pend_len = len;
                pend_dist = dist;
                ++p;
            }
            continue;
        }
        if (len >= lazy_limit) {
            out.Match(p, len, dist);
            p += len;
            continue;
        }
        pending = true;
        pend_len = len;
        pend_dist = dist;
        ++p;
    }
    std::free(chains);
}

}  // namespace zopfli
