/*
 * Tests the drawn scene object through its bases, its copies and its script methods. A counter
 * subscriber records the event codes it receives, so the tests can compare both their number and
 * their order. Where a threaded freezer exists, codes and render copies are checked on both sides
 * of a flush, since neither arrives before it.
 */
#include "veskox/render/renderableobject3d.h"

#include "tests/support/mathscripts.h"
#include "veskox/device/renderingenvironment.h"
#include "veskox/render/lightsorter.h"
#include "veskox/render/model.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace {

using vko::RenderableObject3D;

// Renderable leaves render pure, so a concrete class is needed. It adds no type id of its own and
// therefore answers as RenderableObject3D.
class Drawn : public RenderableObject3D {
public:
    void render(vko::RenderDevice *) override {}
};

class Counter : public vko::EventSubscriber {
public:
    void on_event(vko::EventPublisher *, uint32_t code) override { codes.push_back(code); }
    std::vector<uint32_t> codes;
};

// Every side of the object answers one kind test and one type id.
TEST(RenderableObject3D, EverySideAnswersTheOneKindTest)
{
    // The last three ids must be refused. 0x62212D88 is a kind that the model in the next test
    // answers, which shows that a base does not answer for a class derived from it.
    struct Id {
        uint32_t id;
        bool kind;
    } ids[] = {
        {0x3A6E0F0D, true},  {0x0FFCD100, true},  {0x74F7363F, true},  {0x2EB43C77, true},
        {0x63BE3013, true},  {0x0024AA91, true},  {0x22E21827, true},  {0x01392443, true},
        {0x62212D88, false}, {0x1BE11944, false}, {0x46BF31A7, false},
    };
    Drawn drawn;
    // Each reference enters through a different base. If one base kept its own is_kind_of or is_a,
    // it would know only its own chain and disagree with the others.
    const vko::Object3D &node = drawn;
    const vko::Renderable &renderable = drawn;
    const vko::ScriptReference<vko::Object3D> &node_script = drawn;
    const vko::ScriptReference<RenderableObject3D> &own_script = drawn;
    for (const Id &c : ids) {
        SCOPED_TRACE(c.id);
        EXPECT_EQ(node.is_kind_of(c.id), c.kind);
        EXPECT_EQ(renderable.is_kind_of(c.id), c.kind);
        EXPECT_EQ(node_script.is_a(c.id), c.kind);
        EXPECT_EQ(own_script.is_a(c.id), c.kind);
        // is_type is exact where is_a follows the chain: only 0x3A6E0F0D passes here, although
        // eight ids pass above.
        EXPECT_EQ(node_script.is_type(c.id), c.id == RenderableObject3D::TYPE_ID);
    }
    EXPECT_EQ(node.type_id(), 0x3A6E0F0Du);
    EXPECT_EQ(renderable.type_id(), 0x3A6E0F0Du);
    EXPECT_EQ(node_script.type_id(), 0x3A6E0F0Du);
}

// A model keeps its own id and answers the renderable's besides.
TEST(RenderableObject3D, AModelIsRenderable)
{
    vko::Model model;
    const vko::Renderable &renderable = model;
    for (uint32_t id : {0x62212D88u, 0x3A6E0F0Du, 0x22E21827u, 0x01392443u, 0x0FFCD100u}) {
        SCOPED_TRACE(id);
        EXPECT_TRUE(model.is_kind_of(id));
        EXPECT_TRUE(renderable.is_kind_of(id));
    }
    EXPECT_EQ(renderable.type_id(), vko::Model::TYPE_ID);
}

TEST(RenderableObject3D, ACopyKeepsItsVisibilityButNotItsListenersOrLights)
{
    // The freezer must exist before the objects, because each one chooses which visibility copy
    // its render side reads when it is constructed.
    vko::RenderingEnvironment environment(true);
    vko::RenderStateFreezer freezer(true);
    Drawn source;
    Counter counter;
    source.subscribe(&counter);
    vko::LightSorter sorter(&source);
    source.set_light_sorter(&sorter);
    source.set_visibility(false);
    source.set_local_position(vko::Vector3(1, 2, 3));
    source.update_animation();
    // One code for the visibility and one for the moved transform, both still waiting.
    EXPECT_EQ(source.queued_events().size(), 2u);
    ASSERT_TRUE(source.render_visible()) << "a threaded render side waits for the flush";

    // Copied while the source's two values differ, game false and render true, so a constructor
    // that filled both from one value would fail below.
    Drawn copy(source);
    EXPECT_FALSE(copy.visible());
    EXPECT_TRUE(copy.render_visible());
    EXPECT_TRUE(copy.subscribers().empty());
    EXPECT_TRUE(copy.queued_events().empty());
    EXPECT_EQ(copy.light_sorter(), nullptr);
    EXPECT_EQ(copy.published_transform_version(), source.transform_version());

    // Only the source has a visibility change queued, so only its render copy turns false.
    freezer.flush(false);
    EXPECT_FALSE(source.render_visible());
    EXPECT_TRUE(copy.render_visible()) << "the copy's render copy is its own";
    EXPECT_EQ(counter.codes, (std::vector<uint32_t>{0, 1}));
}

// A copied publisher carries the codes still waiting; they reach the
// copied subscribers at the next flush like the source's do.
TEST(RenderableObject3D, CodesCopiedWithAPublisherAreDelivered)
{
    vko::RenderingEnvironment environment(true);
    vko::RenderStateFreezer freezer(true);
    vko::EventPublisher source;
    Counter counter;
    source.subscribe(&counter);
    source.publish(2);
    vko::EventPublisher copy(source);
    // Source and copy are each queued with the waiting code 2.
    EXPECT_EQ(freezer.dynamic_count(), 2u);
    freezer.flush(false);
    EXPECT_EQ(counter.codes, (std::vector<uint32_t>{2, 2}));
    copy.publish(1);
    freezer.flush(false);
    // Only the copy publishes this time, so a single 1 is added and the delivered twos do not come
    // again.
    EXPECT_EQ(counter.codes, (std::vector<uint32_t>{2, 2, 1}));
}

class RenderableScripts : public vko::testing::MathScriptTest {
protected:
    void SetUp() override
    {
        MathScriptTest::SetUp();
        drawn.set_name(vko::idstring("crate"));
        drawn.subscribe(&counter);
        // The handle is left on the Lua stack, where set_global takes it to name it.
        drawn.push(state());
        host->main().set_global("crate");
    }

    Drawn drawn;
    Counter counter;
};

TEST_F(RenderableScripts, ScriptsSetTheVisibilityOfTheirClass)
{
    // In the last row the three lengths 9, 9 and 7 are joined as text into 997. The two equal
    // nines show that the class lists no more properties than Object3D.
    expect_results({
        {"return crate.type_name .. ' ' .. RenderableObject3D.type_name", "RenderableObject3D RenderableObject3D"},
        {"return tostring(crate:visibility())", "true"},
        {"crate:set_visibility(false) crate:set_visibility(false) return tostring(crate:visibility())", "false"},
        {"crate:set_visibility(true) return crate:name() .. tostring(crate:visibility())", "cratetrue"},
        // The renderable's methods replace the plain object's, listed once.
        {"return #RenderableObject3D.__properties .. #Object3D.__properties .. #RenderableObject3D.__property_writers",
         "997"},
    });
    // Three calls give three codes, though the second false changed nothing.
    EXPECT_EQ(counter.codes, (std::vector<uint32_t>{0, 0, 0}));
}

} // namespace
