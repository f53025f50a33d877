#include "veskox/scene/occlusionmanager.h"

#include "veskox/scene/camera.h"
#include "veskox/utility/debugstream.h"

#include <algorithm>
#include <cmath>

namespace vko {

namespace {

// Normals of quads that may merge agree this closely in every component.
constexpr float NORMAL_TOLERANCE = 0.1f;
// A merged quad's edges count as perpendicular below this |cosine|.
constexpr float PERPENDICULAR_TOLERANCE = 0.01f;

Vector3 quad_normal(const Vector3 (&c)[4])
{
    return cross(c[1] - c[0], c[3] - c[0]).normalized();
}

void finish(Occluder &occluder)
{
    const Vector3 *c = occluder.corners;
    occluder.centre = (c[0] + c[1] + c[2] + c[3]) * 0.25f;
}

bool within(const Vector3 &a, const Vector3 &b, float tolerance)
{
    return std::fabs(a.x - b.x) <= tolerance && std::fabs(a.y - b.y) <= tolerance &&
           std::fabs(a.z - b.z) <= tolerance;
}

OccluderPlane plane_through_eye(const Vector3 &eye, const Vector3 &a, const Vector3 &b)
{
    const Vector3 normal = cross(a - eye, b - eye).normalized();
    return {normal, dot(normal, eye)};
}

// (x, y) on the screen of a corner, clamped to the screen; (0, 0) where w is 0.
struct ScreenPoint {
    float x, y;
};

// Corners go through the view-projection and are then scaled once more by
// the projection's x and y factors before the clamp: sizes are compared in
// that measure, so a quad stretched along the steeper axis meets the screen
// edge sooner.
struct Projector {
    Matrix4 view_projection;
    float sx, sy;

    explicit Projector(const Camera &camera)
        : view_projection(camera.render_view_matrix() * camera.render_projection_matrix()),
          sx(camera.render_projection_matrix().m[0][0]), sy(camera.render_projection_matrix().m[1][1])
    {
    }

