// Copies of a running stream, and the limits of size mode: what it refuses
// and that it never writes.

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <string>

#include "stream_runner.h"
#include "tests/deflate/levels/test_data.h"
#include "tests/support/zlib_reference.h"

namespace zlibdeflate_test {
namespace {

using levels_test::data_kind;
using levels_test::make_data;

// Feeds `in` with Z_NO_FLUSH (emit mode) into `out` from its current fill.
void feed(z_stream* strm, const bytes& in, bytes& out) {
    const size_t before = out.size();
    out.resize(before + zlibdeflate::deflateBound(strm, in.size()) + 64);
    set_buffers(strm, in.data(), in.size(), out.data() + before, out.size() - before);
    ASSERT_EQ(zlibdeflate::deflate(strm, Z_NO_FLUSH), Z_OK);
    out.resize(static_cast<size_t>(strm->next_out - out.data()));
}

// Finishes with `tail` and returns everything the stream wrote.
bytes finish(z_stream* strm, bytes out, const bytes& tail) {
    const size_t before = out.size();
    out.resize(before + zlibdeflate::deflateBound(strm, tail.size() + 70000) + 64);
    set_buffers(strm, tail.data(), tail.size(), out.data() + before, out.size() - before);
    EXPECT_EQ(zlibdeflate::deflate(strm, Z_FINISH), Z_STREAM_END);
    out.resize(static_cast<size_t>(strm->next_out - out.data()));
    return out;
}

// A copy made with alloc 1 and one made with alloc 0 into a stream opened
// earlier, both finished as the source is, give the source's bytes; all
// three end without a double free (the sanitizer build watches).
TEST(ZlibDeflateCopy, CopiesFinishLikeTheSource) {
    const bytes head = make_data(data_kind::image, 50000, 1);
    const bytes tail = make_data(data_kind::text, 20000, 2);
    bytes whole = head;
    whole.insert(whole.end(), tail.begin(), tail.end());
    for (int level : {0, 3, 9}) {
        for (int window_bits : {-15, -10, 15}) {
            settings s;
            s.level = level;
            s.window_bits = window_bits;
            s.mem_level = 9;
            const std::string what =
                "level " + std::to_string(level) + " window " + std::to_string(window_bits);
            our_stream source(s);
            bytes written;
            feed(&source.strm, head, written);

            our_stream fresh;
            z_stream& by_alloc = fresh.strm;
            ASSERT_EQ(zlibdeflate::deflateCopy(&by_alloc, &source.strm, 1), Z_OK);
            fresh.open = true;
            our_stream reused(s);  // its own state and buffers, reused by the copy
            ASSERT_EQ(zlibdeflate::deflateCopy(&reused.strm, &source.strm, 0), Z_OK);

            const bytes expected = finish(&source.strm, written, tail);
            EXPECT_EQ(finish(&by_alloc, written, tail), expected) << what;
            EXPECT_EQ(finish(&reused.strm, written, tail), expected) << what;
            const auto back =
                test_support::zlib_inflate(expected, window_bits < 0 ? test_support::stream_format::raw
                                                                     : test_support::stream_format::zlib);
            EXPECT_TRUE(back.clean() && back.data == whole) << what;
        }
    }
}

// In size mode, copying the running stream into the same trial stream again
// and again (as the filter selection does for every candidate) gives each
// time the count that the running stream reaches when finished that way.
TEST(ZlibDeflateCopy, SizeModeCopiesCountLikeTheSource) {
    const bytes data = make_data(data_kind::image, 60000, 3);
    settings s;
    s.level = 1;
    s.strategy = Z_RLE;
    s.mem_level = 9;
    s = tuned(s, 4, 32, 32, 25);
    our_stream running(s);
    our_stream trial;
    ASSERT_EQ(zlibdeflate::deflateCopy(&trial.strm, &running.strm, 1), Z_OK);
    trial.open = true;
    uint8_t never_written = 0x77;
    const size_t line = 3001;
    for (size_t pos = 0; pos + line <= data.size(); pos += line) {
        const bytes candidate(data.begin() + pos, data.begin() + pos + line);
        ASSERT_EQ(zlibdeflate::deflateCopy(&trial.strm, &running.strm, 0), Z_OK);
        set_buffers(&trial.strm, candidate.data(), line, &never_written, 1);
        ASSERT_EQ(zlibdeflate::deflateSize(&trial.strm, Z_FINISH), Z_STREAM_END);

        // The same prefix and finish in emit mode from scratch.
        const bytes prefix(data.begin(), data.begin() + pos + line);
        our_stream fresh(s);
        bytes out(zlibdeflate::deflateBound(&fresh.strm, prefix.size()) + 64);
        fresh.strm.next_out = out.data();
        fresh.strm.avail_out = static_cast<uInt>(out.size());
        for (size_t p = 0; p < prefix.size(); p += line) {
            fresh.strm.next_in = const_cast<uint8_t*>(prefix.data() + p);
            fresh.strm.avail_in = static_cast<uInt>(line);
            ASSERT_EQ(zlibdeflate::deflate(&fresh.strm, p + line < prefix.size() ? Z_NO_FLUSH : Z_FINISH),
                      p + line < prefix.size() ? Z_OK : Z_STREAM_END);
        }
        EXPECT_EQ(trial.strm.total_out, fresh.strm.total_out) << "after " << pos + line << " bytes";

        set_buffers(&running.strm, candidate.data(), line, &never_written, 1);
        ASSERT_EQ(zlibdeflate::deflateSize(&running.strm, Z_NO_FLUSH), Z_OK);
    }
    EXPECT_EQ(never_written, 0x77);
}

// A copy into an existing stream keeps that stream's own state: it is
// refused when there is none or when the window or memory level differ, and
// dest is then left as it was.
TEST(ZlibDeflateCopy, ReuseNeedsAMatchingOpenStream) {
    settings s;
    s.mem_level = 9;
    our_stream source(s);

    z_stream none{};
    EXPECT_EQ(zlibdeflate::deflateCopy(&none, &source.strm, 0), Z_STREAM_ERROR);
    EXPECT_EQ(none.state, nullptr);

    settings other_window = s;
    other_window.window_bits = -12;
    settings other_memory = s;
    other_memory.mem_level = 8;
    for (const settings& o : {other_window, other_memory}) {
        our_stream dest(o);
        internal_state* own = dest.strm.state;
        EXPECT_EQ(zlibdeflate::deflateCopy(&dest.strm, &source.strm, 0), Z_STREAM_ERROR);
        EXPECT_EQ(dest.strm.state, own);
        // dest still works on its own.
        const bytes in = make_data(data_kind::text, 5000, 4);
        const bytes out = emit(&dest.strm, in, SIZE_MAX);
        EXPECT_EQ(out, our_emit(in, o));
    }

    // A copy onto the source itself, or to or from no stream.
    EXPECT_EQ(zlibdeflate::deflateCopy(&source.strm, &source.strm, 0), Z_STREAM_ERROR);
    EXPECT_EQ(zlibdeflate::deflateCopy(nullptr, &source.strm, 0), Z_STREAM_ERROR);
    EXPECT_EQ(zlibdeflate::deflateCopy(&none, nullptr, 1), Z_STREAM_ERROR);
    EXPECT_EQ(zlibdeflate::deflateCopy(&none, &none, 1), Z_STREAM_ERROR);
}

// A record copied byte for byte shares the other's state: it can neither
// run nor free it, so ending both never frees twice.
TEST(ZlibDeflateCopy, ByteCopiedRecordOwnsNothing) {
    our_stream st(settings{});
    z_stream alias = st.strm;
    uint8_t out[64];
    alias.next_out = out;
    alias.avail_out = sizeof(out);
    EXPECT_EQ(zlibdeflate::deflate(&alias, Z_FINISH), Z_STREAM_ERROR);
    EXPECT_EQ(zlibdeflate::deflateReset(&alias), Z_STREAM_ERROR);
    EXPECT_EQ(zlibdeflate::deflateEnd(&alias), Z_STREAM_ERROR);
    EXPECT_EQ(emit(&st.strm, bytes{1, 2, 3}, SIZE_MAX), our_emit(bytes{1, 2, 3}, settings{}));
}

// Size mode writes nothing through next_out whatever avail_out offers, and
// refuses what it cannot measure: a zlib-wrapped stream (header and trailer
// would go to next_out), flushes with markers, and a stream that has
// emitted. A stream that has counted refuses to emit.
TEST(ZlibDeflateSizeMode, WritesNothingAndRefusesWhatItCannotMeasure) {
    const bytes in = make_data(data_kind::text, 100000, 5);
    bytes guard(200000, 0xC3);

    settings raw;
    our_stream counted(raw);
    set_buffers(&counted.strm, in.data(), in.size(), guard.data(), guard.size());
    ASSERT_EQ(zlibdeflate::deflateSize(&counted.strm, Z_FINISH), Z_STREAM_END);
    EXPECT_EQ(counted.strm.total_out, our_emit(in, raw).size());
    EXPECT_EQ(counted.strm.avail_out, guard.size());
    EXPECT_EQ(guard, bytes(200000, 0xC3));

    settings wrapped;
    wrapped.window_bits = 15;
    our_stream zlib_stream(wrapped);
    set_buffers(&zlib_stream.strm, in.data(), in.size(), guard.data(), guard.size());
    EXPECT_EQ(zlibdeflate::deflateSize(&zlib_stream.strm, Z_FINISH), Z_STREAM_ERROR);
    EXPECT_EQ(zlibdeflate::deflateSize(&zlib_stream.strm, Z_NO_FLUSH), Z_STREAM_ERROR);
    EXPECT_EQ(zlib_stream.strm.total_out, 0u);
    EXPECT_EQ(guard, bytes(200000, 0xC3));

    for (int flush : {Z_PARTIAL_FLUSH, Z_SYNC_FLUSH, Z_FULL_FLUSH, Z_BLOCK}) {
        our_stream st(raw);
        set_buffers(&st.strm, in.data(), 1000, guard.data(), guard.size());
        EXPECT_EQ(zlibdeflate::deflateSize(&st.strm, flush), Z_STREAM_ERROR) << flush;
        EXPECT_EQ(st.strm.avail_in, 1000u);
    }
    EXPECT_EQ(guard, bytes(200000, 0xC3));

    // One mode per stream between resets.
    our_stream emitted(raw);
    bytes out;
    feed(&emitted.strm, bytes(in.begin(), in.begin() + 50000), out);
    emitted.strm.next_out = guard.data();
    emitted.strm.avail_out = static_cast<uInt>(guard.size());
    EXPECT_EQ(zlibdeflate::deflateSize(&emitted.strm, Z_FINISH), Z_STREAM_ERROR);
    EXPECT_EQ(zlibdeflate::deflate(&counted.strm, Z_FINISH), Z_STREAM_ERROR);
    ASSERT_EQ(zlibdeflate::deflateReset(&counted.strm), Z_OK);
    EXPECT_EQ(emit(&counted.strm, in, SIZE_MAX), our_emit(in, raw));
    EXPECT_EQ(guard, bytes(200000, 0xC3));
}

}  // namespace
}  // namespace zlibdeflate_test
