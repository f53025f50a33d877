#pragma once

// Ray queries of the physics world: a straight ray, a sphere swept along a
// segment, a bundle of parallel rays standing in for a sphere, a ballistic
// trajectory cast piece by piece, or a poly-line cast segment by segment;
// and the navigation graphs' casts and box overlaps made of them.
// A query lives for one call on the main thread; each segment cast
// overwrites its reports and result. Lengths are centimetres; the physics
// layer gets metres.

#include "navigation/navigationworld.h"
#include "physics/slotmask.h"
#include "veskox/script/scriptref.h"
#include "veskox/math/vector3.h"

#include "platform/physx/scene.h"

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

struct lua_State;

namespace ps3_name_collision {
class Body;
}

namespace vko {

class LineObject3D;
class PhysicsScene;
class Unit;

// The shape of an overlap test, centimetres.
struct QueryShape {
    enum Kind : int32_t { AABB = 1, OBB = 2, SPHERE = 3, CAPSULE = 4, ROUNDED_BOX = 5 };
    static constexpr uint32_t MAX_SHAPES = 100; // further shapes are not seen

    int32_t kind = 0;
    Vector3 lower, upper;       // AABB
    Vector3 centre;             // OBB, rounded box, sphere
    px::Mat33 rotation;         // OBB, rounded box: the box's axes are its columns
    Vector3 half_extents;       // OBB; a rounded box's (ex, ey, ez) caps its y sides with capsules of radius ex
    Vector3 p0, p1;             // capsule
    float radius = 0.0f;        // sphere, capsule
};

// Which bodies a query may see.
struct QueryFilter {
    SlotMask slot_mask = SlotMask::all();
    uint32_t required_ray_types = 1; // "body"
    uint32_t excluded_ray_types = 0;
    ps3_name_collision::Body *target_body = nullptr;
    Unit *target_unit = nullptr;
    std::vector<ps3_name_collision::Body *> ignored_bodies;
    std::vector<Unit *> ignored_units;

    bool accepts(const ps3_name_collision::Body *body) const;
    // Whether a shape of an accepted body overlaps the query shape; with a
    // list, every such shape is appended. Without a scene nothing overlaps;
    // an unknown kind raises "Incorrect query shape type.".
    bool overlap_shapes(const px::Scene *scene, const QueryShape &shape, std::vector<px::Shape *> *found) const;
};

struct RaycastQueryHit {
    float fraction = 0.0f;
    Vector3 position;     // a sweep's sphere centre at contact
    Vector3 hit_position; // the contact point
    Vector3 normal;
    px::Shape *shape = nullptr;
    ps3_name_collision::Body *body = nullptr;
};

// Collects the hits of one segment: the nearest blocking one, the passing
// ones in front of it and, on request, every accepted one.
class ScriptRaycastReport : public px::UserRaycastReport, public px::UserEntityReport<px::SweepQueryHit> {
public:
    void reset(bool collect_passed, bool collect_all, const QueryFilter *filter, const Vector3 &start,
               const Vector3 &end);
    bool on_hit(const px::RaycastHit &hit) override;
    bool on_event(uint32_t count, px::SweepQueryHit *hits) override;
    // False when the hit is not finite or its body is not accepted.
    bool add_hit(const RaycastQueryHit &hit);

    const QueryFilter *filter = nullptr;
    bool collect_passed = false;
    bool collect_all = false;
    Vector3 start, end;
    float length = 0.0f;
    bool hit = false;
    RaycastQueryHit best;
    float best_fraction = 1.0f;
    std::vector<RaycastQueryHit> passed_hits;
    std::vector<RaycastQueryHit> all_hits;
    Vector3 offset; // a bundle ray's lateral offset
    float depth = 0.0f; // how far the sphere's surface lies ahead of its centre there
};

struct RaycastResult {
    bool hit = false;
    ps3_name_collision::Body *body = nullptr;
    Unit *unit = nullptr;
    float fraction = 0.0f;
    float distance = 0.0f;
    Vector3 from, to, position, hit_position, normal;
    px::Shape *shape = nullptr;
    int32_t hit_segment = -1;
};

// Ray ring sizes of a bundle of n rays (n >= 2): the centre ray, then one or two rings.
std::vector<int> bundle_rings(int n);

// Where casts draw while the debug flag is on, else null.
LineObject3D *raycast_debug_lines(const char *flag = "show_raycast");
// A cast segment from..to that hit nothing, or the result of a hit; radius is the sphere's.
void draw_raycast_miss(LineObject3D &lines, const Vector3 &from, const Vector3 &to, float radius);
void draw_raycast_hit(LineObject3D &lines, const RaycastResult &hit, float radius);
// One segment of a trajectory or points cast: up to the hit, or all of it
// with a 20 cm tick up from `tick`.
void draw_path_piece(LineObject3D &lines, const RaycastResult &piece, const Vector3 &tick);

class Raycast : public QueryFilter {
public:
    enum Kind : int32_t { RAY = 0, TRAJECTORY = 1, POINTS = 2 };
    enum ScriptForm { CAST, CAST_ALL, BALLISTIC };
    static constexpr uint32_t MAX_SWEEP_HITS = 20;
    static constexpr int MAX_BALLISTIC_PIECES = 1000;
    // Each ray of a bundle is a cast and a report of its own; a sphere is
    // stood in for well by a few dozen.
    static constexpr int MAX_BUNDLE_RAYS = 1000;

