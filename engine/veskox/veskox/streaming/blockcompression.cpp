/*
 * Wraps zlib's stream calls for whole memory blocks: inflating to a known size, inflating to a
 * size found on the way, and deflating with the source length appended. All three set up the
 * stream the same way and end it through a guard. The fixed-size calls treat a stream that does
 * not finish as a failed internal check, while the growing one returns what it got when a stream
 * is broken or cut short.
 */
#include "veskox/streaming/blockcompression.h"

#include "veskox/utility/debugstream.h"
#include "veskox/utility/error.h"
#include "veskox/memory/globalallocation.h"

#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <ios>
#include <limits>

namespace vko {

namespace {

void init_stream(z_stream &stream, const void *src, int src_size, void *dst, unsigned dst_size)
{
    std::memset(&stream, 0, sizeof(stream));
    stream.next_in = static_cast<Bytef *>(const_cast<void *>(src));
    stream.avail_in = src_size > 0 ? static_cast<uInt>(src_size) : 0;
    stream.next_out = static_cast<Bytef *>(dst);
    stream.avail_out = dst_size;
    // zlib takes its state memory through these hooks, so they have to be in place before
    // inflateInit or deflateInit.
    stream.zalloc = &compression_allocate;
    stream.zfree = &compression_free;
    stream.opaque = nullptr;
}

void log_code(const char *what, int code)
{
    // The cast shows negative zlib codes in two's complement: Z_DATA_ERROR, -3, prints as
    // 0xfffffffd.
    ERR << "[Compression] " << what << " failed with return code 0x" << std::hex << static_cast<uint32_t>(code)
        << std::dec << std::endl;
}

const char *inflate_text(int code)
{
    switch (code) {
    case Z_OK: return "[Compression] inflate made progress but did not finish the block!\n";
    case Z_NEED_DICT: return "[Compression] inflate needs a dictionary!\n";
    case Z_BUF_ERROR: return "[Compression] inflate ran out of buffer space!\n";
    case Z_MEM_ERROR: return "[Compression] inflate ran out of memory!\n";
    case Z_DATA_ERROR: return "[Compression] inflate detected corrupted data!\n";
    case Z_STREAM_ERROR: return "[Compression] inflate detected inconsistent stream structure!\n";
    default: return nullptr;
    }
}

// Ends the stream on every path, failures included, so zlib's memory always
// goes back to the heap.
template <int (*End)(z_streamp)> struct StreamEnd {
    z_stream &stream;
    bool armed = true;
    ~StreamEnd()
    {
        if (armed)
            End(&stream);
    }
    int end()
    {
        // Disarmed first, so the destructor does not end the stream a second time.
        armed = false;
        return End(&stream);
    }
};

} // namespace

int decompress_block(void *dst, int dst_size, const void *src, int src_size)
{
    z_stream stream;
    init_stream(stream, src, src_size, dst, dst_size > 0 ? static_cast<unsigned>(dst_size) : 0);
    int err = inflateInit(&stream);
    if (err != Z_OK) {
        log_code("inflateInit", err);
        VKO_ASSERT(err == Z_OK, "");
    }
    StreamEnd<inflateEnd> guard{stream};
    // One call has to produce everything. With room for 100 bytes, a stream of 120 stops with
    // Z_BUF_ERROR, while one of 80 reaches Z_STREAM_END with 20 bytes unused, which the later
    // check on avail_out catches.
    err = inflate(&stream, Z_FINISH);
    if (err != Z_STREAM_END) {
        log_code("inflate", err);
        if (const char *text = inflate_text(err))
            ERR << text << std::flush;
        VKO_ASSERT(err == Z_STREAM_END, "");
    }
    // A stream that ends early would leave the rest of the destination stale.
    if (stream.avail_out != 0) {
        ERR << "[Compression] inflate finished " << stream.avail_out << " bytes short of the block!" << std::endl;
        VKO_ASSERT(stream.avail_out == 0, "");
    }
    err = guard.end();
    if (err != Z_OK) {
        log_code("inflateEnd", err);
        VKO_ASSERT(err == Z_OK, "");
    }
    return 0;
}

InflatedBlock inflate_growing(const void *src, size_t src_size, size_t limit)
{
    constexpr size_t FIRST_BLOCK = 64 * 1024;
    constexpr size_t USUAL_RATIO = 4; // stored data seldom inflates further: one block, no copy
    InflatedBlock out;
    z_stream stream;
    const size_t offered = std::min<size_t>(src_size, std::numeric_limits<int>::max());
    init_stream(stream, src, static_cast<int>(offered), nullptr, 0);
    int err = inflateInit(&stream);
    if (err != Z_OK) {
        log_code("inflateInit", err);
        VKO_ASSERT(err == Z_OK, "");
    }
    StreamEnd<inflateEnd> guard{stream};
    // A source of 10000 bytes starts with 65536 and one of 100000 with 400000, unless the limit is
    // smaller.
    size_t capacity = std::min(limit, std::max(FIRST_BLOCK, offered * USUAL_RATIO));
    out.data.reset(new char[capacity]);
    for (;;) {
        // Set again on each pass, as growing moves the output to another block.
        stream.next_out = reinterpret_cast<Bytef *>(out.data.get() + out.size);
        stream.avail_out = static_cast<uInt>(std::min<size_t>(capacity - out.size, std::numeric_limits<uInt>::max()));
        const uInt room = stream.avail_out;
        err = inflate(&stream, Z_FINISH);
        out.size += room - stream.avail_out;
        if (err == Z_STREAM_END) {
            out.ended = true;
            break;
        }
        // Only a full output block means that more room can help; room left over with Z_BUF_ERROR
        // means the input ran out.
        const bool wants_room = (err == Z_OK || err == Z_BUF_ERROR) && stream.avail_out == 0;
        if (!wants_room || out.size == limit) // broken, out of input, or more than the limit
            break;
        if (out.size < capacity)
            continue; // a block past the 32-bit room of one call
        // Here the block is full and below the limit, so the new capacity is larger and the loop
        // advances.
        const size_t grown = std::min(limit, capacity * 2);
        std::unique_ptr<char[]> larger(new char[grown]);
        std::memcpy(larger.get(), out.data.get(), out.size);
        out.data = std::move(larger);
        capacity = grown;
    }
    guard.end();
    return out;
}

int compress_block(void *dst, unsigned dst_size, const void *src, int src_size)
{
    z_stream stream;
    init_stream(stream, src, src_size, dst, dst_size);
    int err = deflateInit(&stream, Z_DEFAULT_COMPRESSION);
    VKO_ASSERT(err == Z_OK, "");
    StreamEnd<deflateEnd> guard{stream};
    err = deflate(&stream, Z_FINISH);
    VKO_ASSERT(err == Z_STREAM_END, "");
    err = guard.end();
    VKO_ASSERT(err == Z_OK, "");
    // The length needs 4 bytes after the stream, and the check asks for at least 5 left.
    VKO_ASSERT(stream.avail_out > 4, "");
    const uint32_t length = static_cast<uint32_t>(src_size);
    uint8_t *end = stream.next_out;
    // Lowest byte first: a length of 70000, 0x00011170, is stored as the hex bytes 70 11 01 00.
    for (int i = 0; i < 4; ++i)
        end[i] = static_cast<uint8_t>(length >> (8 * i));
    return static_cast<int>(stream.total_out) + 4;
}

} // namespace vko
