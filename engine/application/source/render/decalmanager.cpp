/*
 * Keeps the mesh names that also name an object of the model file, and hands the render device to
 * each record's renderable in turn.
 */
#include "render/decalmanager.h"

#include "veskox/config/node.h"
#include "veskox/render/renderableobject3d.h"

#include <utility>

namespace vko {

void DecalManager::MeshTable::fill(const Node &element, const std::map<idstring, PersistentObject *> &objects)
{
    for (const Node &child : element.children()) {
        const idstring name = child.parameter_idstring(idstring("name"));
        // A repeated name is kept each time.
        if (objects.count(name) != 0)
            mesh_objects.push_back(name);
    }
}

void DecalManager::render(RenderDevice *device)
{
    for (const DecalRecord &record : _records)
        record.renderable->render(device);
}

} // namespace vko
