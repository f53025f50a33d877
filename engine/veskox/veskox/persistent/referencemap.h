#pragma once

namespace vko {

// The reference ids of one persistent-object file being read or written.
// Objects that hold no references to others pass it on untouched; the ids and
// pending patchers come with the object file reader.
class ReferenceMap {
public:
    ReferenceMap() = default;
    ReferenceMap(const ReferenceMap &) = delete;
    ReferenceMap &operator=(const ReferenceMap &) = delete;
};

} // namespace vko
