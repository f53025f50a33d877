#pragma once

// The decals of the world: one record per renderable that draws a set of
// them. The World's render makes the manager on first use.

#include <vector>

namespace vko {

class RenderDevice;
class RenderableObject3D;

class DecalManager {
public:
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
