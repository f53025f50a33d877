#pragma once

// Base of things drawn in screen space, such as texts, on a Screen.

#include <cstdint>

namespace vko {

class Screen;

class ScreenObject {
public:
    explicit ScreenObject(Screen *owner) : _owner(owner) {}
    virtual ~ScreenObject() = default;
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
    // Horizontal: 0 centre, 1 left, 2 right, 5 spread; vertical: 0 centre, 3 top, 4 bottom.
    void set_horizontal_alignment(int32_t value) { _horizontal_alignment = value; }
    void set_vertical_alignment(int32_t value) { _vertical_alignment = value; }

    float position_x() const { return _position_x; }
    float position_y() const { return _position_y; }
    float size_x() const { return _size_x; }
    float size_y() const { return _size_y; }
    int32_t horizontal_alignment() const { return _horizontal_alignment; }
    int32_t vertical_alignment() const { return _vertical_alignment; }
    Screen *owner() const { return _owner; }

private:
    float _position_x = 0.0f;
    float _position_y = 0.0f;
    float _size_x = 0.1f;
    float _size_y = 0.1f;
    float _color[4] = {1.0f, 1.0f, 1.0f, 1.0f};
    Screen *_owner;
    int32_t _horizontal_alignment = 0;
    int32_t _vertical_alignment = 0;
};

} // namespace vko
