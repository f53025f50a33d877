/*
 * Tests animation sets against a tree of data files and a manager that has read its definitions:
 * binding channels to bones, sharing and releasing animations, reading a file again, replacing a
 * blend set, script queries, nested subsets and refused definitions. A test asks the set named
 * human, or hands the manager a small XML definition and fetches the result by the name given in
 * it. Making an animation happens at its first request, so log channels are captured around that
 * request and not just around loading. The file cache is a shared instance, so its inflation count
 * is compared with a value taken earlier in the same test.
 */
#include "animation/animationset.h"

#include "animation/animationmanager.h"
#include "animationdata/animationfilecache.h"
#include "tests/support/animationtree.h"
#include "tests/support/channelcapture.h"
#include "tests/support/errortext.h"
#include "tests/support/memoryarchive.h"
#include "veskox/persistent/objectdatabase.h"
#include "veskox/scene/object3d.h"
#include "veskox/utility/debugstream.h"
#include "veskox/vesko.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

namespace {

using animation::AnimationBase;
using animation::AnimationReference;
using animation::AnimationSet;
using vko::idstring;
using vko::testing::ChannelCapture;
using vko::testing::message_of;

// The character's bones: root, hips (alignment), spine, arm, hand, thigh,
// knee, foot.
enum Bone { ROOT, HIPS, SPINE, ARM, HAND, THIGH, KNEE, FOOT, BONES };

// GoogleTest constructs the fixture anew for each test, so the definitions are loaded again before
// a test body runs, and a set or blend set that one test defines does not carry over in the
// fixture to the next.
struct AnimationSetTest : ::testing::Test {
    AnimationSetTest() { tree.manager.load_animation_definitions("data/animation/def"); }

    // Looks the set up at each call and dereferences the result directly, so the name must be
    // among the loaded definitions.
    AnimationSet &human() { return *tree.manager.animation_set(idstring("human")); }
    // Applies one definition element; answers its name.
    idstring define(const std::string &xml)
    {
        // The element is wrapped so that it becomes child(0) of the root handed to the manager.
        // The name is read from that child alone: given several elements, this would answer the
        // first one's name.
        vko::Node root;
        vko::Node::parse(root, "<anim_def>" + xml + "</anim_def>");
        tree.manager.apply_definitions(root);
        return root.child(0).parameter_idstring(idstring("name"));
    }
    // The definition is applied while the argument is evaluated, so the lookup by name already
    // finds the new set.
    AnimationSet &set_of(const std::string &xml) { return *tree.manager.animation_set(define(xml)); }
    // Runs the definition for its failure and answers the text of the thrown error, which callers
    // compare in full.
    std::string load_error(const std::string &xml)
    {
        return message_of<vko::ErrorWithCStack>([&] { define(xml); });
    }

    vko::testing::AnimationTree tree;
};

// Compares element by element within 1e-4, because matrices built from quaternions carry rounding;
// a mismatch reports its row and column.
void expect_near(const vko::Matrix4 &m, const vko::Matrix4 &expected)
{
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c)
            EXPECT_NEAR(m.m[r][c], expected.m[r][c], 1e-4f) << r << "," << c;
}

