#pragma once

// The engine's own type identification. Files and scripts name classes by
// fixed 32-bit type ids, so the answers must not depend on the compiler.

#include <cstdint>

namespace vko {

class RTTI {
public:
    // Every class answers is_kind_of for this id; a class without an id of
    // its own reports it as its type id.
    static constexpr uint32_t ROOT_TYPE_ID = 0x63BE3013;

    virtual ~RTTI() = default;
    // The class's own id, the id of every base on its chain, and the root id.
    virtual bool is_kind_of(uint32_t type_id) const = 0;
    virtual uint32_t type_id() const = 0;
};

} // namespace vko
