/*
 * Checks which ids an engine root's factory can make objects for, and which creator wins when an
 * id is registered twice. The first two tests build a root and ask its factory for objects, held
 * in unique_ptr because the caller owns them; the last fills a bare factory by hand. The factory
 * instance is global, so each root or factory is a local that is gone before the next test starts.
 */
#include "veskox/persistent/objectfactory.h"

#include "veskox/channels/constcontroller.h"
#include "veskox/channels/keyedcontroller.h"
#include "veskox/image/imageparser.h"
#include "veskox/vesko.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>

namespace {

TEST(ObjectFactory, TheEngineRootRegistersTheControllers)
{
    EXPECT_EQ(vko::ObjectFactory::instance(), nullptr);
    {
        // The inner scope ends the root's life before the last check, which expects the instance
        // to be null again.
        vko::Vesko root;
        vko::ObjectFactory *factory = vko::ObjectFactory::instance();
        ASSERT_EQ(factory, &root.object_factory());
        const struct {
            uint32_t id;
        } ids[] = {{0x2060697E}, {0x76BF5B66}, {0x26A5128C}};
        for (const auto &c : ids) {
            std::unique_ptr<vko::PersistentObject> object(factory->create(c.id));
            ASSERT_NE(object, nullptr);
            EXPECT_EQ(object->type_id(), c.id);
        }
        EXPECT_EQ(factory->create(0x2EB43C77), nullptr);
        EXPECT_EQ(factory->create(0), nullptr);
    }
    EXPECT_EQ(vko::ObjectFactory::instance(), nullptr);
}

// Every class files may name, each made by its id; the run-time kinds
// (updatable textures, the persistent base) are not.
TEST(ObjectFactory, TheEngineRootRegistersEveryStoredClassAndTheImageParsers)
{
    vko::Vesko root;
    const uint32_t registry[] = {
        0x0ffcd100, 0x33552583, 0x62212d88, 0x7623c465, 0x7ab072d3, 0x072b4d37, 0x2c5d6201, 0x1d0b1808, 0x3c54609c,
        0x29276b1d, 0x2c1f096f, 0x5ed2532f, 0xe3a3b1ca, 0x65cc1825, 0x4c507a13, 0x03b634bd, 0x46bf31a7, 0xffa13b80,
        0x2060697e, 0x6da951b2, 0x76bf5b66, 0x29743550, 0x5b0168d0, 0x544e238f, 0x26a5128c, 0x28db639a, 0x33da0fc4,
        0x2e540f3c, 0x033606e8, 0x007fb371, 0x648a206c, 0x197345a5, 0x22126dc0, 0x679d695b, 0x3d756e0c, 0xf6c1eef7,
        0xdd41d329, 0x95bb08f7, 0x5dc011b8, 0x74f7363f, 0x186a8bbf,
    };
    // Catches an id dropped from or added to the table, which the loop below would not notice.
    EXPECT_EQ(std::size(registry), 41u);
    for (uint32_t id : registry) {
        SCOPED_TRACE(id);
        std::unique_ptr<vko::PersistentObject> object(root.object_factory().create(id));
        ASSERT_NE(object, nullptr);
        EXPECT_EQ(object->type_id(), id);
        EXPECT_TRUE(object->is_kind_of(0x63BE3013));
    }
    for (uint32_t id : {0x35426FD3u, 0xF94E5821u, 0x4B3B2ECCu})
        EXPECT_EQ(root.object_factory().create(id), nullptr) << std::hex << id;
    for (const char *extension : {"tga", "dds"}) {
        SCOPED_TRACE(extension);
        std::unique_ptr<vko::ImageParser> parser(vko::create_image_parser(extension));
        EXPECT_NE(parser, nullptr);
    }
}

vko::PersistentObject *make_linear() { return new vko::LinearFloatController(); }

TEST(ObjectFactory, KeepsTheFirstCreatorOfAnId)
{
    vko::ObjectFactory factory;
    factory.register_creator(7, &make_linear);
    factory.register_creator(7, &vko::create_object<vko::ConstFloatController>);
    std::unique_ptr<vko::PersistentObject> object(factory.create(7));
    // The second registration under 7 is ignored, so the object reports the linear id; had it
    // replaced the first, the constant controller's id would come back.
    EXPECT_EQ(object->type_id(), vko::LinearFloatController::TYPE_ID);
}

} // namespace
