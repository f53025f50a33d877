#pragma once

// The occluders of the running game: flat quads in world space (walls, large
// planes of level geometry) behind which the render side may skip objects.
// Scene models add their occluder boxes, scripts merge neighbouring coplanar
// quads into larger ones, and the render side reads a render copy and picks,
// per rendered view, the few quads that hide the most. Nothing is drawn on
// the server; the list is built, merged and copied all the same. Scripts see
// it as "OcclusionManager"; the World owns one.

#include "veskox/math/matrix4.h"
#include "veskox/math/vector3.h"
#include "veskox/scene/renderstatefreezer.h"
#include "veskox/script/scriptclass.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace vko {

class Camera;

// A quad with its corners in winding order; the score is the render side's key.
struct Occluder {
    Vector3 corners[4];
    Vector3 normal;  // normalize((c1 - c0) x (c3 - c0))
    Vector3 centre;
    float score = 0.0f;
};

// A plane of an occlusion volume: x lies inside when normal . x - d <= 0.
struct OccluderPlane {
    Vector3 normal;
    float d = 0.0f;
};

// The space one occluder hides from an eye: its own plane, then the planes
// through the eye and the edges (c1, c2), (c3, c0), (c0, c1), (c2, c3). An
// edge on a line through the eye gives a zero plane.
struct OccluderFrustum {
    OccluderPlane planes[5];

    bool contains(const Vector3 &point) const;
};

OccluderFrustum occluder_frustum(const Occluder &occluder, const Vector3 &eye);

class OcclusionManager;
VKO_SCRIPT_CLASS(OcclusionManager, "OcclusionManager", NoScriptBase);

class OcclusionManager : public ScriptReferenceBase, public ScriptReference<OcclusionManager>, public RenderStateObject {
public:
    static constexpr uint32_t TYPE_ID = 0xFBD4CA49;
    VKO_SCRIPT_OBJECT(OcclusionManager, push_cached_handle)
    // The render-state flag of a changed occluder list.
    static constexpr uint32_t OCCLUDERS_FLAG = 2;

    // Callers keep it to remember that they added their occluders; it holds nothing.
    using Handle = std::shared_ptr<void>;

    OcclusionManager();
    ~OcclusionManager() override;

    // The +y face of the box (transform rows: axes, then centre), or with
    // plane false each pair of faces whose two sizes both exceed the
    // minimum occluder size.
    Handle add_occluder(const Matrix4 &box, const Vector3 &half_extents, bool plane);
    void clear();
    // Joins neighbouring coplanar quads, steps times over; fewer than one
    // step runs none. Logs the counts on INF.
    void merge(int32_t steps);
    // Same facing within 0.1, and at least two corner pairs (an edge) within the threshold.
    static bool can_merge(const Occluder &a, const Occluder &b, float threshold);
    // a becomes the rectangle over both quads' corners in a's plane.
    static void merge_into(Occluder &a, const Occluder &b, float threshold);

    // The render copy follows the occluder list on its flag.
    void sync(uint32_t flags) override;
    const std::vector<Occluder> &occluders() const { return _occluders; }
    // What the render side reads.
    const std::vector<Occluder> &current() const { return *_current; }

    // Once per rendered view: the volumes of the largest quads on the
    // screen, at most max_occluder_tests of them, none inside another.
    void select_occluders(const Camera &camera);
    const std::vector<OccluderFrustum> &volumes() const { return _volumes; }

    float merge_threshold() const { return _merge_threshold; }
    void set_merge_threshold(float value) { _merge_threshold = value; }
    float min_occluder_size() const { return _min_occluder_size; }
    void set_min_occluder_size(float value) { _min_occluder_size = value; }
    int32_t max_occluder_tests() const { return _max_occluder_tests; }
    void set_max_occluder_tests(int32_t value) { _max_occluder_tests = value; }

private:
    void add_face(const Matrix4 &box, const Vector3 (&local)[4]);

    std::vector<Occluder> _occluders;
    std::vector<Occluder> _render_occluders;
    const std::vector<Occluder> *_current;
    std::vector<OccluderFrustum> _volumes;
    float _merge_threshold = 50.0f;
    float _min_occluder_size = 100.0f;
    int32_t _max_occluder_tests = 5;
};

} // namespace vko
