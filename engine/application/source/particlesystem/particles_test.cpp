/*
 * Tests the access checks, the slot derivation, the record layout and the lookup functions of the
 * particle records. Most tests walk a table of named cases, with SCOPED_TRACE putting the case
 * name into a failure message. Raised errors are turned into strings by message_of and compared
 * whole, so source name, line number, condition and message are all pinned. A change to any of
 * those texts in the code under test has to be matched here.
 */
#include "particlesystem/particles.h"

#include "tests/support/errortext.h"
#include "veskox/utility/error.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace {

using effects_tng::Accessor;
using effects_tng::AccessList;
using vko::testing::message_of;

// Each case is one list judged alone by Accessor::consistent, covering the six patterns and the
// empty list.
TEST(ParticleAccess, ConsistencyFollowsTheWritesBeforeEachRead)
{
    struct Case {
        const char *name;
        AccessList list;
        bool consistent;
    };
    // The partial-write cases form a pair: WRITE_SOME passes alone because it needs nothing
    // written before, yet a READ after it fails because it marks nothing as written.
    const Case cases[] = {
        {"write then read", {{Accessor::WRITE, effects_tng::POSITION}, {Accessor::READ, effects_tng::POSITION}}, true},
        {"read then write", {{Accessor::READ, effects_tng::POSITION}, {Accessor::WRITE, effects_tng::POSITION}}, false},
        {"partial write", {{Accessor::WRITE_SOME, effects_tng::AGE}, {Accessor::READ, effects_tng::AGE}}, false},
        {"read-write first", {{Accessor::READ_WRITE, effects_tng::VELOCITY}}, false},
        {"read-write-some first", {{Accessor::READ_WRITE_SOME, effects_tng::VELOCITY}}, false},
        {"write-read marks", {{Accessor::WRITE_READ, effects_tng::SIZE}, {Accessor::READ_WRITE, effects_tng::SIZE}}, true},
        {"read-write keeps it", {{Accessor::WRITE, effects_tng::AGE}, {Accessor::READ_WRITE, effects_tng::AGE},
                                 {Accessor::READ, effects_tng::AGE}}, true},
        {"other channel", {{Accessor::WRITE, effects_tng::POSITION}, {Accessor::READ, effects_tng::VELOCITY}}, false},
        {"partial write alone", {{Accessor::WRITE_SOME, effects_tng::AGE}}, true},
        {"empty", {}, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Accessor::consistent(c.list), c.consistent);
    }
}

