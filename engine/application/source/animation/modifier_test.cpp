/*
 * Checks how modifier definitions are read and how the fade weight of their instances runs. The
 * definition tests feed XML through the animation manager and look the result up by name under the
 * "human" set, while the fade tests read a probe definition directly and drive one instance step
 * by step. Serials are compared by difference, since their counter runs on through the whole
 * program. The script test makes instances from definitions built in place, then checks their type
 * ids from C++ and their handles from Lua, last of all a handle whose instance is gone.
 */
#include "animation/modifier.h"

#include "animation/animationmanager.h"
#include "animation/groupmodifier.h"
#include "animation/displacementmodifier.h"
#include "animation/dynamiclinkmodifier.h"
#include "animation/ikmodifier.h"
#include "animation/offsetanimationmodifier.h"
#include "animation/shouldermodifier.h"
#include "animation/standmodifier.h"
#include "tests/support/animationtree.h"
#include "tests/support/channelcapture.h"
#include "tests/support/probemodifier.h"
#include "tests/support/scripttesting.h"
#include "veskox/config/node.h"
#include "veskox/utility/debugstream.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

namespace {

using animation::Modifier;
using animation::ModifierInstance;
using vko::idstring;
using vko::testing::ChannelCapture;
using vko::testing::ProbeModifier;
using vko::testing::ProbeModifierInstance;

// Compared for exact equality by `enable` and `disable`, so another negative time does not pick
// the defaults.
constexpr float DEFAULT = ModifierInstance::DEFAULT_BLEND;

struct ModifierTest : ::testing::Test {
    // The definitions under this path have to supply the "human" set: `human()` dereferences the
    // lookup without a check.
    ModifierTest() { tree.manager.load_animation_definitions("data/animation/def"); }

    const animation::AnimatableSet &human() { return *tree.manager.animatable_set(idstring("human")); }
    // The wrapping root lets one call carry several `modifier` elements, which are then read in
    // the order written.
    void define(const std::string &xml)
    {
        vko::Node root;
        vko::Node::parse(root, "<anim_def>" + xml + "</anim_def>");
        tree.manager.apply_definitions(root);
    }
    // Null when the set has no modifier of that name, which the tests of skipped elements rely on.
    Modifier *found(const char *name) { return tree.manager.modifier(&human(), idstring(name)); }
    // A probe definition read from the attributes.
    std::unique_ptr<ProbeModifier> probe(const std::string &attributes)
    {
        // The probe is not in the type table of `create_modifier`, so it is built and loaded by
        // hand and the manager never knows it.
        vko::Node node;
        vko::Node::parse(node, "<modifier " + attributes + "/>");
        auto modifier = std::make_unique<ProbeModifier>(human());
        modifier->load(node);
        return modifier;
    }

