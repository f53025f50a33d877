// Effect definitions read into molds: the atom reader's order, defaults,
// fade rules and refusals, the loading of what a definition names, and a
// reload that replaces a definition effects are running from.

#include "particlesystem/effectmold.h"

#include "particlesystem/atominstance.h"
#include "particlesystem/effectmanager.h"
#include "particlesystem/particlesystem.h"
#include "tests/support/databasetesting.h"
#include "tests/support/diskvfs.h"
#include "tests/support/errortext.h"
#include "veskox/config/database.h"
#include "veskox/config/node.h"
#include "veskox/utility/error.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace {

using effects_tng::AtomMold;
using effects_tng::EffectManager;
using effects_tng::EffectMold;
using vko::idstring;
using vko::testing::message_of;

// An atom that loads: the three stacks of this step's kinds, with the
// attributes given before them.
std::string atom(const std::string &attributes, const std::string &children = "")
{
    // The attributes are pasted unchecked into the start tag, so a test can leave one out or give
    // a bad value to reach a particular refusal. The children come after the three stacks, so a
    // simulatorstack passed there is the atom's second one. The velocity box is there because
    // velocityintegrator has to find both position and velocity written by the initializers.
    return "<atom " + attributes +
           "><initializerstack><boxrandomposition min=\"0 0 0\" max=\"1 1 1\" relative=\"world\"/>"
           "<boxrandomvelocity min=\"0 0 0\" max=\"0 0 10\" relative=\"effect\"/></initializerstack>"
           "<simulatorstack><velocityintegrator channel=\"world\"/><variablesize name=\"s\" size=\"2\"/>"
           "</simulatorstack><visualizerstack><billboard/></visualizerstack>" +
           children + "</atom>";
}
// The three attributes an atom is refused without. A case that tests one of them writes its own
// list instead of using this.
const std::string SIZES = "lifetime=\"1\" min_size=\"1\" max_size=\"10\"";

// Google Test builds a new fixture for each test, so the disk directory, the database and the
// manager start fresh and no definition carries over from one test to the next. Within a test the
// manager is shared, and the tests rely on that when they load several definitions in a row.
class EffectDefinitions : public ::testing::Test {
protected:
    EffectDefinitions()
    {
        // Only the root is made here; define() adds the directory below it that each entry's path
        // needs.
        std::filesystem::create_directories(disk.dir / "db");
        vko::testing::read_info_text(database, vko::testing::platform_language_info());
    }

    // An "effect" entry of the main database with the element's text.
    void define(const char *name, const std::string &text)
    {
        // The entry's path has a directory for the first letter of the name, as in
        // effect/s/self.effect, which is also how the load errors below name the file.
        const vko::DatabaseEntry entry = vko::testing::letter_entry("effect", name, {}, "effect");
        database.add_entry(entry, false, true);
        // The parent directory depends on the name, so it is made before the text is written into
        // it. Creating one that already exists does no harm.
        std::filesystem::create_directories(std::filesystem::path(disk.dir / ("db/" + entry.path())).parent_path());
        disk.dir.write("db/" + entry.path(), text);
    }
    const EffectMold *mold(const char *name)
    {
        // The pointer is borrowed from the manager's map and null for a name that is not
        // registered. A reload that succeeds replaces the mold, so a pointer taken before it must
        // not be followed afterwards.
        const auto found = manager.definitions().find(idstring(name));
        return found != manager.definitions().end() ? found->second.get() : nullptr;
    }
    // What loading raised, "" for nothing.
    std::string load(const char *name, bool reload = false)
    {
        // Turning the exception into text lets a test compare the whole message in one line. An
        // exception of another type passes through and fails the test.
        try {
            manager.load(idstring(name), reload);
        } catch (const vko::ErrorWithCStack &error) {
            return error.what();
        }
        return "";
    }
    // The definition itself comes from the node, but the effects it uses are still read through
    // the database, so those need a define() first.
    std::string load_node(const vko::Node &node, const char *name, bool reload = false)
    {
        try {
            manager.load_node(node, idstring(name), reload);
        } catch (const vko::ErrorWithCStack &error) {
            return error.what();
        }
        return "";
    }

