#pragma once

// The model groups of one particle system: one instanced model per model,
// object and material configuration that model visualizers name, its
// instance transforms written by the pass. Until a visualizer makes one,
// the list draws nothing.

namespace vko {
class RenderDevice;
}

namespace effects_tng {

class ModelGroups {
public:
    // Each group's instance batch begins a new frame.
    void start_frame() {}
    // Sizes each group's instances for what the pass reserved.
    void prepare() {}
    void render(vko::RenderDevice *) {}
};

} // namespace effects_tng
