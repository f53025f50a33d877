/*
 * Pins the exact texts and fallbacks of bounded and the nesting of DataFileScope. The refusal is
 * tried both outside a script call, where the captured ERR channel must hold the line, and inside
 * one, where the exception must carry the text and the channel must stay empty.
 */
#include "utility/databound.h"

#include "tests/support/channelcapture.h"
#include "tests/support/errortext.h"
#include "tests/support/scriptcall.h"
#include "veskox/utility/debugstream.h"
#include "veskox/utility/error.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace {

using vko::DataNumber;
using vko::bounded;
using vko::testing::ChannelCapture;

const DataNumber ITERATIONS{"[Test]", "iterations of arm", "data/def.xml"};

TEST(DataBound, ANumberWithinItsBoundsPassesSilently)
{
    ChannelCapture err(vko::ERR);
    // Both ends belong to the range: 1 and 1000 come back themselves, not the fallback 7.
    EXPECT_EQ(bounded(ITERATIONS, 1, 1, 1000, 7), 1);
    EXPECT_EQ(bounded(ITERATIONS, 1000, 1, 1000, 7), 1000);
    EXPECT_EQ(bounded(ITERATIONS, std::numeric_limits<int32_t>::lowest(), std::numeric_limits<int32_t>::lowest(),
                      1000, 7),
              std::numeric_limits<int32_t>::lowest());
    EXPECT_FLOAT_EQ(bounded(ITERATIONS, 0.001f, 0.001f, std::numeric_limits<float>::max(), 1.0f), 0.001f);
    EXPECT_EQ(err.text(), "");
}

// Outside a script's call: one line naming the file, the value and the
// bound, and the caller's fallback.
TEST(DataBound, OutsideAScriptCallTheLineNamesFileValueAndBoundAndTheFallbackIsUsed)
{
    // As the high bound this means no upper limit, which selects the "at least" wording for a NaN.
    const float most = std::numeric_limits<float>::max();
    // A NaN fails every comparison in bounded, so its wording depends on the bounds alone: 1 to
    // 1000 names both, a high at the type's maximum names only the low, a low at the type's lowest
    // names only the high.
    struct Case {
        const char *name;
        // 2e9f is whole and below 1e15, so number_text writes 2000000000 in full; 1e-9f is not
        // whole and keeps the stream's form 1e-09.
        float value, low, high, fallback;
        const char *line;
    } cases[] = {
        {"above", 2e9f, 1, 1000, 1000, "[Test] iterations of arm 2000000000 in data/def.xml is above its bound 1000; 1000 is used\n"},
        {"below", 1e-9f, 0.001f, most, 0.001f,
         "[Test] iterations of arm 1e-09 in data/def.xml is below its bound 0.001; 0.001 is used\n"},
        {"not a number, two sides", std::nanf(""), 1, 1000, 1,
         "[Test] iterations of arm nan in data/def.xml is not within its bounds 1 to 1000; 1 is used\n"},
        {"not a number, at least", std::nanf(""), 0.001f, most, 0.001f,
         "[Test] iterations of arm nan in data/def.xml is not within its bound of at least 0.001; 0.001 is used\n"},
        {"not a number, at most", std::nanf(""), std::numeric_limits<float>::lowest(), 100, 100,
         "[Test] iterations of arm nan in data/def.xml is not within its bound of at most 100; 100 is used\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A new capture for each case, so the text compared is that case's line alone.
        ChannelCapture err(vko::ERR);
        EXPECT_EQ(bounded(ITERATIONS, c.value, c.low, c.high, c.fallback), c.fallback);
        EXPECT_EQ(err.text(), c.line);
    }
    ChannelCapture err(vko::ERR);
    EXPECT_EQ(bounded(DataNumber{"[Test]", "weight", ""}, -5, 0, 10, 0), 0);
    EXPECT_EQ(err.text(), "[Test] weight -5 is below its bound 0; 0 is used\n"); // no file known: none named
}

// On a script's call the same text fails the call, and nothing is logged.
TEST(DataBound, OnAScriptCallTheRefusalIsADataErrorWithTheText)
{
    ChannelCapture err(vko::ERR);
    {
        const vko::testing::InScriptCall call;
        // A number within its bounds returns before the script call is looked at.
        EXPECT_EQ(bounded(ITERATIONS, 5, 1, 1000, 7), 5);
        EXPECT_EQ(vko::testing::message_of<vko::DataError>([] { bounded(ITERATIONS, 2000000000, 1, 1000, 1000); }),
                  "[Test] iterations of arm 2000000000 in data/def.xml is above its bound 1000");
    }
    // The same number now gives the fallback. The single line expected below also shows that the
    // refusal thrown inside the call logged nothing.
    EXPECT_EQ(bounded(ITERATIONS, 2000000000, 1, 1000, 1000), 1000); // the call has ended
    EXPECT_EQ(err.text(), "[Test] iterations of arm 2000000000 in data/def.xml is above its bound 1000; 1000 is used\n");
}

TEST(DataBound, TheInnermostScopeNamesTheFileBeingRead)
{
    EXPECT_EQ(vko::data_file_in_reading(), "");
    {
        vko::DataFileScope outer("data/a.xml");
        EXPECT_EQ(vko::data_file_in_reading(), "data/a.xml");
        {
            vko::DataFileScope inner("data/b.xml");
            EXPECT_EQ(vko::data_file_in_reading(), "data/b.xml");
        }
        // The inner scope's destructor put the outer one back.
        EXPECT_EQ(vko::data_file_in_reading(), "data/a.xml");
    }
    EXPECT_EQ(vko::data_file_in_reading(), "");
}

} // namespace
