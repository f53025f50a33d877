#include "particlesystem/effectmanager.h"

#include "particlesystem/billboardgroupkey.h"
#include "physics/wind.h"
#include "veskox/device/renderdevice.h"
#include "veskox/device/renderdeviceresourceinterface.h"
#include "veskox/device/vertexstream.h"
#include "veskox/render/billboardproducer.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

TEST(EffectManager, EachUpdateStartsTheBillboardBudgetAgain)
{
    vko::RenderDeviceResourceInterface resources;
    vko::NilRenderDevice device;
    vko::BillboardProducer::reset_frame_bytes();
    vko::BillboardKey key;
    key.channels = {{vko::CT_FLOAT3, 40}, {vko::CT_FLOAT2, 41}, {vko::CT_FLOAT2, 42},
                    {vko::CT_FLOAT2, 43}, {vko::CT_FLOAT2, 48}, {5, 5}};
    std::vector<uint8_t> bytes(vko::vertex_size(key.channels) * 10);
    vko::VertexStream stream(key.channels, bytes.data(), 10);
    {
        vko::BillboardProducer producer(effects_tng::BillboardGroupKey{key}, &stream);
        producer.render(device);
    }
    EXPECT_EQ(vko::BillboardProducer::frame_bytes(), 10u * (4 * 24 + 12));
    effects_tng::EffectManager().update(0.016f);
    EXPECT_EQ(vko::BillboardProducer::frame_bytes(), 0u);
}

TEST(EffectManager, TheEffectsReadTheWindOfTheLastSync)
{
    vko::Wind &wind = *vko::Wind::instance();
    wind.set_enabled(true);
    wind.add_explosion({}, {0, 500, 0}, 200, 0, 0);
    effects_tng::EffectManager manager;
    manager.sync(0);
    wind.add_ray({}, {100, 0, 0}, {}, 1, 0, 0);
    wind.set_propagation_speed_cm_s(300);
    EXPECT_TRUE(manager.wind().enabled);
    EXPECT_EQ(manager.wind().disturbances.size(), 1u);
    EXPECT_EQ(manager.wind().propagation_speed, 200.0f);
    EXPECT_NEAR(manager.wind().wind_at({100, 0, 0}).x, 500.0f, 1e-3f);
    manager.sync(0);
    EXPECT_EQ(manager.wind().disturbances.size(), 2u);
    EXPECT_EQ(manager.wind().propagation_speed, 300.0f);
    delete vko::Wind::existing_instance();  // calm again for the tests after
}

} // namespace
