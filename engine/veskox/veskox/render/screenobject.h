#pragma once

// Base of things drawn in screen space, such as texts, on a Screen.

#include "veskox/render/renderable.h"

#include <cstdint>

namespace vko {

class Screen;

class ScreenObject : public Renderable {
public:
    explicit ScreenObject(Screen *owner) : _owner(owner) {}
    ~ScreenObject() override = default;
    ScreenObject(const ScreenObject &) = delete;
    ScreenObject &operator=(const ScreenObject &) = delete;

    // Brings what is drawn up to date after its settings changed.
    virtual bool rebuild() { return false; }

    void set_position(float x, float y) { _position_x = x; _position_y = y; }
    // Red, green, blue and alpha, each 0 to 1; opaque white at first.
    void set_color(float red, float green, float blue, float alpha)
    {
        _color[0] = red;
        _color[1] = green;
        _color[2] = blue;
        _color[3] = alpha;
    }
    const float (&color() const)[4] { return _color; }
    void set_size(float x, float y) { _size_x = x; _size_y = y; }
    // Radians about the view axis.
    void set_rotation(float radians) { _rotation = radians; }
    void set_layer(int32_t layer) { _layer = layer; }
    // Horizontal: 0 centre, 1 left, 2 right, 5 spread; vertical: 0 centre, 3 top, 4 bottom.
    void set_horizontal_alignment(int32_t value) { _horizontal_alignment = value; }
    void set_vertical_alignment(int32_t value) { _vertical_alignment = value; }

    float position_x() const { return _position_x; }
    float position_y() const { return _position_y; }
    float size_x() const { return _size_x; }
    float size_y() const { return _size_y; }
    float rotation() const { return _rotation; }
    int32_t layer() const { return _layer; }
    int32_t horizontal_alignment() const { return _horizontal_alignment; }
    int32_t vertical_alignment() const { return _vertical_alignment; }
    Screen *owner() const { return _owner; }

private:
    float _position_x = 0.0f;
    float _position_y = 0.0f;
    float _size_x = 0.1f;
    float _size_y = 0.1f;
    float _rotation = 0.0f;
    float _color[4] = {1.0f, 1.0f, 1.0f, 1.0f};
    Screen *_owner;
    int32_t _horizontal_alignment = 0;
    int32_t _vertical_alignment = 0;
    int32_t _layer = 0;
};

} // namespace vko
