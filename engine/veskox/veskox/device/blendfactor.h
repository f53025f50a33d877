#pragma once

// The render device's blend factors and texture address modes as the
// drawables hand them over: small integers, the blend factors in
// Direct3D 9's numbering less one. Only the ones in use are named.

#include <cstdint>

namespace vko {

enum BlendFactor : int32_t {
    BLEND_ZERO = 0,
    BLEND_ONE = 1,
    BLEND_SOURCE_ALPHA = 4,
    BLEND_INVERSE_SOURCE_ALPHA = 5,
    BLEND_DESTINATION_COLOR = 8,
};

enum AddressMode : int32_t {
    ADDRESS_CLAMP = 0,
    ADDRESS_WRAP = 3,
};

} // namespace vko
