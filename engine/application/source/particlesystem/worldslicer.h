#pragma once

// The world collision triangles that one particle system's atoms collide
// with, grabbed per atom around its place. Until an atom's simulators ask
// for a grab, the slicer holds none.

namespace effects_tng {

class WorldSlicer {
public:
    // Ages the grabs by the frame's step.
    void age(float) {}
    void clear() {}
};

} // namespace effects_tng