    // The order of these members matters. The database keeps a pointer to the disk's file system,
    // so the disk is built before it and destroyed after it; the manager goes first of the three.
    vko::testing::DiskVFS disk;
    vko::MainDatabase database{false, &disk.vfs, "db"};
    EffectManager manager;
};

TEST_F(EffectDefinitions, AtomsReadTheirAttributesInOrderWithTheirRefusals)
{
    // The part each atom error has in common. The number that follows it in a case is part of the
    // expected text, so the cases pin the reported numbers as well as the words.
    const std::string source = "engine/application/source/particlesystem/particlesystem:";
    struct Case {
        const char *name;
        std::string text;
        std::string error; // after the source; empty when it loads
    };
    // Several cases also pin the order of the checks. "no visualizer" runs an ager whose channel
    // nothing has written, yet the missing stack is what gets reported, so that check precedes the
    // channel check. "no min size" has its three stacks and gets past them. "long preroll" is
    // endless, so the five second limit is the one rule it breaks. "negative fade in unread" loads
    // because a negative start keeps the length from being looked at. One particle more than
    // 1000000 is refused, while exactly 1000000 loads.
    const Case cases[] = {
        {"empty", "<effect/>", ""},
        {"no lifetime", "<effect>" + atom("min_size=\"1\" max_size=\"1\"") + "</effect>",
         "1102 had_lifetime No lifetime defined for atom"},
        {"negative preroll", "<effect>" + atom(SIZES + " preroll=\"-1\"") + "</effect>",
         "1117 _preroll_s >= 0 Atom cannot have a negative preroll time"},
        {"long preroll", "<effect>" + atom("lifetime=\"-1\" min_size=\"1\" max_size=\"1\" preroll=\"6\"") + "</effect>",
         "1118 _preroll_s <= 5 Atom cannot have a preroll time longer than 5s"},
        {"finite preroll", "<effect>" + atom("lifetime=\"3\" min_size=\"1\" max_size=\"1\" preroll=\"2\"") + "</effect>",
         "1119 _preroll_s == 0.0f || _lifetime < 0 Atom cannot have a preroll time and a finite lifetime"},
        {"endless preroll", "<effect>" + atom("lifetime=\"-1\" min_size=\"1\" max_size=\"1\" preroll=\"2\"") + "</effect>",
         ""},
        {"negative fade in", "<effect>" + atom(SIZES + " fade_in_length=\"-1\"") + "</effect>",
         "1144 fade_in_length >= 0 Fade in length cannot be negative"},
        {"negative fade in unread", "<effect>" + atom(SIZES + " fade_in_start=\"-1\" fade_in_length=\"-1\"") + "</effect>",
         ""},
        {"two simulators", "<effect>" + atom(SIZES, "<simulatorstack><velocityintegrator channel=\"world\"/></simulatorstack>") +
                               "</effect>",
         "1188 !_simulator There cannot be two simulator stack elements in an atom mold"},
        {"listener without event", "<effect>" + atom(SIZES, "<effect_spawn effect=\"x\"/>") + "</effect>",
         "1203 had Missing event type for internal event listener"},
        {"no visualizer", "<effect><atom " + SIZES +
                              "><initializerstack><boxrandomposition min=\"0 0 0\" max=\"1 1 1\" relative=\"world\"/>"
                              "</initializerstack><simulatorstack><ager/></simulatorstack></atom></effect>",
         "1221 _initializer != 0 && _simulator != 0 && _visualizer != 0 Missing initializer, simulator or visualizer "
         "for atom"},
        {"no min size", "<effect>" + atom("lifetime=\"1\" max_size=\"1\"") + "</effect>",
         "1225 had_size No min size defined for atom"},
        {"no max size", "<effect>" + atom("lifetime=\"1\" min_size=\"1\"") + "</effect>",
         "1227 had_size No max size defined for atom"},
        {"counts reversed", "<effect>" + atom("lifetime=\"1\" min_size=\"5\" max_size=\"4\"") + "</effect>",
         "1228 0 <= min_size && min_size <= max_size && max_size <= 1000000 Bad particle counts for atom"},
        {"negative count", "<effect>" + atom("lifetime=\"1\" min_size=\"-1\" max_size=\"4\"") + "</effect>",
         "1228 0 <= min_size && min_size <= max_size && max_size <= 1000000 Bad particle counts for atom"},
        {"too many", "<effect>" + atom("lifetime=\"1\" min_size=\"0\" max_size=\"1000001\"") + "</effect>",
         "1228 0 <= min_size && min_size <= max_size && max_size <= 1000000 Bad particle counts for atom"},
        {"the most", "<effect>" + atom("lifetime=\"1\" min_size=\"1000000\" max_size=\"1000000\"") + "</effect>", ""},
        {"read before written", "<effect><atom " + SIZES +
                                    "><initializerstack><boxrandomposition min=\"0 0 0\" max=\"1 1 1\" "
                                    "relative=\"world\"/></initializerstack><simulatorstack><ager/></simulatorstack>"
                                    "<visualizerstack><billboard/></visualizerstack></atom></effect>",
         "1366 Accessor::consistent(pattern) Simulator reads from channels before they have been written"},
        {"a later second atom fails", "<effect>" + atom(SIZES) + atom("lifetime=\"1\"") + "</effect>",
         "1225 had_size No min size defined for atom"},
    };
    // The cases share one manager, so each needs a name of its own: loading a name that is already
    // registered, without asking for a reload, would leave the first definition in place and raise
    // nothing.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        vko::Node node;
        vko::Node::parse(node, c.text);
        std::string raised;
        try {
            manager.load_node(node, idstring(c.name));
        } catch (const vko::ErrorWithCStack &error) {
            raised = error.what();
        }
        // An empty error stands for a definition that has to load. Checking the registration too
        // catches a load that gives up without raising.
        if (c.error.empty()) {
            EXPECT_EQ(raised, "");
            EXPECT_TRUE(manager.has_effect(idstring(c.name)));
        } else {
            // A definition handed in as a node has no file, so the message starts with the
            // effect's name. In the case whose second atom fails, the good first atom must not
            // leave a half-read effect behind either.
            EXPECT_EQ(raised, "Effect " + std::string(c.name) + ": " + source + c.error);
            EXPECT_FALSE(manager.has_effect(idstring(c.name))) << "a failed definition leaves nothing registered";
        }
    }
    // An effect element without children is a valid definition with no atoms.
    EXPECT_TRUE(mold("empty")->atoms.empty());
}

