/*
 * Checks the allocator that zstd contexts are given: blocks handed back are kept and lent again to
 * a request of exactly the same size. The allocate and release functions take the pool as an
 * untyped first argument, the form ZSTD_customMem calls. The tests follow two counters, lentBytes
 * for blocks in use and keptBytes for those waiting, through direct calls, then from four threads
 * at once, then under real compression contexts.
 */
#include "capture/encode/compression_memory.h"

#define ZSTD_STATIC_LINKING_ONLY
#include <gtest/gtest.h>
#include <zstd.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "test_support/zstd_chunks.h"

namespace ovl::capture {
namespace {

TEST(CompressionMemory, KeepsWhatIsGivenBackForTheNextRequestOfTheSameSize) {
    CompressionMemory memory;
    const std::size_t big = 3u << 20;  // mapped
    const std::size_t small = 4096;    // from the heap
    void* a = CompressionMemory::allocate(&memory, big);
    void* b = CompressionMemory::allocate(&memory, small);
    // A request for 0 bytes still gets a valid pointer and counts as one byte, hence the + 1 in
    // the sum below.
    void* none = CompressionMemory::allocate(&memory, 0);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    ASSERT_NE(none, nullptr);
    // Writing both blocks in full shows that the whole requested size is usable.
    std::memset(a, 0xAB, big);
    std::memset(b, 0xCD, small);
    EXPECT_EQ(memory.lentBytes(), big + small + 1);
    EXPECT_EQ(memory.keptBytes(), 0u);

    CompressionMemory::release(&memory, a);
    CompressionMemory::release(&memory, b);
    CompressionMemory::release(&memory, nullptr);  // nothing
    EXPECT_EQ(memory.lentBytes(), 1u);
    EXPECT_EQ(memory.keptBytes(), big + small);

    EXPECT_EQ(CompressionMemory::allocate(&memory, big), a);
    EXPECT_EQ(CompressionMemory::allocate(&memory, small), b);
    void* other = CompressionMemory::allocate(&memory, big + 1);  // no kept block fits exactly
    EXPECT_NE(other, a);
    // Nothing is kept now, because a and b are lent out again and other came from new memory.
    EXPECT_EQ(memory.keptBytes(), 0u);
    for (void* p : {a, b, other, none}) CompressionMemory::release(&memory, p);
    EXPECT_EQ(memory.lentBytes(), 0u);
}

TEST(CompressionMemory, ServesTheLibraryWorkersFromManyThreads) {
    CompressionMemory memory;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&memory, t] {
            for (int i = 0; i < 200; ++i) {
                // Each thread cycles through seven sizes of its own: thread 2 at i = 8 asks for
                // 1000 + 100 + 2 = 1102. The threads thus share the pool's bookkeeping but not its
                // sizes, and a thread meets its own kept blocks again from i = 7 on.
                const std::size_t size = static_cast<std::size_t>(1000 + (i % 7) * 100 + t);
                auto* p = static_cast<unsigned char*>(CompressionMemory::allocate(&memory, size));
                ASSERT_NE(p, nullptr);
                p[0] = p[size - 1] = 1;
                CompressionMemory::release(&memory, p);
            }
        });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(memory.lentBytes(), 0u);
}

// A second context of the same settings is built from the memory the first gave back, and
// what it writes does not depend on where its memory came from.
TEST(CompressionMemory, ASecondContextReusesTheFirstOnesMemory) {
    const std::vector<unsigned char> input = test::sampleRawBytes(6u << 20, 3);
    CompressionMemory memory;
    const ZSTD_customMem custom{&CompressionMemory::allocate, &CompressionMemory::release, &memory};
    auto compress = [&] {
        ZSTD_CCtx* cctx = ZSTD_createCCtx_advanced(custom);
        EXPECT_NE(cctx, nullptr);
        ZSTD_CCtx_setParameter(cctx, ZSTD_c_compressionLevel, 5);
        ZSTD_CCtx_setParameter(cctx, ZSTD_c_nbWorkers, 2);
        // Jobs of 1 MiB over 6 MiB of input give both workers something to do, so the pool is also
        // used from zstd's own threads.
        ZSTD_CCtx_setParameter(cctx, ZSTD_c_jobSize, 1 << 20);
        std::string out(ZSTD_compressBound(input.size()), '\0');
        const std::size_t n = ZSTD_compress2(cctx, out.data(), out.size(), input.data(), input.size());
        EXPECT_FALSE(ZSTD_isError(n));
        out.resize(n);
        // Freeing the context returns its blocks to the pool and not to the system, so they count
        // as kept and wait for the second call.
        ZSTD_freeCCtx(cctx);
        return out;
    };
    const std::string first = compress();
    const std::size_t kept = memory.keptBytes();
    EXPECT_GT(kept, 4u << 20);
    EXPECT_EQ(memory.lentBytes(), 0u);
    const std::string second = compress();
    // At most a buffer or two more than before (jobs in flight vary with timing); without
    // reuse it would hold both contexts' memory.
    EXPECT_LT(memory.keptBytes(), kept + kept / 2);
    EXPECT_EQ(second, first);
    const std::string decoded = test::decodeAllFrames(first);
    EXPECT_TRUE(decoded == std::string(input.begin(), input.end()));
}

}  // namespace
}  // namespace ovl::capture
