#include "veskox/render/screen.h"

namespace vko {

Screen::Screen()
{
    value_0 = 0;
    value_1 = 2;
    value_2 = 2;
    value_3 = 4;
    value_4 = 5;
    value_9 = 0;
    value_5 = 0;
    value_6 = false;
    value_7 = 0;
    value_8 = 1.0f;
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
