/*
 * Checks how clear masks are read from names, and how a scene entry is filled from an XML element
 * that uses such masks. The first test calls the parser directly and compares both mask and
 * warnings. The others go through a fixture that wraps one element in a small document, so that
 * defaults, kept values and the missing-attribute error can be tested on an entry.
 */
#include "scene/layermanager.h"

#include "scene/scenetable.h"

#include "tests/support/channelcapture.h"
#include "tests/support/errortext.h"
#include "tests/support/memoryarchive.h"
#include "veskox/utility/debugstream.h"
#include "veskox/utility/error.h"
#include "veskox/xml/xmldocument.h"

#include <gtest/gtest.h>

namespace {

TEST(LayerManager, ClearFlagsByName)
{
    // The masks are sums of the bits 1, 2 and 4: "surface||stencil" gives 1 + 4 = 5, its empty
    // middle piece adding nothing and warning about nothing.
    struct Case {
        const char *text;
        int32_t flags;
        const char *warnings;
    } cases[] = {
        {"surface|depth", 3, ""},
        {"surface||stencil", 5, ""},
        {"|depth|", 2, ""},
        {"", 0, ""},
        {"stencil|depth|surface", 7, ""},
        {"Surface|depth", 2, "[LayerManager] Unknown clear flag: Surface - skipping.\n"},
        {"surface| depth", 1, "[LayerManager] Unknown clear flag:  depth - skipping.\n"},
        {"color|zbuffer", 0,
         "[LayerManager] Unknown clear flag: color - skipping.\n"
         "[LayerManager] Unknown clear flag: zbuffer - skipping.\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        // A new capture for each case, so that warnings from earlier cases cannot mix in.
        vko::testing::ChannelCapture warnings(vko::WRN);
        EXPECT_EQ(LayerManager::parse_clear_flags(c.text), c.flags);
        EXPECT_EQ(warnings.text(), c.warnings);
    }
}

class SceneLoad : public ::testing::Test {
protected:
    // The first element of the text, read into a copy of the entry.
    vko::SceneTable::Scene load(const std::string &element, vko::SceneTable::Scene scene = {})
    {
        document = std::make_unique<vko::XMLDocument>();
        document->set_file_name("scenes.xml");
        vko::Archive in = vko::testing::file_archive("<scenes>\n" + element + "\n</scenes>", "scenes.xml");
        document->parse(in);
        // Loading into the passed entry, not a new one, lets a test see which earlier values
        // survive.
        scene.load(*document->child(0));
        return scene;
    }

    std::unique_ptr<vko::XMLDocument> document;
};

TEST_F(SceneLoad, AttributesFillTheEntry)
{
    struct Case {
        const char *element;
        const char *layer_setup;
        bool loading_scene;
        int32_t pre, post;
    } cases[] = {
        {"<world layer_setup=\"world\"/>", "world", false, 0, 0},
        {"<scene layer_setup=\"menu\" loading_scene=\"true\" pre_clear_flags=\"surface|depth\" "
         "post_clear_flags=\"stencil\"/>",
         "menu", true, 3, 4},
        // Only the exact text "true" is true.
        {"<scene layer_setup=\"x\" loading_scene=\"True\"/>", "x", false, 0, 0},
        {"<scene layer_setup=\"x\" loading_scene=\"1\"/>", "x", false, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.element);
        const vko::SceneTable::Scene scene = load(c.element);
        EXPECT_EQ(scene.layer_setup, vko::idstring(c.layer_setup));
        EXPECT_EQ(scene.loading_scene, c.loading_scene);
        EXPECT_EQ(scene.pre_clear_flags, c.pre);
        EXPECT_EQ(scene.post_clear_flags, c.post);
    }
}

TEST_F(SceneLoad, ValuesTheElementLacksStay)
{
    // The starting values differ from the defaults, so a load that reset them would show.
    vko::SceneTable::Scene before;
    before.loading_scene = true;
    before.pre_clear_flags = 7;
    before.post_clear_flags = 2;
    const vko::SceneTable::Scene after = load("<world layer_setup=\"w\"/>", before);
    EXPECT_EQ(after.layer_setup, vko::idstring("w"));
    EXPECT_TRUE(after.loading_scene);
    EXPECT_EQ(after.pre_clear_flags, 7);
    EXPECT_EQ(after.post_clear_flags, 2);
}

TEST_F(SceneLoad, TheLayerSetupIsRequired)
{
    // The whole text is compared, including the check's position, its expression and the file name
    // given to the document.
    const std::string message = vko::testing::message_of<vko::ErrorWithCStack>(
        [&] { load("<scene name=\"menu\" type=\"scene\" loading_scene=\"true\"/>"); });
    EXPECT_EQ(message, "scene:40 node.has_parameter(ID(layer_setup)) Scene is lacking layer setup tag. "
                       "(scenes.xml(2))");
}

} // namespace
