// The Zopfli-style DEFLATE engine: the program's strongest compressor.
//
// ZopfliDeflate compresses one buffer into raw DEFLATE blocks (RFC 1951)
// appended to a caller-owned malloc buffer. It cuts the input into chunks of
// a few megabytes, lets the block splitter divide each chunk into blocks,
// parses every block optimally (iterating a cost model), and writes the
// blocks in input order with carefully chosen Huffman codes. With more than
// one thread the blocks are parsed by a pool of worker threads; the output is
// the same whatever the thread count, except where the per-thread statistics
// model is shared (one thread and a mode that asks for it).
//
// Use:
//     Zopflioptions opts;
//     ZopfliInitOptions(&opts, mode, threads, png, iterations, 0);
//     unsigned char bp = 0; unsigned char* out = nullptr; size_t outsize = 0;
//     ZopfliDeflate(&opts, 1, in, insize, &bp, &out, &outsize);
//     ... out holds outsize bytes of raw DEFLATE; free(out) ...
// Allocation failures end the process with exit status 1; nothing else fails.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "deflate/zopfli/lz77.h"
#include "deflate/zopfli/options.h"
#include "deflate/zopfli/squeeze.h"

namespace zopfli {

// One block of the threaded path.
struct BlockData {
    uint32_t btype;           // 2 dynamic, 1 fixed; 0 until the block is parsed
    ZopfliLZ77Store store;    // the block's parse, unpacked
    size_t start;             // the block's byte range in the input
    size_t end;
    const SymbolStats* stats; // the block's statistics from the splitter
};

// Compresses in[0, insize) and appends the blocks to *out / *outsize / *bp
// (see blockwriter.h for the buffer contract); the last block gets BFINAL
// when final is nonzero.
void ZopfliDeflate(const Zopflioptions* opts, int final, const unsigned char* in, size_t insize, unsigned char* bp,
                   unsigned char** out, size_t* outsize);

// One chunk [instart, inend) on the calling thread. mode bit 0: keep the
// parse in *store instead of writing it; bit 1: split from the parse in
// *store (the previous pass's) instead of a fresh greedy parse.
void ZopfliDeflatePart(const Zopflioptions* opts, int final, const unsigned char* in, size_t instart, size_t inend,
                       unsigned char* bp, unsigned char** out, size_t* outsize, unsigned char* first_block,
                       unsigned mode, ZopfliLZ77Store* store);

// Body of each worker thread: takes blocks in input order under the lock
// and parses them until none is left.
void ZopfliBlockWorker(Zopflioptions const* opts, unsigned char const* in, BlockData** next, BlockData* end,
                       std::mutex& lock);

// The block parse rule: blocks up to fixed_block_max bytes are parsed
// against the fixed code only; others optimally, and when the parse has few
// symbols also against the fixed code, keeping the fixed parse on a tie.
// Returns the block type (1 or 2).
unsigned ZopfliBlockParse(const Zopflioptions* opts, const unsigned char* in, size_t start, size_t end,
                          ZopfliLZ77Store* store, unsigned char first_block, const SymbolStats* stats,
                          unsigned finder_flags);

#ifdef VARPI_TEST_SEAMS
// Test builds only: seams for the failure paths of the threaded driver; 0
// (the default) disables them. zopfli_test_fail_thread_start = n makes the n-th worker
// start of a call fail as if the system refused a thread;
// zopfli_test_fail_block = n makes the worker that takes the n-th block
// counted from the end (1: the last block) fail before parsing it.
extern std::atomic<unsigned> zopfli_test_fail_thread_start;
extern std::atomic<unsigned> zopfli_test_fail_block;
#endif

}  // namespace zopfli

// The entry points the rest of the program calls.
using zopfli::Zopflioptions;
using zopfli::ZopfliDeflate;
using zopfli::ZopfliInitOptions;