TEST_F(EffectDefinitions, AtomFieldsTakeTheirDefaultsAndTheFadeRules)
{
    struct Case {
        const char *name;
        std::string attributes;
        float fade_out_limit;
        float fade_in_sq;
    };
    // The largest finite float, which is the mold's default limit and stands for no fade out.
    const float none = 3.4028235e38f;
    // Distances are given in metres and kept squared in centimetres. The three fade outs cover M
    // between its clamps and at both ends: 1000 + 200, 60000 + 5000 and 100 + 100, each sum
    // squared and multiplied by 4. A fade in at 3 m becomes 300 squared, which is 90000. A start
    // of zero or below leaves the default in place.
    const Case cases[] = {
        {"defaults", SIZES, none, 0.0f},
        {"10 m", SIZES + " fade_out_start=\"10\"", 5760000.0f, 0.0f}, // D 1000, M 200: 4 x 1200^2
        {"600 m", SIZES + " fade_out_start=\"600\"", 4.0f * 65000.0f * 65000.0f, 0.0f}, // M clamped to 5000
        {"1 m", SIZES + " fade_out_start=\"1\"", 4.0f * 200.0f * 200.0f, 0.0f},            // M clamped to 100
        {"no fade out", SIZES + " fade_out_start=\"0\"", none, 0.0f},
        {"fade in", SIZES + " fade_in_start=\"3\" fade_in_length=\"1\"", none, 90000.0f},
        {"no fade in", SIZES + " fade_in_start=\"-2\"", none, 0.0f},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        vko::Node node;
        vko::Node::parse(node, "<effect>" + atom(c.attributes) + "</effect>");
        manager.load_node(node, idstring(c.name));
        const AtomMold &atom_mold = *mold(c.name)->atoms.at(0);
        // The four lanes have to hold the same value, so a limit written to the first lane alone
        // would fail here.
        for (size_t lane = 0; lane < 4; ++lane) {
            // The limit is compared with a tolerance for float rounding, while the fade in values,
            // 0 and 90000, are exact in a float and can be compared as they are.
            EXPECT_FLOAT_EQ(atom_mold.fade_out_limit[lane], c.fade_out_limit);
            EXPECT_EQ(atom_mold.fade_in_sq[lane], c.fade_in_sq);
        }
    }
    // The two atoms are a pair: the first spells its values in ways the reader does not recognise,
    // "Kill", "World" and "1", and must keep the defaults, while the second uses the exact words
    // and must change them.
    vko::Node node;
    vko::Node::parse(node, "<effect>" +
                               atom(SIZES + " name=\"core\" cull_policy=\"Kill\" grab_relative=\"World\" "
                                            "grab_backfacing=\"1\" start_time=\"0.5\" spawn_cull_policy=\"kill\" "
                                            "grab_pos=\"1 2\" cue=\"boom\"") +
                               atom(SIZES + " cull_policy=\"kill\" grab_relative=\"world\" grab_backfacing=\"true\" "
                                            "random_start_time=\"true\" min_start_time=\"2\" max_start_time=\"1\"") +
                               "</effect>");
    manager.load_node(node, idstring("fields"));
    const AtomMold &first = *mold("fields")->atoms.at(0);
    const AtomMold &second = *mold("fields")->atoms.at(1);
    EXPECT_EQ(first.name, idstring("core"));
    EXPECT_EQ(first.cull_policy, effects_tng::CULL_FREEZE) << "compared case-sensitively";
    EXPECT_TRUE(first.grab_relative);
    // The text "1" does not count as true here; the second atom's "true" does.
    EXPECT_FALSE(first.grab_backfacing);
    // A single start_time fills both ends of the range, so the start is fixed at half a second.
    EXPECT_EQ(first.start_time_min, 0.5f);
    EXPECT_EQ(first.start_time_max, 0.5f);
    // The attribute is a word but the field is a number: "kill" clears the default of 1.
    EXPECT_EQ(first.spawn_when_culled, 0);
    // Two numbers are enough for the position; the lanes not given stay zero.
    EXPECT_EQ(first.grab_pos, (effects_tng::Vec4{1, 2, 0, 0}));
    EXPECT_EQ(first.grab_radius, 100.0f);
    EXPECT_EQ(first.max_particle_radius, -1.0f);
    EXPECT_EQ(first.cue, idstring("boom"));
    EXPECT_EQ(first.min_size, 1);
    EXPECT_EQ(first.max_size, 10);
    // The channels stand in the order they are first needed: position and velocity from the two
    // initializers, then size, which variablesize brings in from the simulator stack.
    EXPECT_EQ(first.channels, (std::vector<int32_t>{effects_tng::POSITION, effects_tng::VELOCITY, effects_tng::SIZE}));
    // Read as places in the channel list above, these are velocity, position and size: the
    // integrator's two channels come first, then the one of variablesize. Changing the order of
    // the channels changes these numbers too.
    EXPECT_EQ(first.simulator_indices, (std::vector<int32_t>{1, 0, 2}));
    EXPECT_EQ(first.simulator_state_defs.blocks().size(), 1u) << "the simulator declared its block";
    EXPECT_EQ(first.operators.block_count(), 1u) << "the atom's operators share one block";
    EXPECT_EQ(second.cull_policy, effects_tng::CULL_KILL);
    EXPECT_FALSE(second.grab_relative);
    EXPECT_TRUE(second.grab_backfacing);
    EXPECT_EQ(second.start_time_min, 2.0f) << "not compared with the maximum";
    EXPECT_EQ(second.start_time_max, 1.0f);
    EXPECT_EQ(second.spawn_when_culled, 1);
}