// Covers a blob with a channel for each bone and one that lacks four of them. In wave the hand
// weighs 0.5 through the blend set, while hips, thigh, knee and foot weigh 0 for want of a channel
// and are listed in one warning.
TEST_F(AnimationSetTest, ChannelsAreBoundByBoneName)
{
    struct Case {
        const char *animation;
        float length;
        std::vector<float> weights; // per bone: 0 without channel, else the blend set's
        const char *warned;
    } cases[] = {
        {"walk", 1.2f, {1, 1, 1, 1, 1, 1, 1, 1}, ""},
        {"wave", 1.5f, {0, 0, 1, 1, 0.5f, 0, 0, 0},
         "[Animation] wave of human has no channel for hips thigh knee foot; they weigh 0\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.animation);
        // Must exist before the request below, since the warning about missing channels is written
        // while the animation is being made.
        ChannelCapture wrn(vko::WRN);
        AnimationReference animation(human().animation(idstring(c.animation)));
        ASSERT_TRUE(animation);
        EXPECT_EQ(wrn.text(), c.warned);
        EXPECT_EQ(animation->name(), idstring(c.animation));
        EXPECT_EQ(animation->animatable_set(), human().animatable_set());
        EXPECT_FLOAT_EQ(animation->length(), c.length);
        for (int bone = 0; bone < BONES; ++bone) {
            SCOPED_TRACE(bone);
            EXPECT_FLOAT_EQ(animation->bone_weight(bone), c.weights[static_cast<size_t>(bone)]);
            // Root is the exception: in wave it weighs 0 and still has a channel, so a weight of 0
            // alone does not show that a channel is missing.
            EXPECT_EQ(animation->has_channel(bone), c.weights[static_cast<size_t>(bone)] > 0 || bone == ROOT);
        }
        // One past the last bone and -1 must both answer false, so callers may pass the -1 of a
        // failed bone lookup.
        EXPECT_FALSE(animation->has_channel(BONES));
        EXPECT_FALSE(animation->has_channel(-1));
    }
    // The blob lists its bones in another order than the character.
    AnimationReference walk(human().animation(idstring("walk")));
    // Had channels been taken by position in the blob, foot and hips would give another bone's
    // values. At 0.6 of 1.2 seconds the hips are halfway along their 150 units, hence y = 75.
    EXPECT_EQ(walk->sample_position(FOOT, 0), vko::Vector3(0, 0, 70));
    EXPECT_EQ(walk->sample_position(HIPS, 0.6f), vko::Vector3(0, 75, 100));
    EXPECT_TRUE(walk->is_static(FOOT));
    EXPECT_FALSE(walk->is_static(HIPS));
    AnimationReference wave(human().animation(idstring("wave")));
    EXPECT_EQ(wave->sample_position(HIPS, 0), vko::Vector3()) << "a missing channel samples the rest pose";
    EXPECT_EQ(wave->sample_rotation(HIPS, 0), vko::GQuat::identity());
}

// The loop transform is what the alignment bone covers from start to end of the animation. It
// stays the default matrix when either side lacks that bone: the blob has no channel for it, or
// the set marks none.
TEST_F(AnimationSetTest, LoopTransformIsTheAlignmentBonesDisplacement)
{
    // This skeleton has hips but marks no bone for alignment, so the walk file that gives 150
    // units in human must give no displacement here.
    define(R"(<animatable_set name="plain"><bone name="hips"/></animatable_set>)");
    AnimationSet &plain = set_of(
        R"(<animation_set name="plain" animatable_set="plain"><anim name="walk" file="data/animation/anims/walk.blb"/></animation_set>)");
    vko::Matrix4 turned;
    // With z and w both equal to the square root of one half, the half angle is 45 degrees, which
    // makes this a quarter turn about z.
    turned.set_rotation_translation(vko::GQuat(0, 0, std::sqrt(0.5f), std::sqrt(0.5f)), vko::Vector3());
    vko::Matrix4 forward;
    forward.set_translation(vko::Vector3(0, 150, 0));
    struct Case {
        const char *what;
        AnimationSet *set;
        const char *animation;
        vko::Matrix4 expected;
    } cases[] = {
        {"a turn in place", &human(), "turn", turned},
        {"a walk", &human(), "walk", forward},
        {"a blob without the alignment bone", &human(), "wave", vko::Matrix4()},
        {"a set without alignment bone", &plain, "walk", vko::Matrix4()},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        AnimationReference animation(c.set->animation(idstring(c.animation)));
        ASSERT_TRUE(animation);
        expect_near(animation->loop_transform(), c.expected);
    }
}

// Separates what comes from the blob (beats, triggers and the accessor over them) from what comes
// from the set's entry (trigger keys and blend set). The keyed case shows the split: its entry has
// two keys, yet there is no accessor because the idle blob has no triggers.
TEST_F(AnimationSetTest, EventsTriggerListsAndBlendSets)
{
    ChannelCapture err(vko::ERR);
    AnimationSet &set = set_of(R"(<animation_set name="odd" animatable_set="human">
        <anim name="walk" file="data/animation/anims/walk.blb" blend_set="nope"/>
        <anim name="keyed" file="data/animation/anims/idle.blb">
            <keys><key at="0.1" callback="a"/></keys>
            <keys><key at="0.2" callback="b"/><key at="0.3" callback="c"/></keys>
        </anim>
    </animation_set>)");
    // Loading the set does not report the unknown blend set nope; the message is expected below,
    // when walk is first requested.
    EXPECT_EQ(err.text(), "");
    struct Case {
        AnimationSet *set;
        const char *animation;
        bool accessor;
        size_t beats;
        size_t triggers;
        size_t keys; // of the entry's trigger list
        bool blend_set;
        const char *logged;
    } cases[] = {
        {&human(), "walk", true, 1, 2, 1, false, ""},
        {&human(), "turn", true, 0, 1, 0, false, ""},
        {&human(), "idle", false, 0, 0, 0, false, ""},
        {&human(), "wave", false, 0, 0, 0, true, ""},
        {&set, "walk", true, 1, 2, 0, false, "[Map] Could not find nope -- no such blend set\n"},
        {&set, "keyed", false, 0, 0, 2, false, ""}, // the later "keys" replaces the earlier
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.animation);
        // A new capture per case, so that each message is tied to the request that caused it.
        ChannelCapture lines(vko::ERR);
        AnimationReference reference(c.set->animation(idstring(c.animation)));
        // The set hands out the base type, while its entries hold Animation objects, so the
        // downcast fits what was made. It is needed for the queries checked below.
        const auto &animation = static_cast<const animation::Animation &>(*reference.get());
        EXPECT_EQ(lines.text(), c.logged);
        EXPECT_EQ(animation.trigger_accessor() != nullptr, c.accessor);
        EXPECT_EQ(animation.beats()->size(), c.beats);
        EXPECT_EQ(animation.triggers()->size(), c.triggers);
        // For keyed the first list has one key and the second has two. The expected count of 2,
        // not 3, shows that the lists are not merged.
        EXPECT_EQ(animation.has_trigger_list(), c.keys != 0);
        EXPECT_EQ(animation.trigger_list().triggers.size(), c.keys);
        EXPECT_EQ(animation.blend_set() != nullptr, c.blend_set);
        // Holds even where the beat count is 0, so it does not tell whether there are beats; the
        // size of beats() does.
        EXPECT_TRUE(animation.has_beats());
    }
    float time = 0;
    AnimationReference walk(human().animation(idstring("walk")));
    EXPECT_TRUE(walk->trigger_accessor()->find(idstring("step_right"), 0.5f, 1.0f, time));
}

