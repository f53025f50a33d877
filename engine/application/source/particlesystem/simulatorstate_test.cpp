/*
 * Checks the storage of effect variables end to end: declarations fill a SimulatorStateDefs, a
 * SimulatorStates copies its bytes for an instance, and a SimulatorStateAccess writes or finds one
 * value in that copy. The layout cases compare block offsets, total size, alignment and padding.
 * The access cases check that a write reaches the instance alone, and that a refused name or type
 * changes no byte. Errors are compared by their whole text, so a change of wording or of the
 * number in a message fails here.
 */
#include "particlesystem/simulatorstate.h"

#include "tests/support/errortext.h"
#include "veskox/utility/error.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <vector>
#include <string>

namespace {

using effects_tng::SimulatorStateAccess;
using effects_tng::SimulatorStateDefs;
using effects_tng::SimulatorStates;
using effects_tng::Vec4;
using vko::idstring;
using vko::testing::message_of;

const std::string SOURCE = "engine/application/source/particlesystem/particlesystem:";

// Two vec4 values make 32 bytes, one of the record sizes that declare accepts, with normal at
// offset 16.
struct Plane {
    Vec4 center;
    Vec4 normal;
};

// Simulator a keeps an opacity, simulator b a plane.
SimulatorStateDefs two_simulators()
{
    // The opacity takes bytes 0 to 3, padding runs to 16, and the plane takes 16 to 47, so the
    // data is 48 bytes long.
    SimulatorStateDefs defs;
    defs.declare(idstring("a"), 0.5f, {{idstring("opacity"), 0, "float"}});
    defs.declare(idstring("b"), Plane{{1, 2, 3, 4}, {0, 1, 0, 0}},
                 {{idstring("center"), 0, "vec4"}, {idstring("normal"), 16, "vec4"}});
    return defs;
}

float float_at(const uint8_t *p)
{
    // The bytes are copied out because a float must not be read through a pointer to bytes.
    float f;
    std::memcpy(&f, p, sizeof f);
    return f;
}

TEST(SimulatorState, BlocksStartAtMultiplesOfSixteen)
{
    struct Case {
        const char *name;
        std::function<void(SimulatorStateDefs &)> declare;
        std::vector<int32_t> offsets;
        size_t bytes;
    };
    const Case cases[] = {
        {"opacity then plane", [](SimulatorStateDefs &d) { d = two_simulators(); }, {0, 16}, 48},
        {"an empty declaration list",
         [](SimulatorStateDefs &d) {
             // The int ends at 4 and is padded to 16, and the eight bytes of b end at 24: nothing
             // is padded after the last block. Block b exists although it names no variable.
             d.declare(idstring("a"), int32_t(7), {{idstring("count"), 0, "int"}});
             d.declare(idstring("b"), vko::Vector2(1, 2), {});
         },
         {0, 16}, 24},
        {"two-float then four-byte",
         [](SimulatorStateDefs &d) {
             // Blocks end at 8, 20 and 48; the first two ends are rounded up to 16 and 32 for the
             // block that follows.
             d.declare(idstring("a"), vko::Vector2(1, 2), {{idstring("size"), 0, "vko::Vector2"}});
             d.declare(idstring("b"), 1.0f, {{idstring("opacity"), 0, "float"}});
             d.declare(idstring("c"), Vec4{}, {{idstring("accel"), 0, "vec4"}});
         },
         {0, 16, 32}, 48},
        {"nothing declared", [](SimulatorStateDefs &) {}, {}, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        SimulatorStateDefs defs;
        c.declare(defs);
        std::vector<int32_t> offsets;
        for (const effects_tng::SimulatorStateBlock &b : defs.blocks())
            offsets.push_back(b.offset);
        EXPECT_EQ(offsets, c.offsets);
        EXPECT_EQ(defs.data().size(), c.bytes);
        SimulatorStates states(defs);
        // No data means no allocation to compare, so the case ends before the alignment and
        // content checks.
        if (c.bytes == 0) {
            EXPECT_EQ(states.values(), nullptr);
            continue;
        }
        ASSERT_NE(states.values(), nullptr);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(states.values()) % 16, 0u);
        EXPECT_EQ(std::memcmp(states.values(), defs.data().data(), c.bytes), 0);
    }
    const SimulatorStateDefs defs = two_simulators();
    EXPECT_EQ(defs.blocks()[0].owner, idstring("a"));
    EXPECT_EQ(float_at(defs.data().data()), 0.5f);
    // Block b starts at 16 and the fourth float of its center lies 12 bytes further.
    EXPECT_EQ(float_at(defs.data().data() + 16 + 12), 4.0f);
    // The padding behind the four-byte opacity must be zero, not leftover memory, since instances
    // copy it too.
    for (size_t i = 4; i < 16; ++i)
        EXPECT_EQ(defs.data()[i], 0) << i;
}

TEST(SimulatorState, SetAndGetCheckNameAndType)
{
    struct Case {
        const char *name;
        size_t block;
        const char *variable;
        effects_tng::VariableType type;
        std::function<void(SimulatorStateAccess &, idstring, effects_tng::VariableType)> set;
        size_t changed_at; // offset in the data of the value written
        float expected;    // its first float
        const char *error;
    };
    using effects_tng::VARIABLE_FLOAT;
    using effects_tng::VARIABLE_VEC4;
    // Offsets count from the start of all data: normal lies 16 bytes into a block that starts at
    // 16, hence 32. A name is looked up in the chosen block alone, so center is unknown to block 0
    // although block 1 declares it.
    const Case cases[] = {
        {"float", 0, "opacity", VARIABLE_FLOAT, [](auto &a, idstring n, auto t) { a.set(n, t, 0.25f); }, 0, 0.25f,
         nullptr},
        {"four floats", 1, "normal", VARIABLE_VEC4, [](auto &a, idstring n, auto t) { a.set(n, t, Vec4{9, 8, 7, 6}); },
         32, 9.0f, nullptr},
        {"wrong type", 0, "opacity", VARIABLE_VEC4, [](auto &a, idstring n, auto t) { a.set(n, t, Vec4{9, 9, 9, 9}); },
         0, 0, "2088 offset_type.second == type Mismatching types for effect variable opacity"},
        {"name of the other block", 0, "center", VARIABLE_VEC4,
         [](auto &a, idstring n, auto t) { a.set(n, t, Vec4{9, 9, 9, 9}); }, 0, 0,
         "2087 _it->_lookup.has(name) Failure finding effect variable name center"},
        {"unknown name", 1, "radius", VARIABLE_FLOAT, [](auto &a, idstring n, auto t) { a.set(n, t, 9.0f); }, 0, 0,
         "2087 _it->_lookup.has(name) Failure finding effect variable name radius"},
    };
    // The instances and the access keep pointers to these defs, which therefore have to outlive
    // them.
    const SimulatorStateDefs defs = two_simulators();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        SimulatorStates states(defs);
        SimulatorStateAccess access(states.values(), defs, defs.blocks()[c.block]);
        if (c.error) {
            EXPECT_EQ(message_of<vko::ErrorWithCStack>([&] { c.set(access, idstring(c.variable), c.type); }),
                      SOURCE + c.error);
            EXPECT_EQ(message_of<vko::ErrorWithCStack>([&] { access.get(idstring(c.variable), c.type); }),
                      SOURCE + c.error);
            // Both set and get have failed by now, and the instance must still equal the mold byte
            // for byte.
            EXPECT_EQ(std::memcmp(states.values(), defs.data().data(), defs.data().size()), 0);
            continue;
        }
        c.set(access, idstring(c.variable), c.type);
        EXPECT_EQ(access.get(idstring(c.variable), c.type), states.values() + c.changed_at);
        EXPECT_EQ(float_at(states.values() + c.changed_at), c.expected);
        // The mold and the next instance keep the initial value.
        SimulatorStates next(defs);
        EXPECT_EQ(std::memcmp(next.values(), defs.data().data(), defs.data().size()), 0);
        // Guards the case itself: if the value written equalled the initial one, the comparison
        // above could not notice a write into the mold.
        EXPECT_NE(float_at(defs.data().data() + c.changed_at), c.expected);
    }
}

