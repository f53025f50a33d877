#pragma once

// A float channel that never changes.

#include "veskox/controller.h"

namespace vko {

class ConstFloatController : public FloatController {
public:
    static constexpr uint32_t TYPE_ID = 0x2060697E;
    static PersistentObject *create() { return new ConstFloatController(); }

    bool is_kind_of(uint32_t type_id) const override;
    uint32_t type_id() const override { return TYPE_ID; }
    void load(Archive &archive, ReferenceMap &references) override;
    void save(Archive &archive, ReferenceMap &references) const override;

    void evaluate(const float &, float &output) override { output = value; }

    float value = 0.0f;
};

} // namespace vko
