/*
 * Casts rays, spheres, ray bundles, ballistic arcs and point paths through the physics scene,
 * tests query shapes for overlap, and hands the outcome to Lua scripts and to navigation. Script
 * arguments fill a Raycast, which is itself the QueryFilter its reports consult. cast() breaks its
 * path into straight segments, and cast_segment() runs each one: the scene feeds hits into
 * reports, then resolve() settles them into _result and all_results and calls the script's passed
 * callback. The scene works in metres and the rest in centimetres, so positions and lengths are
 * converted at each scene call. _report, the bundle reports and the sweep buffer are overwritten
 * by later casts.
 */
#include "world/raycast.h"

#include "physics/body.h"
#include "physics/physicsscene.h"
#include "physics/physicssettings.h"
#include "utility/debugflags.h"
#include "veskox/math/nice.h"
#include "veskox/render/lineobject3d.h"
#include "veskox/script/luadebugger.h"
#include "veskox/script/scriptclass.h"
#include "veskox/script/scriptref.h"
#include "veskox/script/scriptvector3.h"
#include "veskox/script/var.h"
#include "veskox/utility/debugstream.h"
#include "veskox/utility/error.h"
#include "veskox/vesko.h"
#include "world/unit.h"

#include "lauxlib.h"
#include "lua.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <sstream>

using ps3_name_collision::Body;

