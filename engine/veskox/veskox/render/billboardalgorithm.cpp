#include "veskox/render/billboardalgorithm.h"

#include "veskox/utility/error.h"

#include <cmath>

namespace vko {

namespace {

constexpr const char *SOURCE = "billboardalgorithm";

// The lines these checks report: handlers match on them, so each is named once.
constexpr int UNHANDLED_MODE_LINE = 15;

[[noreturn]] void unhandled_mode()
{
    raise_assertion(SOURCE, UNHANDLED_MODE_LINE, "false", "Unhandled enum");
}

// Mode 3 faces along the normal; a normal near the x axis takes z as its
// helper instead, whose cross product with it cannot vanish.
Vector3 facing_height_axis(const Vector3 &n)
{
    const bool near_x = std::fabs(std::fabs(n.x) - 1.0f) <= 0.1f && std::fabs(n.y) <= 0.1f &&
                        std::fabs(n.z) <= 0.1f;
    return cross(n, near_x ? Vector3(0, 0, 1) : Vector3(1, 0, 0)).normalized();
}

} // namespace

BillboardBasis billboard_basis(int32_t mode, const Matrix4 &camera)
{
    switch (mode) {
    case 0: return {camera.row(0), -camera.row(2)}; // the camera's x and z: its picture plane
    case 1: return {camera.row(0), Vector3()};
    case 2: return {camera.row(3), Vector3()}; // the eye: each quad turns towards it
    case 3:
    case 4:
    case 5: return {}; // their axes need nothing of the camera
    default: unhandled_mode();
    }
}

void billboard_axes(int32_t mode, const BillboardBasis &basis, const Vector3 &position, const Vector3 &normal,
                    float angle, Vector3 &a, Vector3 &b)
{
    switch (mode) {
    case 0:
        a = basis.b0;
        b = basis.b1;
        break;
    case 1:
        a = basis.b0;
        b = Vector3(0, 0, -1); // upright along world z, whatever the camera's tilt
        break;
    case 2:
        a = cross(normal, (basis.b0 - position).normalized()).normalized();
        b = -normal;
        break;
    case 3:
        b = facing_height_axis(normal);
        a = cross(normal, b).normalized();
        break;
    case 4:
        a = Vector3(1, 0, 0);
        b = Vector3(0, -1, 0);
        break;
    case 5: return; // explicit axes come from the stream, and are not turned
    default: unhandled_mode();
    }
    if (angle != 0.0f) { // the common unrotated billboard skips the sine and cosine
        const float c = std::cos(angle);
        const float s = std::sin(angle);
        const Vector3 width = a;
        a = width * c + b * s;
        b = b * c - width * s;
    }
}

} // namespace vko
