/*
 * Checks that a group modifier acts on its members as a unit: fades, passes, lookup by name, the
 * instance limit and the Lua side. The fixture loads the test character's definitions, adds two
 * probe modifiers straight to the manager and builds groups from XML through the same manager, so
 * members must exist before the group that names them. Tests then make instances from those
 * definitions and read weights and recorded calls off the probes. Definitions stay with the
 * manager, while each test owns the instances it makes.
 */
#include "animation/groupmodifier.h"

#include "animation/animationmanager.h"
#include "tests/support/animationtree.h"
#include "tests/support/channelcapture.h"
#include "tests/support/probemodifier.h"
#include "tests/support/scripttesting.h"
#include "veskox/config/node.h"
#include "veskox/utility/debugstream.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using animation::GroupModifier;
using animation::GroupModifierInstance;
using animation::ModifierInstance;
using vko::idstring;
using vko::testing::ChannelCapture;
using vko::testing::ProbeModifier;
using vko::testing::ProbeModifierInstance;

constexpr float DEFAULT = ModifierInstance::DEFAULT_BLEND;

// Probe definitions "quick" (blend in 0.2, out 0) and "slow" (in 0.6, out
// 0.4) of the test character, beside the groups a test defines.
struct GroupModifierTest : ::testing::Test {
    GroupModifierTest()
    {
        tree.manager.load_animation_definitions("data/animation/def");
        add_probe(R"(name="quick" blend_in="0.2")");
        add_probe(R"(name="slow" blend_in="0.6" blend_out="0.4")");
    }

    const animation::AnimatableSet *human() { return tree.manager.animatable_set(idstring("human")); }
    void add_probe(const std::string &attributes)
    {
        vko::Node node;
        vko::Node::parse(node, "<modifier " + attributes + "/>");
        auto probe = std::make_unique<ProbeModifier>(*human());
        probe->load(node);
        // The name is copied out first: after the move probe is null, and the order in which call
        // arguments are evaluated is not fixed.
        const idstring name = probe->name();
        tree.manager.add_modifier(human(), name, std::move(probe));
    }
    // A group of the named members, defined through the manager.
    const GroupModifier &group(const char *name, const std::vector<std::string> &members)
    {
        std::string xml = std::string("<anim_def><modifier animatable_set=\"human\" type=\"group\" name=\"") + name +
                          "\">";
        for (const std::string &member : members)
            xml += "<modifier name=\"" + member + "\"/>";
        vko::Node root;
        vko::Node::parse(root, xml + "</modifier></anim_def>");
        tree.manager.apply_definitions(root);
        // The reference cast throws if another kind of modifier has that name, so a test cannot go
        // on with the wrong class.
        return dynamic_cast<const GroupModifier &>(*tree.manager.modifier(human(), idstring(name)));
    }
    static std::unique_ptr<GroupModifierInstance> instance_of(const GroupModifier &group)
    {
        // Release hands the instance over from the base pointer, so one owner remains. The static
        // cast is unchecked and relies on a group definition making a GroupModifierInstance.
        return std::unique_ptr<GroupModifierInstance>(
            static_cast<GroupModifierInstance *>(group.create_instance(nullptr).release()));
    }
    static ProbeModifierInstance &member(const GroupModifierInstance &group, size_t index)
    {
        // Both at and the reference cast throw: on an index out of range, and on a member that is
        // not a probe, such as a nested group.
        return dynamic_cast<ProbeModifierInstance &>(*group.members().at(index));
    }

    // Declared before the tree, so it is built first and destroyed last.
    vko::testing::ScriptTestEnvironment environment;
    vko::testing::AnimationTree tree;
};