namespace vko {

namespace {

constexpr uint32_t ACTIVE_GROUPS = 35; // groups 0, 1 and 5
constexpr uint32_t ALL_HINTS = 0xffffffffu;
// Starting value: cast_trajectory() widens its own copy by a tenth after each piece, so the pieces
// go 12, 13.2, 14.52 and so on.
constexpr float BALLISTIC_TOLERANCE = 12.0f; // cm a chord may stray from the arc
// The largest finite float, used as the time limit of a piece that does not curve, so that
// std::min picks the time left on the path instead.
constexpr float NO_BEND = 3.4028235e38f;

// Debug drawing.
constexpr uint32_t GENERAL_LINES = 0; // the engine root's debug line object for everything
constexpr uint32_t MISS_COLOR = 0xff00ff00;
constexpr uint32_t HIT_COLOR = 0xffff0000;
constexpr uint32_t NORMAL_COLOR = 0xffffff00;
constexpr uint32_t CONTACT_COLOR = 0xff00ffff;
constexpr float NORMAL_LENGTH = 100.0f;
constexpr float MARK_RADIUS = 10.0f;
constexpr float CONTACT_RADIUS = 4.0f;
constexpr int SPHERE_SEGMENTS = 16;
constexpr int SPHERE_RINGS = 8;
constexpr uint32_t PATH_COLOR = 0xffffffff;
constexpr float TICK_LENGTH = 20.0f;

px::Vec3 metres(const Vector3 &v) { return {v.x * 0.01f, v.y * 0.01f, v.z * 0.01f}; }
Vector3 centimetres(const px::Vec3 &v) { return {v.x * 100.0f, v.y * 100.0f, v.z * 100.0f}; }
// Without scaling, for directions such as normals and axes; positions go through centimetres().
Vector3 vector(const px::Vec3 &v) { return {v.x, v.y, v.z}; }

// The scene knows bodies only through the user_data pointer of a shape's actor. The result can be
// null, and QueryFilter::accepts() refuses a null body.
Body *body_of(px::Shape *shape) { return shape != nullptr ? static_cast<Body *>(shape->actor().user_data) : nullptr; }

bool contains(const auto &list, const auto *item) { return std::find(list.begin(), list.end(), item) != list.end(); }

void sort_by_fraction(std::vector<RaycastQueryHit> &hits)
{
    // Stable: hits at one distance keep the order the scene reported them in.
    std::stable_sort(hits.begin(), hits.end(),
                     [](const RaycastQueryHit &a, const RaycastQueryHit &b) { return a.fraction < b.fraction; });
}

// Moves a report's best hit onto the segment, s cm from its start.
void place_on_segment(ScriptRaycastReport &report, float s)
{
    // The report's start and end must already be those of the axis to place on. A sphere that
    // touches at its start can give a negative s, which the clamp turns into the start itself.
    // Both positions are set to the axis point, so the contact point of the thin ray is not kept.
    const Vector3 along = report.end - report.start;
    s = std::clamp(s, 0.0f, along.length());
    report.best.position = report.start + along.normalized() * s;
    report.best.hit_position = report.best.position;
}

// The hit as the result of the segment from..to.
void take_hit(RaycastResult &r, const RaycastQueryHit &h, const Vector3 &from, const Vector3 &to)
{
    r.hit = true;
    r.body = h.body;
    // Can be null, as a body need not belong to a unit; h.body itself must not be.
    r.unit = h.body->unit();
    r.distance = (h.position - from).length();
    // Worked out afresh from the position rather than taken from h.fraction, since
    // place_on_segment() moves a hit without touching its fraction. On a segment of 1000 cm, a
    // position 250 cm along gives 0.25. The segment must have a length above zero, which
    // cast_segment() checks.
    r.fraction = r.distance / (to - from).length();
    r.from = from;
    r.to = to;
    r.position = h.position;
    r.hit_position = h.hit_position;
    r.normal = h.normal;
    r.shape = h.shape;
}

} // namespace

// ---- the filter

bool QueryFilter::accepts(const Body *body) const
{
    // These tests come first because the rest read the template and the unit. RAY_IGNORE bodies
    // are refused whatever their ray types are.
    if (body == nullptr || body->actor() == nullptr || body->body_template().ray_response == BodyTemplate::RAY_IGNORE)
        return false;
    const uint32_t types = body->body_template().ray_types;
    // One shared bit with the required mask is enough, while one shared bit with the excluded mask
    // refuses. Types 6 with required 2 and excluded 4 pass the first test and fail the second. A
    // body whose types are 0 is refused under any required mask.
    if ((types & required_ray_types) == 0 || (types & excluded_ray_types) != 0)
        return false;
    Unit *unit = body->unit();
    if (unit != nullptr && !slot_mask.test(unit->slot())) // bodies of no unit pass every slot mask
        return false;
    // Compared by pointer, so it is this very body or unit that is ignored.
    if (contains(ignored_bodies, body) || (unit != nullptr && contains(ignored_units, unit)))
        return false;
    // A null target sets no limit. With both targets set, the body has to match both; with a
    // target unit set, bodies of no unit are refused.
    return (target_body == nullptr || target_body == body) && (target_unit == nullptr || target_unit == unit);
}

// ---- shape overlaps

namespace {

// The half extents come in separately so that candidate_box() can pass enlarged ones while centre
// and rotation stay those of the query.
px::Box query_box(const QueryShape &q, const Vector3 &half) { return {metres(q.centre), metres(half), q.rotation}; }

// The capsules that round a rounded box's two y sides.
px::Capsule rounded_side(const QueryShape &q, float side)
{
    const Vector3 y = vector(q.rotation.column(1));
    const Vector3 z = vector(q.rotation.column(2));
    const Vector3 middle = q.centre + y * (side * q.half_extents.y);
    // The capsule's ends are pulled in by its radius, half_extents.x, so that its caps finish
    // level with the box's z faces. Half extents of (10, 50, 90) give axes at y = -50 and y = 50
    // running from z = -80 to z = 80, and caps that reach z = 90 and y = 60.
    const Vector3 reach = z * (q.half_extents.z - q.half_extents.x);
    return {{metres(middle - reach), metres(middle + reach)}, q.half_extents.x * 0.01f};
}

px::Capsule query_capsule(const QueryShape &q) { return {{metres(q.p0), metres(q.p1)}, q.radius * 0.01f}; }
px::Sphere query_sphere(const QueryShape &q) { return {metres(q.centre), q.radius * 0.01f}; }
px::Bounds3 query_bounds(const QueryShape &q) { return {metres(q.lower), metres(q.upper)}; }

// The box whose bounds pick a box's or a rounded box's candidates: the
// rounded one's takes its caps in.
px::Box candidate_box(const QueryShape &q)
{
    const Vector3 &e = q.half_extents;
    // The side capsules stand out from the y faces by their radius, half_extents.x. For (10, 50,
    // 90) the bounds need a y of 60; with the plain box, shapes touching just the rounded sides
    // could be missed as candidates.
    return query_box(q, q.kind == QueryShape::OBB ? e : Vector3(e.x, e.y + e.x, e.z));
}

// The shapes whose bounds meet the query shape.
uint32_t overlap_candidates(const px::Scene &scene, const QueryShape &q, px::Shape **shapes)
{
    // Both the limit given to the scene and the size of the array overlap_shapes() passes in; the
    // two must stay the same.
    const uint32_t n = QueryShape::MAX_SHAPES;
    switch (q.kind) {
    case QueryShape::AABB:
        return scene.overlap_aabb_shapes(query_bounds(q), px::ALL_SHAPES, n, shapes, nullptr, ACTIVE_GROUPS);
    case QueryShape::SPHERE:
        return scene.overlap_sphere_shapes(query_sphere(q), px::ALL_SHAPES, n, shapes, nullptr, ACTIVE_GROUPS);
    case QueryShape::CAPSULE:
        return scene.overlap_capsule_shapes(query_capsule(q), px::ALL_SHAPES, n, shapes, nullptr, ACTIVE_GROUPS);
    // Takes OBB and ROUNDED_BOX. Other values do not get this far, as overlap_shapes() checks the
    // kind first.
    default:
        return scene.overlap_obb_shapes(candidate_box(q), px::ALL_SHAPES, n, shapes, nullptr, ACTIVE_GROUPS);
    }
}

// Narrows a candidate down from its bounds to its real shape. The query volumes are built by the
// same helpers as the candidate search, so both steps see the same geometry, except that a rounded
// box is tested here as its parts.
bool overlaps_exactly(const px::Shape &shape, const QueryShape &q)
{
    switch (q.kind) {
    case QueryShape::AABB: return shape.check_overlap_aabb(query_bounds(q));
    case QueryShape::OBB: return shape.check_overlap_obb(query_box(q, q.half_extents));
    case QueryShape::SPHERE: return shape.check_overlap_sphere(query_sphere(q));
    case QueryShape::CAPSULE: return shape.check_overlap_capsule(query_capsule(q));
    default:
        // A rounded box is the union of its box and two side capsules, so touching one part is
        // enough and the remaining tests are skipped.
        return shape.check_overlap_obb(query_box(q, q.half_extents)) ||
               shape.check_overlap_capsule(rounded_side(q, 1.0f)) || shape.check_overlap_capsule(rounded_side(q, -1.0f));
    }
}

// A touch query's candidates count when the filter accepts their bodies.
struct AcceptedBodies : px::TouchFilter {
    explicit AcceptedBodies(const QueryFilter &f) : filter(f) {}
    bool takes(const px::Shape &shape) override
    {
        return filter.accepts(static_cast<const Body *>(shape.actor().user_data));
    }
    // Held by reference: the filter must outlive this object, which overlap_shapes() keeps on its
    // stack for a single touches_any() call.
    const QueryFilter &filter;
};

} // namespace

// Two steps: the scene picks candidates by bounds, then each one must pass the filter and the
// exact test. With a null found the answer is just whether anything overlaps, and the search stops
// at the first match. Otherwise matches are appended to found, which is not emptied first, and the
// result tells whether this call added any.
bool QueryFilter::overlap_shapes(const px::Scene *scene, const QueryShape &shape, std::vector<px::Shape *> *found) const
{
    // Relies on AABB being the lowest kind and ROUNDED_BOX the highest. It runs before the scene
    // check, so a bad kind throws even without a scene.
    if (shape.kind < QueryShape::AABB || shape.kind > QueryShape::ROUNDED_BOX)
        throw ErrorWithCStack("Incorrect query shape type.");
    if (scene == nullptr)
        return false;
    if (found == nullptr && (shape.kind == QueryShape::OBB || shape.kind == QueryShape::ROUNDED_BOX)) {
        // Asked only whether any: each candidate goes from the broadphase
        // straight into its contact test, and the first touch ends it.
        px::TouchVolume volume;
        volume.box = query_box(shape, shape.half_extents);
        if (shape.kind == QueryShape::ROUNDED_BOX) {
            // The enlarged box serves the bounds search; volume.box stays at the true size for the
            // contact test.
            volume.bounds_box = candidate_box(shape);
            volume.capsules[0] = rounded_side(shape, 1.0f);
            volume.capsules[1] = rounded_side(shape, -1.0f);
            volume.capsule_count = 2;
        }
        AcceptedBodies accepted(*this);
        return scene->touches_any(volume, px::ALL_SHAPES, QueryShape::MAX_SHAPES, accepted, ACTIVE_GROUPS);
    }
    px::Shape *candidates[QueryShape::MAX_SHAPES]; // each call its own: overlaps may run on several threads
    const uint32_t count = overlap_candidates(*scene, shape, candidates);
    bool any = false;
    for (uint32_t i = 0; i < count; ++i) {
        // The filter goes first, so refused bodies cost no exact shape test.
        if (!accepts(body_of(candidates[i])) || !overlaps_exactly(*candidates[i], shape))
            continue;
        if (found == nullptr) // asked only whether any: the first will do
            return true;
        found->push_back(candidates[i]);
        any = true;
    }
    return any;
}

// ---- the report

void ScriptRaycastReport::reset(bool passed, bool all, const QueryFilter *query, const Vector3 &from,
                                const Vector3 &to)
{
    // Sets the filter, flags and segment but does not empty all_hits or passed_hits. A report that
    // may hold old hits has to be replaced by a new one first, as cast_segment() does.
    filter = query;
    collect_passed = passed;
    collect_all = all;
    if (all)
        all_hits.reserve(8); // one allocation for most casts, not one per doubling
    start = from;
    end = to;
    length = (to - from).length();
    hit = false;
    // The far end of the segment, so a hit exactly at the end can still block.
    best_fraction = 1.0f;
}

bool ScriptRaycastReport::on_hit(const px::RaycastHit &raw)
{
    RaycastQueryHit h;
    // raw.distance is in metres and length in centimetres: 2.5 m along a segment of 1000 cm is 2.5
    // / 10 = 0.25. The length must be above zero, or this is not a finite number and add_hit()
    // drops the hit.
    h.fraction = raw.distance / (length * 0.01f);
    h.position = centimetres(raw.world_impact);
    h.hit_position = h.position;
    h.normal = vector(raw.world_normal);
    h.shape = raw.shape;
    h.body = body_of(raw.shape);
    // Whether add_hit() kept the hit is not passed back to the scene; the answer is true either
    // way.
    add_hit(h);
    return true;
}

bool ScriptRaycastReport::on_event(uint32_t count, px::SweepQueryHit *hits)
{
    for (uint32_t i = 0; i < count; ++i) {
        const px::SweepQueryHit &raw = hits[i];
        RaycastQueryHit h;
        // A sweep gives its distance as a fraction of the swept way, so unlike on_hit() nothing is
        // divided here.
        h.fraction = raw.t;
        // Where the sphere's centre is when it touches, which lies on the segment. hit_position is
        // the contact on the other shape, and for a sphere the two differ.
        h.position = start + (end - start) * raw.t;
        h.hit_position = centimetres(raw.point);
        h.normal = vector(raw.normal);
        if (!finite(h.normal))
            h.normal = (start - end).normalized();
        h.shape = raw.hit_shape;
        h.body = body_of(raw.hit_shape);
        add_hit(h);
    }
    return true;
}

bool ScriptRaycastReport::add_hit(const RaycastQueryHit &h)
{
    // A non-finite contact is dropped here too, so that the passed callback never meets one.
    if (!finite(h.fraction, h.position, h.hit_position, h.normal))
        return false;
    if (filter != nullptr && !filter->accepts(h.body))
        return false;
    // Before the distance and response tests, so all_hits also gets hits behind the blocking one
    // and hits on bodies that merely let the ray pass.
    if (collect_all)
        all_hits.push_back(h);
    // The limit shrinks as nearer blocking hits come in, and hits need not arrive in order. A
    // passed hit at 0.6 that arrives before a blocking one at 0.4 is already stored by then;
    // call_passed() takes such hits out again. At equal fractions the later blocking hit replaces
    // the earlier one.
    if (h.fraction > best_fraction) // behind the blocking hit: neither best nor passed
        return true;
    // Needs a body. The filter's accepts() has refused null ones, so a report reset without a
    // filter must be given hits that have bodies.
    const int32_t mode = h.body->body_template().ray_response;
    if (mode == BodyTemplate::RAY_BLOCK) {
        hit = true;
        best = h;
        best_fraction = h.fraction;
    } else if (mode == BodyTemplate::RAY_PASS && collect_passed) {
        passed_hits.push_back(h);
    }
    return true;
}

// ---- casting

std::vector<int> bundle_rings(int n)
{
    // One ray in the centre and the others in a single ring: 7 gives {1, 6}. There are at least
    // two entries, and cast_bundle() relies on that when it divides by the number of rings less
    // one.
    if (n <= 7)
        return {1, n - 1};
    // About a third of the remaining rays go to the inner ring, but no fewer than 3. For 13 rays
    // that is 12 / 3 = 4, giving {1, 4, 8}; for 8 rays 7 / 3 = 2 is raised to 3, giving {1, 3, 4}.
    // The counts add up to n.
    const int second = std::max((n - 1) / 3, 3);
    return {1, second, n - 1 - second};
}

Raycast::~Raycast() = default;

// This and the two setters below each choose what cast() follows, so the last one called wins. The
// data of the others stays stored but is not used.
void Raycast::set_ray(const Vector3 &from, const Vector3 &to)
{
    _from = from;
    _to = to;
    _kind = RAY;
}

// length is measured along the path in centimetres, not in seconds; cast_trajectory() uses it up
// piece by piece.
void Raycast::set_trajectory(const Vector3 &start, const Vector3 &velocity, float length)
{
    _from = start;
    _velocity = velocity;
    _trajectory_length = length;
    _kind = TRAJECTORY;
}

void Raycast::set_points(std::vector<Vector3> points)
{
    _points = std::move(points);
    _kind = POINTS;
}

bool Raycast::has_passed_callback() const { return _passed.valid(); }

RaycastResult Raycast::cast()
{
    // Arguments that failed to parse give a blank miss, and the scene is not asked.
    if (argument_error)
        return RaycastResult{};
    if (_kind == TRAJECTORY)
        return cast_trajectory();
    if (_kind == POINTS)
        return cast_points();
    return cast_segment(_from, _to);
}

// Casts one straight segment and leaves the outcome in _report and _result. The casting step
// gathers raw hits, into _report for a thin ray and into the bundle reports or the sweep buffer
// otherwise; resolve() then turns them into one result.
RaycastResult Raycast::cast_segment(const Vector3 &start, const Vector3 &end)
{
    _result = RaycastResult{};
    _result.from = start;
    _result.to = end;
    const Vector3 along = end - start;
    const Vector3 direction = along.normalized();
    // Written as a negation so that a NaN length is refused as well. It tests the length in metres
    // because on_hit() divides by that. The result is then a miss that still knows its ends.
    if (!(along.length() * 0.01f > 0.0f) || direction.length_squared() == 0.0f)
        return _result;
    // A new report, because reset() would leave the hits of the previous segment in its lists.
    _report = ScriptRaycastReport();
    _report.reset(has_passed_callback(), collect_all, this, start, end);
    // Must come before the casts, which pass groups_mask() to the scene.
    update_groups_mask();
    // No radius, or a bundle of one, is a thin ray; a bundle of two or more is that many rays; any
    // other bundle value is a true sphere sweep. resolve() repeats these conditions and must
    // change along with them.
    if (sphere_cast_radius <= 0.0f || bundle == 1)
        cast_ray(_report, start, direction);
    else if (bundle >= 2)
        cast_bundle(start, end);
    else
        cast_sweep(start, end);
    resolve();
    return _result;
}

// Finds the blocking hit without filling in _result when a thin ray with no callback and no hit
// list will do. The pointer leads into _report, so it holds until the next cast on this object.
const RaycastQueryHit *Raycast::cast_nearest(const Vector3 &start, const Vector3 &end)
{
    if ((sphere_cast_radius > 0.0f && bundle != 1) || collect_all || has_passed_callback()) {
        cast_segment(start, end);
        return _report.hit ? &_report.best : nullptr;
    }
    const Vector3 direction = (end - start).normalized();
    // With both collecting flags off no list grows, so the report can be used again without being
    // built anew.
    _report.reset(false, false, this, start, end);
    if (!(_report.length * 0.01f > 0.0f) || direction.length_squared() == 0.0f) // as cast_segment refuses them
        return nullptr;
    update_groups_mask();
    cast_ray(_report, start, direction);
    return _report.hit ? &_report.best : nullptr;
}

void Raycast::update_groups_mask()
{
    // A run of segments under one filter meets the same groups: worked out
    // once for them all.
    if (_groups_mask_of && _groups_mask_of->first == required_ray_types && _groups_mask_of->second == slot_mask)
        return;
    // The key holds exactly what query_groups_mask() is given. A further input to that call has to
    // join the key, or a stale mask would be used after that input changes.
    _groups_mask_of.emplace(required_ray_types, slot_mask);
    if (const PhysicsSettings *settings = PhysicsSettings::instance())
        _groups_mask = settings->query_groups_mask(required_ray_types, slot_mask);
}

// Takes the report as an argument so that each ray of a bundle can fill its own. The report must
// have been reset first, since its length limits the ray. Without a scene nothing is reported and
// the ray misses.
void Raycast::cast_ray(ScriptRaycastReport &report, const Vector3 &start, const Vector3 &direction) const
{
    const px::Ray ray{metres(start), {direction.x, direction.y, direction.z}};
    if (_scene != nullptr)
        _scene->raycast_all_shapes(ray, report, px::ALL_SHAPES, ACTIVE_GROUPS, report.length * 0.01f, ALL_HINTS,
                                   groups_mask());
}

void Raycast::cast_bundle(const Vector3 &start, const Vector3 &end)
{
    const float r = sphere_cast_radius;
    const std::vector<int> rings = bundle_rings(bundle);
    const Vector3 d = (end - start).normalized();
    // A helper axis well away from the ray, so the rings' plane is never degenerate.
    const Vector3 a = std::fabs(d.z) < 0.98f ? Vector3{0.0f, 0.0f, 1.0f} : Vector3{1.0f, 0.0f, 0.0f};
    // Taking the part along d out of the helper axis leaves a direction square to the ray. With p2
    // square to both, the rings are circles in the plane across the ray.
    const Vector3 p1 = (a - d * dot(a, d)).normalized();
    const Vector3 p2 = cross(d, p1);
    _bundle_reports.clear();
    for (size_t i = 0; i < rings.size(); ++i) {
        // The rings are spread evenly from the centre out to the full radius. With radius 30 and
        // three rings, u is 0, 15 and 30, and the depth below is 30, about 26 and 0.
        const float u = static_cast<float>(i) * r / static_cast<float>(rings.size() - 1);
        const float square = r * r - u * u;
        // How far the sphere's front lies ahead of this ring: its hits are moved back by it.
        const float depth = square > 0.0f ? std::sqrt(square) : 0.0f;
        for (int j = 0; j < rings[i]; ++j) {
            // Half a step round: the rings' rays do not line up with each other.
            const float angle = (static_cast<float>(j) + 0.5f) * 6.2831855f / static_cast<float>(rings[i]);
            const Vector3 offset = (p1 * std::cos(angle) + p2 * std::sin(angle)) * u;
            // The reference is good for this pass of the loop; the next emplace_back() may move
            // the reports.
            ScriptRaycastReport &report = _bundle_reports.emplace_back();
            // Start and end shift by the same offset, so the rays run parallel and equally long,
            // and resolve() can compare their fractions directly.
            report.reset(has_passed_callback(), collect_all, this, start + offset, end + offset);
            // Set after reset(), for resolve() to bring the ray's hit back to the axis of the
            // bundle.
            report.offset = offset;
            report.depth = depth;
            cast_ray(report, report.start, (report.end - report.start).normalized());
        }
    }
}

void Raycast::cast_sweep(const Vector3 &start, const Vector3 &end)
{
    // The sweep goes with a thin ray down the middle, whose report takes the first place of the
    // bundle reports. resolve() weighs the two against each other.
    _bundle_reports.assign(1, ScriptRaycastReport());
    _bundle_reports[0].reset(has_passed_callback(), collect_all, this, start, end);
    cast_ray(_bundle_reports[0], start, (end - start).normalized());
    // A capsule whose two ends coincide is a sphere.
    const px::Capsule capsule{{metres(start), metres(start)}, sphere_cast_radius * 0.01f};
    const uint32_t flags = px::SWEEP_STATICS | px::SWEEP_DYNAMICS | px::SWEEP_ALL_HITS;
    // The hits wait in _sweep_hits until resolve() feeds them to the report. The count is set to 0
    // without a scene, so that hits of an earlier sweep are not read again.
    _sweep_hit_count = _scene == nullptr ? 0
                                         : _scene->linear_capsule_sweep(capsule, metres(end - start), flags, nullptr,
                                                                        MAX_SWEEP_HITS, _sweep_hits, nullptr,
                                                                        ACTIVE_GROUPS, groups_mask());
}

void Raycast::resolve()
{
    const Vector3 start = _result.from;
    if (sphere_cast_radius > 0.0f && bundle > 1) {
        for (const ScriptRaycastReport &ray : _bundle_reports) {
            // At equal fractions the earlier ray stays, and the centre ray comes first.
            if (!ray.hit || (_report.hit && _report.best_fraction <= ray.best_fraction)) // the nearest ray wins
                continue;
            _report = ray;
            // The copied report carries the ends of its shifted ray. place_on_segment() measures
            // along the report's own ends, so the axis must be put back before it is called.
            _report.start = start;
            _report.end = _result.to;
            _report.best.position = _report.best.position - ray.offset;
            // Without its offset the hit lies on the axis, and taking off the depth gives the
            // sphere's centre at contact. With radius 30, a ray at u = 15 that hits 400 cm along
            // puts the centre at about 400 - 26 = 374 cm.
            place_on_segment(_report, (_report.best.position - start).length() - ray.depth);
        }
    } else if (sphere_cast_radius > 0.0f && bundle != 1) {
        // Replays the stored sweep hits through the same filter and response rules as ray hits.
        _report.on_event(_sweep_hit_count, _sweep_hits);
        const ScriptRaycastReport &centre = _bundle_reports[0];
        // The centre ray's hit stands for a sphere that stops one radius before it. With radius
        // 30, a centre hit at 500 cm means 470, which beats a sweep hit at 480 but not one at 460.
        if (centre.hit && (!_report.hit || (_report.best.position - start).length() >
                                               (centre.best.position - start).length() - sphere_cast_radius)) {
            _report = centre;
            place_on_segment(_report, (_report.best.position - start).length() - sphere_cast_radius);
        }
    }
    // At this point _result holds little more than the segment's ends, which call_passed() reads;
    // the hit itself is filled in below.
    call_passed();
    if (collect_all) {
        sort_by_fraction(_report.all_hits);
        all_results.clear();
        all_results.reserve(_report.all_hits.size());
        for (const RaycastQueryHit &h : _report.all_hits)
            take_hit(all_results.emplace_back(), h, _result.from, _result.to);
    }
    if (_report.hit)
        take_hit(_result, _report.best, _result.from, _result.to);
}

namespace {

// The lines of a ballistic cast; once the switch goes off they are cleared,
// so that old arcs do not stay on screen.
LineObject3D *ballistics_lines()
{
    static bool shown = false; // casts run on the main thread only
    LineObject3D *lines = raycast_debug_lines("show_ballistics");
    // Clears just once, on the change from on to off. The line object is shared with the other
    // debug drawing, so clearing it on each cast would wipe their lines too.
    if (shown && lines == nullptr && Vesko::instance() != nullptr)
        Vesko::instance()->debug_line_object(GENERAL_LINES).clear();
    shown = lines != nullptr;
    return lines;
}

} // namespace

// Follows the arc as a chain of straight casts. Within a piece the acceleration is held constant;
// velocity and acceleration are worked out again for the next. It ends at a hit, at the end of the
// length, at a piece that does not advance or at the piece limit.
RaycastResult Raycast::cast_trajectory()
{
    LineObject3D *lines = ballistics_lines();
    Vector3 start = _from;
    Vector3 v = _velocity;
    float remaining = _trajectory_length;
    float tolerance = BALLISTIC_TOLERANCE;
    for (int piece = 0; remaining > 0.0f && piece < MAX_BALLISTIC_PIECES; ++piece) {
        // Drag pulls the velocity towards the wind's in proportion to the difference. At 1000 cm/s
        // in still air, a drag of 0.1 slows by 100 cm/s².
        const Vector3 a = (wind_speed - v) * drag + gravity;
        const float v2 = v.length_squared();
        // Just the part of the acceleration across the path bends it. For v = (100, 0, 0) and a =
        // (-50, 0, -980) that is (0, 0, -980). At rest there is no direction to take out, so all
        // of it counts.
        const Vector3 bend = v2 != 0.0f ? a - v * (dot(a, v) / v2) : a;
        // The time to cover what is left at the piece's starting speed. At rest this is infinite,
        // and the bend limit below decides instead.
        const float t_end = remaining / v.length();
        // Straight pieces while the arc stays within the tolerance of their chord.
        const float t_bend = bend.length() != 0.0f ? std::sqrt(2.0f * tolerance / bend.length()) : NO_BEND;
        const float t = std::min(t_end, t_bend);
        const Vector3 p = start + v * t + a * (t * t * 0.5f);
        const RaycastResult r = cast_segment(start, p);
        if (lines != nullptr)
            draw_path_piece(*lines, r, r.to);
        // std::min returns one of its two arguments unchanged, so the exact comparison is sound:
        // it is true when this piece used up the length. A miss on that last piece carries the
        // piece's own ends.
        if (r.hit || t == t_end)
            return r;
        const float step = (p - start).length();
        // Also true for NaN, which arises when there is neither speed nor acceleration.
        if (!(step > 0.0f))
            break; // a piece that makes no progress never ends
        // The chord's length stands for the arc's, so the distance covered is a close
        // approximation.
        remaining -= step;
        start = p;
        v = v + a * t;
        tolerance *= 1.1f; // far pieces matter less: longer chords, fewer casts
    }
    _result = RaycastResult{};
    return _result;
}

// Casts from point to point and stops at the first segment that hits. Fewer than two points make
// no segment and give a miss.
RaycastResult Raycast::cast_points()
{
    LineObject3D *lines = raycast_debug_lines("show_vector_casts");
    // Written as i + 1 < size because size() - 1 would wrap round to a huge number on an empty
    // list.
    for (size_t i = 0; i + 1 < _points.size(); ++i) {
        RaycastResult r = cast_segment(_points[i], _points[i + 1]);
        if (lines != nullptr)
            draw_path_piece(*lines, r, r.from);
        if (r.hit) {
            // Counted from 0 here; script_cast() adds 1 for Lua. A hit between the second and
            // third points is 1 here and 2 in the script.
            r.hit_segment = static_cast<int32_t>(i);
            _result = r;
            return r;
        }
    }
    _result = RaycastResult{};
    return _result;
}

// ---- script arguments

namespace {

void set_field(lua_State *L, const char *name, const Vector3 &v)
{
    // Pushing the value moves the table from the top of the stack to -2, where lua_setfield()
    // expects it.
    script::push_vector3(L, v);
    lua_setfield(L, -2, name);
}

// {body, unit, distance, position, hit_position, ray, normal}; "unit" is nil for a body of no unit.
void push_hit_table(lua_State *L, const Body *body, const Vector3 &from, const Vector3 &ray,
                    const Vector3 &position, const Vector3 &hit_position, const Vector3 &normal)
{
    lua_createtable(L, 0, 7);
    const_cast<Body *>(body)->push(L);
    lua_setfield(L, -2, "body");
    if (Unit *unit = body->unit()) {
        unit->push(L);
        lua_setfield(L, -2, "unit");
    }
    lua_pushnumber(L, (position - from).length());
    lua_setfield(L, -2, "distance");
    set_field(L, "position", position);
    set_field(L, "hit_position", hit_position);
    set_field(L, "ray", ray);
    set_field(L, "normal", normal);
}

void push_result_table(lua_State *L, const RaycastResult &r)
{
    // The ray direction is taken from the start to the hit position, not to the segment's end.
    // Needs a result that hit, since the body is used unchecked.
    push_hit_table(L, r.body, r.from, (r.position - r.from).normalized(), r.position, r.hit_position, r.normal);
}

// Accepts one object or an array of them and adds to the list, so a key given twice adds up. The
// index must be absolute, as the loop pushes values onto the stack.
template <class T> void append_objects(lua_State *L, int index, std::vector<T *> &list)
{
    if (!lua_istable(L, index)) {
        if (T *object = script::resolve<T>(L, index))
            list.push_back(object);
        return;
    }
    for (int k = 1;; ++k) {
        lua_rawgeti(L, index, k);
        // The first nil ends the array: {a, nil, b} adds a alone. Entries that do not resolve to a
        // T are skipped.
        if (lua_isnil(L, -1)) {
            lua_pop(L, 1);
            return;
        }
        if (T *object = script::resolve<T>(L, lua_gettop(L)))
            list.push_back(object);
        lua_pop(L, 1);
    }
}

std::vector<Vector3> vector3_list(lua_State *L, int index)
{
    // Anything but a table raises a Lua error here. As in append_objects(), the list ends at the
    // first nil.
    luaL_checktype(L, index, LUA_TTABLE);
    std::vector<Vector3> points;
    for (int k = 1;; ++k) {
        lua_rawgeti(L, index, k);
        if (lua_isnil(L, -1)) {
            lua_pop(L, 1);
            return points;
        }
        points.push_back(script::vector3_at(L, lua_gettop(L)));
        lua_pop(L, 1);
    }
}

void read_ray_types(lua_State *L, int index, QueryFilter &filter)
{
    PhysicsSettings *settings = PhysicsSettings::instance();
    // One string sets both masks. Without settings the filter keeps the masks it had.
    if (settings != nullptr)
        settings->ray_type_mask(luaL_checkstring(L, index), filter.required_ray_types, filter.excluded_ray_types);
}

// A bundle's ray count; more than MAX_BUNDLE_RAYS (or NaN) is refused.
int32_t bundle_argument(lua_State *L, int index)
{
    const lua_Number n = luaL_checknumber(L, index);
    // Negated so that NaN is refused too, and done before the conversion to an integer. There is
    // no lower limit: 1 means a single thin ray, and 0 or less a sphere sweep.
    if (!(n <= Raycast::MAX_BUNDLE_RAYS)) {
        std::ostringstream text;
        text << "[Raycast] A bundle of " << n << " rays is refused: at most " << Raycast::MAX_BUNDLE_RAYS;
        throw ArgumentError(text.str());
    }
    return script::number_to<int32_t>(n);
}

} // namespace

void Raycast::set_passed(lua_State *L, int index)
{
    // Nil gets this far from the positional ballistic form; parse_keyword() has already refused it
    // as a value.
    if (!lua_isnil(L, index)) // scripts pass nil for "no callback"
        _passed.set(L, index);
}

void Raycast::parse_script_args(lua_State *L, int first, int last, bool ballistic)
{
    if (last - first + 1 < 2) {
        ERR << "[Raycast] Requires at least two arguments." << std::endl;
        argument_error = true;
        return;
    }
    int i = first;
    // A string in first place selects the keyword form, where pairs are read until the arguments
    // run out or one fails. Otherwise positions decide: the path, an optional callback, an
    // optional ray type string, then slots.
    if (lua_type(L, first) == LUA_TSTRING) {
        while (i <= last && parse_keyword(L, i, last)) {
        }
        return;
    }
    if (!ballistic) {
        set_ray(script::vector3_at(L, i), script::vector3_at(L, i + 1));
        i += 2;
    } else {
        // Start, velocity, length, gravity, wind, drag and callback take the places i to i + 6, so
        // all seven must be present before any is read.
        if (last - first + 1 < 7) {
            ERR << "[World:ballistic_raycast] requires at least 7 arguments" << std::endl;
            argument_error = true;
            return;
        }
        set_trajectory(script::vector3_at(L, i), script::vector3_at(L, i + 1),
                       static_cast<float>(luaL_checknumber(L, i + 2)));
        gravity = script::vector3_at(L, i + 3);
        wind_speed = script::vector3_at(L, i + 4);
        drag = static_cast<float>(luaL_checknumber(L, i + 5));
        set_passed(L, i + 6); // whatever it is
        i += 7;
    }
    if (!ballistic && i <= last && lua_isfunction(L, i))
        set_passed(L, i++);
    if (i <= last && lua_type(L, i) == LUA_TSTRING)
        read_ray_types(L, i++, *this);
    // Everything after the optional arguments is taken as slots, so this has to come last.
    slot_mask = SlotMask::from_script_args(L, i, last);
}

// Applies the key at i and moves i past its values; false ends the parse.
bool Raycast::parse_keyword(lua_State *L, int &i, int last)
{
    // Tests the type itself because lua_tostring() would also accept a number and turn it into a
    // string.
    if (lua_type(L, i) != LUA_TSTRING) {
        ERR << "[Raycast] Error in call to raycast, keyword argument is not string." << std::endl;
        argument_error = true;
        return false;
    }
    const std::string key = lua_tostring(L, i);
    if (key == "accelerated") { // accepted for old scripts; it takes no value
        ++i;
        return true;
    }
    const int v = i + 1;
    // A nil value is an error for the keys below, even for an optional setting such as "passed";
    // scripts have to leave the key out.
    if (v > last || lua_isnil(L, v)) {
        ERR << "[Raycast] Error in call to raycast, no value for key " << key << "\n"
            << script_call_stack_text(L) << std::endl;
        argument_error = true;
        return false;
    }
    // Assumes one value. Keys that take more, such as "ray" and "trajectory", move i further
    // themselves.
    i = v + 1;
    if (key == "ray") {
        set_ray(script::vector3_at(L, v), script::vector3_at(L, v + 1));
        i = v + 2;
    } else if (key == "trajectory") {
        set_trajectory(script::vector3_at(L, v), script::vector3_at(L, v + 1),
                       static_cast<float>(luaL_checknumber(L, v + 2)));
        i = v + 3;
    } else if (key == "points") {
        set_points(vector3_list(L, v));
    } else if (key == "slot_mask") {
        // Takes values up to the next string, which is the next key. For "slot_mask", a, b,
        // "drag", the range runs from a to b and i stops at "drag".
        while (i <= last && lua_type(L, i) != LUA_TSTRING)
            ++i;
        slot_mask = SlotMask::from_script_args(L, v, i - 1);
    } else if (key == "ray_type") {
        read_ray_types(L, v, *this);
    } else if (key == "ignore_body") {
        append_objects(L, v, ignored_bodies);
    } else if (key == "ignore_unit") {
        append_objects(L, v, ignored_units);
    } else if (key == "target_body") {
        target_body = script::resolve<Body>(L, v);
    } else if (key == "target_unit") {
        target_unit = script::resolve<Unit>(L, v);
    } else if (key == "sphere_cast_radius") {
        sphere_cast_radius = static_cast<float>(luaL_checknumber(L, v));
    } else if (key == "bundle") {
        bundle = bundle_argument(L, v);
    } else if (key == "passed") {
        set_passed(L, v);
    } else if (key == "gravity") {
        gravity = script::vector3_at(L, v);
    } else if (key == "wind_speed") {
        wind_speed = script::vector3_at(L, v);
    } else if (key == "drag") {
        drag = static_cast<float>(luaL_checknumber(L, v));
    } else {
        ERR << "[Raycast] Unknown argument key " << key << std::endl;
        argument_error = true;
        return false;
    }
    return true;
}

// ---- script results

void Raycast::call_passed()
{
    std::vector<RaycastQueryHit> &passed = _report.passed_hits;
    if (passed.empty() || !has_passed_callback())
        return;
    sort_by_fraction(passed);
    // The list is sorted, so cutting from the back is enough. With hits at 0.2, 0.5 and 0.7 and a
    // blocking one at 0.5, just 0.2 stays. With nothing blocking, the limit is 1.0.
    while (!passed.empty() && passed.back().fraction >= _report.best_fraction)
        passed.pop_back(); // only hits in front of the blocking one
    lua_State *L = _passed.main_state();
    const Vector3 from = _result.from;
    const Vector3 ray = (_result.to - from).normalized();
    const RaycastQueryHit &best = _report.best;
    for (const RaycastQueryHit &h : passed) {
        ScriptStackGuard guard(L);
        ScriptVar callback = _passed.push(L);
        push_hit_table(L, h.body, from, ray, h.position, h.hit_position, h.normal);
        // Each call gets its own new "final" table, so a callback that changes one does not affect
        // the next.
        if (_report.hit) {
            push_hit_table(L, best.body, from, ray, best.position, best.hit_position, best.normal);
            lua_setfield(L, -2, "final");
        }
        callback.call_with_table(ScriptRef(L, lua_gettop(L)));
    }
}

// Builds one query per script call. Arguments are read from 2 on, as the first is the object the
// method was called on. The caller's unit joins whatever units the script asked to ignore.
int Raycast::script_method(lua_State *L, const PhysicsScene *scene, ScriptForm form, Unit *caller)
{
    Raycast query(scene != nullptr ? &scene->scene() : nullptr);
    query.parse_script_args(L, 2, lua_gettop(L), form == BALLISTIC);
    if (caller != nullptr)
        query.ignored_units.push_back(caller);
    return form == CAST_ALL ? query.script_cast_all(L) : query.script_cast(L);
}

int Raycast::script_cast(lua_State *L)
{
    const RaycastResult r = cast();
    draw_result(r);
    if (!r.hit) {
        lua_pushnil(L);
        return 1;
    }
    push_result_table(L, r);
    // cast_points() is what sets the segment, so the field appears for hits on a list of points.
    if (r.hit_segment >= 0) {
        lua_pushnumber(L, static_cast<lua_Number>(r.hit_segment + 1));
        lua_setfield(L, -2, "hit_segment");
    }
    return 1;
}

int Raycast::script_cast_all(lua_State *L)
{
    collect_all = true;
    // resolve() fills this list, but a cast with bad arguments or no length ends before it. The
    // script then gets an empty table, not nil.
    all_results.clear();
    const RaycastResult r = cast();
    if (all_results.empty())
        draw_result(r);
    lua_createtable(L, static_cast<int>(all_results.size()), 0);
    for (size_t k = 0; k < all_results.size(); ++k) {
        draw_result(all_results[k]);
        push_result_table(L, all_results[k]);
        lua_rawseti(L, -2, static_cast<int>(k + 1));
    }
    return 1;
}

// ---- debug drawing

namespace {

void add_cast_capsule(LineObject3D &lines, const Vector3 &from, const Vector3 &to, float radius, uint32_t color)
{
    lines.add_capsule(from, to, radius, color, 20, 4, 10); // 20 lines a circle, 10 along the side
}

} // namespace

// Null means nothing is to be drawn, be it that the flag is off or that the engine or the flags do
// not exist yet. Callers test just the pointer.
LineObject3D *raycast_debug_lines(const char *flag)
{
    DebugFlags *flags = DebugFlags::instance();
    if (flags == nullptr || Vesko::instance() == nullptr || !flags->flag(idstring(flag)))
        return nullptr;
    return &Vesko::instance()->debug_line_object(GENERAL_LINES);
}

// The upright tick marks a joint between pieces: arcs pass the piece's end, point paths its start.
// A piece that hits ends at the contact and gets no tick.
void draw_path_piece(LineObject3D &lines, const RaycastResult &piece, const Vector3 &tick)
{
    if (piece.hit) {
        lines.add_line(piece.from, piece.hit_position, PATH_COLOR);
        return;
    }
    lines.add_line(piece.from, piece.to, PATH_COLOR);
    lines.add_line(tick, tick + Vector3{0.0f, 0.0f, TICK_LENGTH}, PATH_COLOR);
}

void draw_raycast_miss(LineObject3D &lines, const Vector3 &from, const Vector3 &to, float radius)
{
    lines.add_line(from, to, MISS_COLOR);
    if (radius > 0.0f)
        add_cast_capsule(lines, from, to, radius, MISS_COLOR);
}

void draw_raycast_hit(LineObject3D &lines, const RaycastResult &hit, float radius)
{
    lines.add_line(hit.from, hit.position, HIT_COLOR);
    lines.add_line(hit.position, hit.position + hit.normal * NORMAL_LENGTH, NORMAL_COLOR);
    if (radius > 0.0f) {
        add_cast_capsule(lines, hit.from, hit.position, radius, HIT_COLOR);
        // Shows the sphere where it stopped; the small one after it marks the contact, which can
        // lie away from the centre.
        lines.add_sphere(hit.position, radius, NORMAL_COLOR, SPHERE_SEGMENTS, SPHERE_RINGS);
        lines.add_sphere(hit.hit_position, CONTACT_RADIUS, CONTACT_COLOR, SPHERE_SEGMENTS, SPHERE_RINGS);
    } else {
        lines.add_sphere(hit.position, MARK_RADIUS, NORMAL_COLOR, SPHERE_SEGMENTS, SPHERE_RINGS);
    }
    if (hit.body != nullptr)
        hit.body->draw(HIT_COLOR, lines);
}

void Raycast::draw_result(const RaycastResult &r) const
{
    LineObject3D *lines = raycast_debug_lines();
    if (lines == nullptr || argument_error) // nothing was cast
        return;
    if (r.hit)
        draw_raycast_hit(*lines, r, sphere_cast_radius);
    else
        draw_raycast_miss(*lines, r.from, r.to, sphere_cast_radius);
}

// ---- the navigation side

namespace {

void take_query(QueryFilter &filter, const NavigationQuery &query)
{
    filter.slot_mask = query.slots;
    filter.required_ray_types = query.required_ray_types;
    filter.excluded_ray_types = query.excluded_ray_types;
    // The ignored unit may be null, and then nothing is added; a null entry would be of no use to
    // the filter.
    if (Unit *ignored = query.ignored.get())
        filter.ignored_units.push_back(ignored);
}

} // namespace

// Keeps one Raycast for a run of casts, so the groups mask is worked out once and the report is
// used again.
NavigationLineCaster::NavigationLineCaster(const px::Scene *scene, const NavigationQuery &query, float radius)
    : _raycast(scene)
{
    take_query(_raycast, query);
    _raycast.sphere_cast_radius = radius;
}

NavigationHit NavigationLineCaster::cast(const Vector3 &from, const Vector3 &to)
{
    // Points into the caster's report, which the next cast overwrites, so what navigation needs is
    // copied into the returned hit.
    const RaycastQueryHit *nearest = _raycast.cast_nearest(from, to);
    NavigationHit hit;
    if (nearest == nullptr)
        return hit;
    hit.hit = true;
    hit.position = nearest->position;
    hit.normal = nearest->normal;
    // Only bodies whose template gives a walking angle replace walk_cos; for others it keeps the
    // default of NavigationHit.
    if (nearest->body != nullptr && nearest->body->body_template().max_walk_angle_given)
        hit.walk_cos = nearest->body->body_template().max_walk_cos;
    return hit;
}

// Builds a caster for a single cast. For many casts under one query, keeping a
// NavigationLineCaster saves working out the mask each time.
NavigationHit navigation_line_cast(const px::Scene *scene, const NavigationQuery &query, const Vector3 &from,
                                   const Vector3 &to, float radius)
{
    return NavigationLineCaster(scene, query, radius).cast(from, to);
}

bool navigation_box_overlaps(const px::Scene *scene, const NavigationQuery &query, const NavigationBox &box)
{
    QueryFilter filter;
    take_query(filter, query);
    QueryShape shape;
    shape.kind = box.rounded ? QueryShape::ROUNDED_BOX : QueryShape::OBB;
    shape.centre = box.centre;
    shape.half_extents = box.half_extents;
    // Row r collects component r of each axis, which places the axes in the columns. An axis 0 of
    // (0, 1, 0) puts its 1 in row 1, first column.
    for (int r = 0; r < 3; ++r) // the box's axes are the rotation's columns
        shape.rotation.row[r] = {box.axes[0][r], box.axes[1][r], box.axes[2][r]};
    // With no list to fill, the search ends at the first shape that touches.
    return filter.overlap_shapes(scene, shape, nullptr);
}

} // namespace vko
