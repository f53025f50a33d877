#pragma once

// One-call zlib compression of memory blocks. The compressed form is the
// zlib stream followed by the uncompressed length as a 32-bit little-endian
// value: the stored form of a compressed linear-file block.

namespace vko {

// Inflates the zlib stream at src (at most src_size bytes offered; bytes
// after the stream's end are left alone) into exactly dst_size bytes.
// Anything else, output shorter than dst_size included, writes ERR lines and
// raises an internal-check failure. Answers 0.
int decompress_block(void *dst, int dst_size, const void *src, int src_size);

// Deflates src_size bytes and appends src_size; answers the bytes written.
// Give a destination of twice the source plus 100 bytes.
int compress_block(void *dst, unsigned dst_size, const void *src, int src_size);

} // namespace vko
