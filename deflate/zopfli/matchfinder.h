// Binary-tree match finder of the optimal parse.
//
// For every position the shortest-path search needs every useful match: for
// each length, a distance that reaches it, taken from the most recent
// positions first. The finder keeps, per hash bucket of three bytes, a binary
// search tree of the window's positions ordered by the strings that start
// there, with newer positions above older ones. One walk from the bucket's
// root both lists the matches of the new position and makes it the new
// root, splitting the old tree beneath it.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zopfli {

struct ZopfliMatchFinder {
    const unsigned char* cur;  // next byte to insert
    const unsigned char* end;  // one past the last byte a match may cover
    uint32_t pos;              // position of cur, counted from 32,768 at the first byte
    uint32_t ring;             // pos modulo 32,768
    uint32_t* heads;           // 32,768 most recent positions by hash
    uint32_t* tree;            // 2 x 32,768 children: smaller, then greater or equal
};

// Match cache of one block: per searched position a count word c and the c
// words of its match list, written by the first run, read by the later ones.
struct ZopfliMatchCache {
    uint16_t* data;
    size_t capacity;  // in uint16_t entries
    size_t index;     // next entry to write or read
};

// Room for the longest match list (256 pairs) and its count word.
constexpr size_t ZOPFLI_MATCH_LIST_WORDS = 513;

void ZopfliInitMatchFinder(ZopfliMatchFinder* finder);
void ZopfliCleanMatchFinder(ZopfliMatchFinder* finder);
void ZopfliCopyMatchFinder(const ZopfliMatchFinder* source, ZopfliMatchFinder* dest);

// Full search at cur: writes (length, distance) pairs with strictly
// increasing lengths above 2 and returns the number of words written;
// inserts the position and advances. Fewer than 3 bytes before end: returns
// 0 and neither inserts nor advances.
unsigned ZopfliFindMatches(ZopfliMatchFinder* finder, uint16_t* out);

// Same result as ZopfliFindMatches when the previous position's first match
// was at distance 1 and at least 4 long (so it is this bucket's head) and at
// least 258 bytes remain; cheap inside runs of one byte.
unsigned ZopfliFindMatchesRun(ZopfliMatchFinder* finder, uint16_t* out);

// Same result as ZopfliFindMatches when the match at `distance` is at least
// 258 bytes long and at least 258 bytes remain: the walk stops there.
unsigned ZopfliFindMatchesUntil(ZopfliMatchFinder* finder, uint16_t* out, unsigned distance);

// Inserts n positions without reporting matches.
void ZopfliSkipPositions(ZopfliMatchFinder* finder, size_t n);

// Inserts n positions that lie inside a run of one repeated byte, each
// followed by at least 258 bytes of it: every node copies its predecessor's
// children, which is what the full insertion would do.
void ZopfliSkipRun(ZopfliMatchFinder* finder, size_t n);

}  // namespace zopfli
