// The "-qa" box: its frame-rate windows, its lines, the heaps it lists and
// how often it surveys them; and the warning panel.

#include "render/frameoverlay.h"

#include "render/brush.h"

#include "tests/support/fakefont.h"
#include "veskox/fonts/fontcache.h"
#include "veskox/memory/defaultheap.h"
#include "veskox/memory/dynamicheap.h"
#include "veskox/render/tridrawer.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace {

using vko::FrameOverlay;
using vko::FrameRateWindow;

TEST(FrameRateWindow, KeepsItsLengthOfFramesAndStartsAgainAfterALongOne)
{
    FrameRateWindow window(1);
    EXPECT_EQ(window.rate(), 0.0f);
    // 40 frames of 0.01 s sum to 0.4 s, within the 1 s length, so none is dropped and the ring
    // must double twice, from 16 to 32 to 64.
    for (int i = 0; i < 40; ++i)
        window.add(0.01f);
    EXPECT_EQ(window.count(), 40u) << "grown past its first 16 without losing order";
    EXPECT_NEAR(window.rate(), 100.0f, 0.01f);
    // 200 frames of 0.02 s last 4 s, enough to push out each 0.01 s frame. About 50 fit into one
    // second; the bound of 51 leaves room for float rounding.
    for (int i = 0; i < 200; ++i)
        window.add(0.02f);
    EXPECT_LE(window.count(), 51u);
    EXPECT_NEAR(window.rate(), 50.0f, 0.1f) << "only the last second counts";
    window.add(0.6f);
    EXPECT_EQ(window.count(), 0u);
    EXPECT_EQ(window.rate(), 0.0f);
    // One frame of 0.25 s gives 1 / 0.25 = 4, exact in binary, so the comparison needs no
    // tolerance.
    window.add(0.25f);
    EXPECT_EQ(window.rate(), 4.0f);

    for (float length : {1.0f, 10.0f, 60.0f, 600.0f}) {
        SCOPED_TRACE(length);
        FrameRateWindow steady(length);
        // 36,060 frames at 60 per second last 601 s, one second more than the longest window, so
        // each length gets filled and has to drop frames.
        for (int frame = 0; frame < 600 * 60 + 60; ++frame)
            steady.add(1.0f / 60);
        EXPECT_EQ(static_cast<int>(steady.rate() + 0.5f), 60);
        // The sum is a float, as it drifts over 36,000 frames.
        EXPECT_NEAR(static_cast<float>(steady.count()), length * 60, length * 0.06f + 2) << "full, and no fuller";
    }
}

// Gives the font cache a factory of fake fonts, so text is drawn without font files. Deleting the
// cache at the end gives the next test a new one; overlays local to a test body are destroyed
// before that and can still release their font.
class Overlay : public ::testing::Test {
protected:
    Overlay()
    {
        vko::FontCache::instance()->set_factory(
            [](vko::idstring) -> std::unique_ptr<vko::Font> { return std::make_unique<vko::testing::FakeFont>(); });
    }
    ~Overlay() override { delete vko::FontCache::existing_instance(); }

    vko::TriDrawer drawer;
};

TEST_F(Overlay, ALongFrameShowsZerosAndSteadyFramesConvergeInEveryWindow)
{
    FrameOverlay overlay([](const std::string &) { return nullptr; });
    // 0.6 s is above the 0.5 s limit, so the windows stay empty and their rate is 0.
    overlay.draw(drawer, false, 0.6f, 0.6f);
    ASSERT_GE(overlay.lines().size(), 2u);
    EXPECT_EQ(overlay.lines()[0], "FPS: 0 0 0 0");
    EXPECT_EQ(overlay.lines()[1].rfind("Used Memory: ", 0), 0u);
    overlay.draw(drawer, false, 0.02f, 0.62f);
    EXPECT_EQ(overlay.lines()[0], "FPS: 50 50 50 50") << "in the first second every window holds the same frames";
    float wall = 0.62f;
    // 120 frames last 2 s, so the 0.02 s frame leaves the 1 s window but stays in the longer ones:
    // 121 frames over 2.02 s is 59.9, which rounds to 60.
    for (int frame = 0; frame < 120; ++frame) {
        wall += 1.0f / 60;
        overlay.draw(drawer, false, 1.0f / 60, wall);
        // Not paused, the overlay leaves ageing to its caller, so the test ages the drawer as the
        // frame would.
        drawer.update(1.0f / 60);
    }
    EXPECT_EQ(overlay.lines()[0], "FPS: 60 60 60 60") << "60 steady frames fill the 1 s window";
    EXPECT_LE(drawer.batch_count(), 4u) << "the box's shapes age away";
}

