/*
 * Checks how the animation manager finds, replaces and retires definitions, using files and
 * database entries that each test writes into a tree of its own. Most tests follow one path: write
 * XML, hand its path or a parsed root to the manager, then ask for names and compare what comes
 * back with the lines logged on ERR. Because names are looked up only on request, the order of
 * writing, applying and asking is part of what is tested. Several tests keep plain pointers to
 * replaced sets and read through them, relying on the manager to hold retired objects until
 * shutdown.
 */
#include "animation/animationmanager.h"
#include "animation/statemachine.h"

#include "tests/support/animationtree.h"
#include "tests/support/channelcapture.h"
#include "tests/support/probemodifier.h"
#include "veskox/utility/debugstream.h"
#include "veskox/utility/process.h"
#include "veskox/xml/xmldocument.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

namespace {

using animation::AnimatableSet;
using animation::AnimationManager;
using animation::AnimationSet;
using vko::idstring;
using vko::testing::ChannelCapture;

// The character's definition, state-machine and state files are plain XML,
// whatever our readers would also take.
TEST(AnimationFixtures, PassXmllint)
{
    // Counted so that an empty data directory cannot pass: without the minimum below, a loop that
    // finds no XML file would succeed without checking anything.
    size_t files = 0;
    for (const auto &entry :
         std::filesystem::recursive_directory_iterator(std::string(VKO_TEST_DATA_DIR) + "/animation")) {
        if (entry.path().extension() != ".xml")
            continue;
        SCOPED_TRACE(entry.path().string());
        ++files;
        std::ostringstream out;
        // One stream is passed for both outputs, so whatever xmllint prints appears in the failure
        // message of the file named by the trace.
        EXPECT_EQ(vko::run_process_capture(std::vector<std::string>{"xmllint", "--noout", entry.path().string()},
                                           &out, &out),
                  0)
            << out.str();
    }
    EXPECT_GE(files, 4u);
}

// GoogleTest builds a new fixture object for each test, so files written by one test do not appear
// in the next. The manager reference is bound from the tree and must stay declared after it, since
// members are initialised in order of declaration.
struct AnimationManagerTest : ::testing::Test {
    vko::testing::AnimationTree tree;
    AnimationManager &manager = tree.manager;

    void write(const std::string &path, const std::string &text) { tree.files.dir.write(path, text); }
    // Gives 0 both for a set that is not found and for one without bones, so a 0 in the tables
    // below stands for "nothing usable under this name". Asking may itself load the set, because
    // the manager reads on first request.
    size_t bones_of(const char *set)
    {
        const AnimatableSet *found = manager.animatable_set(idstring(set));
        return found ? found->num_bones() : 0;
    }
};

// A definition file of one animatable set with that many bones.
std::string set_file(const char *name, int bones, const char *root = "anim_def")
{
    // The root tag is a parameter so that a test can give a file a root other than the usual one.
    // For example, set_file("one", 1) yields an anim_def root holding set "one" with the single
    // bone b0.
    std::string text = std::string("<") + root + "><animatable_set name=\"" + name + "\">";
    for (int i = 0; i < bones; ++i)
        text += "<bone name=\"b" + std::to_string(i) + "\" alignment=\"true\"/>";
    return text + "</animatable_set></" + root + ">";
}

TEST_F(AnimationManagerTest, StartUpPathsAreFilesOrDirectories)
{
    // Each file gets a different bone count, 1 to 6, so the count alone tells which file a set was
    // read from.
    write("defs/one.xml", set_file("one", 1));
    // Sits beside the file one.xml under a name that differs only in case, so this test needs a
    // case-sensitive file system.
    write("defs/ONE.XML/upper.xml", set_file("upper", 2)); // a directory, by its case
    write(".xml/dot.xml", set_file("dot", 3));              // four characters: a directory
    write("defs/many/a.xml", set_file("many", 4));
    write("defs/many/b.xml", set_file("many", 5)); // read after a.xml: it wins
    write("defs/other_root.xml", set_file("other", 6, "definitions"));
    write("defs/broken.xml", "<anim_def><animatable_set name=\"broken\">");
    // Holds one tag the reader does not know and one modifier. The expected log names only the
    // skeleton tag, so the modifier child must pass without an ERR line.
    write("defs/unknown.xml", "<anim_def><skeleton/><modifier name=\"m\"/></anim_def>");
    struct Case {
        const char *path;
        bool new_parser;
        const char *set;
        size_t bones;
        const char *logged;
    } cases[] = {
        {"defs/one.xml", false, "one", 1, ""},
        {"defs\\one.xml", true, "one", 1, ""},
        {"defs/ONE.XML", false, "upper", 2, ""},
        {".xml", false, "dot", 3, ""},
        {"defs/many", false, "many", 5, ""},
        {"", false, nullptr, 0, "[AnimationManager] Animation def file not specified.\n"},
        {"defs/other_root.xml", false, "other", 0, ""}, // skipped: only the document path tests the root
        {"defs/other_root.xml", true, "other", 6, ""},
        {"defs/unknown.xml", false, nullptr, 0, "[AnimationManager] Unknown tag skeleton in def file.\n"},
    };
    // All cases run against the same manager and loaded sets stay in memory, so the order of rows
    // matters. The "other" set must first be asked for with the document parser, giving 0, and
    // only then with the node parser, giving 6; the other way round the first answer would already
    // be in memory.
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.path) + (c.new_parser ? " (node parser)" : ""));
        // Made anew for each case, before the load, so the comparison sees the lines of this case
        // alone.
        ChannelCapture err(vko::ERR);
        manager.set_use_new_parser(c.new_parser);
        manager.load_animation_definitions(c.path);
        EXPECT_EQ(err.text(), c.logged);
        if (c.set) {
            EXPECT_EQ(bones_of(c.set), c.bones);
        }
    }
}

