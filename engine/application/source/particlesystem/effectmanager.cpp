#include "particlesystem/effectmanager.h"

#include "veskox/render/billboardproducer.h"

namespace effects_tng {

void EffectManager::update(float)
{
    vko::BillboardProducer::reset_frame_bytes();
}

void EffectManager::sync(int)
{
    _wind = vko::Wind::instance()->data();
}

} // namespace effects_tng