    vko::testing::AnimationTree tree;
};

TEST_F(ModifierTest, WeightsFadeByTheBlendRules)
{
    enum Op { ENABLE, DISABLE, BLEND, RESET, LINEAR };
    // One operation, then the state expected right after it. `value` is the fade time for ENABLE
    // and DISABLE and the time step for BLEND; RESET and LINEAR ignore it.
    struct Step {
        Op op;
        float value;
        float weight;
        bool finished;
    };
    // Smoothstep is 3t² - 2t³: 0.125 into a fade of 0.5 gives t = 0.25 and 0.1875 - 0.03125 =
    // 0.15625, where a linear fade gives 0.25. A disable is weighed against the time left: halfway
    // through a fade-out of 1, 0.5 is left, so a disable of 2 is ignored and one of 0.2 restarts
    // from weight 0.5, reaching 0.25 after 0.1.
    struct Case {
        const char *name;
        const char *attributes;
        std::vector<Step> steps;
    } cases[] = {
        {"enable 0 is at once and nothing is left to blend", "", {{ENABLE, 0, 1, false}, {BLEND, 0.3f, 1, false}}},
        {"enable 0.5 follows smoothstep",
         "",
         {{ENABLE, 0.5f, 0, false},
          {BLEND, 0.125f, 0.15625f, false},
          {BLEND, 0.125f, 0.5f, false},
          {BLEND, 0.25f, 1, false},
          {BLEND, 1, 1, false}}},
        {"another curve is linear",
         "",
         {{LINEAR, 0, 0, true}, {ENABLE, 0.5f, 0, false}, {BLEND, 0.125f, 0.25f, false}, {BLEND, 0.375f, 1, false}}},
        {"a longer disable leaves the running fade-out alone",
         "",
         {{ENABLE, 0, 1, false},
          {DISABLE, 1, 1, false},
          {BLEND, 0.5f, 0.5f, false},
          {DISABLE, 2, 0.5f, false},
          {BLEND, 0.25f, 0.15625f, false},
          {BLEND, 0.25f, 0, true}}},
        {"a shorter disable restarts from the current weight",
         "",
         {{ENABLE, 0, 1, false},
          {DISABLE, 1, 1, false},
          {BLEND, 0.5f, 0.5f, false},
          {DISABLE, 0.2f, 0.5f, false},
          {BLEND, 0.1f, 0.25f, false},
          {BLEND, 0.1f, 0, true}}},
        {"disable 0 is at once", "", {{ENABLE, 0, 1, false}, {DISABLE, 0, 0, true}}},
        {"enable restarts a fade-out from its weight",
         "",
         {{ENABLE, 0, 1, false},
          {DISABLE, 1, 1, false},
          {BLEND, 0.5f, 0.5f, false},
          {ENABLE, 1, 0.5f, false},
          {BLEND, 0.5f, 0.75f, false}}},
        {"disabling a finished instance with a time does nothing",
         "",
         {{DISABLE, 0.5f, 0, true}, {BLEND, 0.25f, 0, true}, {ENABLE, 0, 1, false}}},
        {"the default without blend_in is at once", "", {{ENABLE, DEFAULT, 1, false}}},
        {"the defaults of the definition",
         R"(blend_in="0.4" blend_out="0.2")",
         {{ENABLE, DEFAULT, 0, false},
          {BLEND, 0.2f, 0.5f, false},
          {BLEND, 0.2f, 1, false},
          {DISABLE, DEFAULT, 1, false},
          {BLEND, 0.1f, 0.5f, false},
          {BLEND, 0.1f, 0, true}}},
        {"reset finishes at once",
         "",
         {{LINEAR, 0, 0, true}, {ENABLE, 0.5f, 0, false}, {BLEND, 0.25f, 0.5f, false}, {RESET, 0, 0, true},
          {ENABLE, 0.5f, 0, false}, {BLEND, 0.125f, 0.15625f, false}}}, // smoothstep again
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::unique_ptr<ProbeModifier> definition = probe(c.attributes);
        // A new instance per case, so neither weight nor curve carries over. The definition is
        // declared first because the instance keeps a plain pointer to it.
        ProbeModifierInstance instance(*definition);
        EXPECT_TRUE(instance.is_finished());
        for (size_t i = 0; i < c.steps.size(); ++i) {
            SCOPED_TRACE("step " + std::to_string(i));
            const Step &step = c.steps[i];
            switch (step.op) {
            case ENABLE: instance.enable(step.value); break;
            case DISABLE: instance.disable(step.value); break;
            case BLEND: instance.blend(step.value); break;
            case RESET: instance.reset(); break;
            // Any value but SMOOTHSTEP selects the linear curve. It stays set through later fades
            // until `reset` puts smoothstep back.
            case LINEAR: instance.set_curve(0); break;
            }
            // A tolerance is needed because times such as 0.1 and 0.2 have no exact float value.
            EXPECT_NEAR(instance.weight(), step.weight, 1e-6f);
            // Weight 0 alone does not finish an instance: just after an enable of 0.5 the weight
            // is still 0, but the target is 1.
            EXPECT_EQ(instance.is_finished(), step.finished);
        }
    }
}

TEST_F(ModifierTest, AFadeOfNoRealLengthEndsAtOnce)
{
    const std::unique_ptr<ProbeModifier> definition = probe("");
    ProbeModifierInstance instance(*definition);
    // NaN equals nothing, DEFAULT_BLEND included, so it reaches the fade unchanged instead of
    // being replaced by the definition's time.
    instance.enable(std::numeric_limits<float>::quiet_NaN());
    instance.blend(0.01f);
    EXPECT_EQ(instance.weight(), 1.0f);
    // The target is 1 here, so the early return of `disable` does not apply and the fade is
    // restarted with NaN.
    instance.disable(std::numeric_limits<float>::quiet_NaN());
    instance.blend(0.01f);
    EXPECT_TRUE(instance.is_finished());
}

// A plain function per kind, so that a table row can hold the check as a pointer. A null modifier
// gives false.
template <class Kind> bool is(const Modifier *modifier)
{
    return dynamic_cast<const Kind *>(modifier) != nullptr;
}

TEST_F(ModifierTest, TheTypeChoosesTheKindAndTheBaseAttributesAreRead)
{
    // One row for each type name `create_modifier` knows; a new kind needs a row here too.
    struct Case {
        const char *type;
        bool (*is_kind)(const Modifier *);
        const char *children; // what the kind needs to read at all
    } cases[] = {
        {"group", &is<animation::GroupModifier>, ""},
        {"stand", &is<animation::StandModifier>, ""},
        {"ik", &is<animation::IKModifier>, ""},
        {"shoulder", &is<animation::ShoulderModifier>, ""},
        {"displacement", &is<animation::DisplacementModifier>, "<bone name=\"hand\"/>"},
        {"offset", &is<animation::OffsetAnimationModifier>, ""},
        {"link", &is<animation::DynamicLinkModifier>, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.type);
        const std::string name = std::string("m_") + c.type;
        ChannelCapture err(vko::ERR);
        // The fade-out is written with an exponent to show that the float reader takes that form:
        // 1.5e-1 is 0.15.
        define(std::string("<modifier animatable_set=\"human\" type=\"") + c.type + "\" name=\"" + name +
               "\" blend_in=\"0.25\" blend_out=\"1.5e-1\">" + c.children + "</modifier>");
        EXPECT_EQ(err.text(), "");
        const Modifier *modifier = found(name.c_str());
        // Ends the whole test, not just this row, since the checks below dereference the pointer.
        ASSERT_NE(modifier, nullptr);
        EXPECT_TRUE(c.is_kind(modifier));
        EXPECT_EQ(modifier->name(), idstring(name));
        EXPECT_EQ(&modifier->animatable_set(), &human());
        EXPECT_FLOAT_EQ(modifier->blend_in(), 0.25f);
        EXPECT_FLOAT_EQ(modifier->blend_out(), 0.15f);
    }
}

TEST_F(ModifierTest, UnknownTypesAndSetsAreSkippedAndTheFileReadsOn)
{
    ChannelCapture err(vko::ERR);
    define(R"(<modifier animatable_set="human" type="bogus" name="bogus"/>
              <modifier animatable_set="human" name="untyped"/>
              <modifier animatable_set="nobody" type="offset" name="homeless"/>
              <modifier animatable_set="human" type="offset" name="after"/>)");
    // Two lines for four elements: the unknown set adds none, and the missing type prints as
    // nothing, which leaves the space before the newline.
    EXPECT_EQ(err.text(), "[Modifier] Invalid modifier type bogus\n[Modifier] Invalid modifier type \n");
    EXPECT_NE(found("after"), nullptr);
    EXPECT_EQ(found("bogus"), nullptr);
    EXPECT_EQ(found("untyped"), nullptr);
    const Modifier *plain = found("after");
    EXPECT_FLOAT_EQ(plain->blend_in(), 0.0f);
    EXPECT_FLOAT_EQ(plain->blend_out(), 0.0f);
}

TEST_F(ModifierTest, SerialsFollowTheReadingOrderAcrossFiles)
{
    tree.files.dir.write("defs/a.xml", R"(<anim_def>
        <modifier animatable_set="human" type="offset" name="one"/>
        <modifier animatable_set="human" type="group" name="two"/>
    </anim_def>)");
    tree.files.dir.write("defs/b.xml", R"(<anim_def>
        <modifier animatable_set="human" type="link" name="three"/>
        <modifier animatable_set="human" type="offset" name="one"/>
    </anim_def>)");
    define(R"(<modifier animatable_set="human" type="offset" name="zero"/>)");
    // Earlier reads in the same process have already moved the counter, so this serial is the base
    // the later ones are measured from.
    const int32_t zero = found("zero")->serial();
    EXPECT_GT(zero, 0);
    tree.manager.load_animation_definitions("defs");
    // a.xml's "one" took zero + 1; b.xml's "one" replaced it.
    const char *names[] = {"two", "three", "one"};
    // With zero at 10, a.xml gives "one" 11 and "two" 12, then b.xml gives "three" 13 and the new
    // "one" 14: the order of `names`, from zero + 2. A replacement takes a new serial and so moves
    // to the end.
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(names[i]);
        EXPECT_EQ(found(names[i])->serial(), zero + 2 + i);
    }
}

