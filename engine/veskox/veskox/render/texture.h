#pragma once

// Base of every texture: a persistent object that materials point at. The
// stored kinds and their image producers are read by the texture code. A
// texture going away tells the render device, when there is a resource
// interface to reach it through.

#include "veskox/persistent/persistentobject.h"

namespace vko {

class Texture : public PersistentObject {
public:
    static constexpr uint32_t TYPE_ID = 0x4B3B2ECC;

    ~Texture() override;

    bool is_kind_of(uint32_t type_id) const override { return type_id == TYPE_ID || PersistentObject::is_kind_of(type_id); }
    uint32_t type_id() const override { return TYPE_ID; }
};

} // namespace vko
