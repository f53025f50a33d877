#include "particlesystem/effectmanager.h"

#include "particlesystem/billboardgroupkey.h"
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

} // namespace