TEST_F(ModifierTest, ALaterDefinitionReplacesAndRetiresTheEarlierOne)
{
    define(R"(<modifier animatable_set="human" type="offset" name="m" blend_in="1"/>)");
    const Modifier *earlier = found("m");
    define(R"(<modifier animatable_set="human" type="link" name="m" blend_in="2"/>)");
    const Modifier *later = found("m");
    // The earlier definition still exists, so the new one cannot have been given its address.
    ASSERT_NE(later, earlier);
    EXPECT_TRUE(is<animation::DynamicLinkModifier>(later));
    EXPECT_FLOAT_EQ(later->blend_in(), 2.0f);
    EXPECT_FLOAT_EQ(earlier->blend_in(), 1.0f) << "retired, not freed: instances may still point at it";
}

// The script classes of modifier instances: each kind joins the table.
class ModifierScriptClasses : public vko::testing::ScriptTest {
protected:
    vko::testing::AnimationTree tree;
};

TEST_F(ModifierScriptClasses, EachClassHasItsNameIdAndKinds)
{
    vko::LuaInterpreter interpreter(vko::MAIN_THREAD, true, true, true, vko::LuaInterpreter::DEFAULT_HEAP_ALLOCATOR);
    lua_State *L = interpreter.state();
    tree.manager.load_animation_definitions("data/animation/def");
    const animation::AnimatableSet &human = *tree.manager.animatable_set(idstring("human"));
    // Built without `load`, so these have no name and serial 0; the test needs them just to make
    // instances.
    ProbeModifier probe(human);
    animation::GroupModifier group(human);
    animation::ShoulderModifier shoulder(human);
    animation::DisplacementModifier displacement(human);
    animation::OffsetAnimationModifier offset(human);
    animation::DynamicLinkModifier link(human);
    animation::IKModifier ik(human);
    animation::StandModifier stand(human);
    ChannelCapture err(vko::ERR); // made for no unit, the bone kinds log their missing objects
    // `other_kind` is the id of a different kind, which shows that `is_kind_of` does not simply
    // accept every id. Shoulder and displacement instances share one id, so their class names are
    // what tells them apart.
    struct Row {
        const char *type_name;
        uint32_t type_id;
        std::unique_ptr<ModifierInstance> instance;
        uint32_t other_kind;
    } rows[] = {
        {"ModifierInstance", 0xA0D9D1C3, probe.create_instance(nullptr), 0xF15D95F1},
        {"GroupModifierInstance", 0xEA27BE5F, group.create_instance(nullptr), 0xF15D95F1},
        {"ShoulderModifierInstance", 0xB73C26FD, shoulder.create_instance(nullptr), 0xF15D95F1},
        {"DisplacementModifierInstance", 0xB73C26FD, displacement.create_instance(nullptr), 0xEA27BE5F},
        {"ModifierInstance", 0xA0D9D1C3, offset.create_instance(nullptr), 0xB73C26FD}, // no class of its own
        {"DynamicLinkModifierInstance", 0xF15D95F1, link.create_instance(nullptr), 0xB73C26FD},
        {"IKModifierInstance", 0xEA27BE5E, ik.create_instance(nullptr), 0xEA27BE5F},
        {"StandModifierInstance", 0xDF7223C5, stand.create_instance(nullptr), 0xEA27BE5E},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.type_name);
        EXPECT_EQ(row.instance->type_id(), row.type_id);
        EXPECT_TRUE(row.instance->is_kind_of(row.type_id));
        EXPECT_TRUE(row.instance->is_kind_of(ModifierInstance::TYPE_ID));
        EXPECT_TRUE(row.instance->is_kind_of(vko::CanHaveWeakPointer::TYPE_ID));
        EXPECT_FALSE(row.instance->is_kind_of(row.other_kind)) << "another kind's id";
        row.instance->push(L);
        // Pops the handle and replaces the previous row's "m", which the Lua chunks below read.
        lua_setglobal(L, "m");
        EXPECT_EQ(vko::testing::run(interpreter, "return m.type_name"), row.type_name);
        lua_getglobal(L, "m");
        lua_getfield(L, -1, "type_id");
        // Lua carries the id as a pointer value, so it is cast back to an integer and narrowed to
        // 32 bits.
        EXPECT_EQ(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(lua_touserdata(L, -1))), row.type_id);
        // The id lies on top of the stack, the handle just below it at -2.
        EXPECT_EQ(vko::ScriptReference<ModifierInstance>::from_script(L, -2), row.instance.get());
        lua_settop(L, 0);
        EXPECT_EQ(vko::testing::run(interpreter, "return m:alive() and m == m"), "true");
    }
    EXPECT_FALSE(rows[0].instance->is_kind_of(animation::GroupModifierInstance::TYPE_ID));
    // The global still refers to the last row's instance, so destroying that one must turn the
    // handle dead.
    rows[std::size(rows) - 1].instance.reset(); // the one "m" holds
    EXPECT_EQ(vko::testing::run(interpreter, "return m:alive()"), "false") << "scripts hold weak handles";
}

} // namespace