TEST(SimulatorState, DeclarationsTakeTheLastOffsetAndRefuseUnknownTypes)
{
    SimulatorStateDefs defs;
    struct Record {
        float first;
        float second;
    };
    // The second entry wins as a whole, offset 4 together with type int; keeping the float of the
    // first would mix two declarations.
    defs.declare(idstring("a"), Record{1, 2}, {{idstring("v"), 0, "float"}, {idstring("v"), 4, "int"}});
    const effects_tng::SimulatorVariable *v = defs.find(defs.blocks()[0], idstring("v"));
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->offset, 4);
    EXPECT_EQ(v->type, effects_tng::VARIABLE_INT);
    EXPECT_EQ(defs.blocks()[0].variable_count, 1u) << "one name, declared twice";
    struct Case {
        const char *type;
        int32_t code;
    };
    const Case types[] = {{"int", 0}, {"float", 1}, {"vko::Vector2", 2}, {"vec4", 3}};
    for (const Case &c : types) {
        SCOPED_TRACE(c.type);
        EXPECT_EQ(effects_tng::variable_type_from_name(c.type), c.code);
    }
    EXPECT_EQ(message_of<vko::ErrorWithCStack>(
                  [&] { defs.declare(idstring("b"), 1.0f, {{idstring("w"), 0, "double"}}); }),
              SOURCE + "2012 false Unknown effect variable type double");
    // A Vector2 needs 8 bytes and the record has 4, so 0 + 8 exceeds it.
    EXPECT_EQ(message_of<vko::ErrorWithCStack>(
                  [&] { defs.declare(idstring("b"), 1.0f, {{idstring("w"), 0, "vko::Vector2"}}); }),
              SOURCE + "2041 offset + size <= record size Effect variable outside its simulator's record w");
    // A refused declaration adds no block.
    EXPECT_EQ(defs.blocks().size(), 1u);
    // Still the 8 bytes of the first record: padding to 16 before checking the declaration would
    // show up here.
    EXPECT_EQ(defs.data().size(), 8u);
}

} // namespace