// Runs all four pairings of parser and throw switch over a file whose tags are never closed. In
// each one the load must log something, let no exception out, and leave the switch as it found it.
TEST_F(AnimationManagerTest, ParseProblemsAreLoggedAndTheThrowSwitchComesBack)
{
    write("defs/broken.xml", "<anim_def><animatable_set name=\"broken\">");
    for (const bool new_parser : {false, true}) {
        for (const bool throw_errors : {false, true}) {
            SCOPED_TRACE(std::to_string(new_parser) + std::to_string(throw_errors));
            vko::XMLDocument::set_throw_errors(throw_errors);
            ChannelCapture err(vko::ERR);
            manager.set_use_new_parser(new_parser);
            EXPECT_NO_THROW(manager.load_animation_definitions("defs/broken.xml"));
            // Only the presence of a message is checked, so the two parsers may word the problem
            // differently.
            EXPECT_NE(err.text(), "");
            EXPECT_EQ(vko::XMLDocument::throw_errors(), throw_errors);
        }
    }
    // The switch is static and outlives the fixture. Setting it here means later tests start with
    // throwing on, even if a failed pass left it otherwise.
    vko::XMLDocument::set_throw_errors(true);
}

TEST_F(AnimationManagerTest, StateMachineLists)
{
    // The file named for "human" is never written. Loading the list must still log nothing about
    // it, since a character entry only records a path to be read on the first request.
    write("machines/list.xml", "<state_machines><character name=\"human\" file=\"machines/human.xml\"/>"
                               "<state_machine name=\"later\"><default state=\"idle\"/></state_machine><states/>"
                               "</state_machines>");
    struct Case {
        const char *path;
        const char *logged;
    } cases[] = {
        {"machines/list.xml", "[AnimationManager] Unknown tag states in state machine file.\n"},
        {"", "[AnimationManager] Animation state_machine file not specified.\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        ChannelCapture err(vko::ERR);
        ChannelCapture inf(vko::INF);
        manager.load_state_machines(c.path);
        EXPECT_EQ(err.text(), c.logged);
        // The progress line is expected even for the empty path, so it has to be written before
        // the path is checked.
        EXPECT_EQ(inf.text(), "[AnimationManager] Loading state machines... \n");
    }
    // This request is the first to need the missing file, and it must end in null, not in an
    // exception.
    EXPECT_EQ(manager.state_machine(idstring("human")), nullptr);
    ASSERT_NE(manager.state_machine(idstring("later")), nullptr);
    EXPECT_EQ(manager.state_machine(idstring("later"))->name(), idstring("later"));
}

TEST_F(AnimationManagerTest, LaterDefinitionsReplaceEarlierOnes)
{
    manager.load_animation_definitions("data/animation/def");
    // Kept across the replacement below, to show that the old object can still be read afterwards.
    AnimationSet *first = manager.animation_set(idstring("human"));
    ASSERT_NE(first, nullptr);
    // Defines "human" twice in one root, on top of the set already loaded, and names two files for
    // "later". In both cases the last definition must win: "jog" is present and "run" is gone.
    manager.apply_definitions([] {
        vko::Node root;
        vko::Node::parse(root, R"(<anim_def>
            <animation_set name="human" animatable_set="human"><anim name="run" file="data/animation/anims/walk.blb"/></animation_set>
            <animation_set name="human" animatable_set="human"><anim name="jog" file="data/animation/anims/walk.blb"/></animation_set>
            <character name="later" file="defs/first.xml"/>
            <character name="later" file="defs/second.xml"/>
        </anim_def>)");
        return root;
    }());
    AnimationSet *second = manager.animation_set(idstring("human"));
    ASSERT_NE(second, first);
    EXPECT_TRUE(second->has_animation(idstring("jog")));
    EXPECT_FALSE(second->has_animation(idstring("run")));
    EXPECT_EQ(first->name(), idstring("human")) << "a replaced set is retired, not freed";

    // Written only after the entries naming them were applied, which proves that the files are
    // opened on request. Two bones mean second.xml was read; one would mean the earlier entry had
    // survived.
    write("defs/first.xml", set_file("later", 1));
    write("defs/second.xml", set_file("later", 2));
    EXPECT_EQ(bones_of("later"), 2u);
}

TEST_F(AnimationManagerTest, RedefiningAnAnimatableSetDropsItsModifiers)
{
    manager.load_animation_definitions("data/animation/def");
    write("defs/robot.xml", set_file("robot", 2));
    manager.load_animation_definitions("defs/robot.xml");
    AnimatableSet *human = manager.animatable_set(idstring("human"));
    AnimatableSet *robot = manager.animatable_set(idstring("robot"));
    // The manager takes ownership through the unique_ptr below; the plain pointers stay here only
    // to compare identities.
    auto *lean = new vko::testing::ProbeModifier(*human);
    auto *grip = new vko::testing::ProbeModifier(*robot);
    manager.add_modifier(human, idstring("lean"), std::unique_ptr<animation::Modifier>(lean));
    manager.add_modifier(robot, idstring("grip"), std::unique_ptr<animation::Modifier>(grip));
    EXPECT_EQ(manager.modifier(human, idstring("lean")), lean);

    // Reads the file of "human" alone, so "robot" is not redefined and its modifier has to
    // survive.
    manager.load_animation_definitions("data/animation/def/human.xml");
    ChannelCapture err(vko::ERR);
    EXPECT_NE(manager.animatable_set(idstring("human")), human);
    // Neither the retired set nor its replacement may find the modifier. Both carry the name
    // "human", so the two lookups log the same line twice.
    EXPECT_EQ(manager.modifier(human, idstring("lean")), nullptr);
    EXPECT_EQ(manager.modifier(manager.animatable_set(idstring("human")), idstring("lean")), nullptr);
    EXPECT_EQ(manager.modifier(robot, idstring("grip")), grip);
    EXPECT_EQ(err.text(), "[Map] Could not find (human, lean) -- no such modifier\n"
                          "[Map] Could not find (human, lean) -- no such modifier\n");
    EXPECT_EQ(human->num_bones(), 8u) << "the replaced set is retired, not freed";
}

TEST_F(AnimationManagerTest, NamesOnlyTheDatabaseHoldsLoadFromItsEntries)
{
    tree.add_entry("animation_definition", "soldier", R"(<anim_def>
        <animation_set name="soldier" animatable_set="human">
            <anim name="walk" file="data/animation/anims/walk.blb"/>
        </animation_set>
        <animation_set name="spare" animatable_set="human"/>
    </anim_def>)");
    // An empty entry of the same name. If the database were preferred to the character file,
    // "human" would have no definition and the soldier would have no animatable set.
    tree.add_entry("animation_definition", "human", "<anim_def/>");
    tree.add_entry("animation_definition", "decoy", R"(<anim_def><animation_set name="elsewhere"/></anim_def>)");
    write("defs/human.xml", "<anim_def>" + set_file("human", 3, "x") + "</anim_def>");
    // Applied before the soldier is requested, because loading that set asks for "human" at once
    // and needs the path to be known by then.
    manager.apply_definitions([] {
        vko::Node root;
        vko::Node::parse(root, R"(<anim_def><character name="human" file="data/animation/def/human.xml"/></anim_def>)");
        return root;
    }());

    AnimationSet *soldier = manager.animation_set(idstring("soldier"));
    ASSERT_NE(soldier, nullptr);
    EXPECT_TRUE(soldier->has_animation(idstring("walk")));
    EXPECT_EQ(soldier->animatable_set(), manager.animatable_set(idstring("human"))) << "from the character file";
    // There is no database entry called "spare". It can be found only because the request for
    // "soldier" applied every child of that entry.
    EXPECT_NE(manager.animation_set(idstring("spare")), nullptr) << "applied with the entry";
    ChannelCapture err(vko::ERR);
    // The entry "decoy" exists but defines a set called "elsewhere", so finding an entry is not
    // enough: the requested name must be defined by it.
    EXPECT_EQ(manager.animation_set(idstring("decoy")), nullptr);
    EXPECT_EQ(manager.animation_set(idstring("nothing")), nullptr);
    EXPECT_EQ(manager.animatable_set(idstring("nothing")), nullptr);
}

TEST_F(AnimationManagerTest, AFileThatLeadsBackToItselfIsReadOnce)
{
    write("defs/loop.xml", R"(<anim_def>
        <character name="loop" file="defs/loop.xml"/>
        <animation_set name="loop" animatable_set="loop"><anim name="walk" file="data/animation/anims/walk.blb"/></animation_set>
    </anim_def>)");
    // Loading set "loop" asks for the animatable set "loop", which the character entry sends back
    // to this same file. The second visit has to end there; as the file defines no animatable set,
    // the link stays null.
    manager.load_animation_definitions("defs/loop.xml");
    ChannelCapture err(vko::ERR);
    AnimationSet *set = manager.animation_set(idstring("loop"));
    ASSERT_NE(set, nullptr);
    EXPECT_EQ(set->animatable_set(), nullptr);
    EXPECT_EQ(set->animation(idstring("walk")), nullptr) << "no bones to bind to";
}

TEST_F(AnimationManagerTest, AnimatableSetBones)
{
    manager.load_animation_definitions("data/animation/def");
    // Named variables because the table stores pointers to them, with null meaning that no blend
    // set was asked for.
    const idstring upper("upper");
    const idstring nope("nope");
    const std::vector<std::string> all = {"root", "hips", "spine", "arm", "hand", "thigh", "knee", "foot"};
    struct Case {
        const char *set;
        const idstring *blend_set;
        std::vector<std::string> bones;
        const char *logged;
    } cases[] = {
        {"human", nullptr, all, ""},
        {"human", &upper, {"spine", "arm", "hand"}, ""},
        {"human", &nope, all, "[Map] Could not find nope -- no such blend set\n"},
        {"nope", &upper, {}, ""},
    };
    // The two unknown names differ: an unknown blend set falls back to all bones and logs a line,
    // while an unknown set gives an empty list silently, even when a blend set is passed.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.set);
        ChannelCapture err(vko::ERR);
        EXPECT_EQ(manager.animatable_set_bones(idstring(c.set), c.blend_set), c.bones);
        EXPECT_EQ(err.text(), c.logged);
    }
}

} // namespace
