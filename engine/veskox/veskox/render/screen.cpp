#include "veskox/render/screen.h"

namespace vko {

Screen::Screen()
{
    set_values(0, 2, 2, 4, 5, 0, false, 0, 1.0f, 0);
}

const Matrix4 &TransformSP2D::projection_matrix()
{
    // One shared matrix; built once, since every caller would write the same
    // values into it and concurrent writers would race.
    static const Matrix4 projection = [] {
        Matrix4 m;
        m.m[0][0] = 0.75f;
        return m;
    }();
    return projection;
}

Screen2D::Screen2D()
{
    value_2 = 0;
}

} // namespace vko
