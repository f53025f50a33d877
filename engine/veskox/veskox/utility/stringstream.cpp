/*
 * Turns a fixed-point format into stream settings that the next inserted number picks up.
 */
#include "veskox/utility/stringstream.h"

namespace vko {

std::ostream &operator<<(std::ostream &out, const FixedFormat &format)
{
    out.setf(std::ios_base::fixed, std::ios_base::floatfield);
    out.precision(format.decimals);
    if (format.digits > 0) {
        // The 1 is for the decimal point: 3 digits and 2 decimals make 6, as in 003.14.
        out.width(format.digits + format.decimals + 1);
        out.fill('0');
    }
    return out;
}

} // namespace vko