// Uses raw pointers so that the reference count can be followed by hand: two requests give one
// object with two references, and the second release deletes it. The entry itself outlives the
// animation and only loses its pointer.
TEST_F(AnimationSetTest, TheLastReleaseEndsTheAnimationAndTheBlobStaysInflated)
{
    auto &cache = animation::AnimationFileCache::instance();
    const size_t before = cache.inflations();
    const auto *entry = human().entry(idstring("idle"));
    AnimationBase *first = human().animation(idstring("idle"));
    EXPECT_EQ(human().animation(idstring("idle")), first) << "one animation per entry";
    EXPECT_EQ(first->references(), 2);
    first->release();
    first->release();
    // The entry's pointer must be cleared along with the deletion, otherwise the next request
    // would hand out a dead object.
    EXPECT_EQ(entry->animation, nullptr);
    AnimationReference again(human().animation(idstring("idle")));
    EXPECT_EQ(again->references(), 1);
    // The animation has been made twice by now, but the blob was inflated once: the second making
    // found it still inflated in the cache.
    EXPECT_EQ(cache.inflations(), before + 1);
    EXPECT_EQ(human().animation(idstring("nope")), nullptr);
}

// What states made by scripts play: a new name becomes an entry of the file
// of that name, made on first request; an entry whose animation is made
// reads its file again and binds to the new data, while one not made reads
// nothing. A file that is gone leaves the animation as it was.
TEST_F(AnimationSetTest, ProvidedAnimationsAreMadeOrReadAgain)
{
    namespace fs = std::filesystem;
    const fs::path anims = tree.files.dir / "data/animation/anims";
    // Works on a copy, so that the file can be overwritten and removed below without touching
    // idle.blb, which another entry uses.
    fs::copy_file(anims / "idle.blb", anims / "swap.blb");
    auto &cache = animation::AnimationFileCache::instance();
    AnimationSet &set = human();
    const idstring swap_name("data/animation/anims/swap.blb");

    set.provide(swap_name, idstring("upper"));
    const animation::AnimationSetEntry *entry = set.entry(swap_name);
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->file, swap_name);
    EXPECT_EQ(entry->blend_set.s(), "upper");
    // Providing a new name records the file and blend set only; the animation is made by the
    // request below.
    EXPECT_EQ(entry->animation, nullptr);
    // This reference keeps the animation made. Were it released, the next provide would find
    // nothing to read again.
    AnimationReference swap(set.animation(swap_name));
    AnimationReference idle(set.animation(idstring("idle")));
    AnimationReference walk(set.animation(idstring("walk")));
    EXPECT_EQ(swap->length(), idle->length());
    EXPECT_EQ(swap->trigger_accessor(), nullptr);

    fs::copy_file(anims / "walk.blb", anims / "swap.blb", fs::copy_options::overwrite_existing);
    const size_t inflated = cache.inflations();
    set.provide(swap_name, idstring("all"));
    // The new data is read inside provide itself, and the holder sees it through the pointer it
    // already has, without another request.
    EXPECT_EQ(cache.inflations(), inflated + 1);
    EXPECT_EQ(swap->length(), walk->length());
    for (const float t : {0.0f, 0.3f, walk->length()}) {
        SCOPED_TRACE(t);
        EXPECT_EQ(swap->sample_position(HIPS, t), walk->sample_position(HIPS, t));
    }
    // The second call named the blend set all, but rebinding keeps upper, under which the hips
    // weigh 0.
    EXPECT_EQ(swap->bone_weight(HIPS), 0.0f) << "still under the first blend set";
    float time = 0;
    ASSERT_NE(swap->trigger_accessor(), nullptr);
    EXPECT_TRUE(swap->trigger_accessor()->find(idstring("step_right"), 0.5f, 1.0f, time));
    EXPECT_EQ(swap->loop_transform().m[3][0], walk->loop_transform().m[3][0]);

    // No test step has requested turn, so its entry exists without an animation. The call then
    // changes nothing, not even the entry's blend set.
    set.provide(idstring("turn"), idstring("upper")); // not made: nothing is read
    EXPECT_EQ(cache.inflations(), inflated + 1);
    EXPECT_EQ(set.entry(idstring("turn"))->blend_set, idstring());

    fs::remove(anims / "swap.blb");
    // The read fails with an error, and the animation must keep the data it had: the checks after
    // this still find walk's length and samples.
    EXPECT_EQ(message_of<vko::ErrorWithCStack>([&] { set.provide(swap_name, idstring("all")); }),
              "Animation file data/animation/anims/swap.blb could not be read");
    EXPECT_EQ(swap->length(), walk->length());
    EXPECT_EQ(swap->sample_position(SPINE, 0.3f), walk->sample_position(SPINE, 0.3f));

    EXPECT_EQ(message_of<vko::ErrorWithCStack>([&] { set.provide(idstring("nope"), idstring("all")); }),
              "engine/application/source/animation/animationset:130 entry.valid() Animation not found in database nope");
    // The refused name must not leave an entry behind, or later requests would find one without a
    // usable file.
    EXPECT_FALSE(set.has_animation(idstring("nope")));
}

