/*
 * Picks a unit by walking from GB down to B within the given bounds, then pads the number and its
 * suffix so that the columns line up.
 */
#include "veskox/utility/bytesize.h"

#include <cstdio>

namespace vko {

std::string format_byte_size(int64_t value, uint64_t smallest_unit, uint64_t largest_unit)
{
    struct Unit {
        uint64_t bytes;
        const char *text;
    };
    static const Unit units[] = {{uint64_t(1) << 30, "GB"}, {uint64_t(1) << 20, "MB"}, {1024, "KB"}, {1, " B"}};

    bool negative = value < 0;
    // Negated as unsigned, since negating the smallest int64_t would overflow.
    uint64_t magnitude = negative ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);

    const Unit *unit = nullptr;
    for (size_t i = 0; i < std::size(units) && !unit; ++i) {
        const Unit &u = units[i];
        if (u.bytes > largest_unit)
            continue;
        bool last = i + 1 == std::size(units);
        // The last condition stops at the smallest allowed unit even when the value is below it:
        // 10 with a smallest unit of 1024 gives 0.01 KB.
        if (magnitude >= u.bytes || u.bytes == 1 || (!last && units[i + 1].bytes < smallest_unit))
            unit = &u;
    }
    if (!unit)
        return std::string();

    float x = static_cast<float>(magnitude) / static_cast<float>(unit->bytes);
    // Above 256 the integer quotient is printed, cut off and free of float rounding.
    bool whole = x > 256;
    uint64_t quotient = magnitude / unit->bytes;
    if (whole)
        x = static_cast<float>(quotient);

    int decimals = (unit->bytes == 1 || x >= 256) ? 0 : x >= 10 ? 1 : 2;
    int width = x >= 1000 ? 4 : x >= 100 ? 3 : x >= 10 ? 2 : 1;

    char number[48];
    if (whole)
        std::snprintf(number, sizeof(number), "%s%llu", negative ? "-" : "", static_cast<unsigned long long>(quotient));
    else
        std::snprintf(number, sizeof(number), "%s%.*f", negative ? "-" : "", decimals, static_cast<double>(x));

    // The width leaves out the minus sign and stops at 4, so longer numbers overrun the column.
    std::string text(static_cast<size_t>(4 - width), ' ');
    text += number;
    text += decimals == 0 ? "    " : decimals == 1 ? "  " : " ";
    text += unit->text;
    return text;
}

} // namespace vko
