/*
 * Words a warning about infinite or NaN numbers, listing all the values once one fails.
 */
#include "veskox/math/nice.h"

#include <algorithm>
#include <sstream>

namespace vko {

std::string not_finite_text(std::initializer_list<float> values)
{
    // An empty list counts as all nice.
    if (std::all_of(values.begin(), values.end(), [](float c) { return nice(c); }))
        return std::string();
    std::ostringstream text;
    text << "a value that is not finite (";
    const char *separator = "";
    for (float c : values) {
        text << separator << c;
        separator = ", ";
    }
    text << ")";
    return text.str();
}

} // namespace vko