// The blend set is chosen when the animation is made. Redefining it must leave the earlier one
// alive for animations that still use it, and only a newly made animation takes the new weights.
TEST_F(AnimationSetTest, ARedefinedBlendSetStaysWithTheAnimationsMadeWithIt)
{
    const char upper[] = R"(<blend_set name="upper" animatable_set="human"><blend name="arm" weight="0.25"/></blend_set>)";
    {
        // The inner scope releases this reference at its end. Without that, the request after it
        // would return the same animation with the old weights.
        AnimationReference held(human().animation(idstring("wave")));
        define(upper);
        EXPECT_FLOAT_EQ(held->bone_weight(HAND), 0.5f) << "the earlier blend set, still there";
        EXPECT_FLOAT_EQ(held->bone_weight(ARM), 1);
    }
    AnimationReference again(human().animation(idstring("wave")));
    // The new definition names only the arm, so the hand drops from 0.5 to 0 instead of keeping
    // its former weight.
    EXPECT_FLOAT_EQ(again->bone_weight(HAND), 0);
    EXPECT_FLOAT_EQ(again->bone_weight(ARM), 0.25f);
}

// Pins the answers scripts get for missing things: -1 for a duration or amount, no value for a
// displacement, the zero vector for a position and identity for a rotation. An unknown animation
// and a missing channel are both tried.
TEST_F(AnimationSetTest, ScriptQueries)
{
    AnimationSet &set = human();
    EXPECT_FLOAT_EQ(set.total_duration(idstring("walk")), 1.2f);
    EXPECT_FLOAT_EQ(set.total_duration(idstring("nope")), -1);
    EXPECT_FLOAT_EQ(set.total_displacement_amount(idstring("walk"), HIPS), 150);
    EXPECT_FLOAT_EQ(set.total_displacement_amount(idstring("wave"), HIPS), -1);
    EXPECT_FLOAT_EQ(set.total_displacement_amount(idstring("nope"), HIPS), -1);
    EXPECT_EQ(set.total_displacement(idstring("walk"), idstring("hips")), vko::Vector3(0, 150, 0));
    // No value is distinct from a zero vector, so a script can tell a bone without a channel from
    // one that ends where it began.
    EXPECT_EQ(set.total_displacement(idstring("wave"), idstring("hips")), std::nullopt);
    EXPECT_EQ(set.total_displacement(idstring("walk"), idstring("pelvis")), std::nullopt) << "aliases are no names";
    EXPECT_EQ(set.position(idstring("walk"), idstring("hips"), 0.6f), vko::Vector3(0, 75, 100));
    EXPECT_EQ(set.position(idstring("walk"), idstring("nope"), 0), vko::Vector3());
    const vko::GQuat turned = set.rotation(idstring("turn"), idstring("hips"), 1);
    EXPECT_NEAR(turned.z, std::sqrt(0.5f), 1e-6f);
    EXPECT_EQ(set.rotation(idstring("nope"), idstring("hips"), 1), vko::GQuat::identity());
    EXPECT_EQ(set.rotation(idstring("wave"), idstring("hips"), 1), vko::GQuat::identity());
}

