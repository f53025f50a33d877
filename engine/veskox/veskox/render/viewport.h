#pragma once

// Viewports: a rectangle of the screen (in fractions of it) through which a
// world or a stand-alone scene is drawn. The render interface makes and
// owns them; the server draws none of them.

#include <cstdint>

namespace vko {

class World;

class ViewPort {
public:
    struct Rectangle {
        float x = 0, y = 0, width = 1, height = 1;
    };

    explicit ViewPort(const Rectangle &rectangle) : _rectangle(rectangle) {}
    virtual ~ViewPort() = default;
    ViewPort(const ViewPort &) = delete;
    ViewPort &operator=(const ViewPort &) = delete;

    const Rectangle &rectangle() const { return _rectangle; }

private:
    Rectangle _rectangle;
};

// A view of the World.
class WorldViewPort : public ViewPort {
public:
    WorldViewPort(World *world, const Rectangle &rectangle) : ViewPort(rectangle), _world(world) {}
    World *world() const { return _world; }

private:
    World *_world;
};

// A view of a scene of the Application's scene table.
class SceneViewPort : public ViewPort {
public:
    using ViewPort::ViewPort;
};

} // namespace vko
