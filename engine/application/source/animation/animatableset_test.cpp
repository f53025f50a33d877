/*
 * Checks AnimatableSet and BlendSet on small XML texts: how bones are numbered, which bone a
 * repeated name or shared alias leads to, which weights a blend set ends up with, and the exact
 * lines sent to the ERR channel. The tests are tables of cases; each case captures the channel for
 * itself, so a missing or surplus message fails in the case that caused it. The sample skeleton
 * repeats the name "hand" and the alias "torso" on purpose, as the lookups differ only for such
 * duplicates.
 */
#include "animation/animatableset.h"

#include "tests/support/channelcapture.h"
#include "veskox/config/node.h"
#include "veskox/utility/debugstream.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using animation::AnimatableSet;
using animation::BlendSet;
using vko::idstring;
using vko::testing::ChannelCapture;
using vko::testing::count_of;

vko::Node node_of(const std::string &xml)
{
    vko::Node node;
    vko::Node::parse(node, xml);
    return node;
}

// Turns indexes into names, so that a failed comparison prints something readable. Two bones of
// the same name look alike in the result.
std::vector<std::string> names_of(const AnimatableSet &set, const std::vector<int32_t> &bones)
{
    std::vector<std::string> names;
    for (int32_t bone : bones)
        names.push_back(set.bone_name(bone).s());
    return names;
}

// root, hips (alignment), spine, hand twice, and an arm alias of two words.
const char HUMAN[] = R"(<animatable_set name="human">
    <bone name="root" root="true"/>
    <bone name="hips" alignment="true" alias="pelvis"/>
    <bone name="spine" alias="upper torso"/>
    <bone name="hand" alias="torso"/>
    <bone name="hand" root="TRUE" alignment="True"/>
</animatable_set>)";