TEST_F(GroupModifierTest, FadesReachEveryMemberWithTheSameTime)
{
    enum Op { ENABLE, DISABLE, BLEND };
    // One call on the group and the state expected right after it. The value is a blend time for
    // ENABLE and DISABLE and elapsed time for BLEND; quick and slow are the weights of the two
    // members.
    struct Step {
        Op op;
        float value;
        float quick;
        float slow;
        bool finished;
    };
    // The expected weights fit the eased curve 3t^2 - 2t^3. Slow takes 0.6 to fade in, so after
    // 0.2 t is 1/3 and the weight is 1/3 - 2/27 = 7/27, or 0.2592593; halfway through a fade the
    // curve gives 0.5.
    struct Case {
        const char *name;
        std::vector<Step> steps;
    } cases[] = {
        {"a time of its own", {{ENABLE, 0.5f, 0, 0, false}, {BLEND, 0.25f, 0.5f, 0.5f, false}}},
        {"at once", {{ENABLE, 0, 1, 1, false}, {DISABLE, 0, 0, 0, true}}},
        {"each member's default; finished only when every member is",
         {{ENABLE, DEFAULT, 0, 0, false},
          {BLEND, 0.2f, 1, 0.2592593f, false},
          {BLEND, 0.4f, 1, 1, false},
          {DISABLE, DEFAULT, 0, 1, false}, // quick fades out in no time
          {BLEND, 0.2f, 0, 0.5f, false},
          {BLEND, 0.2f, 0, 0, true}}},
    };
    const GroupModifier &both = group("both", {"quick", "slow"});
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::unique_ptr<GroupModifierInstance> instance = instance_of(both);
        ASSERT_EQ(instance->members().size(), 2u);
        EXPECT_TRUE(instance->is_finished());
        for (size_t i = 0; i < c.steps.size(); ++i) {
            SCOPED_TRACE("step " + std::to_string(i));
            const Step &step = c.steps[i];
            switch (step.op) {
            case ENABLE: instance->enable(step.value); break;
            case DISABLE: instance->disable(step.value); break;
            case BLEND: instance->blend(step.value); break;
            }
            EXPECT_NEAR(member(*instance, 0).weight(), step.quick, 1e-6f);
            EXPECT_NEAR(member(*instance, 1).weight(), step.slow, 1e-6f);
            EXPECT_EQ(instance->is_finished(), step.finished);
        }
    }
}

TEST_F(GroupModifierTest, PassesArePassedOnInMemberOrder)
{
    const std::unique_ptr<GroupModifierInstance> instance = instance_of(group("both", {"slow", "quick"}));
    std::vector<animation::BonePose> pose(8);
    instance->enable(0.5f);
    instance->prepare(pose);
    instance->blend(0.25f);
    instance->apply(pose);
    // Each probe records the calls it gets, with the pose size for the passes. Both lists must
    // repeat the order in which the group was called.
    const std::vector<std::string> calls = {"enable 0.500000", "prepare 8", "blend 0.250000", "apply 8"};
    EXPECT_EQ(member(*instance, 0).definition().name(), idstring("slow"));
    EXPECT_EQ(member(*instance, 0).calls, calls);
    EXPECT_EQ(member(*instance, 1).calls, calls);
    // Enable reaches the group's own fade too, hence the target of 1 below, while blend goes to
    // the members alone.
    EXPECT_EQ(instance->weight(), 0.0f) << "the group's own weight is not advanced";
    EXPECT_EQ(instance->target_weight(), 1.0f);
}

