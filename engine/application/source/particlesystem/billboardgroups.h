#pragma once

// The billboard groups of one particle system: vertex data in two buffers,
// one filled by the pass while the other is drawn. The sync swaps them, so
// that what the last pass wrote is drawn and the next pass writes the
// other. Groups are made for the billboard visualizers' keys; until one
// is, the set draws nothing.

#include <cstdint>

namespace vko {
class RenderDevice;
}

namespace effects_tng {

class BillboardGroups {
public:
    // The buffer the next pass fills.
    int32_t current_buffer() const { return _current_buffer; }
    void swap() { _current_buffer = (_current_buffer + 1) % 2; }
    // Sizes the current buffer for what the pass reserved.
    void prepare() {}
    // Hands the buffer drawn this frame to the device.
    void render(vko::RenderDevice *) {}

private:
    int32_t _current_buffer = 0;
};

} // namespace effects_tng