TEST(AnimatableSetTest, BonesNamesAndAliases)
{
    // Covers the load and the calls outside the table. The lines the cases provoke go to their own
    // inner captures, so this one is still expected to be empty at the end.
    ChannelCapture err(vko::ERR);
    AnimatableSet set;
    set.load(node_of(HUMAN));
    EXPECT_EQ(set.name(), idstring("human"));
    ASSERT_EQ(set.num_bones(), 5u);
    EXPECT_EQ(set.alignment_bone(), 1) << "a value that is not exactly \"true\" marks nothing";
    // The last bone is written with root="TRUE", which is not read as true, so only the first bone
    // is a root.
    const std::vector<bool> roots = {true, false, false, false, false};
    for (size_t i = 0; i < roots.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(set.bones()[i].root, roots[i]);
        // Loading never sets this field, so it keeps its initial 0.
        EXPECT_EQ(set.bones()[i].word, 0u);
    }

    // "torso" is an alias of both spine (2) and hand (3), so bone_index takes 2 and logs the
    // ambiguity, while index_of finds no bone with that name of its own. For "hand" the two calls
    // disagree, 4 against 3, because one keeps the last bone and the other the first.
    struct Case {
        const char *name;
        int32_t index_of;      // own names only, the last bone wins
        int32_t bone_index;    // the first bone filed under the name or alias
        std::vector<std::string> alias_bones;
        const char *logged;    // what bone_index logs, or nothing
    } cases[] = {
        {"hips", 1, 1, {"hips"}, nullptr},
        {"pelvis", -1, 1, {"hips"}, nullptr},
        {"upper", -1, 2, {"spine"}, nullptr},
        {"torso", -1, 2, {"spine", "hand"}, "[AnimatableSet] More than one bone named torso in human"},
        {"hand", 4, 3, {"hand", "hand"}, "[AnimatableSet] More than one bone named hand in human"},
        {"tail", -1, -1, {}, "[AnimatableSet] No bone named tail in human"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ChannelCapture lines(vko::ERR);
        EXPECT_EQ(set.index_of(idstring(c.name)), c.index_of);
        EXPECT_EQ(set.find_bone_index(idstring(c.name)), c.index_of);
        EXPECT_EQ(names_of(set, set.alias_bones(idstring(c.name))), c.alias_bones);
        EXPECT_EQ(set.bone_index(idstring(c.name)), c.bone_index);
        if (c.logged)
            EXPECT_EQ(lines.text(), std::string(c.logged) + "\n");
        else
            EXPECT_EQ(lines.text(), "");
    }
    // With five bones the valid indexes are 0 to 4, so 5 and -1 are the nearest ones outside on
    // either side.
    EXPECT_EQ(set.bone_name(5), idstring());
    EXPECT_EQ(set.bone_name(-1), idstring());
    EXPECT_EQ(err.text(), "");
}

TEST(AnimatableSetTest, AlignmentAndMissingNames)
{
    // The element names b, c and bone are all accepted, as the load looks only at the parameters.
    // The bone without a name still takes index 0 and can be the alignment bone, so the missing
    // parameter is the only line logged.
    struct Case {
        const char *what;
        const char *xml;
        size_t bones;
        int32_t alignment;
        const char *logged;
    } cases[] = {
        {"the later of two alignment bones wins",
         R"(<animatable_set name="a"><b name="x" alignment="true"/><c name="y" alignment="true"/></animatable_set>)", 2,
         1, ""},
        {"no children", R"(<animatable_set name="empty"/>)", 0, -1,
         "[AnimatableSet] Animatable set empty has no alignment bone.\n"},
        {"a bone without name is kept",
         R"(<animatable_set name="n"><bone alignment="true"/></animatable_set>)", 1, 0,
         "[XML] Required parameter name is missing from node bone\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ChannelCapture err(vko::ERR);
        AnimatableSet set;
        set.load(node_of(c.xml));
        EXPECT_EQ(set.num_bones(), c.bones);
        EXPECT_EQ(set.alignment_bone(), c.alignment);
        EXPECT_EQ(err.text(), c.logged);
    }
}

TEST(AnimatableSetTest, BlendSets)
{
    ChannelCapture err(vko::ERR);
    AnimatableSet set;
    // Loaded once for all cases. The blend sets have different names, so none of them replaces
    // another.
    set.load(node_of(HUMAN));
    // In the second case the first child gives 0.25 to hips (1) through "pelvis", to spine (2)
    // through "upper", and to hips again by name. The second child has no weight and raises hips
    // to 1, which leaves 0, 1, 0.25, 0, 0. In the third, "hand" means bone 4 alone, and the
    // unknown "tail" and "nope" change nothing and log nothing.
    struct Case {
        const char *what;
        const char *xml;
        std::vector<float> weights;
        const char *logged;
    } cases[] = {
        {"an alias alone leaves the other bones 0",
         R"(<blend_set name="upper"><blend alias="torso" weight="0.5"/></blend_set>)", {0, 0, 0.5f, 0.5f, 0}, ""},
        {"aliases in order, then the named bone; the later child wins",
         R"(<blend_set name="b"><blend alias="pelvis upper" name="hips" weight="0.25"/><blend name="hips"/></blend_set>)",
         {0, 1, 0.25f, 0, 0}, ""},
        {"a name takes the last bone of that name",
         R"(<blend_set name="c"><blend name="hand" weight="2"/><blend name="tail"/><blend alias="nope"/></blend_set>)",
         {0, 0, 0, 0, 2}, ""},
        {"an unknown child is skipped with its line",
         R"(<blend_set name="d"><weight name="root"/><blend name="root" weight="0.75"/></blend_set>)",
         {0.75f, 0, 0, 0, 0}, "[BlendSet] Unknown tag weight in blendset d\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ChannelCapture lines(vko::ERR);
        auto blend = std::make_unique<BlendSet>(set);
        blend->load(node_of(c.xml));
        EXPECT_EQ(blend->weights(), c.weights);
        EXPECT_EQ(&blend->animatable_set(), &set);
        EXPECT_EQ(lines.text(), c.logged);
        // Name and address are noted before the move, which leaves blend empty. Comparing
        // addresses then shows that the set returns the very object it was given.
        const idstring name = blend->name();
        const BlendSet *stored = blend.get();
        set.add_blend_set(std::move(blend));
        EXPECT_EQ(set.blend_set(name), stored);
    }
    // A capture of its own for the failed lookup, which returns null and logs one line.
    ChannelCapture lines(vko::ERR);
    EXPECT_EQ(set.blend_set(idstring("nope")), nullptr);
    EXPECT_EQ(lines.text(), "[Map] Could not find nope -- no such blend set\n");
}

} // namespace
