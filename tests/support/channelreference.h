#pragma once

// The cases of tests/tools/channel_reference.py (scipy, float64): keyed
// channels on random keys, one case a line, with the value expected at a
// time between two keys. The tests of each channel kind read them.

#include "tests/support/referencetool.h"
#include "veskox/math/quaternion.h"
#include "veskox/math/vector3.h"

#include <algorithm>
#include <cmath>
#include <sstream>
#include <string>
#include <vector>

namespace vko::testing {

struct ChannelCase {
    std::string kind;
    std::string line;
    size_t keys;                 // n
    float time;                  // t
    std::vector<double> numbers; // n keys of `width` numbers each, then the expected value

    double key(size_t index, size_t field, size_t width) const { return numbers[index * width + field]; }
    float key_time(size_t index, size_t width) const { return static_cast<float>(key(index, 0, width)); }
    const double *expected(size_t width) const { return numbers.data() + keys * width; }
};

// Runs the reference with COUNT cases of each kind.
inline std::vector<ChannelCase> channel_reference_cases(int count)
{
    std::vector<ChannelCase> cases;
    std::istringstream lines(reference_tool_output("channel_reference.py", {std::to_string(count)}));
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        ChannelCase c;
        c.line = line;
        double n = 0;
        double t = 0;
        fields >> c.kind >> n >> t;
        c.keys = static_cast<size_t>(n);
        c.time = static_cast<float>(t);
        for (double value; fields >> value;)
            c.numbers.push_back(value);
        cases.push_back(std::move(c));
    }
    return cases;
}

inline double vector_error(const Vector3 &v, const double *e)
{
    return std::max({std::fabs(v.x - e[0]), std::fabs(v.y - e[1]), std::fabs(v.z - e[2])});
}

// q and -q are one rotation.
inline double rotation_error(const GQuat &q, const double *e)
{
    const float c[4] = {q.x, q.y, q.z, q.w};
    double same = 0;
    double opposite = 0;
    for (int i = 0; i < 4; ++i) {
        same = std::max(same, std::fabs(c[i] - e[i]));
        opposite = std::max(opposite, std::fabs(c[i] + e[i]));
    }
    return std::min(same, opposite);
}

} // namespace vko::testing
