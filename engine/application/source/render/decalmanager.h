#pragma once

// The decals of the world: one record per renderable that draws a set of
// them. The World's render makes the manager on first use.

#include "veskox/collections/symboltable.h"

#include <map>
#include <string>
#include <vector>

namespace vko {

class Node;
class PersistentObject;
class RenderDevice;
class RenderableObject3D;

class DecalManager {
public:
    // The meshes of one object file's "decal_surfaces" element: the model
    // file's objects that its children name, in document order, for the
    // decal surfaces of its scene models.
    struct MeshTable {
        explicit MeshTable(std::string model_file) : model_file(std::move(model_file)) {}
        // Each child's "name" that names an object of the model file.
        void fill(const Node &element, const std::map<idstring, PersistentObject *> &objects);

        std::string model_file;
        std::vector<idstring> mesh_objects;
    };

    struct DecalRecord {
        RenderableObject3D *renderable = nullptr; // draws the record's decals
    };

    void add_record(RenderableObject3D *renderable) { _records.push_back({renderable}); }
    // Every record's renderable, in list order.
    void render(RenderDevice *device);

private:
    std::vector<DecalRecord> _records;
};

} // namespace vko
