#include "render/decalmanager.h"

#include "veskox/render/renderableobject3d.h"

namespace vko {

void DecalManager::render(RenderDevice *device)
{
    for (const DecalRecord &record : _records)
        record.renderable->render(device);
}

} // namespace vko
