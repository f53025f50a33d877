/*
 * Writes three floats as text between brackets and separators chosen by the caller; the Vector3
 * stream operator supplies the engine's own pair.
 */
#include "veskox/math/vector3.h"

#include "veskox/utility/text.h"

#include <ostream>

namespace vko {

std::ostream &write_engine_numbers(std::ostream &out, const char *open, const float (&values)[3],
                                   const char *separator, const char *close)
{
    // With no floatfield flag set, general_number_text() makes the digits; fixed or scientific
    // streams format the floats themselves.
    const bool general = (out.flags() & std::ios::floatfield) == std::ios::fmtflags();
    out << open;
    for (int i = 0; i < 3; ++i) {
        if (i > 0)
            out << separator;
        if (general)
            out << general_number_text(values[i], static_cast<int>(out.precision()));
        else
            out << values[i];
    }
    return out << close;
}

std::ostream &operator<<(std::ostream &out, const Vector3 &v)
{
    return write_engine_numbers(out, "(", {v.x, v.y, v.z}, " ,", ")");
}

} // namespace vko
