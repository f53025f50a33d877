#pragma once

// A counter that an object raises whenever something its readers cache has
// changed; readers keep the value they last saw and compare.

#include <cstdint>

namespace vko {

class VersionedObject {
public:
    uint32_t version() const { return _version; }

protected:
    void raise_version() { ++_version; }

private:
    uint32_t _version = 0;
};

} // namespace vko
