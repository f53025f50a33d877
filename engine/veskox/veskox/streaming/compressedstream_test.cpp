#include "veskox/streaming/compressedstream.h"

#include "veskox/utility/error.h"
#include "veskox/threads/threadmanager.h"

#include "../../../../tests/support/errortext.h"
#include "../../../../tests/support/linearpacker.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using vko::linearfile::CompressedStream;

namespace {

std::string stream_bytes(size_t n)
{
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i)
        s[i] = static_cast<char>((i / 3) ^ (i >> 12));
    return s;
}

// A data file in memory with its block table, as a linear file holds it.
struct DataFile {
    explicit DataFile(const std::string &bytes)
        : bytes(bytes), lock(new vko::CriticalSection()),
          archive("x.fcl", new vko::ConstMemoryDataStore(this->bytes.data(), uint32_t(this->bytes.size()), false), 0,
                  this->bytes.size())
    {
        int32_t count;
        std::memcpy(&count, bytes.data(), 4);
        for (int32_t i = 0; i < count; ++i) {
            int32_t v[2];
            std::memcpy(v, bytes.data() + 8 + 8 * i, 8);
            offsets.push_back(v[0]);
            sizes.push_back(v[1]);
        }
    }
    std::unique_ptr<CompressedStream> stream(int chunks, bool threaded)
    {
        return std::make_unique<CompressedStream>(lock, &archive, chunks, threaded, offsets, sizes);
    }
    std::string bytes;
    vko::SharedPointer<vko::CriticalSection> lock;
    vko::Archive archive;
    std::vector<int32_t> offsets, sizes;
};

// One block stored compressed, with the length its trailer claims.
std::string compressed_block(const std::string &bytes)
{
    std::string out(bytes.size() * 2 + 100, '\0');
    out.resize(size_t(vko::compress_block(out.data(), unsigned(out.size()), bytes.data(), int(bytes.size()))));
    return out;
}

// A data file of these stored blocks, back to back.
std::string data_file_of(const std::vector<std::string> &blocks)
{
    std::string out;
    vko::testing::put_u32(out, uint32_t(blocks.size()));
    vko::testing::put_u32(out, 0);
    uint32_t offset = uint32_t(8 + 8 * blocks.size());
    for (const std::string &b : blocks) {
        vko::testing::put_u32(out, offset);
        vko::testing::put_u32(out, uint32_t(b.size()));
        offset += uint32_t(b.size());
    }
    for (const std::string &b : blocks)
        out += b;
    return out;
}

} // namespace

TEST(CompressedStream, ReadsAcrossBlocksAndDecompressesEachOnceInOrder)
{
    const std::string source = stream_bytes(5 * 65536);  // ends on a block boundary
    DataFile file(vko::testing::pack_stream(source));
    auto stream = file.stream(3, false);
    struct Case {
        int32_t position, size;
        int64_t decompressions_after;
    } cases[] = {
        {0, 65536, 1},              // one whole block, touches no other
        {65536 - 10, 65536 + 20, 3},  // tail of 0, all of 1, head of 2
        {65536 + 5, 100, 3},        // the previous block is still cached
        {4 * 65536, 65536, 4},      // up to the very end
    };
    for (const Case &c : cases) {
        std::string out(size_t(c.size), '\0');
        stream->read(c.position, out.data(), c.size);
        EXPECT_EQ(out, source.substr(size_t(c.position), size_t(c.size))) << c.position;
        EXPECT_EQ(stream->decompressions(), c.decompressions_after) << c.position;
    }
    char byte;
    EXPECT_THROW(stream->read(5 * 65536, &byte, 1), vko::ErrorWithCStack);
    EXPECT_THROW(stream->read(-1, &byte, 1), vko::ErrorWithCStack);
    EXPECT_THROW(stream->read(0, &byte, 0), vko::ErrorWithCStack);
}

TEST(CompressedStream, TakeChoosesTheBlockOrTheSmallestUnderTheBound)
{
    DataFile file(vko::testing::pack_stream(stream_bytes(6 * 65536)));
    auto stream = file.stream(3, false);
    // Fill the chunks with blocks 0, 1, 2 (each returned to the front).
    char buffer[16];
    for (int b = 0; b < 3; ++b)
        stream->read(b * 65536, buffer, 16);
    EXPECT_EQ(stream->take(7, -2), nullptr);  // exact matches only
    vko::linearfile::Chunk *one = stream->take(1, 0);
    ASSERT_TRUE(one);
    EXPECT_EQ(one->block, 1);
    EXPECT_EQ(stream->take(9, -1), nullptr);
    vko::linearfile::Chunk *low = stream->take(9, 5);
    ASSERT_TRUE(low);
    EXPECT_EQ(low->block, 0);
    stream->push_back(one);
    EXPECT_THROW(stream->push_back(one), vko::ErrorWithCStack) << "a linked chunk is refused";
    EXPECT_THROW(stream->push_front(one), vko::ErrorWithCStack);
    stream->push_front(low);
}

TEST(CompressedStream, ChunkCountsTheReaderCannotUse)
{
    DataFile file(vko::testing::pack_stream(stream_bytes(65536)));
    char byte;
    EXPECT_THROW(file.stream(0, false)->read(0, &byte, 1), vko::ErrorWithCStack);
    vko::ThreadManager threads("Main");
    EXPECT_THROW(file.stream(1, true), vko::ErrorWithCStack);
}

TEST(CompressedStream, AnErrorOfTheCacheThreadReachesTheReaderAsADiskError)
{
    vko::ThreadManager threads("Main");
    std::string bytes = vko::testing::pack_stream(stream_bytes(4 * 65536));
    int32_t offset1, size1;
    std::memcpy(&offset1, bytes.data() + 16, 4);
    std::memcpy(&size1, bytes.data() + 20, 4);
    bytes[size_t(offset1 + size1 / 2)] ^= 0x5A;  // damage block 1's zlib data
    DataFile file(bytes);
    auto stream = file.stream(4, true);
    while (!stream->thread_failed())
        std::this_thread::yield();
    char out[10];
    EXPECT_THROW(stream->read(0, out, 10), vko::DiskError);
}

// Blocks whose zlib data is sound but whose length breaks the format: only
// the stream's own checks stop them (zlib is not instrumented, so the
// sanitizers would not see a block inflated past its chunk).
TEST(CompressedStream, BlocksOfTheWrongLengthFail)
{
    const std::string full = stream_bytes(65536);
    struct Case {
        const char *name;
        std::vector<std::string> blocks;
        int32_t position;  // a read of 10 bytes here must fail
        const char *failure;
    } cases[] = {
        {"a short block that is not the last", {compressed_block(stream_bytes(1000)), compressed_block(full)}, 0,
         "block 0 holds 1000 bytes"},
        {"a last block longer than a block", {compressed_block(full), compressed_block(std::string(70000, 'x'))},
         65536, "decompressed_size <= BlockSize"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_LT(c.blocks.back().size(), 65536u);  // stored compressed
        DataFile file(data_file_of(c.blocks));
        auto stream = file.stream(2, false);
        char out[10];
        const std::string error =
            vko::testing::message_of<vko::ErrorWithCStack>([&] { stream->read(c.position, out, 10); });
        EXPECT_NE(error.find(c.failure), std::string::npos) << error;
    }
}
