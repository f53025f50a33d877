#pragma once

// The sample tree's model file, data/sample/data/models/cube.vesko, as the
// model-file writer makes it (vko_sample_cube writes it; an end-to-end test
// checks that the committed bytes are these). In cm, z up, every model
// under the orientation node "root" and drawn with the material "m":
// "box", the crate's collision cube of 100 cm standing on the origin;
// "g_box" and "g_lid", the crate's look; "floor", a slab of 100 m by 100 m,
// 20 cm thick, its top at z = 0.

#include "tests/support/modelfile.h"

namespace vko::testing {

inline ModelFile sample_cube_file()
{
    ModelFile file("m");
    const uint32_t root = file.node("root");
    file.mesh(box_mesh("box", {-50, -50, 0}, {50, 50, 100}, root));
    file.mesh(box_mesh("g_box", {-50, -50, 0}, {50, 50, 95}, root));
    file.mesh(box_mesh("g_lid", {-50, -50, 95}, {50, 50, 100}, root));
    file.mesh(box_mesh("floor", {-5000, -5000, -20}, {5000, 5000, 0}, root));
    file.author("sample", "a crate and its floor");
    return file;
}

} // namespace vko::testing
