#include "particlesystem/simulators.h"

#include "particlesystem/particlesystem.h"
#include "tests/support/errortext.h"
#include "veskox/utility/error.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using vko::idstring;
using vko::testing::message_of;
using FusedIntegrator = effects_tng::VelocityIntegratorSimulator<
    effects_tng::AgerSimulator<effects_tng::TeleporterSimulator<effects_tng::SimulatorStackBase>>>;

// A simulator description: one element per name, the first with the
// channel attribute unless it is null.
std::unique_ptr<vko::XMLNode> description(const std::vector<const char *> &names, const char *channel)
{
    auto root = std::make_unique<vko::XMLNode>();
    root->make_element(idstring("simulators"));
    for (const char *name : names) {
        auto element = std::make_unique<vko::XMLNode>();
        element->make_element(idstring(name));
        if (channel && root->children().empty())
            element->add_parameter(idstring("channel"), channel);
        root->append_child(std::move(element));
    }
    return root;
}

// Input modes and the velocity integrator's channel, as effect definitions
// give them: each case either parses a mode or configures the fused stack.
TEST(ParticleInputs, ModesAndTheVelocityIntegratorChannel)
{
    struct Case {
        const char *name;
        const char *mode;                 // parse this mode, or
        std::vector<const char *> stack;  // configure the fused integrator on these elements
        const char *channel;
        int expected;                     // the mode, or 1 for a local integrator
        size_t cursor_after;              // elements passed
        const char *error;
    };
    const Case cases[] = {
        {"channel", "channel", {}, nullptr, 0, 0, nullptr},
        {"scaled_channel", "scaled_channel", {}, nullptr, 1, 0, nullptr},
        {"constant", "constant", {}, nullptr, 2, 0, nullptr},
        {"keys", "keys", {}, nullptr, 3, 0, nullptr},
        {"bogus", "bogus", {}, nullptr, 0, 0, "particlesystem:277 false Unrecognized input mode bogus"},
        {"foo", "foo", {}, nullptr, 0, 0, "particlesystem:277 false Unrecognized input mode foo"},
        {"empty", "", {}, nullptr, 0, 0, "particlesystem:277 false Unrecognized input mode "},
        {"world", nullptr, {"velocityintegrator", "ager", "teleporter"}, "world", 0, 3, nullptr},
        {"local", nullptr, {"velocityintegrator", "ager", "teleporter", "next"}, "local", 1, 3, nullptr},
        {"no channel", nullptr, {"velocityintegrator", "ager", "teleporter"}, nullptr, 0, 0,
         "simulators:873 had Missing channel parameter for velocity integrator"},
        {"no elements", nullptr, {}, "world", 0, 0,
         "simulators:873 had Missing channel parameter for velocity integrator"},
        {"ends early", nullptr, {"velocityintegrator"}, "world", 0, 1, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        if (c.mode) {
            if (c.error)
                EXPECT_EQ(message_of<vko::ErrorWithCStack>([&] { effects_tng::input_mode_from_name(idstring(c.mode)); }),
                          c.error);
            else
                EXPECT_EQ(effects_tng::input_mode_from_name(idstring(c.mode)), c.expected);
            continue;
        }
        const std::unique_ptr<vko::XMLNode> root = description(c.stack, c.channel);
        effects_tng::DescriptionCursor cursor = root->first_child(vko::XMLNode::ELEMENT);
        FusedIntegrator simulator;
        if (c.error) {
            EXPECT_EQ(message_of<vko::ErrorWithCStack>([&] { simulator.configure(cursor); }), c.error);
            continue;
        }
        simulator.configure(cursor);
        EXPECT_EQ(simulator.local(), c.expected == 1);
        effects_tng::DescriptionCursor expected = root->first_child(vko::XMLNode::ELEMENT);
        for (size_t i = 0; i < c.cursor_after; ++i)
            ++expected;
        EXPECT_TRUE(cursor == expected);
    }
}
} // namespace