TEST_F(Overlay, ListsEachHeapOnceAndSurveysAtMostOncePerSecond)
{
    struct Case {
        const char *name;
        bool lua_heap;
        std::vector<std::string> heaps;
    } cases[] = {
        {"without a script heap", false, {"DefaultHeap"}},
        {"with a script heap", true, {"DefaultHeap", "LuaHeap"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        vko::DynamicHeap<0> lua("LuaHeap", 4 << 20, 16, nullptr);
        // The overlay adds the default heap before it asks the finder, so this answer is a
        // duplicate it has to drop. A null answer adds no line.
        FrameOverlay overlay([&](const std::string &name) -> vko::HeapBase * {
            if (name == "DefaultHeap")
                return vko::default_heap();  // registered under its own name too
            return name == "LuaHeap" && c.lua_heap ? &lua : nullptr;
        });
        overlay.draw(drawer, false, 0.01f, 0.5f);
        ASSERT_EQ(overlay.lines().size(), 2 + c.heaps.size());
        for (size_t i = 0; i < c.heaps.size(); ++i)
            EXPECT_EQ(overlay.lines()[2 + i].rfind(c.heaps[i] + ": ", 0), 0u) << overlay.lines()[2 + i];
        EXPECT_EQ(overlay.surveys(), 0u) << "not yet a second since the start";
        // The last survey time starts at 0 and moves only when a survey runs: 1.5 is more than a
        // second on, 2.4 is 0.9 s after 1.5, 2.6 is 1.1 s after it, and 2.0 lies before 2.6.
        overlay.draw(drawer, false, 0.01f, 1.5f);
        EXPECT_EQ(overlay.surveys(), 1u);
        overlay.draw(drawer, false, 0.01f, 2.4f);
        EXPECT_EQ(overlay.surveys(), 1u);
        overlay.draw(drawer, false, 0.01f, 2.6f);
        EXPECT_EQ(overlay.surveys(), 2u);
        overlay.draw(drawer, false, 0.01f, 2.0f);
        EXPECT_EQ(overlay.surveys(), 3u) << "a clock that went backwards forces one";
    }
}

TEST_F(Overlay, PausedItAgesTheDrawerItself)
{
    FrameOverlay overlay([](const std::string &) { return nullptr; });
    drawer.set_enabled(false);
    overlay.draw(drawer, true, 0.01f, 0.1f);
    EXPECT_TRUE(drawer.enabled());
    size_t vertices = 0;
    for (const vko::TriDrawerAtom *atom : drawer.drawn())
        vertices += atom->game().vertices.size();
    size_t characters = 0;
    for (const std::string &line : overlay.lines())
        characters += line.size();
    EXPECT_EQ(overlay.lines().size(), 3u) << "the default heap is always there";
    // A quad is two triangles, so 6 vertices: one quad for the box and one for each character,
    // spaces included.
    EXPECT_EQ(vertices, 6u + 6 * characters) << "the box and the lines drawn";
}

TEST_F(Overlay, TheWarningReplacesWhatWasDrawnAndKeepsItsTime)
{
    vko::Brush earlier(drawer, 0xFFFFFFFF, false);
    // A shape from before the warning; if the drawer were not cleared, it would add to the two
    // counted below.
    earlier.atom(3).triangle({}, {}, {}, 0xFFFFFFFF);
    drawer.set_enabled(false);
    vko::draw_warning(drawer, "one\ntwo", 3);
    EXPECT_TRUE(drawer.enabled());
    ASSERT_EQ(drawer.drawn().size(), 2u) << "the box, then the texts under the font";
    EXPECT_EQ(drawer.drawn()[0]->game().vertices.size(), 6u);
    // "WARNING!" has 8 characters, "one" and "two" 3 each; the line break splits the text and is
    // not drawn.
    EXPECT_EQ(drawer.drawn()[1]->game().vertices.size(), 6u * (8 + 3 + 3));
    EXPECT_EQ(drawer.drawn()[0]->lifetime(), 3.0f);
    EXPECT_TRUE(drawer.drawn()[1]->game().settings.screen_space);
}

} // namespace