// Runs the three-stack check, where writes carry over from one stack to the next but never back to
// an earlier one.
TEST(ParticleAccess, TheFirstStackReadingUnwrittenChannelsIsNamed)
{
    const AccessList writes = {{Accessor::WRITE, effects_tng::POSITION}, {Accessor::WRITE, effects_tng::AGE}};
    const AccessList reads_position = {{Accessor::READ, effects_tng::POSITION}};
    const AccessList reads_size = {{Accessor::READ, effects_tng::SIZE}};
    const AccessList writes_size = {{Accessor::WRITE, effects_tng::SIZE}};
    struct Case {
        const char *name;
        AccessList initializer, simulator, visualizer;
        // Null when the lists are consistent and nothing should be raised; otherwise the error
        // text after the source name.
        const char *error;
    };
    const std::string head = "engine/application/source/particlesystem/particlesystem:";
    // The order of cases matters too: the first leaves POSITION and AGE in the check's per-thread
    // list, so the second, whose initializer reads POSITION at once, would raise nothing if that
    // list were not cleared between calls.
    const Case cases[] = {
        {"all written", writes, reads_position, reads_position, nullptr},
        {"initializer", reads_position, writes, writes, "1362 Accessor::consistent(pattern) Initializer reads from "
                                                        "channels before they have been written"},
        {"simulator reads what only the visualizer writes", writes, reads_size, writes_size,
         "1366 Accessor::consistent(pattern) Simulator reads from channels before they have been written"},
        {"visualizer", writes, reads_position, reads_size,
         "1371 Accessor::consistent(pattern) Visualizer reads from channels before they have been written"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string got = message_of<vko::ErrorWithCStack>(
            [&] { effects_tng::check_access_lists(c.initializer, c.simulator, c.visualizer); });
        // head is a std::string, so both branches become strings and the comparison is by content.
        // "(nothing raised)" is what message_of is expected to return when the call completes.
        EXPECT_EQ(got, c.error ? head + c.error : "(nothing raised)");
    }
}

// Shows that channels are listed once while index lists keep one slot per entry, repeats included.
TEST(ParticleLayout, SlotsFollowTheFirstUseAndRepeatPerStack)
{
    const AccessList initializer = {{Accessor::WRITE, effects_tng::POSITION}, {Accessor::WRITE, effects_tng::AGE}};
    // AGE already has slot 1 from the initializer and VELOCITY is new, taking slot 2; the second
    // use of AGE gives 1 again, hence 1, 2, 1.
    const AccessList simulator = {{Accessor::READ_WRITE, effects_tng::AGE},
                                  {Accessor::WRITE, effects_tng::VELOCITY},
                                  {Accessor::READ, effects_tng::AGE}};
    // VELOCITY and POSITION are found at slots 2 and 0, and only COLOR is new, taking slot 3.
    const AccessList visualizer = {{Accessor::READ, effects_tng::VELOCITY},
                                   {Accessor::READ, effects_tng::POSITION},
                                   {Accessor::WRITE, effects_tng::COLOR}};
    const effects_tng::ChannelLayout layout = effects_tng::derive_channel_layout(initializer, simulator, visualizer);
    EXPECT_EQ(layout.channels, (std::vector<int32_t>{effects_tng::POSITION, effects_tng::AGE,
                                                     effects_tng::VELOCITY, effects_tng::COLOR}));
    EXPECT_EQ(layout.initializer_indices, (std::vector<int32_t>{0, 1}));
    EXPECT_EQ(layout.simulator_indices, (std::vector<int32_t>{1, 2, 1}));
    EXPECT_EQ(layout.visualizer_indices, (std::vector<int32_t>{2, 0, 3}));
}

// Checks the computed numbers against hand-worked layouts, then writes through the block to
// exercise the addresses they lead to.
TEST(ParticleLayout, OffsetsAndStrideKeepEachChannelAligned)
{
    struct Case {
        const char *name;
        std::vector<int32_t> layout;
        std::vector<int32_t> offsets;
        int32_t stride;
        int32_t alignment;
    };
    using namespace effects_tng;
    // For AGE, SIZE, OPACITY: AGE ends at 4, SIZE moves up to 8 and ends at 16, OPACITY ends at
    // 20, and the stride rounds up to 24 for alignment 8. COLOR shows its 12 bytes at alignment
    // 16: OPACITY fits behind it at 12, giving a stride of 16, while AGE in front pushes it to 16.
    const Case cases[] = {
        {"position velocity age size", {POSITION, VELOCITY, AGE, SIZE}, {0, 16, 32, 40}, 48, 16},
        {"age position", {AGE, POSITION}, {0, 16}, 32, 16},
        {"age position opacity", {AGE, POSITION, OPACITY}, {0, 16, 32}, 48, 16},
        {"colour after age", {AGE, COLOR}, {0, 16}, 32, 16},
        {"colour then opacity", {COLOR, OPACITY}, {0, 12}, 16, 16},
        {"size after age", {AGE, SIZE, OPACITY}, {0, 8, 16}, 24, 8},
        {"floats only", {AGE, WIDTH}, {0, 4}, 8, 4},
        {"history slots", {position_slot(20), world_rotation_slot(0), AGE}, {0, 16, 32}, 48, 16},
    };
    for (const Case &c : cases) {
        // Layout numbers must not depend on the capacity. Zero is a valid capacity, and its memory
        // pointer must be aligned as well; seven reaches records beyond the first.
        for (const int32_t capacity : {0, 1, 7}) {
            SCOPED_TRACE(std::string(c.name) + " x" + std::to_string(capacity));
            Particles particles(capacity, c.layout);
            EXPECT_EQ(particles.offsets(), c.offsets);
            EXPECT_EQ(particles.stride(), c.stride);
            EXPECT_EQ(particles.alignment(), c.alignment);
            EXPECT_EQ(particles.capacity(), capacity);
            EXPECT_EQ(reinterpret_cast<uintptr_t>(particles.memory()) % static_cast<uintptr_t>(c.alignment), 0u);
            // Every byte of the block is the block's own.
            for (int32_t i = 0; i < capacity; ++i)
                for (size_t s = 0; s < c.layout.size(); ++s)
                    particles.at<float>(i, static_cast<int32_t>(s)) = static_cast<float>(i);
            // With capacity 0 there is no last record, and index -1 would lie before the block.
            // For capacity 7 the value read back is 6.
            if (capacity > 0) {
                EXPECT_EQ(particles.at<float>(capacity - 1, 0), static_cast<float>(capacity - 1));
            }
        }
    }
}

// Successful lookups and raised errors are held in separate tables, as the first compare a
// returned text and the second the message of an error.
TEST(ParticleChannels, TextsSizesAndTheirErrors)
{
    struct Case {
        const char *name;
        std::function<std::string()> call;
        const char *expected; // the answer, or the whole error text
    };
    const std::string particles = "engine/application/source/particlesystem/particles:";
    const std::string system = "engine/application/source/particlesystem/particlesystem:";
    // Joins both numbers into one text, such as 12/16 for COLOR, so that size checks fit the same
    // table as the name checks.
    auto size_of = [](int32_t channel) {
        const effects_tng::ChannelSize s = effects_tng::channel_size_alignment(channel);
        return std::to_string(s.size) + "/" + std::to_string(s.alignment);
    };
    auto raised = [](const std::function<void()> &call) { return message_of<vko::ErrorWithCStack>(call); };
    // The channel numbers sit at the edges of the table's runs: 13 and 14 where the history slots
    // begin, 34 and 36 on either side of the number that is no channel, and 57 at the end.
    const Case cases[] = {
        {"0", [] { return std::string(effects_tng::channel_text(0)); }, "POSITION"},
        {"13", [] { return std::string(effects_tng::channel_text(13)); }, "FAR_RANGE"},
        {"14", [] { return std::string(effects_tng::channel_text(14)); }, "POSITION0"},
        {"34", [] { return std::string(effects_tng::channel_text(34)); }, "POSITION20"},
        {"36", [] { return std::string(effects_tng::channel_text(36)); }, "WORLD_ROTATION0"},
        {"56", [] { return std::string(effects_tng::channel_text(56)); }, "WORLD_ROTATION20"},
        {"57", [] { return std::string(effects_tng::channel_text(57)); }, "WIDTH"},
        {"size 7", [&] { return size_of(7); }, "12/16"},
        {"size 5", [&] { return size_of(5); }, "8/8"},
        {"size 57", [&] { return size_of(57); }, "4/4"},
        {"size 36", [&] { return size_of(36); }, "16/16"},
        {"pattern 0", [] { return std::string(effects_tng::access_pattern_text(0)); }, "READ"},
        {"pattern 3", [] { return std::string(effects_tng::access_pattern_text(3)); }, "READ_WRITE_SOME"},
        {"pattern 5", [] { return std::string(effects_tng::access_pattern_text(5)); }, "WRITE_SOME"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.call(), c.expected);
    }
    // Holds calls that must raise; whatever they would return is dropped.
    struct Failure {
        const char *name;
        std::function<void()> call;
        std::string error;
    };
    // Numbers just outside each range are tried on the lookups, and 35 separately since its error
    // has its own line. In the layout with 35, AGE is placed first and the error then comes from
    // channel_size_alignment, not from the constructor's own checks. The last case asks for 2^27 +
    // 1 records of 16 bytes, 16 bytes over the limit, while capacity -1 gives -4 bytes and is
    // caught by its sign.
    const Failure failures[] = {
        {"text 35", [] { effects_tng::channel_text(35); }, particles + "26 false Programmer error"},
        {"size 35", [] { effects_tng::channel_size_alignment(35); }, particles + "59 false Programmer error"},
        {"text 58", [] { effects_tng::channel_text(58); }, particles + "24 false Unhandled particle component enum"},
        {"text -1", [] { effects_tng::channel_text(-1); }, particles + "24 false Unhandled particle component enum"},
        {"size 58", [] { effects_tng::channel_size_alignment(58); },
         particles + "57 false No size/alignment set for channel type"},
        {"pattern 6", [] { effects_tng::access_pattern_text(6); }, system + "1241 false Unhandled Accessor enum"},
        {"pattern -1", [] { effects_tng::access_pattern_text(-1); }, system + "1241 false Unhandled Accessor enum"},
        {"empty layout", [] { effects_tng::Particles(4, {}); },
         particles + "83 components.size() != 0 Cannot create particles with empty component list"},
        {"layout with 35", [] { effects_tng::Particles(4, {effects_tng::AGE, 35}); },
         particles + "59 false Programmer error"},
        {"negative capacity", [] { effects_tng::Particles(-1, {effects_tng::AGE}); },
         particles + "91 capacity >= 0 && bytes <= 2^31 Particle block too large"},
        {"above 2^31 bytes", [] { effects_tng::Particles((1 << 27) + 1, {effects_tng::POSITION}); },
         particles + "91 capacity >= 0 && bytes <= 2^31 Particle block too large"},
    };
    for (const Failure &f : failures) {
        SCOPED_TRACE(f.name);
        EXPECT_EQ(raised(f.call), f.error);
    }
}

} // namespace