// A subset may be given as a file path or as a database name, and may contain further subsets. A
// definition that cannot be completed is refused with an error, except for a subset that includes
// itself, which is logged and skipped.
TEST_F(AnimationSetTest, SubsetsAndRefusals)
{
    tree.files.dir.write(".xml", R"(<any><anim name="dot" file="data/animation/anims/idle.blb"/></any>)");
    // Reaches arms through a nested subset given by database name, and holds an unknown element
    // that must not stop the reading.
    tree.files.dir.write("subsets/legs.xml", R"(<any><anim name="legs" file="data/animation/anims/walk.blb"/>
        <subset file="arms"/><other/></any>)");
    tree.add_entry("animation_subset", "arms", R"(<any><anim name="arms" file="data/animation/anims/wave.blb"/></any>)");
    AnimationSet &set = set_of(R"(<animation_set name="parts" animatable_set="human">
        <subset file=".xml"/><subset file="subsets/legs.xml"/></animation_set>)");
    for (const char *name : {"dot", "legs", "arms"}) {
        SCOPED_TRACE(name);
        EXPECT_TRUE(set.has_animation(idstring(name)));
    }

    // The two files include each other. Reading goes loop, mirror, then loop again, and stops
    // there because loop is still open; so the message names loop.xml, and its entry is added once
    // without a duplicate error.
    tree.files.dir.write("subsets/mirror.xml", R"(<any><subset file="subsets/loop.xml"/></any>)");
    tree.files.dir.write("subsets/loop.xml", R"(<any><anim name="loop" file="data/animation/anims/idle.blb"/>
        <subset file="subsets/mirror.xml"/></any>)");
    ChannelCapture err(vko::ERR);
    AnimationSet &looped = set_of(R"(<animation_set name="looped" animatable_set="human">
        <subset file="subsets/loop.xml"/></animation_set>)");
    EXPECT_TRUE(looped.has_animation(idstring("loop")));
    EXPECT_EQ(err.text(), "[AnimationSet] Subset subsets/loop.xml of looped includes itself\n");

    // A copy under a name no other set here uses, so that the cache check at the end concerns the
    // refused set alone.
    tree.files.dir.write("data/animation/anims/twice.blb", tree.files.dir.read("data/animation/anims/walk.blb"));
    const std::string prefix = "engine/application/source/animation/animationset:";
    struct Case {
        const char *xml;
        std::string error;
    } cases[] = {
        {R"(<animation_set name="twice" animatable_set="human"><anim name="walk" file="data/animation/anims/twice.blb"/>
            <anim name="walk" file="data/animation/anims/twice.blb"/></animation_set>)",
         prefix + "610 _animations.find(a->name()) == _animations.end() duplicate child names: walk"},
        {R"(<animation_set name="gone" animatable_set="human"><subset file="nope"/></animation_set>)",
         prefix + "631 e.valid() Animation susbset nope not found in database"},
        {R"(<animation_set name="lost" animatable_set="human"><anim name="a" file="lost_walk"/></animation_set>)",
         prefix + "130 entry.valid() Animation not found in database lost_walk"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.error);
        EXPECT_EQ(load_error(c.xml), c.error);
    }
    // The first walk entry had already taken the file when the duplicate was found, so the failed
    // load must destroy that entry to release it.
    EXPECT_FALSE(animation::AnimationFileCache::instance().holds(idstring("data/animation/anims/twice.blb")))
        << "the refused set gave its files back";
}

