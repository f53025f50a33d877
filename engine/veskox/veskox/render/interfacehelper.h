#pragma once

// A record that render code reads, kept twice like every render-side
// state: the game copy that the game writes, the render copy, and a pointer
// to the one render code reads, chosen once from whether rendering is
// deferred. sync copies the game record into the one behind the pointer.
// The triangle drawer and the GUI workspace objects keep their draw state
// in one of these.

#include "veskox/device/renderingenvironment.h"
#include "veskox/scene/renderstatefreezer.h"

#include <cstdint>

namespace vko {

template <class T> class InterfaceHelper : public RenderStateObject {
public:
    InterfaceHelper()
        : _read(RenderingEnvironment::deferred_rendering() ? &_render : &_game)
    {
    }
    InterfaceHelper(const InterfaceHelper &) = delete;
    InterfaceHelper &operator=(const InterfaceHelper &) = delete;

    // Any flags.
    void sync(uint32_t) override
    {
        if (_read != &_game)
            *_read = _game;
    }

    T &game() { return _game; }
    const T &game() const { return _game; }
    // What render code reads.
    const T &render() const { return *_read; }

private:
    T _game{};
    T _render{};
    T *_read;
};

} // namespace vko
