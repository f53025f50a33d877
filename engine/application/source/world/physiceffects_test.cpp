/*
 * Checks how effect files are loaded, by writing XML to a disk-backed file system, letting an
 * EffectManager read the directory and looking at the result. What counts is both the definitions
 * left in the manager and the text written on the ERR and WRN channels. The fixture shares one
 * manager between its helpers, so files have to be written before load() and looked up after it.
 * The message table instead gives each case a file system and manager of its own. The last test
 * needs no files and drives the manager's compiler and evaluator directly.
 */
#include "world/physiceffects.h"

#include "world/physiceffectmanager.h"
#include "world/physiceffectshapes.h"

#include "tests/support/channelcapture.h"
#include "tests/support/diskvfs.h"
#include "veskox/utility/debugstream.h"
#include "veskox/xml/expression.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

namespace {

using namespace vko::PhysicsEffects;
using vko::idstring;
using vko::Vector3;

// An effects directory on disk, read by a manager of no World.
class EffectFiles : public ::testing::Test {
protected:
    // The path is relative to the effects directory: "sub/p_c.xml" lands in data/effects/sub.
    void write(const std::string &path, const std::string &text) { files.dir.write("data/effects/" + path, text); }
    // What the directory's load wrote on ERR and WRN.
    void load()
    {
        // The captures live for this call alone, so their texts are copied into the members before
        // they go. A second load() would replace both texts.
        vko::testing::ChannelCapture err(vko::ERR), wrn(vko::WRN);
        // Given with backslashes, while the messages name the files with forward slashes, as in
        // /data/effects/p_broken.xml.
        manager.load_directory("\\data\\effects\\");
        errors = err.text();
        warnings = wrn.text();
    }
    // Programs are evaluated by the evaluator of the manager that compiled them.
    float evaluate(const vko::ExpressionProgram &program) { return manager.evaluator().evaluate_float(program); }
    // Null on any of three misses: no such effect, an index past its kept actions, or an action of
    // another kind. Tests assert on the pointer before they go through it.
    template <class Kind> Kind *applied(const char *effect, size_t index)
    {
        Effect *found = manager.find_effect(idstring(effect));
        if (found == nullptr || index >= found->applied_actions.size())
            return nullptr;
        return dynamic_cast<Kind *>(found->applied_actions[index].get());
    }

