/*
 * Tests the directory tree directly with plain integers and then through the state machine, which
 * keeps its templates in such a tree. The direct tests pin down inheritance, refusal and wildcard
 * rules; the template tests load small XML definitions and ask which template a state ended up
 * with and how its targets were filled in. Order matters throughout: a node copies what its
 * ancestor holds when it is made, so definitions have to go from the shallow to the deep.
 */
#include "animation/directorytree.h"

#include "animation/statemachine.h"
#include "tests/support/errortext.h"
#include "tests/support/machineloader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using animation::DirectoryTree;
using animation::split_path;
using animation::StateMachine;
using vko::idstring;
using vko::testing::message_of;

// Spells out the whole message instead of reusing the code that builds it, so a change of its
// wording shows up in the tests.
std::string set_error(const std::string &path, const std::string &example)
{
    return "Unable to set data for " + path +
           ", there are other directories below created by earlier definitions, ex:\n" + example + "\n" +
           "This error could be because a state encountered earlier defines a from/to group transition for a group "
           "lower in the hierarchy than this state does.\n" +
           "If this is a template state and the above does not apply, it could be because a template state lower in "
           "the hierarchy was encountered before this one.";
}

TEST(DirectoryTree, NewNodesInheritWhatTheDeepestNodeHeld)
{
    DirectoryTree<int> tree(-1);
    EXPECT_TRUE(tree.empty());
    EXPECT_EQ(tree.set(split_path("a"), 1), 1);
    // Makes two nodes: "a/b" takes over the 1 that "a" holds at this moment, and "a/b/c" gets the
    // 3.
    EXPECT_EQ(tree.set(split_path("a/b/c"), 3), 3);
    // The missing parent "x" inherits the root's -1.
    EXPECT_EQ(tree.set(split_path("x/y"), 5), 5);
    // A lookup answers even when the path is not fully there: "a/b/c/d" gives the 3 of "a/b/c",
    // while has says false.
    struct Case {
        const char *path;
        int found;
        bool has;
    } cases[] = {
        {"a", 1, true},   {"a/b", 1, true},  {"a/b/c", 3, true}, {"a/b/c/d", 3, false},
        {"a/q", 1, false}, {"x", -1, true},  {"q", -1, false},   {"", -1, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(tree.find(split_path(c.path)), c.found);
        EXPECT_EQ(tree.has(split_path(c.path)), c.has);
    }
    // Data given to "a" now would not reach the nodes below, which copied theirs earlier, so the
    // set is refused.
    EXPECT_EQ(message_of<vko::ErrorWithCStack>([&] { tree.set(split_path("a"), 2); }), set_error("a", "a/b/c"));
    EXPECT_EQ(message_of<vko::ErrorWithCStack>([&] { tree.set(split_path("a/b"), 2); }), set_error("a/b", "a/b/c"));
    EXPECT_EQ(tree.find(split_path("a")), 1); // a refused set changes nothing
    // A node with nothing below it can be given a new value.
    EXPECT_EQ(tree.set(split_path("a/b/c"), 4), 4);
    // "a/b" and "x" are left out because they hold the same as their parents, 1 and -1.
    EXPECT_EQ(tree.entries(), (std::vector<std::pair<std::string, int>>{{"a", 1}, {"a/b/c", 4}, {"x/y", 5}}));
}

TEST(DirectoryTree, TokensMatch)
{
    struct Case {
        const char *a;
        const char *b;
        bool match;
    } cases[] = {
        {"$a", "run", true}, {"run", "$a", true}, {"walk", "run", false}, {"run", "run", true}, {"$a", "$a", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.a) + " " + c.b);
        EXPECT_EQ(animation::tokens_match(idstring(c.a), idstring(c.b)), c.match);
    }
    // Neither wildcard has a value here, so there is no answer to give and the comparison raises.
    EXPECT_EQ(message_of<vko::ErrorWithCStack>([] { animation::tokens_match(idstring("$a"), idstring("$b")); }),
              "Unable to compare two wildcard tokens with different name: $a and $b");
}

