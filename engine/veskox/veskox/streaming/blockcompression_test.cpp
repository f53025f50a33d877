/*
 * Drives zlib block compression in both directions: a deterministic byte pattern is compressed,
 * its four-byte length trailer is read back, and the stream is inflated into a block of known or
 * growing size. The fixed-size path must fill its destination exactly, and otherwise logs to the
 * error channel and throws. The growing path instead reports how far it got and logs nothing.
 * Captured channel text tells the two behaviours apart.
 */
#include "veskox/streaming/blockcompression.h"

#include "veskox/utility/debugstream.h"
#include "veskox/utility/error.h"

#include "../../../../tests/support/channelcapture.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

using vko::compress_block;
using vko::decompress_block;
using vko::testing::ChannelCapture;

namespace {

// The bytes depend only on the index, so a failure repeats exactly. The shifted term alters the
// pattern every 32 bytes: index 32 gives 224 ^ 1 = 225.
std::vector<uint8_t> sample(size_t n)
{
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i)
        v[i] = static_cast<uint8_t>((i * 7) ^ (i >> 5));
    return v;
}

std::vector<uint8_t> compressed(const std::vector<uint8_t> &src)
{
    // Twice the source plus 100 leaves room even for an empty or poorly compressible source; the
    // returned size, trailer included, then trims the vector.
    std::vector<uint8_t> out(src.size() * 2 + 100);
    out.resize(compress_block(out.data(), static_cast<unsigned>(out.size()), src.data(), static_cast<int>(src.size())));
    return out;
}

int32_t trailing_length(const std::vector<uint8_t> &c)
{
    int32_t v;
    // Copied rather than cast because the trailer follows a stream of arbitrary length and may be
    // unaligned. The vector must hold at least four bytes.
    std::memcpy(&v, c.data() + c.size() - 4, 4);
    return v;
}

} // namespace

TEST(BlockCompression, RoundTripsAndAppendsTheLength)
{
    for (size_t n : {size_t(0), size_t(1), size_t(1000), size_t(65536)}) {
        auto src = sample(n);
        auto c = compressed(src);
        EXPECT_EQ(trailing_length(c), static_cast<int32_t>(n));
        // One byte more than the block, preset to 0xEE, so that a write past the requested size
        // shows up.
        std::vector<uint8_t> back(n + 1, 0xEE);
        // The trailing length is offered too and left unread.
        if (n > 0) {
            EXPECT_EQ(decompress_block(back.data(), static_cast<int>(n), c.data(), static_cast<int>(c.size())), 0);
            EXPECT_TRUE(std::equal(src.begin(), src.end(), back.begin())) << n;
            EXPECT_EQ(back[n], 0xEE);
        }
    }
}

TEST(BlockCompression, FailuresLogTheirCodeAndRaise)
{
    auto src = sample(4096);
    auto c = compressed(src);
    auto corrupt = c;
    corrupt[c.size() / 2] ^= 0x55;
    corrupt[c.size() / 2 + 1] ^= 0xAA;
    std::vector<uint8_t> out(8192);
    // Each row gives the exact log text and the failed condition expected in the exception. The
    // codes are negative zlib results printed as unsigned: 0xfffffffb is -5, 0xfffffffd is -3. In
    // the last row the stream ends properly after 4096 bytes, which leaves 5000 - 4096 = 904
    // unfilled.
    struct Case {
        const char *name;
        std::vector<uint8_t> input;
        int dst_size;
        const char *lines;
        const char *expression;
    } cases[] = {
        {"small destination", c, 100,
         "[Compression] inflate failed with return code 0xfffffffb\n"
         "[Compression] inflate ran out of buffer space!\n",
         "err == Z_STREAM_END"},
        {"truncated stream", std::vector<uint8_t>(c.begin(), c.begin() + 20), 4096,
         "[Compression] inflate failed with return code 0xfffffffb\n"
         "[Compression] inflate ran out of buffer space!\n",
         "err == Z_STREAM_END"},
        {"corrupt data", corrupt, 4096, "[Compression] inflate failed with return code 0xfffffffd\n"
                                        "[Compression] inflate detected corrupted data!\n",
         "err == Z_STREAM_END"},
        {"short inflate", c, 5000, "[Compression] inflate finished 904 bytes short of the block!\n",
         "stream.avail_out == 0"},
    };
    for (const Case &k : cases) {
        // A new capture for each case keeps one case's lines out of the next comparison.
        ChannelCapture err(vko::ERR);
        try {
            decompress_block(out.data(), k.dst_size, k.input.data(), static_cast<int>(k.input.size()));
            ADD_FAILURE() << k.name << " did not fail";
        } catch (const vko::ErrorWithCStack &e) {
            EXPECT_NE(std::string(e.what()).find(k.expression), std::string::npos) << k.name << ": " << e.what();
        }
        EXPECT_EQ(err.text(), k.lines) << k.name;
    }
}