    // Declared before the manager, so it is set up first and destroyed last.
    vko::testing::DiskVFS files;
    EffectManager manager{nullptr};
    std::string errors, warnings;
};

TEST_F(EffectFiles, OnlyLowerCasePrefixedFilesOfTheDirectoryAndItsChildrenLoadEachOnce)
{
    const std::string a = R"(<effects><effect name="a"/></effects>)";
    write("p_a.xml", a);
    // The compiled form of the same file beside it: counted once, by the .xml name.
    files.dir.write("compiled/win32/data/effects/p_a.xmb", "not a compiled file");
    files.set_age("compiled/win32/data/effects/p_a.xmb", -3600);
    // Differs from a loadable name by the capital P alone; the next one lacks the underscore.
    write("P_b.xml", R"(<effects><effect name="b"/></effects>)");
    write("px.xml", R"(<effects><effect name="x"/></effects>)");
    write("sub/p_c.xml", R"(<effects><effect name="c"/></effects>)");
    // Two levels down, where p_c.xml is one: children of the directory are searched, their
    // children are not.
    write("sub/deep/p_d.xml", R"(<effects><effect name="d"/></effects>)");
    // The root element is never closed, so the effect inside it must not be registered either.
    write("p_broken.xml", R"(<effects><effect name="broken"/>)"); // adds nothing; the others still load
    load();
    // rfind from position 0 compared with 0 means "begins with"; the parser's own reason after the
    // colon is left open.
    EXPECT_EQ(errors.rfind("[PhysicEffectManager] Skipped /data/effects/p_broken.xml: ", 0), 0u) << errors;
    // One line in all: the files passed over because of their name or depth are not reported.
    EXPECT_EQ(vko::testing::count_of(errors, "\n"), 1u) << errors;
    const struct {
        const char *name;
        // The number the manager gives the effect, -1 when it has none. The directory's own file
        // comes before the one in the child directory, hence 0 for a and 1 for c.
        int32_t index;
    } cases[] = {{"a", 0}, {"c", 1}, {"b", -1}, {"x", -1}, {"d", -1}, {"broken", -1}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(manager.effect_index(idstring(c.name)), c.index);
    }
    // Two effects were loaded, so 2 is the first number past the end and has to give the empty
    // name.
    EXPECT_EQ(manager.effect_name(2), idstring());
}

// Text after the last newline is dropped: "x\ny\n" gives x and y, "x\ny" gives x alone. An
// expected message therefore has to end in a newline to be counted.
std::vector<std::string> split_lines(const std::string &text)
{
    std::vector<std::string> lines;
    for (size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1)
        lines.push_back(text.substr(at, end - at));
    return lines;
}

// Each case a directory of its own, one file in it; each line written
// begins with the line expected.
TEST(EffectFileMessages, LoadMessagesAndWhatEachLeaves)
{
    // The errors hold one expected beginning per line, the warnings the exact text of the whole
    // channel. The check then looks at what the load left in the manager.
    struct Case {
        const char *what;
        const char *text;
        const char *errors;
        const char *warnings;
        std::function<void(EffectManager &)> check;
    };
    const Case cases[] = {
        {"unknown tag at file level", R"(<effects><gust/><effect name="e"/></effects>)",
         "[PhysicEffectManager] Unknown tag gust\n", "",
         [](EffectManager &m) { EXPECT_NE(m.find_effect(idstring("e")), nullptr); }},
        {"unknown tag inside an effect",
         R"(<effects><push name="p"/><effect name="e"><gust/><unit action="p"/></effect></effects>)",
         "[PhysicEffectManager] Unknown tag gust\n", "",
         [](EffectManager &m) { EXPECT_EQ(m.find_effect(idstring("e"))->applied_actions.size(), 1u); }},
        {"water_shape", R"(<effects><water_shape name="w"/></effects>)", "[PhysicEffect] Unknown shape: water_shape\n",
         "", [](EffectManager &m) { EXPECT_EQ(m.find_shape(idstring("w"), false), nullptr); }},
        {"duplicate action", R"(<effects><push name="p" mass="1"/><push name="p" mass="7"/></effects>)", "",
         "[PhysicEffect] Duplicate action name in /data/effects/p_case.xml: p\n",
         [](EffectManager &m) {
             // The later definition replaces the earlier under the same name, so the mass is 7 and
             // not 1.
             auto *push = dynamic_cast<PushAction *>(m.find_action(idstring("p")));
             ASSERT_NE(push, nullptr);
             EXPECT_EQ(m.evaluator().evaluate_float(push->mass), 7.0f);
         }},
        {"duplicate shape", R"(<effects><sphere name="s" radius="1"/><sphere name="s" radius="9"/></effects>)", "",
         "[PhysicEffect] Duplicate shape name in /data/effects/p_case.xml: s\n",
         [](EffectManager &m) {
             // Shapes follow the same rule as actions: the last one read is found.
             auto *sphere = dynamic_cast<SphereShape *>(m.find_shape(idstring("s"), false));
             ASSERT_NE(sphere, nullptr);
             EXPECT_EQ(m.evaluator().evaluate_float(sphere->radius), 9.0f);
         }},
        {"duplicate effect", R"(<effects><effect name="e"/><effect name="f"/><effect name="e"/></effects>)",
         "[PhysicEffect] Duplicate effect name e\n", "",
         [](EffectManager &m) {
             // A name leads to the last effect carrying it: e, f, e get the numbers 0, 1 and 2,
             // and "e" gives 2. Unlike a repeated action or shape, this is written on ERR, not
             // WRN.
             EXPECT_EQ(m.effect_index(idstring("e")), 2);
             EXPECT_EQ(m.effect_name(0), idstring("e")); // both kept
         }},
        {"world action of an unknown shape",
         R"(<effects><push name="p"/><effect name="e"><world action="p" shape="nowhere"/></effect></effects>)",
         "[PhysicEffectManager] Cannot find shape nowhere\n", "",
         [](EffectManager &m) { EXPECT_TRUE(m.find_effect(idstring("e"))->applied_actions.empty()); }},
        {"unit action of an unknown action", R"(<effects><effect name="e"><unit action="none"/></effect></effects>)",
         "", "", [](EffectManager &m) { EXPECT_TRUE(m.find_effect(idstring("e"))->applied_actions.empty()); }},
        {"unit action of an action defined after it",
         R"(<effects><effect name="e"><unit action="p"/></effect><push name="p"/></effects>)", "", "",
         [](EffectManager &m) { EXPECT_TRUE(m.find_effect(idstring("e"))->applied_actions.empty()); }},
        {"a file that does not parse", R"(<effects><effect name="e"/>)",
         "[PhysicEffectManager] Skipped /data/effects/p_case.xml: \n", "",
         [](EffectManager &m) { EXPECT_EQ(m.find_effect(idstring("e")), nullptr); }},
        {"a slot past 63", R"(<effects><sphere name="s" slots="1 64"/><water name="w" no_drift_slots="-1"/>
                                         <effect name="e"/></effects>)",
         "[PhysicEffectManager] Skipped sphere in /data/effects/p_case.xml: \n"
         "[PhysicEffectManager] Skipped water in /data/effects/p_case.xml: \n",
         "",
         [](EffectManager &m) {
             // One bad slot costs the whole definition, even beside a good one as in "1 64", but
             // the effect after them in the same file still loads.
             EXPECT_EQ(m.find_shape(idstring("s"), false), nullptr);
             EXPECT_EQ(m.find_action(idstring("w")), nullptr);
             EXPECT_NE(m.find_effect(idstring("e")), nullptr);
         }},
        {"a force field radius that is no finite number",
         R"(<effects><effect name="e"><force_field start_radius="nan"/></effect>
                     <effect name="f"><force_field end_radius="-1e39"/></effect><effect name="g"/></effects>)",
         "[PhysicEffectManager] Skipped effect in /data/effects/p_case.xml: the force_field's start_radius \"nan\" is "
         "not a finite number\n"
         "[PhysicEffectManager] Skipped effect in /data/effects/p_case.xml: the force_field's end_radius \"-1e39\" is "
         "not a finite number\n",
         "",
         [](EffectManager &m) {
             // The exception leaves Effect::read, so the effect goes and not just its field.
             // "-1e39" is a valid double but too large for a float, which makes it infinite.
             EXPECT_EQ(m.find_effect(idstring("e")), nullptr);
             EXPECT_EQ(m.find_effect(idstring("f")), nullptr);
             // The load goes on after a skipped effect.
             EXPECT_NE(m.find_effect(idstring("g")), nullptr);
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // A file system and manager per case, so that names and effect numbers start from nothing.
        vko::testing::DiskVFS own;
        own.dir.write("data/effects/p_case.xml", c.text);
        EffectManager fresh(nullptr);
        // Started after the manager is built, so that its construction adds no text. Both texts
        // are compared before the check runs, which keeps anything its lookups might write out of
        // them.
        vko::testing::ChannelCapture err(vko::ERR), wrn(vko::WRN);
        fresh.load_directory("\\data\\effects\\");
        const std::vector<std::string> written = split_lines(err.text()), expected = split_lines(c.errors);
        EXPECT_EQ(written.size(), expected.size()) << err.text();
        // A different number of lines has already failed above without stopping the test, so the
        // loop keeps to the shorter list.
        for (size_t i = 0; i < std::min(written.size(), expected.size()); ++i)
            EXPECT_EQ(written[i].rfind(expected[i], 0), 0u) << err.text();
        // Compared whole, because the expected warnings have no open-ended reason in them.
        EXPECT_EQ(wrn.text(), c.warnings);
        c.check(fresh);
    }
}

TEST_F(EffectFiles, ActionsAndAppliedActionsKeepWhatTheyRead)
{
    // The first force_field carries an "action" and an "at" on purpose, to show that they are
    // ignored. The actions and the shape stand before the effect because names are resolved as it
    // is read.
    write("p_defs.xml", R"(<effects>
        <push name="written_zero" delay="0.0"/>
        <push name="zero" delay="0"/>
        <push name="plain"/>
        <sphere name="ball"/>
        <effect name="e">
            <body action="plain" body="hull"/>
            <world action="plain" shape="ball"/>
            <force_field action="plain" at="3" duration="2*t" start_radius="150" end_radius="500" force="300"
                         target_velocity="250" noise="40"/>
            <force_field type="capsule"/>
            <force_field type="ring"/>
        </effect>
    </effects>)");
    load();
    // The field without a type and the capsule bring no warning; "ring" alone does.
    EXPECT_EQ(warnings, "[PhysicEffect] Unknown force_field type ring in effect e, read as explosion\n");
    const struct {
        const char *name;
        // Goes by the text: "0.0" counts as a delay though its value is zero.
        bool has_delay;
    } pushes[] = {{"written_zero", true}, {"zero", false}, {"plain", false}};
    for (const auto &p : pushes) {
        SCOPED_TRACE(p.name);
        auto *push = dynamic_cast<PushAction *>(manager.find_action(idstring(p.name)));
        ASSERT_NE(push, nullptr);
        EXPECT_EQ(push->has_delay, p.has_delay);
        // None of the three writes a mass, so this is the default expression "1".
        EXPECT_EQ(evaluate(push->mass), 1.0f);
    }

    ASSERT_NE(applied<BodyAction>("e", 0), nullptr);
    EXPECT_EQ(applied<BodyAction>("e", 0)->body, idstring("hull"));
    WorldAction *world = applied<WorldAction>("e", 1);
    ASSERT_NE(world, nullptr);
    // The node writes none of these three, so the in-class defaults must have survived the read.
    EXPECT_EQ(world->culling_distance, 2000.0f);
    EXPECT_TRUE(world->freeze_on_cull);
    EXPECT_EQ(world->refresh_period, 0);

    ForceFieldAction *blast = applied<ForceFieldAction>("e", 2);
    ASSERT_NE(blast, nullptr);
    EXPECT_EQ(blast->action, nullptr); // its "action" and "at" are not read
    EXPECT_EQ(evaluate(blast->at), 0.0f);
    // A plain number and no expression: conversion of "2*t" stops at the star and gives 2.
    EXPECT_EQ(blast->field_duration, 2.0f);
    // The file's numbers times 0.01: a radius of 150 gives 1.5 and a force of 300 gives 3.
    EXPECT_FLOAT_EQ(blast->start_radius, 1.5f);
    EXPECT_FLOAT_EQ(blast->end_radius, 5.0f);
    EXPECT_FLOAT_EQ(blast->force, 3.0f);
    EXPECT_FLOAT_EQ(blast->target_velocity, 2.5f);
    EXPECT_FLOAT_EQ(blast->noise, 0.4f);
    // Indices are places in the effect's list: 2 has no type, 3 is the capsule and 4 the unknown
    // "ring", which must match an explosion in type and coordinates.
    const struct {
        size_t index;
        ForceFieldAction::Type type;
        int32_t coordinates;
    } fields[] = {
        {2, ForceFieldAction::EXPLOSION, 1}, {3, ForceFieldAction::CAPSULE, 2}, {4, ForceFieldAction::EXPLOSION, 1}};
    for (const auto &f : fields) {
        SCOPED_TRACE(f.index);
        ForceFieldAction *field = applied<ForceFieldAction>("e", f.index);
        ASSERT_NE(field, nullptr);
        EXPECT_EQ(field->type, f.type);
        EXPECT_EQ(field->desc.coordinates, f.coordinates);
        EXPECT_EQ(field->desc.group, 0);
        EXPECT_EQ(field->desc.groups_mask, (vko::px::GroupsMask{0x200, 0, 0x100, 0}));
        // Set by the constructor, where the group and its mask above are set by read(); both have
        // to hold for all three fields.
        EXPECT_EQ(field->desc.flags, 0x1E0u);
        EXPECT_EQ(field->desc.rigid_body_type, 3);
        EXPECT_EQ(field->desc.kernel, nullptr);
        EXPECT_EQ(evaluate(field->length), 0.0f); // a capsule without "length" too
    }
    // Written without a start radius, so the default of 100 is scaled to 1.
    EXPECT_FLOAT_EQ(applied<ForceFieldAction>("e", 3)->start_radius, 1.0f);
}

TEST_F(EffectFiles, EveryExpressionSeesTheVariablesByTheirNumbers)
{
    // The place in this list is the variable's number, so the order is part of what is tested.
    const char *const names[] = {"unit",   "unit_up",   "unit_forward",   "unit_right",   "source", "source_up",
                                 "source_forward", "source_right", "target", "target_up", "target_forward",
                                 "target_right", "param1", "param2", "param3", "param4", "param5", "t",
                                 "velocity", "mass", "volume", "area"};
    // Fails the build when the manager's variable count changes without a matching change to this
    // list.
    static_assert(std::size(names) == EffectManager::NUM_VARIABLES);
    for (int32_t number = 0; number < EffectManager::NUM_VARIABLES; ++number) {
        SCOPED_TRACE(names[number]);
        vko::ExpressionProgram program;
        // Compiled before any value is set: the program has to look the variable up at evaluation,
        // and the same program must give the new value after the second set.
        manager.compile(names[number], program);
        // The number goes into x so that a mix-up shows: variable 3 must give (3, 1, 2), which no
        // other number would.
        manager.set_variable(number, Vector3(float(number), 1.0f, 2.0f));
        EXPECT_EQ(manager.evaluator().evaluate_vector3(program), Vector3(float(number), 1.0f, 2.0f));
        // A scalar read as a vector fills all three components, so 0.5 comes back as (0.5, 0.5,
        // 0.5).
        manager.set_variable_scalar(number, 0.5f);
        EXPECT_EQ(manager.evaluator().evaluate_vector3(program), Vector3(0.5f, 0.5f, 0.5f));
    }
    vko::ExpressionProgram pi;
    manager.compile("pi", pi);
    EXPECT_FLOAT_EQ(evaluate(pi), 3.1459265f); // what the effect files are written against
}

} // namespace