TEST(DirectoryTree, SubstitutionsAndVariables)
{
    // The leading slash yields no piece, so $w meets "rifle", $v meets "fast" and the second $w
    // meets "pistol", which overwrites "rifle". The surplus "more" is ignored.
    const animation::Substitutions table = animation::substitution_table("/$w/x/$v/$w", "rifle/x/fast/pistol/more");
    EXPECT_EQ(table, (animation::Substitutions{{"w", "pistol"}, {"v", "fast"}}));
    EXPECT_EQ(animation::resolve_variables("$w//fire/$v/", table), "pistol/fire/fast");
    EXPECT_EQ(message_of<vko::ErrorWithCStack>([&] { animation::resolve_variables("a/$u", table); }),
              "Unable to resolve variable $u");
    EXPECT_EQ(message_of<vko::ErrorWithCStack>([] { animation::substitution_table("$w/fire", "fire"); }),
              "Unable to resolve $w/fire using fire, not enough tokens");
}

struct TemplateTest : ::testing::Test {
    vko::testing::MachineLoader loader;

    // The template each state inherits from, by the template's name.
    std::string template_of(const StateMachine &machine, const char *state)
    {
        // Null means that no template applies; it becomes a text so that the case tables can
        // expect it.
        const animation::TemplateState *found = machine.template_of(state);
        return found ? found->name.s() : "(none)";
    }
};

// Shows the less obvious side of wildcard matching: it holds while templates are being stored as
// well as when they are looked up.
TEST_F(TemplateTest, WildcardsMatchAnyPiece)
{
    // Storing "rifle/reload" walks into the "$w" node, since a wildcard matches any plain piece,
    // and replaces the data of its "reload" child. "pistol/reload" therefore finds the rifle
    // template.
    const StateMachine &machine = loader.load_quiet(R"(
        <state type="template_state" name="$w/reload"/>
        <state type="template_state" name="rifle/reload"/>)");
    // Both templates stay in the list although the second took the first one's place in the tree.
    ASSERT_EQ(machine.template_states().size(), 2u);
    struct Case {
        const char *state;
        const char *found;
    } cases[] = {
        {"pistol/reload", "rifle/reload"}, // stored in the node of $w/reload
        {"walk", "(none)"},
        {"pistol/aim", "(none)"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.state);
        EXPECT_EQ(template_of(machine, c.state), c.found);
    }
    // Find stops at the deepest node reached.
    EXPECT_EQ(template_of(loader.load_quiet("<state type=\"template_state\" name=\"move\"/>"), "move/run/fast"),
              "move");
    // A plain piece meets the wildcard's node, which has directories below.
    EXPECT_EQ(message_of<vko::ErrorWithCStack>([&] {
                  // "move" matches the "$w" node, which already has "reload" below it. The message
                  // shows the path as it was asked for, hence "move/reload" and not "$w/reload".
                  loader.load_quiet("<state type=\"template_state\" name=\"$w/reload\"/>"
                                    "<state type=\"template_state\" name=\"move\"/>");
              }),
              set_error("move", "move/reload"));
    EXPECT_EQ(message_of<vko::ErrorWithCStack>([&] {
                  // Storing the second name has to compare "$b" with the existing "$a" node, which
                  // raises before "y" is looked at.
                  loader.load_quiet("<state type=\"template_state\" name=\"$a/x\"/>"
                                    "<state type=\"template_state\" name=\"$b/y\"/>");
              }),
              "Unable to compare two wildcard tokens with different name: $a and $b");
}

