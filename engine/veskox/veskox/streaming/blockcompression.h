#pragma once

// One-call zlib compression of memory blocks. The compressed form is the
// zlib stream followed by the uncompressed length as a 32-bit little-endian
// value: the stored form of a compressed linear-file block.

#include <cstddef>
#include <memory>

namespace vko {

// Inflates the zlib stream at src (at most src_size bytes offered; bytes
// after the stream's end are left alone) into exactly dst_size bytes.
// Anything else, output shorter than dst_size included, writes ERR lines and
// raises an internal-check failure. Answers 0.
int decompress_block(void *dst, int dst_size, const void *src, int src_size);

// What inflate_growing made: `size` bytes of output in a block of exactly
// that many once it reached the limit, and whether the stream ended there.
struct InflatedBlock {
    std::unique_ptr<char[]> data;
    size_t size = 0;
    bool ended = false;
};

// Inflates the zlib stream at src into a block that grows as the stream's
// output comes, up to `limit` bytes: a size claimed ahead of the stream
// costs no more memory than the stream fills. It stops at the limit, at the
// stream's end, or where the stream breaks or runs out; nothing is logged.
InflatedBlock inflate_growing(const void *src, size_t src_size, size_t limit);

// Deflates src_size bytes and appends src_size; answers the bytes written.
// Give a destination of twice the source plus 100 bytes.
int compress_block(void *dst, unsigned dst_size, const void *src, int src_size);

} // namespace vko
