/*
 * Tests the effects that viewports keep and the type ids they answer. Source numbers its handles
 * from 1 and logs each create and release, so comparing the whole log checks the order of calls as
 * well as their count. Where a test uses a Source, it is declared before the effects or viewports
 * that refer to it, because they release their handles into it when destroyed.
 */
#include "render/applicationviewport.h"

#include "veskox/device/renderingenvironment.h"
#include "veskox/scene/renderstatefreezer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Hands out numbered handles and writes what it is asked for.
class Source : public PostProcessor::EffectSource {
public:
    PostProcessor::Handle create(const char *name, PostProcessor::ValueSlot &slot) override
    {
        log.push_back(std::string("create ") + name);
        // Incrementing first makes the first handle 1, so it cannot be mistaken for the null of an
        // effect without one.
        slot[0] = ++_made;
        return reinterpret_cast<PostProcessor::Handle>(static_cast<uintptr_t>(_made));
    }
    void release(PostProcessor::Handle handle) override
    {
        log.push_back("release " + std::to_string(reinterpret_cast<uintptr_t>(handle)));
    }
    std::vector<std::string> log;

private:
    uint32_t _made = 0;
};

uintptr_t number(PostProcessor::Handle handle) { return reinterpret_cast<uintptr_t>(handle); }

TEST(ApplicationViewPort, MakesOneEffectPerEntryOnce)
{
    Source source;
    const PostProcessor::Entry bloom{vko::idstring("bloom"), &source};
    const PostProcessor::Entry same_contents{vko::idstring("bloom"), &source};
    SceneViewPort viewport(0, 0, 1, 1);
    PostProcessor::Effect *effect = viewport.post_processor_effect(&bloom);
    EXPECT_EQ(viewport.post_processor_effect(&bloom), effect);
    EXPECT_EQ(viewport.effect_count(), 1u);
    EXPECT_EQ(source.log, (std::vector<std::string>{"create bloom"}));
    EXPECT_STREQ(effect->name(), "bloom");
    EXPECT_EQ(number(effect->handle()), 1u);
    EXPECT_EQ(effect->values()[0], 1u);

    // Entries are told apart by identity, not by what they hold.
    EXPECT_NE(viewport.post_processor_effect(&same_contents), effect);
    EXPECT_EQ(viewport.effect_count(), 2u);
}

// Setting another effect gives the old handle back first; a threaded
// render side sees the new handle from the flush on.
TEST(ApplicationViewPort, AnEffectsHandleReachesTheRenderSideAtTheFlush)
{
    vko::RenderingEnvironment environment(true);
    vko::RenderStateFreezer freezer(true);
    Source source;
    const PostProcessor::Entry entry{vko::idstring("blur"), &source};
    WorldViewPort viewport(nullptr, 0, 0, 1, 1);
    PostProcessor::Effect &effect = *viewport.post_processor_effect(&entry);
    // Handle 1 already exists on the game side, but the render side sees null until the flush.
    EXPECT_EQ(effect.render_handle(), nullptr);
    freezer.flush(false);
    EXPECT_EQ(number(effect.render_handle()), 1u);

    std::string name = "glow";
    effect.set(vko::idstring(name));
    // Changing the string after the call shows that the effect's name does not follow the caller's
    // buffer.
    name = "changed";
    EXPECT_STREQ(effect.name(), "glow");
    EXPECT_EQ(number(effect.handle()), 2u);
    EXPECT_EQ(number(effect.render_handle()), 1u);
    freezer.flush(false);
    EXPECT_EQ(number(effect.render_handle()), 2u);
    // The viewport is still alive here, so there is no "release 2" yet.
    EXPECT_EQ(source.log, (std::vector<std::string>{"create blur", "release 1", "create glow"}));
}

TEST(ApplicationViewPort, AnEffectGivesItsHandleBackWhenItGoes)
{
    Source source;
    {
        // Has a source but no effect name, so it creates nothing and must add no release to the
        // log.
        PostProcessor::Effect unset;
        unset.set_source(&source);
        PostProcessor::Effect made;
        made.set_source(&source);
        made.set(vko::idstring("bloom"));
    }
    EXPECT_EQ(source.log, (std::vector<std::string>{"create bloom", "release 1"}));
}

TEST(ApplicationViewPort, ScriptViewportsAnswerTheirOwnIdsAndTheViewports)
{
    struct Case {
        const char *name;
        vko::SimpleViewPort *viewport;
        uint32_t id;
    };
    WorldViewPort world(nullptr, 0, 0, 1, 1);
    SceneViewPort scene(0.5f, 0, 0.5f, 1);
    const Case cases[] = {{"world", &world, 0x6F61008F}, {"scene", &scene, 0x48E02E13}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.viewport->type_id(), c.id);
        // The first two ids are matched by the viewport's own is_kind_of; the others get their
        // answer from SimpleViewPort.
        for (uint32_t id : {c.id, 0x256E3FF0u, 0x30F04264u, 0x1BE11944u, 0x22E21827u, 0x01392443u})
            EXPECT_TRUE(c.viewport->is_kind_of(id)) << id;
        // A cast across to the other base of the same object. The reference form throws if that
        // base is absent, where a pointer would be null.
        const auto &script = dynamic_cast<const vko::ScriptReferenceBase &>(*c.viewport);
        EXPECT_TRUE(script.is_a(0x256E3FF0));
        EXPECT_EQ(script.type_id(), c.id);
    }
    // 0.5 is exact in binary, so plain equality is enough.
    EXPECT_EQ(scene.rectangle().x, 0.5f);
}

} // namespace