    ScreenPoint operator()(const Vector3 &p) const
    {
        const Matrix4 &m = view_projection;
        const float x = p.x * m.m[0][0] + p.y * m.m[1][0] + p.z * m.m[2][0] + m.m[3][0];
        const float y = p.x * m.m[0][1] + p.y * m.m[1][1] + p.z * m.m[2][1] + m.m[3][1];
        const float w = p.x * m.m[0][3] + p.y * m.m[1][3] + p.z * m.m[2][3] + m.m[3][3];
        if (w == 0.0f) // in the eye's plane: no screen position
            return {0.0f, 0.0f};
        return {std::clamp(sx * x / std::fabs(w), -1.0f, 1.0f), std::clamp(sy * y / std::fabs(w), -1.0f, 1.0f)};
    }
};

float distance(const ScreenPoint &a, const ScreenPoint &b)
{
    return std::hypot(a.x - b.x, a.y - b.y);
}

bool visible(const Occluder &occluder, const Plane (&planes)[6], const Vector3 &eye)
{
    for (const Plane &plane : planes) {
        const bool all_behind = std::all_of(std::begin(occluder.corners), std::end(occluder.corners),
                                            [&](const Vector3 &c) { return dot(plane.normal, c - plane.point) <= 0.0f; });
        if (all_behind)
            return false;
    }
    return dot(eye, occluder.normal) - dot(occluder.normal, occluder.corners[0]) > 0.0f; // only its front hides
}

float projected_size(const Occluder &occluder, const Projector &project)
{
    ScreenPoint p[4];
    for (int i = 0; i < 4; ++i)
        p[i] = project(occluder.corners[i]);
    // The two corner triangles' side products: a rough screen area, enough to rank by.
    return 0.5f * (distance(p[0], p[1]) * distance(p[0], p[3]) + distance(p[2], p[3]) * distance(p[2], p[1]));
}

} // namespace

bool OccluderFrustum::contains(const Vector3 &point) const
{
    return std::all_of(std::begin(planes), std::end(planes),
                       [&](const OccluderPlane &p) { return dot(p.normal, point) - p.d <= 0.0f; });
}

OccluderFrustum occluder_frustum(const Occluder &occluder, const Vector3 &eye)
{
    const Vector3 *c = occluder.corners;
    return {{{occluder.normal, dot(occluder.normal, c[0])},
             plane_through_eye(eye, c[1], c[2]),
             plane_through_eye(eye, c[3], c[0]),
             plane_through_eye(eye, c[0], c[1]),
             plane_through_eye(eye, c[2], c[3])}};
}

OcclusionManager::OcclusionManager()
    // A render thread selects from the copy the sync makes, never from the list being built.
    : _current(deferred_rendering() ? &_render_occluders : &_occluders)
{
}

OcclusionManager::~OcclusionManager() = default;

void OcclusionManager::add_face(const Matrix4 &box, const Vector3 (&local)[4])
{
    Occluder occluder;
    for (int i = 0; i < 4; ++i)
        occluder.corners[i] = box.transform_point(local[i]);
    occluder.normal = quad_normal(occluder.corners);
    finish(occluder);
    _occluders.push_back(occluder);
}

OcclusionManager::Handle OcclusionManager::add_occluder(const Matrix4 &box, const Vector3 &e, bool plane)
{
    const Vector3 top[4] = {{-e.x, e.y, e.z}, {e.x, e.y, e.z}, {e.x, e.y, -e.z}, {-e.x, e.y, -e.z}};
    if (plane) { // a plane occluder is the box's top face alone
        add_face(box, top);
    } else {
        const Vector3 s = e * 2.0f;
        const float m = _min_occluder_size;  // a size equal to it does not count
        if (s.x > m && s.z > m) {
            add_face(box, top);
            add_face(box, {{-e.x, -e.y, -e.z}, {e.x, -e.y, -e.z}, {e.x, -e.y, e.z}, {-e.x, -e.y, e.z}});
        }
        if (s.y > m && s.z > m) {
            add_face(box, {{e.x, -e.y, -e.z}, {e.x, e.y, -e.z}, {e.x, e.y, e.z}, {e.x, -e.y, e.z}});
            add_face(box, {{-e.x, -e.y, e.z}, {-e.x, e.y, e.z}, {-e.x, e.y, -e.z}, {-e.x, -e.y, -e.z}});
        }
        if (s.x > m && s.y > m) {
            add_face(box, {{e.x, -e.y, e.z}, {e.x, e.y, e.z}, {-e.x, e.y, e.z}, {-e.x, -e.y, e.z}});
            add_face(box, {{-e.x, -e.y, -e.z}, {-e.x, e.y, -e.z}, {e.x, e.y, -e.z}, {e.x, -e.y, -e.z}});
        }
    }
    notify_render_state(this, OCCLUDERS_FLAG);
    return nullptr;
}

void OcclusionManager::clear()
{
    _occluders.clear();
    notify_render_state(this, OCCLUDERS_FLAG);
}

bool OcclusionManager::can_merge(const Occluder &a, const Occluder &b, float threshold)
{
    if (!within(a.normal, b.normal, NORMAL_TOLERANCE))
        return false;
    int shared = 0;
    for (const Vector3 &ca : a.corners)
        for (const Vector3 &cb : b.corners)
            shared += within(ca, cb, threshold);
    return shared > 1; // an edge in common, not just a corner
}

void OcclusionManager::merge_into(Occluder &a, const Occluder &b, float threshold)
{
    const Vector3 axes[3] = {(a.corners[0] - a.corners[1]).normalized(), (a.corners[0] - a.corners[3]).normalized(),
                             a.normal};
    float low[3], high[3];
    for (int k = 0; k < 3; ++k) {
        low[k] = high[k] = dot(a.corners[0], axes[k]);
        for (const Occluder *quad : {static_cast<const Occluder *>(&a), &b})
            for (const Vector3 &c : quad->corners) {
                low[k] = std::min(low[k], dot(c, axes[k]));
                high[k] = std::max(high[k], dot(c, axes[k]));
            }
    }
    int flat = 0;
    while (flat < 3 && !(high[flat] - low[flat] < threshold))
        ++flat;
    Vector3 *c = a.corners;
    if (flat < 3) {
        const int p = flat == 0 ? 1 : 0;
        const int q = flat == 2 ? 1 : 2;
        auto point = [&](float along_p, float along_q) {
            return axes[p] * along_p + axes[q] * along_q + axes[flat] * low[flat];
        };
        c[0] = point(low[p], low[q]);
        c[1] = point(high[p], low[q]);
        c[2] = point(low[p], high[q]);
        c[3] = point(high[p], high[q]);
    }
    // The corners go round the quad again, and face the way the first one did.
    if (std::fabs(dot((c[3] - c[0]).normalized(), (c[1] - c[0]).normalized())) > PERPENDICULAR_TOLERANCE)
        std::swap(c[0], c[1]);
    if (!within(quad_normal(a.corners), a.normal, NORMAL_TOLERANCE)) {
        std::swap(c[0], c[3]);
        std::swap(c[1], c[2]);
    }
    finish(a);
}

void OcclusionManager::merge(int32_t steps)
{
    INF << "Number of occluders before merge: " << _occluders.size() << std::endl;
    for (int32_t step = 0; step < steps; ++step) {
        const std::vector<Occluder> &old = _occluders;
        std::vector<Occluder> merged;
        std::vector<std::vector<size_t>> sources;  // the old indices each new record stands for
        auto holds = [](const std::vector<size_t> &set, size_t index) {
            return std::find(set.begin(), set.end(), index) != set.end();
        };
        for (size_t h = 0; h < old.size(); ++h) {
            bool placed = false;
            for (size_t i = 0; i < merged.size() && !placed; ++i) {
                if (can_merge(merged[i], old[h], _merge_threshold) && !holds(sources[i], h)) {
                    merge_into(merged[i], old[h], _merge_threshold);
                    sources[i].push_back(h);
                    placed = true;
                }
            }
            bool represented = false;
            for (size_t j = 0; j < old.size() && !placed; ++j) {
                if (j == h || !can_merge(old[j], old[h], _merge_threshold))
                    continue;
                if (std::any_of(sources.begin(), sources.end(),
                                [&](const std::vector<size_t> &set) { return holds(set, h) && holds(set, j); })) {
                    represented = true;
                } else if (!represented) {
                    merged.push_back(old[j]);
                    merge_into(merged.back(), old[h], _merge_threshold);
                    sources.push_back({h, j});
                    placed = true;
                }
            }
            if (!placed && !represented) {
                merged.push_back(old[h]);
                sources.push_back({h});
            }
        }
        _occluders = std::move(merged);
        INF << "Number of occluders after merge (step: " << step << "): " << _occluders.size() << std::endl;
    }
    notify_render_state(this, OCCLUDERS_FLAG);
}

void OcclusionManager::sync(uint32_t flags)
{
    if (flags & OCCLUDERS_FLAG)
        _render_occluders = _occluders;
}

void OcclusionManager::select_occluders(const Camera &camera)
{
    _volumes.clear();
    if (_max_occluder_tests <= 0) // occlusion switched off
        return;
    const Vector3 eye = camera.render_world_matrix().translation();
    const Projector project(camera);
    std::vector<std::pair<float, const Occluder *>> candidates;
    for (const Occluder &occluder : current())
        if (visible(occluder, camera.render_planes(), eye))
            candidates.emplace_back(projected_size(occluder, project), &occluder);
    // The biggest on screen first: they hide the most, and the test budget is small.
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const auto &a, const auto &b) { return a.first > b.first; });
    for (const auto &candidate : candidates) {
        const Occluder *occluder = candidate.second;  // a plain name: lambdas may not capture a binding
        const bool hidden = std::any_of(_volumes.begin(), _volumes.end(), [&](const OccluderFrustum &volume) {
            return std::all_of(std::begin(occluder->corners), std::end(occluder->corners),
                               [&](const Vector3 &c) { return volume.contains(c); });
        });
        if (hidden) // behind one already chosen: it would hide nothing more
            continue;
        _volumes.push_back(occluder_frustum(*occluder, eye));
        if (_volumes.size() >= static_cast<size_t>(_max_occluder_tests))
            return;
    }
}

void ScriptBinding<OcclusionManager>::methods(ScriptMethods<OcclusionManager> &m)
{
    // merge_occluders(steps)
    m.method<&OcclusionManager::merge>("merge_occluders");
    // set_merge_threshold(number)
    m.method<&OcclusionManager::set_merge_threshold>("set_merge_threshold");
    // merge_threshold() -> number
    m.method<&OcclusionManager::merge_threshold>("merge_threshold");
    // set_max_occluder_tests(integer)
    m.method<&OcclusionManager::set_max_occluder_tests>("set_max_occluder_tests");
    // max_occluder_tests() -> integer
    m.method<&OcclusionManager::max_occluder_tests>("max_occluder_tests");
    // set_min_occluder_size(number)
    m.method<&OcclusionManager::set_min_occluder_size>("set_min_occluder_size");
    // min_occluder_size() -> number
    m.method<&OcclusionManager::min_occluder_size>("min_occluder_size");
}

} // namespace vko