TEST_F(EffectDefinitions, NamedDefinitionsLoadWithTheirUserAndCyclesAreRefused)
{
    // These lines only put files on the disk and entries in the database. Nothing is read until
    // load(), so a definition may name one that is defined further down.
    define("spark", "<effect>" + atom(SIZES) + "</effect>");
    define("smoke", "<effect/>");
    // The tags inside use_random do not matter, only their name attributes do, and an unknown
    // element such as other is passed over. Spark is named twice, once as a use and once as a
    // random choice.
    define("burst", "<effect><use name=\"spark\"/><use_random><a name=\"smoke\"/><b name=\"spark\"/></use_random>"
                    "<use_random/><other/></effect>");
    // Two shapes of cycle: self names itself directly, while ping and pong name each other, the
    // way back going through a random use. A random choice therefore counts as a reference even if
    // it might not be picked at spawn.
    define("self", "<effect><use name=\"self\"/></effect>");
    define("ping", "<effect><use name=\"pong\"/></effect>");
    define("pong", "<effect><use_random><x name=\"ping\"/></use_random></effect>");
    define("nameless", "<effect><use/></effect>");
    define("broken user", "<effect><use name=\"broken\"/></effect>");
    define("broken", "<effect>" + atom(SIZES, "<play_sound/>") + "</effect>");

    // One load has to bring in the whole set; spark and smoke are not loaded by name anywhere in
    // this test.
    EXPECT_EQ(load("burst"), "");
    EXPECT_TRUE(manager.has_effect(idstring("spark")));
    EXPECT_TRUE(manager.has_effect(idstring("smoke")));
    EXPECT_EQ(mold("burst")->uses, (std::vector<idstring>{idstring("spark")}));
    ASSERT_EQ(mold("burst")->random_uses.size(), 1u) << "a use_random without children adds nothing";
    EXPECT_EQ(mold("burst")->random_uses[0], (std::vector<idstring>{idstring("smoke"), idstring("spark")}));
    // Three mentions but two names: the set holds spark once.
    EXPECT_EQ(mold("burst")->referenced.size(), 2u);

    struct Case {
        const char *name;
        std::string error;
        std::vector<const char *> not_registered;
    };
    // Each failure names the definition that failed, a used one as itself, not as its user.
    const Case cases[] = {
        {"self",
         "effect/s/self.effect: engine/application/source/particlesystem/particlesystem:1020 !uses_itself Effect "
         "self uses itself",
         {"self"}},
        {"ping",
         "effect/p/pong.effect: engine/application/source/particlesystem/particlesystem:1020 !uses_itself Effect "
         "pong uses itself",
         {"ping", "pong"}},
        {"nameless",
         "effect/n/nameless.effect: config/database:1522 entry.valid() Entry  of type effect doesn't exist",
         {"nameless", ""}},
        {"broken user",
         "effect/b/broken.effect: engine/application/source/particlesystem/particlesystem:1203 had Missing event "
         "type for internal event listener",
         {"broken user", "broken"}},
        {"ghost", "config/database:1522 entry.valid() Entry ghost of type effect doesn't exist", {"ghost"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(load(c.name), c.error);
        // The user is checked as well as what it uses, since a user left registered would point at
        // a definition that is not there.
        for (const char *name : c.not_registered)
            EXPECT_FALSE(manager.has_effect(idstring(name))) << name;
    }
    // The helper catches the general error type and would hide which type was raised, so the
    // manager is called directly here. The earlier failure registered nothing, which is why this
    // second load fails again.
    try {
        manager.load(idstring("broken user"));
        ADD_FAILURE() << "loaded";
    } catch (const vko::DataError &) { // the file's failure, which a script can catch
    }
    // Two failures of a node handed in: the first lies in a used definition and is named by that
    // file, the second in the node's own atom and is named by the effect.
    vko::Node node;
    vko::Node::parse(node, "<effect><use name=\"broken\"/></effect>");
    EXPECT_EQ(load_node(node, "handed in"),
              "effect/b/broken.effect: engine/application/source/particlesystem/particlesystem:1203 had Missing "
              "event type for internal event listener");
    vko::Node::parse(node, "<effect>" + atom(SIZES, "<effect_spawn effect=\"x\"/>") + "</effect>");
    EXPECT_EQ(load_node(node, "handed in"),
              "Effect handed in: engine/application/source/particlesystem/particlesystem:1203 had Missing event "
              "type for internal event listener")
        << "a node handed in is named by its definition's name";
    EXPECT_TRUE(manager.has_effect(idstring("burst"))) << "what loaded before stays";
}

TEST_F(EffectDefinitions, AReloadFirstErasesWhatRunsAndWaitsOnTheOldDefinition)
{
    vko::Node first, second;
    vko::Node::parse(first, "<effect>" + atom(SIZES) + "</effect>");
    vko::Node::parse(second, "<effect>" + atom(SIZES) + atom(SIZES) + "</effect>");
    // One node read under two names gives two separate molds, so the reload of fx can be seen to
    // leave other alone.
    manager.load_node(first, idstring("fx"));
    manager.load_node(first, idstring("other"));
    // Good for comparing and for building atoms until the reload below; after that the mold it
    // points at is gone and the pointer is not used again.
    const EffectMold *old = mold("fx");
    effects_tng::ParticleSystem &system = manager.synchronous_system();
    // The ids 1 and 2 tell the atoms apart later, when the one made from fx has been erased and
    // only the place in the list is left to go by.
    system.atoms().add(std::make_unique<effects_tng::AtomInstance>(1, old->atoms[0].get()));
    system.atoms().add(std::make_unique<effects_tng::AtomInstance>(2, mold("other")->atoms[0].get()));
    effects_tng::Command spawn_old, spawn_other, move;
    spawn_old.definition = old;
    spawn_other.definition = mold("other");
    move.kind = effects_tng::COMMAND_MOVE;
    // The move stands between the two spawns so that removing the first one also shows whether the
    // remaining commands keep their order.
    system.commands() = {spawn_old, move, spawn_other};

    manager.load_node(second, idstring("fx")); // not a reload: nothing changes
    EXPECT_EQ(mold("fx"), old);
    EXPECT_EQ(mold("fx")->atoms.size(), 1u);

    // Running atoms and waiting spawn commands hold plain pointers to the mold, so those of fx
    // must be gone before the old mold is destroyed.
    manager.load_node(second, idstring("fx"), true);
    EXPECT_EQ(mold("fx")->atoms.size(), 2u);
    ASSERT_EQ(system.atoms().atoms().size(), 1u);
    // Atom 2, made from the other definition, is the one that survives.
    EXPECT_EQ(system.atoms().atoms()[0]->effect_id, 2);
    ASSERT_EQ(system.commands().size(), 2u);
    // The move names no definition, so a reload has no reason to drop it.
    EXPECT_EQ(system.commands()[0].kind, effects_tng::COMMAND_MOVE);
    EXPECT_EQ(system.commands()[1].definition, mold("other"));

    manager.load_node(first, idstring("new"), true); // a reload of nothing loaded is a first load
    EXPECT_TRUE(manager.has_effect(idstring("new")));
}

TEST_F(EffectDefinitions, AFailedReloadKeepsTheWorkingDefinitionAndWhatRunsOnIt)
{
    define("broken", "<effect>" + atom(SIZES, "<play_sound/>") + "</effect>");
    struct Case {
        const char *name;
        std::string text;
    };
    // Each case fails at a different point of the read: in the only atom, at a use after both
    // atoms were read, inside a definition loaded on the way, and in the second atom. The second
    // case also shows that a use of itself is refused although a working fx is already registered.
    const Case cases[] = {
        {"a listener without event", "<effect>" + atom(SIZES, "<effect_spawn effect=\"x\"/>") + "</effect>"},
        {"a use of itself", "<effect>" + atom(SIZES) + atom(SIZES) + "<use name=\"fx\"/></effect>"},
        {"a use that fails", "<effect>" + atom(SIZES) + "<use name=\"broken\"/></effect>"},
        {"a later atom without stacks", "<effect>" + atom(SIZES) + "<atom " + SIZES + "/></effect>"},
    };
    // The working definition has one atom and one use, so the check below can tell it from the
    // replacements by both.
    vko::Node working;
    vko::Node::parse(working, "<effect>" + atom(SIZES) + "<use name=\"user\"/></effect>");
    // The file has to exist before the next line, which loads user together with fx.
    define("user", "<effect/>");
    manager.load_node(working, idstring("fx"));
    const EffectMold *old = mold("fx");
    ASSERT_NE(old, nullptr);
    effects_tng::ParticleSystem &system = manager.synchronous_system();
    system.atoms().add(std::make_unique<effects_tng::AtomInstance>(1, old->atoms[0].get()));
    effects_tng::Command spawn;
    spawn.definition = old;
    system.commands() = {spawn};
    // Run after each failed reload, so the scoped trace names the case that did the damage. A
    // failing ASSERT leaves only this lambda, not the test.
    const auto expect_old_kept = [&] {
        EXPECT_EQ(mold("fx"), old) << "the working definition stays registered";
        ASSERT_NE(mold("fx"), nullptr);
        EXPECT_EQ(mold("fx")->atoms.size(), 1u);
        EXPECT_EQ(mold("fx")->uses, (std::vector<idstring>{idstring("user")}));
        ASSERT_EQ(system.atoms().atoms().size(), 1u) << "what runs on it runs on";
        EXPECT_EQ(system.atoms().atoms()[0]->mold, old->atoms[0].get());
        ASSERT_EQ(system.commands().size(), 1u);
        EXPECT_EQ(system.commands()[0].definition, old);
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        vko::Node node;
        vko::Node::parse(node, c.text);
        // Here it is enough that something was raised; the exact texts are pinned by the tests
        // above.
        EXPECT_NE(load_node(node, "fx", true), "");
        expect_old_kept();
    }
    // The same failure once more by way of the database, where the message names the file instead
    // of the effect.
    define("fx", cases[0].text);
    EXPECT_EQ(load("fx", true),
              "effect/f/fx.effect: engine/application/source/particlesystem/particlesystem:1203 had Missing event "
              "type for internal event listener");
    expect_old_kept();
    EXPECT_FALSE(manager.has_effect(idstring("broken")));

    // After five failed reloads a good one still has to go through, so a failure may not leave the
    // name marked as being loaded. This time the atom and the spawn command go with the old mold,
    // and the earlier pointer is no longer followed.
    vko::Node second;
    vko::Node::parse(second, "<effect>" + atom(SIZES) + atom(SIZES) + "</effect>");
    manager.load_node(second, idstring("fx"), true);
    EXPECT_EQ(mold("fx")->atoms.size(), 2u) << "a reload that reads replaces it";
    EXPECT_TRUE(system.atoms().atoms().empty());
    EXPECT_TRUE(system.commands().empty());
}

} // namespace
