#include "particlesystem/effectmanager.h"

#include "veskox/render/billboardproducer.h"

namespace effects_tng {

void EffectManager::update(float)
{
    vko::BillboardProducer::reset_frame_bytes(); // the billboards' byte cap is a frame's
}

void EffectManager::sync(int)
{
    _wind = vko::Wind::instance()->data(); // a copy: the effects simulate apart from the wind's changes
}

} // namespace effects_tng
