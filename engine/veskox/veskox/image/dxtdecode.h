#pragma once

// Decoding of the DXT block formats into uncompressed layouts, for the
// image conversion.

#include <cstdint>

namespace vko::image_detail {

// Whether decode_dxt takes this pair: DXT1 into colour with or without
// alpha, DXT2, DXT3 and DXT5 into colour with alpha.
bool can_decode_dxt(uint32_t source_format, uint32_t destination_format);

// Blocks of 4 x 4 pixels, left to right and top to bottom, whole blocks at
// the right and bottom edges of which only the pixels inside the image are
// written. The destination is packed row after row.
void decode_dxt(const uint8_t *blocks, uint8_t *destination, uint32_t source_format, uint32_t destination_format,
                uint32_t width, uint32_t height);

} // namespace vko::image_detail