TEST_F(TemplateTest, OrderOfStoring)
{
    const StateMachine &machine = loader.load_quiet(R"(
        <state type="template_state" name="a"/><state type="template_state" name="a/b/c"/>)");
    // The walk stops at "a/b", which was made on the way to "a/b/c" and inherited the template
    // "a".
    EXPECT_EQ(template_of(machine, "a/b/x"), "a");
    EXPECT_EQ(template_of(machine, "a/b/c/d"), "a/b/c");
    EXPECT_EQ(message_of<vko::ErrorWithCStack>([&] {
                  // The same two templates in the other order: "a" exists by then as a node with
                  // "b" below it, so it can no longer be set.
                  loader.load_quiet("<state type=\"template_state\" name=\"a/b/c\"/>"
                                    "<state type=\"template_state\" name=\"a\"/>");
              }),
              set_error("a", "a/b/c"));
}

TEST_F(TemplateTest, SubstitutionOfTargets)
{
    // "rifle/fire" takes from "$w/fire", which itself takes from "$w". With $w bound to "rifle",
    // the targets of both templates turn into rifle states.
    const StateMachine &machine = loader.load_quiet(R"(
        <state type="template_state" name="$w">
            <to name="$w/idle" beat="wait" redirect="$w/aim"><beat_redirect on="$w" redirect="$w/hold"/></to>
            <from name="$w/aim" blend="1"/>
        </state>
        <state type="template_state" name="$w/fire"><to name="$w/reload" time="2"/></state>
        <state type="once" name="rifle/fire"><from name="$w/aim" blend="3"/></state>
        )");
    const animation::TransitionTable &table = machine.state(idstring("rifle/fire"))->transitions;
    // The state's table has been resolved on its own: it no longer links to a template and holds
    // the inherited transitions itself.
    EXPECT_EQ(table._template, nullptr);
    ASSERT_NE(table.transition(idstring("rifle/reload")), nullptr);
    EXPECT_EQ(table.transition(idstring("rifle/reload"))->time, 2);
    EXPECT_EQ(table.transition(idstring("$w/reload")), nullptr);
    // Comes from the outer template "$w", two steps up; the substitution reaches the redirect's
    // target and both names of its beat redirect.
    const animation::RedirectData &redirect = table.transition(idstring("rifle/idle"))->redirects.at(0);
    EXPECT_EQ(redirect.target, idstring("rifle/aim"));
    EXPECT_EQ(redirect.beat_redirects.at(0).first, idstring("rifle"));
    EXPECT_EQ(redirect.beat_redirects.at(0).second, idstring("rifle/hold"));
    // The state's own blend of 3 wins over the template's 1. Both name "rifle/aim" once resolved,
    // so one entry is left.
    EXPECT_EQ(table.from_blends, (std::vector<std::pair<idstring, float>>{{idstring("rifle/aim"), 3}}));
    // These names have an index although no state of that name is defined in the XML; being a
    // target is enough.
    for (const char *name : {"rifle/reload", "rifle/idle", "rifle/aim"})
        EXPECT_GE(machine.state_name_to_index(idstring(name)), 0) << name;
    // The unresolved name was not given an index, so the lookup returns -1.
    EXPECT_EQ(machine.state_name_to_index(idstring("$w/reload")), -1);
    // Templates keep their wildcards and their link to their own template.
    EXPECT_EQ(machine.template_states()[1]->transitions._template, &machine.template_states()[0]->transitions);
}

// A template is found only along as many pieces as its name has, so the
// "not enough tokens" error is reached through substitution_table alone.
TEST_F(TemplateTest, ResolveErrorsWhileLoading)
{
    struct Case {
        const char *content;
        const char *raised;
    } cases[] = {
        {"<state type=\"template_state\" name=\"$w/fire\"><to name=\"$v/x\"/></state>"
         "<state type=\"once\" name=\"rifle/fire\"/>",
         "Unable to resolve variable $v"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.content);
        EXPECT_EQ(message_of<vko::ErrorWithCStack>([&] { loader.load_quiet(c.content); }), c.raised);
    }
}

} // namespace
