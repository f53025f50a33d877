#pragma once

// The scene object a scene is viewed through: an Object3D with a projection
// (perspective or orthographic), a view matrix from its world transform,
// six frustum planes in world space, and conversions between world and
// screen. The camera looks along its local +y axis with +z up; view space
// is x right, y up, z forward; clip depth runs from 0 at the near range to
// 1 at the far range; screen coordinates run from -1 to 1 with y down.
//
// Setters only store their number: the matrices and planes follow at the
// next update_animation. Files keep fov, target distance, near and far
// range and aspect ratio; a loaded camera is perspective with width
// multiplier 1.

#include "veskox/math/geometry.h"
#include "veskox/scene/object3d.h"

#include <cstdint>

namespace vko {

class Camera;
VKO_SCRIPT_CLASS(Camera, "Camera", Object3D);

class Camera : public Object3D, public ScriptReference<Camera> {
public:
    static constexpr uint32_t TYPE_ID = 0x46BF31A7;
    VKO_SCRIPT_OBJECT(Camera, push_cached_handle)

    enum ProjectionType : int32_t { PERSPECTIVE = 0, ORTHOGRAPHIC = 1 };

    // The numbers the render side reads besides the matrices and planes.
    struct Lens {
        float fov = 0.7853982f; // radians, horizontal at width multiplier 1
        float target_distance = 500.0f;
        float near_range = 10.0f;
        float far_range = 1000.0f;
        float aspect_ratio = 1.3333334f; // width over height
        float width_multiplier = 1.0f;
    };

    // The view-space extents of the orthographic projection. It has no
    // default of its own: zeros, which make an empty projection.
    struct Rectangle {
        float left = 0.0f;
        float bottom = 0.0f;
        float right = 0.0f;
        float top = 0.0f;
    };

    // What the render side reads in deferred rendering.
    struct RenderCopy {
        Matrix4 view;
        Matrix4 projection;
        Plane planes[6];
        Lens lens;
    };

    Camera();
    // Copies everything but the orthographic rectangle.
    Camera(const Camera &source);
    Camera &operator=(const Camera &) = delete;

    bool is_kind_of(uint32_t type_id) const override;

    PersistentObject *clone() const override { return new Camera(*this); }

    // Object3D's record, then fov, target distance, near and far range and
    // aspect ratio.
    VKO_PERSISTENT_STORED_FORM;
    // Object3D's, then a first update of matrices and planes.
    void post_load() override;

    // Object3D's update, the float channels of slots 2 to 5 (fov, far,
    // near, target distance), then view, projection and planes, always.
    void update_animation() override;
    // Object3D's, and on the light-and-camera flag the render copy.
    void sync(uint32_t flags) override;

    const Lens &lens() const { return _lens; }
    float fov() const { return _lens.fov; }
    void set_fov(float radians) { _lens.fov = radians; }
    float target_distance() const { return _lens.target_distance; }
    void set_target_distance(float d) { _lens.target_distance = d; }
    float near_range() const { return _lens.near_range; }
    void set_near_range(float d) { _lens.near_range = d; }
    float far_range() const { return _lens.far_range; }
    void set_far_range(float d) { _lens.far_range = d; }
    float aspect_ratio() const { return _lens.aspect_ratio; }
    void set_aspect_ratio(float a) { _lens.aspect_ratio = a; }
    float width_multiplier() const { return _lens.width_multiplier; }
    void set_width_multiplier(float m) { _lens.width_multiplier = m; }
    int32_t projection_type() const { return _projection_type; }
    void set_projection_type(int32_t type) { _projection_type = type; }
    const Rectangle &orthographic_screen() const { return _screen; }
    void set_orthographic_screen(float left, float right, float bottom, float top);

    const Matrix4 &view_matrix() const { return _view; }
    const Matrix4 &projection_matrix() const { return _projection; }
    // Near, far, two sides, two heights, in world space after an update;
    // the normals point into the frustum and carry the world matrix's scale.
    const Plane (&planes() const)[6] { return _planes; }
    // What the render side reads: the render copy when rendering is
    // deferred, the camera's own fields otherwise.
    const Matrix4 &render_view_matrix() const { return *_render_view_source; }
    const Matrix4 &render_projection_matrix() const { return *_render_projection_source; }
    const Plane (&render_planes() const)[6] { return *_render_planes_source; }
    const Lens &render_lens() const { return *_render_lens_source; }

    // (x, y) on the screen and the depth of a world point, through the view
    // and projection of the last update.
    Vector3 world_to_screen(const Vector3 &p) const;
    // The world point at screen (x, y) and depth z.
    Vector3 screen_to_world(const Vector3 &s) const;
    // Against the planes of the last update.
    bool is_point_in_view(const Vector3 &p) const;
    bool is_sphere_in_view(const Vector3 &p, float radius) const;

    // The frustum's twelve edges into the engine root's first debug line
    // object.
    void debug_draw_frustum(uint32_t color) const;

private:
    void choose_render_sources();
    void update_view();
    void update_projection();
    void update_planes();

    Lens _lens;
    int32_t _projection_type = PERSPECTIVE;
    Matrix4 _projection;
    Matrix4 _view;
    Plane _planes[6];
    Rectangle _screen;
    RenderCopy _render;
    const Matrix4 *_render_view_source;
    const Matrix4 *_render_projection_source;
    const Plane (*_render_planes_source)[6];
    const Lens *_render_lens_source;
};

} // namespace vko