// The character's object file holds one object per bone of its set, in
// the hierarchy the animations assume.
TEST_F(AnimationSetTest, TheCharactersObjectFileHoldsEveryBone)
{
    // Declared before the database and therefore destroyed after it, so the root object outlives
    // the loaded objects.
    vko::Vesko root;
    vko::ObjectDatabase objects;
    vko::Archive in = vko::testing::file_archive(tree.files.dir.read("data/animation/human.vesko"), "human.vesko");
    objects.load_content(in);
    std::map<std::string, std::string> parents;
    for (vko::PersistentObject *object : objects.objects()) {
        // Casting to a reference throws if an object is of another type, which fails the test.
        const auto &bone = dynamic_cast<vko::Object3D &>(*object);
        parents[bone.name().s()] = bone.parent() ? bone.parent()->name().s() : "";
    }
    const std::map<std::string, std::string> expected = {
        {"root", ""},      {"hips", "root"},   {"spine", "hips"},  {"arm", "spine"},
        {"hand", "arm"},   {"thigh", "hips"},  {"knee", "thigh"},  {"foot", "knee"},
    };
    // Comparing whole maps also catches extra objects and wrong parents; an object without a
    // parent is entered with an empty string.
    EXPECT_EQ(parents, expected);
    for (const auto &bone : human().animatable_set()->bones())
        EXPECT_EQ(parents.count(bone.name.s()), 1u) << bone.name.s();
}

} // namespace
