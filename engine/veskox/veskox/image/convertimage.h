#pragma once

// Conversion of a whole image from one pixel format into another: channel
// rescaling between the uncompressed layouts, constant fills, and decoding
// of the DXT block formats.

#include <cstddef>
#include <cstdint>

namespace vko {

// Both images are packed row after row; the destination holds
// image_bytes(destination format, width, height) bytes. A format of the
// category NOT_IMPLEMENTED on either side raises. A pair that no rule
// converts fills the destination with zero bytes and logs one ERR line.
void convert_image(const void *source, void *destination, uint32_t source_format, uint32_t destination_format,
                   uint32_t width, uint32_t height);

namespace image_detail {
// The general rescaling, one table look-up per channel, that every pair of
// the rule has: the pairs specialised for speed must give the same pixels.
void rescale_by_tables(const void *source, void *destination, uint32_t source_format, uint32_t destination_format,
                       size_t pixels);
} // namespace image_detail

} // namespace vko
