#pragma once

// The cloth queries of the scripts: finding cloths and casting rays at them.
// The list holds the simulated cloths in the order they became simulated;
// the cloths enter and leave it themselves.

#include "physics/cloth.h"
#include "veskox/collections/collector.h"
#include "veskox/math/vector3.h"
#include "veskox/script/scriptclass.h"
#include "veskox/utility/singleton.h"

#include <cstdint>
#include <vector>

namespace vko {

class ClothManagerQuellan;
VKO_SCRIPT_CLASS(ClothManagerQuellan, "ClothManagerQuellan", NoScriptBase);

class ClothManagerQuellan : public AutoCreatedSingleton<ClothManagerQuellan>, public ScriptReferenceBase, public ScriptReference<ClothManagerQuellan> {
public:
    static constexpr uint32_t TYPE_ID = 0xF8D4734D;
    VKO_SCRIPT_OBJECT(ClothManagerQuellan, push_cached_handle)
    using Cloth = ps3_name_collision::Cloth;

    void add(Cloth &cloth);
    // The first entry of the cloth; nothing when it is not listed.
    void remove(Cloth &cloth);
    const std::vector<Cloth *> &cloths() const { return _cloths; }
    // Every cloth whose world bounds meet the box (cm; touching counts), in
    // list order, then done.
    void for_each_in_box(const Vector3 &min, const Vector3 &max, Collector<Cloth *> &collector) const;
    // The hits of the cloths whose bounds meet the segment's box, in list order.
    std::vector<Cloth::Hit> raycast(const Vector3 &from, const Vector3 &to) const;

private:
    std::vector<Cloth *> _cloths;
};

} // namespace vko