TEST(BlockCompression, CompressionNeedsMoreThanFourFreeBytes)
{
    auto src = sample(3000);
    auto c = compressed(src);
    const unsigned stream_length = static_cast<unsigned>(c.size() - 4);
    std::vector<uint8_t> out(c.size() + 10);
    // Exactly the finished size, stream plus trailer, is still refused; one byte more succeeds.
    // The vector itself is larger, so only the size passed in decides.
    EXPECT_THROW(compress_block(out.data(), stream_length + 4, src.data(), 3000), vko::ErrorWithCStack);
    EXPECT_EQ(compress_block(out.data(), stream_length + 5, src.data(), 3000), static_cast<int>(c.size()));
}

// The block grows with the output and stops at the limit, at the stream's
// end, or where the stream breaks: what it made is there, nothing is logged.
TEST(BlockCompression, InflateGrowingStopsAtTheLimitTheEndOrTheBreak)
{
    const std::vector<uint8_t> big(3u << 20, 'x'); // a few KB of stream: grows past its first block
    const std::vector<uint8_t> mixed = sample(100000);
    struct Case {
        const char *name;
        const std::vector<uint8_t> *source;
        size_t stream_bytes; // of the stream, from its start; all but the trailer when 0
        size_t limit;
        size_t size;
        bool ended;
    } cases[] = {
        {"whole", &mixed, 0, mixed.size(), mixed.size(), true},
        {"grown whole", &big, 0, big.size(), big.size(), true},
        {"a larger limit", &big, 0, big.size() * 4, big.size(), true},
        {"more than the limit", &big, 0, big.size() - 1, big.size() - 1, false},
        {"cut stream", &mixed, 200, mixed.size(), 0, false},
    };
    ChannelCapture err(vko::ERR);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const auto stream = compressed(*c.source);
        const size_t offered = c.stream_bytes ? c.stream_bytes : stream.size() - 4;
        const vko::InflatedBlock made = vko::inflate_growing(stream.data(), offered, c.limit);
        // For a cut stream the table's size is not used: how much comes out of 200 bytes is left
        // to zlib, so only a result short of the source is required.
        if (c.stream_bytes == 0)
            EXPECT_EQ(made.size, c.size);
        else
            EXPECT_LT(made.size, c.source->size()); // as far as the bytes offered go
        EXPECT_EQ(made.ended, c.ended);
        EXPECT_EQ(std::memcmp(made.data.get(), c.source->data(), made.size), 0);
    }
    // A zero first byte does not name the deflate method, so zlib rejects the header before any
    // output, whatever the limit.
    const std::vector<uint8_t> zeros(4096, 0);
    const vko::InflatedBlock broken = vko::inflate_growing(zeros.data(), zeros.size(), 1u << 30);
    EXPECT_EQ(broken.size, 0u);
    EXPECT_FALSE(broken.ended);
    // Checked once at the end, so it covers every case above as well as the broken stream.
    EXPECT_EQ(err.text(), "");
}
