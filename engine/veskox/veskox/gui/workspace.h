#pragma once

// The scene object that carries one GUI workspace: its local matrix maps
// workspace units (origin at the top-left corner, x right, y down on the
// screen) into its parent's space, so that the workspace's drawables are
// placed by its world matrix. The placement operations write the local
// matrix directly; `screen`, `billboard` and the size are a record kept
// twice for a deferred render side, which the workspace's sync copies after
// the scene object's own.
//
// To every kind test and to scripts it is an Object3D; only its type id
// differs.

#include "veskox/math/matrix4.h"
#include "veskox/scene/object3d.h"

#include <cstdint>

namespace vko {
class Camera;
}

namespace vko_gui {

class AtomMerger;

class Workspace : public vko::Object3D {
public:
    static constexpr uint32_t TYPE_ID = 0x03A21915;

    struct Interface {
        bool screen = false;
        bool billboard = false;
        int32_t width = 1;
        int32_t height = 1;
    };

    Workspace();
    Workspace(const Workspace &) = delete;
    Workspace &operator=(const Workspace &) = delete;

    uint32_t type_id() const override { return TYPE_ID; }
    // The scene object's sync, then the record.
    void sync(uint32_t flags) override;

    // The rectangle (left, top, rect_width, rect_height) of a screen of
    // screen_width × screen_height pixels shows the workspace's width ×
    // height units.
    void set_screen(int32_t width, int32_t height, int32_t left, int32_t top, int32_t rect_width,
                    int32_t rect_height, int32_t screen_width, int32_t screen_height);
    void set_world(int32_t width, int32_t height, const vko::Matrix4 &matrix);
    // Spans the box of the object's local bounds, shifted by offset units,
    // and links the workspace under the object. A null object: nothing.
    void set_object(int32_t width, int32_t height, vko::Object3D *object, const vko::Vector3 &offset);
    void set_billboard(bool billboard);

    // Row operations on the x, y and z of the local matrix's rows; scale,
    // rotate and the mirrors keep the workspace's centre in place.
    void move(float dx, float dy);
    void scale(float sx, float sy);
    void rotate(float radians);
    void mirror_x();
    void mirror_y();

    // Turns the workspace about the world z axis through its centre until
    // it faces the current camera; kept until the camera or its transform
    // version changes.
    const vko::Matrix4 &billboard_matrix();
    // That turn followed by the camera's view.
    const vko::Matrix4 &billboard_view_matrix();

    const Interface &interface() const { return _interface[0]; }
    const Interface &render_interface() const { return *_render; }

    // The merger of the owning GUI manager; null: the objects are not merged.
    AtomMerger *atom_merger = nullptr;

private:
    struct BillboardCache {
        const vko::Camera *camera = nullptr;
        uint32_t version = 0;
        vko::Matrix4 matrix;
    };

    void queue();
    void set_size(int32_t width, int32_t height, bool screen);
    vko::Matrix4 compute_billboard(const vko::Camera &camera) const;

    Interface _interface[2];
    Interface *_render;
    BillboardCache _view_cache;
    BillboardCache _world_cache;
};

// The current camera of the rendering environment; null without one.
const vko::Camera *current_camera();

} // namespace vko_gui
