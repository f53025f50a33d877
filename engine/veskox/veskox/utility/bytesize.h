#pragma once

// Byte counts in memory messages: a right-aligned number in the largest
// fitting unit, e.g. "   1.50 KB", "3072    MB", " 100     B".

#include <cstdint>
#include <string>

namespace vko {

// Units from the smallest to the largest given (1 to 1000000000 in every
// caller, so values of a gigabyte and more are given in MB).
std::string format_byte_size(int64_t value, uint64_t smallest_unit, uint64_t largest_unit);

} // namespace vko
