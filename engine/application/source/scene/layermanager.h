#pragma once

// The render layers of a scene's layer setup. What the server needs of it:
// reading the clear masks that the scene configuration gives by name.

#include <cstdint>
#include <string>

class LayerManager {
public:
    static constexpr int32_t CLEAR_SURFACE = 1;
    static constexpr int32_t CLEAR_DEPTH = 2;
    static constexpr int32_t CLEAR_STENCIL = 4;

    // "surface|depth|stencil" in any choice and order; empty pieces are
    // dropped, unknown ones warned about and skipped. Names are exact:
    // neither trimmed nor folded.
    static int32_t parse_clear_flags(const std::string &text);
};