TEST_F(GroupModifierTest, MembersTheManagerLacksAreLoggedAndLeftOut)
{
    // A repeated name is kept as a further member, and a group without any names is valid and logs
    // nothing.
    struct Case {
        const char *name;
        std::vector<std::string> members;
        std::vector<std::string> found;
        const char *logged;
    } cases[] = {
        {"one_of_two", {"a", "quick"}, {"quick"}, "[Map] Could not find (human, a) -- no such modifier\n"},
        {"twice", {"slow", "slow", "quick"}, {"slow", "slow", "quick"}, ""},
        {"none", {"a", "b"}, {},
         "[Map] Could not find (human, a) -- no such modifier\n[Map] Could not find (human, b) -- no such modifier\n"},
        {"empty", {}, {}, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The capture starts before the group is defined, because missing names are logged while
        // the definition loads.
        ChannelCapture err(vko::ERR);
        const GroupModifier &definition = group(c.name, c.members);
        EXPECT_EQ(err.text(), c.logged);
        std::vector<std::string> found;
        for (const animation::Modifier *member : definition.members())
            found.push_back(member->name().s());
        EXPECT_EQ(found, c.found);
        const std::unique_ptr<GroupModifierInstance> instance = instance_of(definition);
        EXPECT_EQ(instance->members().size(), c.found.size());
        // A time of 0 puts members at full weight at once, so only a group without members can be
        // finished here.
        instance->enable(0);
        EXPECT_EQ(instance->is_finished(), c.found.empty()) << "a group without members is finished at once";
    }
}

// Every instance of a group and of its members, the group's own included.
size_t instances_in(const ModifierInstance &instance)
{
    size_t count = 1;
    // A probe fails the cast and counts as one; a group adds the totals of its members, nested
    // groups included.
    if (const auto *group = dynamic_cast<const GroupModifierInstance *>(&instance))
        for (const auto &member : group->members())
            count += instances_in(*member);
    return count;
}

TEST_F(GroupModifierTest, GroupsOfGroupsStopShortOfTooManyInstances)
{
    // Each group holds the previous one twice, so a count of n becomes 2n + 1: g0 with two probes
    // makes 3, g1 makes 7, g2 makes 15, and so on up to 65535 for g14.
    std::string previous = "quick";
    for (int level = 0; level < 15; ++level) {
        const std::string name = "g" + std::to_string(level);
        const GroupModifier &doubled = group(name.c_str(), {previous, previous});
        EXPECT_EQ(doubled.instance_count(), (size_t(4) << level) - 1);
        previous = name;
    }
    // 1 for the group itself, 15 for g2 and 1 for slow. This one is small enough to build, so real
    // instances are counted.
    EXPECT_EQ(instances_in(*instance_of(group("small", {"g2", "slow"}))), 17u);
    ChannelCapture err(vko::ERR);
    const GroupModifier &top = group("top", {"g13", "g13", "slow", "quick"}); // 1 + 2 x 32767 + 1: one too many
    EXPECT_EQ(err.text(), "[Modifier] Group top would make more than 65536 instances: member quick left out\n");
    EXPECT_EQ(top.members().size(), 3u);
    // Slow brings the total to exactly 65536, which is still allowed; quick would have made it
    // 65537.
    EXPECT_EQ(top.instance_count(), GroupModifier::MAX_INSTANCES);
    // The first g14 gives 1 + 65535 and just fits, so only the second is left out.
    EXPECT_EQ(group("over", {"g14", "g14"}).members().size(), 1u);
}

TEST_F(GroupModifierTest, EachGroupInstanceMakesItsOwnMembers)
{
    const GroupModifier &first = group("first", {"quick", "slow", "quick"});
    const GroupModifier &second = group("second", {"quick"});
    const std::unique_ptr<GroupModifierInstance> a = instance_of(first);
    const std::unique_ptr<GroupModifierInstance> b = instance_of(second);
    const std::unique_ptr<GroupModifierInstance> c = instance_of(first);
    ModifierInstance *quick = a->get(idstring("quick"));
    ASSERT_NE(quick, nullptr);
    EXPECT_EQ(quick, a->members()[0].get()) << "the first of that name";
    // Both groups refer to the same quick definition, but instances are not shared, not even
    // between a and c, which come from one group.
    EXPECT_EQ(&quick->definition(), &b->get(idstring("quick"))->definition());
    EXPECT_NE(quick, b->get(idstring("quick")));
    EXPECT_NE(quick, c->get(idstring("quick")));
    EXPECT_EQ(a->get(idstring("slow")), a->members()[1].get());
    EXPECT_EQ(a->get(idstring("nope")), nullptr);
    EXPECT_EQ(b->get(idstring("slow")), nullptr);
}

TEST_F(GroupModifierTest, ScriptsGetMembersAsTheirOwnClasses)
{
    // Declared before the instance, so the instance is destroyed while the interpreter still
    // exists.
    vko::LuaInterpreter interpreter(vko::MAIN_THREAD, true, true, true, vko::LuaInterpreter::DEFAULT_HEAP_ALLOCATOR);
    // Inner has to be defined before outer, which looks its members up by name when it loads.
    group("inner", {"quick"});
    const std::unique_ptr<GroupModifierInstance> outer = instance_of(group("outer", {"slow", "inner"}));
    outer->push(interpreter.state());
    interpreter.set_global("outer");
    // Results are compared as text. Probes appear as plain ModifierInstance, while a nested group
    // keeps its own class and can be asked with get again. A missing or non-string name gives nil,
    // not an error.
    struct Case {
        const char *code;
        const char *result;
    } cases[] = {
        {"return outer.type_name", "GroupModifierInstance"},
        {"return outer:get('slow').type_name", "ModifierInstance"},
        {"return outer:get('inner').type_name", "GroupModifierInstance"},
        {"return outer:get('inner'):get('quick').type_name", "ModifierInstance"},
        {"return outer:get('inner') == outer:get('inner')", "true"},
        {"return outer:get('quick') == nil", "true"}, // a member's member is not the group's
        {"return outer:get() == nil and outer:get(5) == nil", "true"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.code);
        EXPECT_EQ(vko::testing::run(interpreter, c.code), c.result);
    }
    // Called with a dot, nil takes the place of self, and that must raise an error.
    EXPECT_NE(vko::testing::error_of(interpreter.state(), "return outer.get(nil, 'slow')"), "none");
}

} // namespace
