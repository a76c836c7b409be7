/*
 * Compresses a buffer into DEFLATE blocks. Input is cut into chunks of 2,000,000 or 5,000,000
 * bytes, each chunk is split into blocks, each block is parsed by ZopfliBlockParse, and WriteBlock
 * appends the blocks in input order. The single-thread path handles one chunk at a time through
 * ZopfliDeflatePart, which can run several passes where each pass's parse guides the next split.
 * The threaded path splits every chunk first, adds the chunk ends as split points, and then lets a
 * pool of workers parse the blocks through one cursor guarded by a mutex. The saved match finder
 * points into the input, so it is cleared before and after each compression.
 */
#include "deflate/zopfli/deflate.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

#include "deflate/zopfli/bitwriter.h"
#include "deflate/zopfli/blocksplitter.h"
#include "deflate/zopfli/blockwriter.h"
#include "deflate/zopfli/tree.h"
#include "deflate/zopfli/util.h"
#include "platform/fatal.h"

namespace zopfli {

#ifdef VARPI_TEST_SEAMS
std::atomic<unsigned> zopfli_test_fail_thread_start{0};
std::atomic<unsigned> zopfli_test_fail_block{0};
#endif

namespace {

size_t ChunkSize(const Zopflioptions* opts) {
    return (!opts->png && opts->numiterations == 1) ? 2000000 : 5000000;
}

// With writer_rounds nonzero the writer frees the arrays, so the store is only reset; cleaning it
// as well would free them twice. With 0 the store still owns the arrays and frees them here.
// Either way the store is empty on return.
void WriteBlock(const Zopflioptions* opts, unsigned btype, int final, ZopfliLZ77Store* store, size_t start,
                size_t end, const unsigned char* in, unsigned char* bp, unsigned char** out, size_t* outsize) {
    AddLZ77Block(static_cast<int>(btype), final, store->litlens, static_cast<uint16_t*>(store->dists), store->size,
                 end - start, bp, out, outsize, opts->tree_search, in, start, opts->writer_rounds,
                 static_cast<unsigned char>(opts->writer_thorough));
    if (opts->writer_rounds) {
        ZopfliInitLZ77Store(store);  // the writer has freed the arrays
    } else {
        ZopfliCleanLZ77Store(store);
    }
}

// Init after Clean also resets packed, which Clean leaves as it is. The returned btype is 1 or 2,
// and that nonzero value is what marks the block as parsed.
void ParseBlockData(const Zopflioptions* opts, const unsigned char* in, BlockData* block) {
    ZopfliCleanLZ77Store(&block->store);
    ZopfliInitLZ77Store(&block->store);
    // Worker blocks start from their own statistics and a fresh match
    // finder, so the result does not depend on which thread parses them.
    block->btype = ZopfliBlockParse(opts, in, block->start, block->end, &block->store, 1, block->stats, 0);
}

// Runs the workers over the blocks and returns when every block is parsed.
// A worker that cannot be started, or that fails, leaves its blocks
// unparsed; they are parsed here on the calling thread after every started
// worker has been joined, so no exception leaves the engine and no joinable
// thread is ever destroyed.
void ParseBlocksThreaded(const Zopflioptions* opts, const unsigned char* in, std::vector<BlockData>& blocks) {
    BlockData* next = blocks.data();
    BlockData* end = blocks.data() + blocks.size();
    std::mutex lock;
    // There is never more than one worker per block: 3 blocks with numthreads 8 give 3 threads.
    const size_t nthreads = blocks.size() < opts->numthreads ? blocks.size() : opts->numthreads;

    std::vector<std::thread> threads;
    try {
        // With the capacity reserved, emplace_back never reallocates, so the threads already
        // started are never moved.
        threads.reserve(nthreads);
    } catch (const std::bad_alloc&) {
        platform::exit_out_of_memory();
    }
    bool out_of_memory = false;
    for (size_t i = 0; i < nthreads; ++i) {
        try {
#ifdef VARPI_TEST_SEAMS
            if (zopfli_test_fail_thread_start.load() == i + 1) {
                throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
            }
#endif
            threads.emplace_back(ZopfliBlockWorker, opts, in, &next, end, std::ref(lock));
        } catch (const std::bad_alloc&) {
            // Workers that did start are still running, so the process only exits after they are
            // joined, because destroying a joinable thread terminates the program.
            out_of_memory = true;
            break;
        } catch (const std::system_error&) {
            break;  // fewer workers; the rest is done below
        }
    }
    // The workers write into the blocks, so every block must wait for all joins before it is
    // inspected.
    for (std::thread& t : threads) t.join();
    if (out_of_memory) platform::exit_out_of_memory();

    // Any block still at btype 0 was never claimed by a worker or was lost to a failed one.
    for (BlockData& block : blocks) {
        if (block.btype == 0) ParseBlockData(opts, in, &block);
    }
}

}  // namespace

// The cursor is read and advanced only under the lock, so each block goes to exactly one worker;
// parsing happens outside the lock so the workers run at the same time.
void ZopfliBlockWorker(Zopflioptions const* opts, unsigned char const* in, BlockData** next, BlockData* end,
                       std::mutex& lock) {
    try {
        for (;;) {
            BlockData* block;
            {
                std::lock_guard<std::mutex> guard(lock);
                if (*next == end) return;
                block = *next;
                ++*next;
            }
#ifdef VARPI_TEST_SEAMS
            const unsigned fail_at = zopfli_test_fail_block.load();
            // end - block counts from the end: the last block gives 1.
            if (fail_at != 0 && static_cast<size_t>(end - block) == fail_at) {
                throw std::runtime_error("worker failure (test)");
            }
#endif
            ParseBlockData(opts, in, block);
        }
    } catch (...) {
        // This worker stops; blocks it did not parse keep btype 0 and the
        // driver parses them after the join.
    }
}

// Blocks no longer than fixed_block_max skip the optimal parse completely.
unsigned ZopfliBlockParse(const Zopflioptions* opts, const unsigned char* in, size_t start, size_t end,
                          ZopfliLZ77Store* store, unsigned char first_block, const SymbolStats* stats,
                          unsigned finder_flags) {
    if (end - start <= opts->fixed_block_max) {
        ZopfliLZ77OptimalFixed(in, start, end, store, finder_flags);
        return 1;
    }
    ZopfliLZ77Optimal(opts, in, start, end, store, first_block, stats, finder_flags);
    // Both parses are sized with the same tree_search setting, as type 2 and as type 1.
    if (store->size < opts->fixed_try_symbols) {
        // The trial parse starts its own match finder: the saved one (if the
        // optimal parse just saved it) stands at the next block's start.
        ZopfliLZ77Store fixed;
        ZopfliInitLZ77Store(&fixed);
        ZopfliLZ77OptimalFixed(in, start, end, &fixed, 0);
        const unsigned char ts = static_cast<unsigned char>(opts->tree_search);
        const double dyn = ZopfliCalculateBlockSize(store->litlens, store->dists, 0, store->size, 2, ts, 0);
        const double fix = ZopfliCalculateBlockSize(fixed.litlens, fixed.dists, 0, fixed.size, 1, ts, 0);
        // Copying the struct hands the fixed parse's arrays to *store, so fixed is not cleaned on
        // this path.
        if (dyn >= fix) {
            ZopfliCleanLZ77Store(store);
            *store = fixed;
            return 1;
        }
        // The dynamic parse won, so the trial arrays are freed here.
        ZopfliCleanLZ77Store(&fixed);
    }
    return 2;
}

void ZopfliDeflatePart(const Zopflioptions* opts, int final, const unsigned char* in, size_t instart, size_t inend,
                       unsigned char* bp, unsigned char** out, size_t* outsize, unsigned char* first_block,
                       unsigned mode, ZopfliLZ77Store* store) {
    size_t* splitpoints = nullptr;
    size_t npoints = 0;
    SymbolStats* stats = nullptr;
    // kept is a shallow copy that shares *store's arrays; the splitter receives the previous
    // pass's parse through it.
    ZopfliLZ77Store kept = *store;
    ZopfliBlockSplit(opts, in, instart, inend, &splitpoints, &npoints, &stats, mode, &kept);
    if (mode & 2) ZopfliInitLZ77Store(store);  // the splitter took over and freed its arrays

    ZopfliLZ77Store* slots = nullptr;
    // There is one zeroed store per block, so the block parses can be joined in input order after
    // the loop.
    if (mode & 1) slots = static_cast<ZopfliLZ77Store*>(ZopfliCalloc(npoints + 1, sizeof(ZopfliLZ77Store)));

    for (size_t i = 0; i <= npoints; ++i) {
        // For instart 0, inend 100 and splitpoints {40, 70} the blocks are [0,40), [40,70) and
        // [70,100).
        const size_t start = i == 0 ? instart : splitpoints[i - 1];
        const size_t end = i == npoints ? inend : splitpoints[i];
        // Consecutive blocks hand the match finder on: the first saves it,
        // the middle ones resume and save, the last resumes.
        unsigned flags = 0;
        // A chunk with a single block passes no finder from block to block, so its flags stay 0.
        if (npoints > 0) {
            flags = i == 0 ? ZOPFLI_FINDER_SAVE
                           : (i == npoints ? ZOPFLI_FINDER_RESUME : ZOPFLI_FINDER_RESUME | ZOPFLI_FINDER_SAVE);
        }
        ZopfliLZ77Store local;
        ZopfliInitLZ77Store(&local);
        const unsigned btype = ZopfliBlockParse(opts, in, start, end, &local, *first_block, &stats[i], flags);
        *first_block = 0;
        if (mode & 1) {
            slots[i] = local;
        } else {
            WriteBlock(opts, btype, final && i == npoints, &local, start, end, in, bp, out, outsize);
        }
    }

    if (mode & 1) {
        // The old arrays are released first, so the appends build the new parse starting from an
        // empty store.
        ZopfliCleanLZ77Store(store);
        for (size_t i = 0; i <= npoints; ++i) {
            ZopfliAppendLZ77Store(&slots[i], store);
            ZopfliCleanLZ77Store(&slots[i]);
        }
        std::free(slots);
    }
    std::free(splitpoints);
    std::free(stats);
}

namespace {

void DeflateThreaded(const Zopflioptions* opts, int final, const unsigned char* in, size_t insize, unsigned char* bp,
                     unsigned char** out, size_t* outsize) {
    const size_t chunk = ChunkSize(opts);
    // This is an upper bound: an exact multiple gets one spare slot, so 4,000,000 bytes with
    // 2,000,000-byte chunks gives 3 slots for 2 chunks.
    const size_t nchunks = insize / chunk + 1;
    ZopfliLZ77Store* passstores = nullptr;
    // When there are extra passes, each chunk's store keeps that chunk's parse from the previous
    // pass for the next split.
    if (opts->numpasses) passstores = static_cast<ZopfliLZ77Store*>(ZopfliCalloc(nchunks, sizeof(ZopfliLZ77Store)));

    for (unsigned pass = 0; pass <= opts->numpasses; ++pass) {
        size_t* splitpoints = nullptr;
        size_t npoints = 0;
        SymbolStats* stats = nullptr;
        size_t c = 0;
        // The same split arrays are passed for every chunk, and the blocks below are built from
        // them across the whole input.
        for (size_t cs = 0; cs < insize; cs += chunk, ++c) {
            const size_t ce = insize - cs > chunk ? cs + chunk : insize;
            if (pass == 0) {
                if (opts->numpasses) ZopfliInitLZ77Store(&passstores[c]);
                ZopfliBlockSplit(opts, in, cs, ce, &splitpoints, &npoints, &stats, 1, nullptr);
            } else {
                ZopfliBlockSplit(opts, in, cs, ce, &splitpoints, &npoints, &stats, 2, &passstores[c]);
                // The mode-2 split has consumed the slot's arrays, so the slot restarts empty to
                // collect this pass's parse.
                ZopfliInitLZ77Store(&passstores[c]);
            }
            // Each chunk end becomes a split point so that no block spans two chunks: 5,000,000
            // bytes in 2,000,000-byte chunks adds 2,000,000 and 4,000,000.
            if (ce < insize) ZopfliAppendSplitPoint(ce, &splitpoints, &npoints);
        }

        std::vector<BlockData> blocks;
        try {
            blocks.resize(npoints + 1);
        } catch (const std::bad_alloc&) {
            platform::exit_out_of_memory();
        }
        for (size_t i = 0; i <= npoints; ++i) {
            // btype 0 marks the block as unparsed for the fallback in ParseBlocksThreaded.
            blocks[i].btype = 0;
            ZopfliInitLZ77Store(&blocks[i].store);
            blocks[i].start = i == 0 ? 0 : splitpoints[i - 1];
            blocks[i].end = i == npoints ? insize : splitpoints[i];
            blocks[i].stats = &stats[i];
        }
        ParseBlocksThreaded(opts, in, blocks);

        if (pass < opts->numpasses) {
            size_t chunk_index = 0;
            size_t chunk_end = insize > chunk ? chunk : insize;
            for (BlockData& block : blocks) {
                // Blocks arrive in input order and chunk ends are split points, so a block ending
                // at chunk_end closes its chunk: chunk_end steps through 2M, 4M and 5M for the
                // example above.
                ZopfliAppendLZ77Store(&block.store, &passstores[chunk_index]);
                ZopfliCleanLZ77Store(&block.store);
                if (block.end == chunk_end) {
                    ++chunk_index;
                    chunk_end = insize - chunk_end > chunk ? chunk_end + chunk : insize;
                }
            }
        } else {
            for (size_t i = 0; i < blocks.size(); ++i) {
                // Only the last block of the whole input carries BFINAL.
                WriteBlock(opts, blocks[i].btype, final && i + 1 == blocks.size(), &blocks[i].store, blocks[i].start,
                           blocks[i].end, in, bp, out, outsize);
            }
        }
        std::free(splitpoints);
        std::free(stats);
    }
    std::free(passstores);
}

// When there are passes, the first call keeps its parse (mode 1), the middle calls split from the
// kept parse and keep again (mode 3), and the last one splits from it and writes (mode 2):
// numpasses 2 gives modes 1, 3, 2.
void DeflateSingleThread(const Zopflioptions* opts, int final, const unsigned char* in, size_t insize,
                         unsigned char* bp, unsigned char** out, size_t* outsize) {
    const size_t chunk = ChunkSize(opts);
    unsigned char first_block = 1;
    for (size_t cs = 0; cs < insize; cs += chunk) {
        const size_t ce = insize - cs > chunk ? cs + chunk : insize;
        const int last_final = final && ce == insize;
        ZopfliLZ77Store store;
        ZopfliInitLZ77Store(&store);
        if (opts->numpasses == 0) {
            ZopfliDeflatePart(opts, last_final, in, cs, ce, bp, out, outsize, &first_block, 0, &store);
        } else {
            const unsigned char before = first_block;
            ZopfliDeflatePart(opts, last_final, in, cs, ce, bp, out, outsize, &first_block, 1, &store);
            for (unsigned q = 0; q < opts->numpasses; ++q) {
                // Every pass parses the chunk's first block with the same first-block flag that
                // the first pass used.
                first_block = before;
                const unsigned mode = q + 1 == opts->numpasses ? 2 : 3;
                ZopfliDeflatePart(opts, last_final, in, cs, ce, bp, out, outsize, &first_block, mode, &store);
            }
        }
        ZopfliCleanLZ77Store(&store);
    }
}

}  // namespace

void ZopfliDeflate(const Zopflioptions* opts, int final, const unsigned char* in, size_t insize, unsigned char* bp,
                   unsigned char** out, size_t* outsize) {
    // A finder saved by an earlier call points into that call's input.
    ZopfliClearSavedFinder();
    // AddBit writes into *out but cannot grow it, so 10 zeroed bytes are added first. The bits are
    // BFINAL, then BTYPE 01 least significant bit first, then the seven zero bits of fixed code
    // 256.
    if (insize == 0) {
        // One fixed block holding only the end-of-block code.
        *out = static_cast<unsigned char*>(ZopfliRealloc(*out, *outsize + 10));
        std::memset(*out + *outsize, 0, 10);
        AddBit(final, bp, *out, outsize);
        AddBit(1, bp, *out, outsize);
        AddBit(0, bp, *out, outsize);
        for (int i = 0; i < 7; ++i) AddBit(0, bp, *out, outsize);
        return;
    }
    // The threaded path needs both more than one thread and at least split_min_bytes of input.
    if (opts->numthreads > 1 && insize >= opts->split_min_bytes) {
        DeflateThreaded(opts, final, in, insize, bp, out, outsize);
    } else {
        DeflateSingleThread(opts, final, in, insize, bp, out, outsize);
    }
    // Clearing again ensures that no saved finder still refers to this input once the call
    // returns.
    ZopfliClearSavedFinder();
}

}  // namespace zopfli
