#pragma once

// The engine's output string stream, in which error and log messages are
// assembled, and the fixed-point format that goes with it.

#include <cstdint>
#include <ostream>
#include <sstream>

namespace vko {

class MyStringStream : public std::basic_ostringstream<char> {
public:
    using std::basic_ostringstream<char>::basic_ostringstream;
};

// Inserted into a stream: fixed notation with that many decimals; with
// integer digits above 0 also zero-filled to digits + decimals + 1 for the
// next insertion.
struct FixedFormat {
    int32_t decimals;
    int32_t digits;

    explicit FixedFormat(int32_t decimals_, int32_t digits_ = 0) : decimals(decimals_), digits(digits_) {}
};

std::ostream &operator<<(std::ostream &out, const FixedFormat &format);

} // namespace vko
