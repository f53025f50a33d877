#include "veskox/persistent/objectfactory.h"

#include "veskox/channels/constcontroller.h"
#include "veskox/channels/keyedcontroller.h"
#include "veskox/vesko.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>

namespace {

TEST(ObjectFactory, TheEngineRootRegistersTheControllers)
{
    EXPECT_EQ(vko::ObjectFactory::instance(), nullptr);
    {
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

vko::PersistentObject *make_linear() { return new vko::LinearFloatController(); }

TEST(ObjectFactory, KeepsTheFirstCreatorOfAnId)
{
    vko::ObjectFactory factory;
    factory.register_creator(7, &make_linear);
    factory.register_creator(7, &vko::create_object<vko::ConstFloatController>);
    std::unique_ptr<vko::PersistentObject> object(factory.create(7));
    EXPECT_EQ(object->type_id(), vko::LinearFloatController::TYPE_ID);
}

} // namespace