    // Without a scene every cast misses.
    explicit Raycast(const px::Scene *scene) : _scene(scene) {}
    ~Raycast();
    Raycast(const Raycast &) = delete;
    Raycast &operator=(const Raycast &) = delete;

    void set_ray(const Vector3 &from, const Vector3 &to);
    void set_trajectory(const Vector3 &start, const Vector3 &velocity, float length);
    void set_points(std::vector<Vector3> points);

    // Fills the query from script arguments first to last; a wrong call logs
    // on "ERR" and sets the argument error, so that nothing is cast.
    void parse_script_args(lua_State *L, int first, int last, bool ballistic);
    // The cast's first hit as a table, or nil.
    int script_cast(lua_State *L);
    // Every hit of the (last) segment as an array of tables.
    int script_cast_all(lua_State *L);

    // A whole script method over the level's scene (null without one): the
    // arguments from index 2 on, the calling unit of a Unit form ignored,
    // the one value pushed.
    static int script_method(lua_State *L, const PhysicsScene *scene, ScriptForm form, Unit *caller = nullptr);

    RaycastResult cast();
    RaycastResult cast_segment(const Vector3 &start, const Vector3 &end);
    // The nearest blocking hit of one segment, as cast_segment finds it,
    // for callers that want nothing else of it: a thin ray with no passed
    // callback and no list of every hit goes from the scene's report
    // straight to the answer. Null when nothing is hit; valid until the
    // next cast.
    const RaycastQueryHit *cast_nearest(const Vector3 &start, const Vector3 &end);

    float sphere_cast_radius = 0.0f;
    int32_t bundle = 0;
    Vector3 gravity{0.0f, 0.0f, -982.0f};
    Vector3 wind_speed;
    float drag = 1.0f;
    bool collect_all = false;
    bool argument_error = false;
    std::vector<RaycastResult> all_results;

    const RaycastResult &result() const { return _result; }
    const std::vector<ScriptRaycastReport> &bundle_reports() const { return _bundle_reports; }

private:
    bool parse_keyword(lua_State *L, int &i, int last);
    void set_passed(lua_State *L, int index);
    // Along the direction for the length the report was reset to.
    void cast_ray(ScriptRaycastReport &report, const Vector3 &start, const Vector3 &direction) const;
    void cast_bundle(const Vector3 &start, const Vector3 &end);
    void cast_sweep(const Vector3 &start, const Vector3 &end);
    void resolve();
    void call_passed();
    RaycastResult cast_trajectory();
    RaycastResult cast_points();
    bool has_passed_callback() const;
    void draw_result(const RaycastResult &r) const;
    const px::GroupsMask *groups_mask() const { return _groups_mask ? &*_groups_mask : nullptr; }
    void update_groups_mask();

    const px::Scene *_scene;
    ScriptRef _passed;
    Kind _kind = RAY;
    Vector3 _from, _to, _velocity;
    float _trajectory_length = 0.0f;
    std::vector<Vector3> _points;
    ScriptRaycastReport _report;
    std::vector<ScriptRaycastReport> _bundle_reports;
    uint32_t _sweep_hit_count = 0;
    px::SweepQueryHit _sweep_hits[MAX_SWEEP_HITS];
    RaycastResult _result;
    // The mask groups the segment being cast meets; unset without settings.
    std::optional<px::GroupsMask> _groups_mask;
    std::optional<std::pair<uint32_t, SlotMask>> _groups_mask_of; // the ray types and slots it was made for
};

// The navigation side's line casts over a scene (null: nothing is there)
// under one query and sphere radius: the filter, its groups mask and the
// hit report are set up once for the whole run.
class NavigationLineCaster final : public NavigationLineCasts {
public:
    NavigationLineCaster(const px::Scene *scene, const NavigationQuery &query, float radius);
    NavigationHit cast(const Vector3 &from, const Vector3 &to) override;

private:
    Raycast _raycast;
};

// The navigation side's questions over a scene (null: nothing is there).
NavigationHit navigation_line_cast(const px::Scene *scene, const NavigationQuery &query, const Vector3 &from,
                                   const Vector3 &to, float radius);
bool navigation_box_overlaps(const px::Scene *scene, const NavigationQuery &query, const NavigationBox &box);

} // namespace vko
