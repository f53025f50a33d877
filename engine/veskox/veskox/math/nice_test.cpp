#include "veskox/math/nice.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <limits>

namespace {

using vko::Matrix4;
using vko::Vector3;

constexpr float INF = std::numeric_limits<float>::infinity();
const float NaN = std::numeric_limits<float>::quiet_NaN();

// A bad number in any one of the values fails the whole check.
TEST(Finite, EveryValueCountsWhateverItsKind)
{
    const struct {
        const char *name;
        bool expected;
        bool result;
    } cases[] = {
        {"one good vector", true, vko::finite(Vector3{1, -2, FLT_MAX})},
        {"good floats and vectors", true, vko::finite(0.5f, Vector3{}, -FLT_MAX, Vector3{3, 4, 5})},
        {"nan in z", false, vko::finite(Vector3{0, 0, NaN})},
        {"infinity in y", false, vko::finite(Vector3{0, -INF, 0})},
        {"first of three", false, vko::finite(INF, Vector3{}, 1.0f)},
        {"middle of three", false, vko::finite(1.0f, Vector3{NaN, 0, 0}, 1.0f)},
        {"last of three", false, vko::finite(1.0f, Vector3{}, -INF)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.result, c.expected);
    }
}

// The axes and translation are what a transform's check looks at; a general
// inverse is checked in every entry.
TEST(Finite, MatrixChecksTakeTheirEntries)
{
    const struct {
        int row;
        int column;
        bool nice;
        bool every_entry_nice;
    } cases[] = {
        {-1, -1, true, true}, // none bad
        {0, 0, false, false},
        {2, 1, false, false},
        {3, 2, false, false}, // translation
        {1, 3, true, false},  // fourth column
        {3, 3, true, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(::testing::Message() << "entry " << c.row << ", " << c.column);
        Matrix4 m;
        if (c.row >= 0)
            m.m[c.row][c.column] = NaN;
        EXPECT_EQ(vko::nice(m), c.nice);
        EXPECT_EQ(vko::every_entry_nice(m), c.every_entry_nice);
    }
}

} // namespace
