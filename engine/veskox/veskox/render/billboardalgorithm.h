#pragma once

// The per-billboard arithmetic of billboard generation: the basis an
// orientation mode takes from the camera once per call, the width and
// height axes of one billboard, and the distance fade of its colour.

#include "veskox/math/matrix4.h"
#include "veskox/math/vector3.h"

#include <cstdint>

namespace vko {

// Orientation modes: 0 the camera's x-z plane, 1 upright along world z,
// 2 locked to the normal and turned to the camera, 3 across the normal,
// 4 fixed screen axes, 5 axes given by the stream (none computed).
constexpr int32_t BILLBOARD_MODE_COUNT = 6;

struct BillboardBasis {
    Vector3 b0;
    Vector3 b1;
};

struct BillboardFade {
    float in_start = -1.0f;
    float in_length = -1.0f;
    float out_start = -1.0f;
    float out_length = -1.0f;
};

// The camera transform's rows are its x, y and z axes and its position.
// Raises "Unhandled enum" for a mode outside 0 to 5.
BillboardBasis billboard_basis(int32_t mode, const Matrix4 &camera);

// Writes the width axis a and the height axis b; mode 5 leaves both alone.
void billboard_axes(int32_t mode, const BillboardBasis &basis, const Vector3 &position, const Vector3 &normal,
                    float angle, Vector3 &a, Vector3 &b);

// 0 before the fade-in, rising over its length, 1 in between, falling over
// the fade-out length; held to 0 to 1 so that keys left at their defaults
// (-1) or with negative lengths keep alpha within 8 bits and do not fade.
inline float billboard_fade(float distance, const BillboardFade &fade)
{
    float factor;
    if (distance < fade.in_start)
        factor = 0.0f;
    else if (distance < fade.in_start + fade.in_length)
        factor = (distance - fade.in_start) / fade.in_length;
    else if (distance > fade.out_start) {
        const float out = (distance - fade.out_start) / fade.out_length;
        factor = 1.0f - (out < 1.0f ? out : 1.0f);
    } else
        factor = 1.0f;
    return factor > 0.0f ? (factor < 1.0f ? factor : 1.0f) : 0.0f; // no NaN reaches the alpha cast
}

// Alpha (bits 24 to 31) times the factor, truncated; the colour stays.
inline uint32_t faded_color(uint32_t color, float factor)
{
    const uint32_t alpha = static_cast<uint32_t>(static_cast<float>(color >> 24) * factor);
    return (alpha << 24) | (color & 0x00FFFFFFu);
}

} // namespace vko
