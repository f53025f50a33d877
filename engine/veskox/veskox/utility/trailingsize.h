#pragma once

#include <cstddef>
#include <cstdint>

namespace vko {

// The little-endian 32-bit value in the last four bytes of a block, where
// compressed animation blocks keep their uncompressed size. A block shorter
// than four bytes raises ErrorWithCStack: blocks come from data files.
uint32_t read_trailing_u32(const void *data, size_t length);

} // namespace vko
