#include "platform/physx/internal.h"
#include "platform/physx/mesh.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <vector>

namespace vko::px {

namespace {

// Longer rays lose their precision in Bullet's fractions.
constexpr float LONGEST_RAY = 1.0e6f;

struct QueryFilter {
    const Scene &scene;
    int types;
    uint32_t active_groups;
    const GroupsMask *groups_mask;

    // A query asks this of every candidate shape: one record and its actor.
    bool sees(const Actor::State &actor, const ShapeQueryRecord &shape) const
    {
        // kinematic actors count as dynamic
        if (!shape.bullet || !(types & (actor.dynamic ? DYNAMIC_SHAPES : STATIC_SHAPES)))
            return false;
        if ((actor.actor_flags & ACTOR_DISABLE_COLLISION) || !(active_groups >> shape.group & 1u))
            return false;
        return !groups_mask || scene.state().masks_pass(*groups_mask, shape.mask);
    }
};

// Where Bullet itself has the shape, computed as Bullet computes it.
btTransform world_transform(const Actor::State &actor, const Shape &shape)
{
    const btTransform &body = actor.body_object->getWorldTransform();
    if (!actor.compound)
        return body; // the actor's one shape sits at the body's frame
    for (int i = 0; i < actor.compound->getNumChildShapes(); ++i)
        if (actor.compound->getChildShape(i) == shape.bullet_shape())
            return body * actor.compound->getChildTransform(i);
    // a shape the compound does not hold: where the layer would put it
    return body * actor.child_transform(shape);
}

btTransform world_transform(const Shape &shape) { return world_transform(shape.actor().state(), shape); }

bool bounds_meet(const Bounds3 &a, const Bounds3 &b)
{
    return a.min.x <= b.max.x && b.min.x <= a.max.x && a.min.y <= b.max.y && b.min.y <= a.max.y &&
           a.min.z <= b.max.z && b.min.z <= a.max.z;
}

// Actors in the order a broadphase walk meets them. The first few are held
// in place: a query that meets few makes no heap block.
class ActorList {
public:
    ActorList() = default;
    ActorList(const ActorList &) = delete;
    ActorList &operator=(const ActorList &) = delete;

    void push_back(Actor *actor)
    {
        if (_count < IN_PLACE) {
            _in_place[_count++] = actor;
            return;
        }
        if (_count == IN_PLACE)
            _more.assign(_in_place, _in_place + IN_PLACE);
        _more.push_back(actor);
        ++_count;
    }
    Actor *const *begin() const { return _count <= IN_PLACE ? _in_place : _more.data(); }
    Actor *const *end() const { return begin() + _count; }
    size_t size() const { return _count; }

private:
    static constexpr size_t IN_PLACE = 32;
    Actor *_in_place[IN_PLACE];
    std::vector<Actor *> _more;
    size_t _count = 0;
};

// The actors whose broadphase boxes meet a box, in Bullet's order. Their
// states are fetched while the walk goes on and read once it is over.
struct Candidates : btBroadphaseAabbCallback {
    ActorList actors;
    bool process(const btBroadphaseProxy *proxy) override
    {
        if (Actor *actor = actor_of(static_cast<btCollisionObject *>(proxy->m_clientObject))) {
            actors.push_back(actor);
            __builtin_prefetch(&actor->state());
        }
        return true;
    }
};

bool bounds_meet(const Actor::State &actor, const ShapeQueryRecord &record, const Bounds3 &bounds)
{
    btVector3 min, max;
    record.bullet->getAabb(world_transform(actor, *record.shape), min, max);
    return bounds_meet({from_bt(min), from_bt(max)}, bounds);
}

struct RayCandidates : btBroadphaseRayCallback {
    ActorList actors;
    RayCandidates(const btVector3 &from, const btVector3 &to)
    {
        btVector3 dir = (to - from).normalized();
        for (int i = 0; i < 3; ++i) {
            m_rayDirectionInverse[i] = dir[i] == 0.0f ? BT_LARGE_FLOAT : 1.0f / dir[i];
            m_signs[i] = m_rayDirectionInverse[i] < 0.0f;
        }
        m_lambda_max = dir.dot(to - from);
    }
    bool process(const btBroadphaseProxy *proxy) override
    {
        if (Actor *actor = actor_of(static_cast<btCollisionObject *>(proxy->m_clientObject))) {
            actors.push_back(actor);
            __builtin_prefetch(&actor->state()); // read once the walk is over: its misses overlap the walk
        }
        return true;
    }
};

// The shapes the filter lets through, actor by actor; with bounds, only
// those whose own world bounds meet them.
std::vector<Shape *> shapes_in(const Scene &scene, const btVector3 &min, const btVector3 &max, const QueryFilter &filter,
                              const Bounds3 *bounds = nullptr)
{
    Candidates found;
    scene.bullet_world().getBroadphase()->aabbTest(min, max, found);
    std::vector<Shape *> shapes;
    shapes.reserve(found.actors.size()); // most actors have one shape
    for (Actor *actor : found.actors) {
        const Actor::State &a = actor->state();
        for (const ShapeQueryRecord *record = a.queried; record != a.queried + a.queried_count; ++record)
            if (filter.sees(a, *record) && (!bounds || bounds_meet(a, *record, *bounds)))
                shapes.push_back(record->shape);
    }
    return shapes;
}

// Hands the shapes the filter lets through whose own bounds meet the
// query's to `visit` as the broadphase meets them, the first `left` of them
// only, until it answers true. Bullet's walk cannot be cut short: once
// stopped the rest is passed over.
template <class Visit> struct ShapeFinder : btBroadphaseAabbCallback {
    const QueryFilter &filter;
    Bounds3 bounds;
    uint32_t left;
    Visit &visit;
    bool stopped = false;

    ShapeFinder(const QueryFilter &f, const Bounds3 &b, uint32_t max_shapes, Visit &v)
        : filter(f), bounds(b), left(max_shapes), visit(v)
    {
    }
    bool process(const btBroadphaseProxy *proxy) override
    {
        if (stopped || left == 0)
            return true;
        Actor *actor = actor_of(static_cast<btCollisionObject *>(proxy->m_clientObject));
        if (actor == nullptr)
            return true;
        const Actor::State &a = actor->state();
        for (const ShapeQueryRecord *record = a.queried; record != a.queried + a.queried_count && left > 0; ++record) {
            if (!filter.sees(a, *record) || !bounds_meet(a, *record, bounds))
                continue;
            --left;
            if (visit(*record->shape)) {
                stopped = true;
                break;
            }
        }
        return true;
    }
};

// The closest hit on one shape.
struct ShapeRayHit : btCollisionWorld::RayResultCallback {
    btVector3 normal;
    int face = 0;
    btScalar addSingleResult(btCollisionWorld::LocalRayResult &result, bool) override
    {
        m_closestHitFraction = result.m_hitFraction;
        normal = result.m_hitNormalLocal; // world space for every shape kind here
        face = result.m_localShapeInfo ? result.m_localShapeInfo->m_triangleIndex : 0;
        m_collisionObject = result.m_collisionObject;
        return result.m_hitFraction;
    }
};

struct ShapeSweepHit : btCollisionWorld::ConvexResultCallback {
    btVector3 normal, point;
    int face = 0;
    bool hit = false;
    btScalar addSingleResult(btCollisionWorld::LocalConvexResult &result, bool) override
    {
        m_closestHitFraction = result.m_hitFraction;
        normal = result.m_hitNormalLocal;
        point = result.m_hitPointLocal;
        face = result.m_localShapeInfo ? result.m_localShapeInfo->m_triangleIndex : 0;
        hit = true;
        return result.m_hitFraction;
    }
};

// Whether a pair's contact test found the two touching.
struct AnyContact : btManifoldResult {
    using btManifoldResult::btManifoldResult;
    bool touching = false;
    void addContactPoint(const btVector3 &, const btVector3 &, btScalar depth) override
    {
        if (depth <= 0.0f) // Bullet also reports near misses within the margins
            touching = true;
    }
};

// A query volume as a Bullet shape and its place.
struct QueryVolume {
    std::unique_ptr<btConvexShape> shape;
    btTransform place;
};

// Bullet's box needs a size: a flat query box stays 0.1 mm thick
btVector3 query_half_extents(const Vec3 &extents)
{
    return btVector3(std::max(extents.x, 1e-4f), std::max(extents.y, 1e-4f), std::max(extents.z, 1e-4f));
}

void fit_margin(btBoxShape &box, const btVector3 &half)
{
    box.setMargin(std::min(box.getMargin(), half[half.minAxis()])); // thin boxes keep their size
}

QueryVolume box_volume(const Vec3 &center, const Vec3 &extents, const Mat33 &rot)
{
    const btVector3 half = query_half_extents(extents);
    auto box = std::make_unique<btBoxShape>(half);
    fit_margin(*box, half);
    return {std::move(box), btTransform(to_bt(rot), to_bt(center))};
}

QueryVolume capsule_volume(const Capsule &capsule)
{
    btVector3 p0 = to_bt(capsule.segment.p0), p1 = to_bt(capsule.segment.p1);
    btVector3 axis = p1 - p0;
    float length = axis.length();
    btTransform place(btQuaternion::getIdentity(), (p0 + p1) * 0.5f);
    if (length < 1e-6f) // no axis to turn: a ball
        return {std::make_unique<btSphereShape>(capsule.radius), place};
    place.setRotation(shortestArcQuat(btVector3(0, 1, 0), axis / length)); // Bullet's capsule lies along y
    return {std::make_unique<btCapsuleShape>(capsule.radius, length), place};
}

// Whether the query object (its shape and place set) touches the shape.
bool object_touches(const Shape &shape, btCollisionObject &query)
{
    if (!shape.bullet_shape())
        return false;
    // The shape is met as Bullet meets a compound's child: its own shape and
    // place on its actor's object, with no object made for it.
    const btTransform at = world_transform(shape);
    const btCollisionObjectWrapper a(nullptr, query.getCollisionShape(), &query, query.getWorldTransform(), -1, -1);
    const btCollisionObjectWrapper b(nullptr, shape.bullet_shape(), shape.actor().bullet_body(), at, -1, -1);
    btCollisionWorld &world = shape.actor().scene().bullet_world();
    btDispatcher &dispatcher = *world.getDispatcher();
    btCollisionAlgorithm *algorithm = dispatcher.findAlgorithm(&a, &b, nullptr, BT_CLOSEST_POINT_ALGORITHMS);
    if (algorithm == nullptr)
        return false;
    AnyContact contact(&a, &b);
    algorithm->processCollision(&a, &b, world.getDispatchInfo(), &contact);
    algorithm->~btCollisionAlgorithm();
    dispatcher.freeCollisionAlgorithm(algorithm);
    return contact.touching;
}

bool volume_touches(const Shape &shape, btCollisionShape &volume, const btTransform &place)
{
    if (!shape.bullet_shape())
        return false;
    btCollisionObject query;
    query.setCollisionShape(&volume);
    query.setWorldTransform(place);
    return object_touches(shape, query);
}

bool volume_touches(const Shape &shape, const QueryVolume &volume)
{
    return volume_touches(shape, *volume.shape, volume.place);
}

// The box lives on the stack: a query that only needs its bounds or one
// contact test makes no heap shape.
template <class Use> auto with_box(const Box &box, Use use)
{
    const btVector3 half = query_half_extents(box.extents);
    btBoxShape shape(half);
    fit_margin(shape, half);
    return use(shape, btTransform(to_bt(box.rot), to_bt(box.center)));
}

Bounds3 bounds_of(const QueryVolume &volume)
{
    btVector3 min, max;
    volume.shape->getAabb(volume.place, min, max);
    return {from_bt(min), from_bt(max)};
}

// Without a volume (a query that is not accurate) the shapes' bounds decide.
uint32_t overlap(const Scene &scene, const QueryVolume *volume, const Bounds3 &bounds, ShapesType types,
                 uint32_t max_shapes, Shape **out, UserEntityReport<Shape *> *callback, uint32_t active_groups,
                 const GroupsMask *groups_mask)
{
    QueryFilter filter{scene, types, active_groups, groups_mask};
    std::vector<Shape *> found = shapes_in(scene, to_bt(bounds.min), to_bt(bounds.max), filter, volume ? nullptr : &bounds);
    if (volume) {
        auto missed = [&](const Shape *shape) { return !volume_touches(*shape, *volume); };
        found.erase(std::remove_if(found.begin(), found.end(), missed), found.end());
    }
    uint32_t written = out ? uint32_t(std::min<size_t>(max_shapes, found.size())) : 0;
    std::copy_n(found.begin(), written, out);
    if (callback && !found.empty()) {
        // with a callback the count is of all found, not of those written
        callback->on_event(uint32_t(found.size()), found.data());
        return uint32_t(found.size());
    }
    return written;
}

uint32_t overlap(const Scene &scene, const QueryVolume &volume, bool accurate, ShapesType types, uint32_t max_shapes,
                 Shape **out, UserEntityReport<Shape *> *callback, uint32_t active_groups,
                 const GroupsMask *groups_mask)
{
    return overlap(scene, accurate ? &volume : nullptr, bounds_of(volume), types, max_shapes, out, callback,
                   active_groups, groups_mask);
}

} // namespace

uint32_t Scene::raycast_all_shapes(const Ray &ray, UserRaycastReport &report, ShapesType types,
                                   uint32_t active_groups, float max_dist, uint32_t,
                                   const GroupsMask *groups_mask) const
{
    float length = std::min(max_dist, LONGEST_RAY);
    if (!(length > 0.0f)) // also NaN
        return 0;
    btVector3 from = to_bt(ray.orig);
    btVector3 to = from + to_bt(ray.dir) * length;
    RayCandidates candidates(from, to);
    bullet_world().getBroadphase()->rayTest(from, to, candidates);
    QueryFilter filter{*this, types, active_groups, groups_mask};
    // The identity basis as it is: one made from the identity quaternion is the same, at the cost of its arithmetic.
    btTransform from_place(btMatrix3x3::getIdentity(), from), to_place(btMatrix3x3::getIdentity(), to);
    uint32_t hits = 0;
    for (Actor *actor : candidates.actors) {
        const Actor::State &a = actor->state();
        for (size_t i = 0; i < a.queried_count; ++i) { // a report may release shapes
            const ShapeQueryRecord &record = a.queried[i];
            if (!filter.sees(a, record) || (record.flags & SHAPE_DISABLE_RAYCASTING))
                continue;
            Shape &shape = *record.shape;
            ShapeRayHit hit;
            btCollisionWorld::rayTestSingle(from_place, to_place, a.body_object.get(), record.bullet,
                                            world_transform(a, shape), hit);
            if (!hit.hasHit())
                continue;
            RaycastHit out;
            out.shape = &shape;
            out.distance = hit.m_closestHitFraction * length;
            out.world_impact = from_bt(from.lerp(to, hit.m_closestHitFraction));
            // a mesh triangle's comes at any length
            out.world_normal = from_bt(hit.normal.normalized());
            out.face_id = uint32_t(hit.face);
            out.material_index = record.material_index;
            ++hits;
            if (!report.on_hit(out)) // the reporter may stop the ray
                return hits;
        }
    }
    return hits;
}

uint32_t Scene::linear_capsule_sweep(const Capsule &capsule, const Vec3 &motion, uint32_t flags, void *user_data,
                                     uint32_t max_hits, SweepQueryHit *hits, UserEntityReport<SweepQueryHit> *callback,
                                     uint32_t active_groups, const GroupsMask *groups_mask) const
{
    QueryVolume volume = capsule_volume(capsule);
    btTransform from = volume.place;
    btTransform to(from.getRotation(), from.getOrigin() + to_bt(motion));
    btVector3 min0, max0, min1, max1;
    volume.shape->getAabb(from, min0, max0);
    volume.shape->getAabb(to, min1, max1);
    // the box the capsule sweeps through
    min0.setMin(min1);
    max0.setMax(max1);
    int types = (flags & SWEEP_STATICS ? STATIC_SHAPES : 0) | (flags & SWEEP_DYNAMICS ? DYNAMIC_SHAPES : 0);
    QueryFilter filter{*this, types, active_groups, groups_mask};
    std::vector<SweepQueryHit> found;
    for (Shape *shape : shapes_in(*this, min0, max0, filter)) {
        ShapeSweepHit hit;
        btCollisionWorld::objectQuerySingle(volume.shape.get(), from, to, shape->actor().bullet_body(),
                                            shape->bullet_shape(), world_transform(*shape), hit, 0.0f);
        if (!hit.hit)
            continue;
        SweepQueryHit out;
        out.t = hit.m_closestHitFraction;
        out.hit_shape = shape;
        out.user_data = user_data;
        out.face_id = uint32_t(hit.face);
        out.point = from_bt(hit.point);
        out.normal = from_bt(hit.normal);
        found.push_back(out);
    }
    // equal times keep the broadphase's order
    std::stable_sort(found.begin(), found.end(), [](const SweepQueryHit &a, const SweepQueryHit &b) { return a.t < b.t; });
    if (!(flags & SWEEP_ALL_HITS) && found.size() > 1)
        found.resize(1);
    uint32_t written = hits ? uint32_t(std::min<size_t>(max_hits, found.size())) : 0;
    std::copy_n(found.begin(), written, hits);
    if (callback && !found.empty()) {
        callback->on_event(uint32_t(found.size()), found.data());
        if (!hits)
            return uint32_t(found.size());
    }
    return written;
}

uint32_t Scene::overlap_aabb_shapes(const Bounds3 &bounds, ShapesType types, uint32_t max_shapes, Shape **shapes,
                                    UserEntityReport<Shape *> *callback, uint32_t active_groups,
                                    const GroupsMask *groups_mask, bool accurate) const
{
    if (!accurate) // the box is all it needs: no Bullet shape is made
        return overlap(*this, nullptr, bounds, types, max_shapes, shapes, callback, active_groups, groups_mask);
    Vec3 center = (bounds.min + bounds.max) * 0.5f;
    QueryVolume volume = box_volume(center, (bounds.max - bounds.min) * 0.5f, Mat33{});
    return overlap(*this, &volume, bounds, types, max_shapes, shapes, callback, active_groups, groups_mask);
}

uint32_t Scene::overlap_obb_shapes(const Box &box, ShapesType types, uint32_t max_shapes, Shape **shapes,
                                   UserEntityReport<Shape *> *callback, uint32_t active_groups,
                                   const GroupsMask *groups_mask, bool accurate) const
{
    if (!accurate) // the box's bounds are all it needs
        return with_box(box, [&](btBoxShape &shape, const btTransform &place) {
            btVector3 min, max;
            shape.getAabb(place, min, max);
            return overlap(*this, nullptr, {from_bt(min), from_bt(max)}, types, max_shapes, shapes, callback,
                           active_groups, groups_mask);
        });
    QueryVolume volume = box_volume(box.center, box.extents, box.rot);
    return overlap(*this, volume, accurate, types, max_shapes, shapes, callback, active_groups, groups_mask);
}

bool Scene::touches_any(const TouchVolume &volume, ShapesType types, uint32_t max_shapes, TouchFilter &takes,
                        uint32_t active_groups, const GroupsMask *groups_mask) const
{
    // The volume's Bullet shapes and the one object they are tested on
    // serve every candidate; the capsules are made for the first one the
    // filter takes.
    const btVector3 half = query_half_extents(volume.box.extents);
    btBoxShape box(half);
    fit_margin(box, half);
    const btTransform box_place(to_bt(volume.box.rot), to_bt(volume.box.center));
    btVector3 min, max;
    if (volume.bounds_box)
        with_box(*volume.bounds_box, [&](btBoxShape &shape, const btTransform &place) {
            shape.getAabb(place, min, max);
            return 0;
        });
    else
        box.getAabb(box_place, min, max);
    btCollisionObject query;
    QueryVolume capsules[2];
    const uint32_t capsule_count = std::min<uint32_t>(volume.capsule_count, 2);
    bool capsules_made = false;
    auto touches = [&](Shape &shape) {
        if (!takes.takes(shape))
            return false;
        query.setCollisionShape(&box);
        query.setWorldTransform(box_place);
        if (object_touches(shape, query))
            return true;
        for (uint32_t i = 0; i < capsule_count; ++i) {
            if (!capsules_made)
                capsules[i] = capsule_volume(volume.capsules[i]);
            query.setCollisionShape(capsules[i].shape.get());
            query.setWorldTransform(capsules[i].place);
            if (object_touches(shape, query))
                return true;
        }
        capsules_made = true;
        return false;
    };
    QueryFilter filter{*this, types, active_groups, groups_mask};
    ShapeFinder finder(filter, {from_bt(min), from_bt(max)}, max_shapes, touches);
    bullet_world().getBroadphase()->aabbTest(min, max, finder);
    return finder.stopped;
}

uint32_t Scene::overlap_sphere_shapes(const Sphere &sphere, ShapesType types, uint32_t max_shapes, Shape **shapes,
                                      UserEntityReport<Shape *> *callback, uint32_t active_groups,
                                      const GroupsMask *groups_mask, bool accurate) const
{
    QueryVolume volume{std::make_unique<btSphereShape>(sphere.radius),
                       btTransform(btQuaternion::getIdentity(), to_bt(sphere.center))};
    return overlap(*this, volume, accurate, types, max_shapes, shapes, callback, active_groups, groups_mask);
}

uint32_t Scene::overlap_capsule_shapes(const Capsule &capsule, ShapesType types, uint32_t max_shapes, Shape **shapes,
                                       UserEntityReport<Shape *> *callback, uint32_t active_groups,
                                       const GroupsMask *groups_mask, bool accurate) const
{
    QueryVolume volume = capsule_volume(capsule);
    return overlap(*this, volume, accurate, types, max_shapes, shapes, callback, active_groups, groups_mask);
}

bool Scene::check_overlap_capsule(const Capsule &capsule, ShapesType types, uint32_t active_groups,
                                  const GroupsMask *groups_mask) const
{
    QueryVolume volume = capsule_volume(capsule);
    QueryFilter filter{*this, types, active_groups, groups_mask};
    Bounds3 bounds = bounds_of(volume);
    for (Shape *shape : shapes_in(*this, to_bt(bounds.min), to_bt(bounds.max), filter))
        if (volume_touches(*shape, volume))
            return true;
    return false;
}

namespace {

// The indices of the triangles a mesh's tree reports in a box.
struct TriangleIndices : btTriangleCallback {
    std::vector<uint32_t> found;
    void processTriangle(btVector3 *, int, int index) override { found.push_back(uint32_t(index)); }
};

// The box in the mesh's own space that holds the world box.
Bounds3 local_box(const Pose &pose, const Bounds3 &world_box)
{
    const Pose to_local = pose.inverse_rt();
    Bounds3 box;
    for (int corner = 0; corner < 8; ++corner) {
        const Vec3 c = to_local * Vec3{corner & 1 ? world_box.max.x : world_box.min.x,
                                       corner & 2 ? world_box.max.y : world_box.min.y,
                                       corner & 4 ? world_box.max.z : world_box.min.z};
        box.min = {std::min(box.min.x, c.x), std::min(box.min.y, c.y), std::min(box.min.z, c.z)};
        box.max = {std::max(box.max.x, c.x), std::max(box.max.y, c.y), std::max(box.max.z, c.z)};
    }
    return box;
}

} // namespace

// The mesh's tree names the candidates, so a query costs what it finds, not
// the size of the mesh; each is still judged by its world bounds, in index
// order, so that a cut at max_triangles keeps the lowest indices.
uint32_t Shape::overlap_aabb_triangles(const Bounds3 &world_box, uint32_t max_triangles, uint32_t *out) const
{
    const TriangleMesh *mesh = triangle_mesh();
    if (!mesh)
        return 0;
    const Bounds3 local = local_box(global_pose(), world_box);
    TriangleIndices candidates;
    static_cast<btBvhTriangleMeshShape *>(mesh->collision_shape())
        ->processAllTriangles(&candidates, to_bt(local.min), to_bt(local.max));
    std::sort(candidates.found.begin(), candidates.found.end());
    uint32_t written = 0;
    for (uint32_t t : candidates.found) {
        if (written == max_triangles)
            break;
        Vec3 corners[3];
        world_triangle(t, corners);
        Bounds3 box;
        for (const Vec3 &c : corners) {
            box.min = {std::min(box.min.x, c.x), std::min(box.min.y, c.y), std::min(box.min.z, c.z)};
            box.max = {std::max(box.max.x, c.x), std::max(box.max.y, c.y), std::max(box.max.z, c.z)};
        }
        if (bounds_meet(box, world_box))
            out[written++] = t;
    }
    return written;
}

Bounds3 Shape::world_bounds() const
{
    if (!bullet_shape()) { // a wheel: its circle's bounds
        float r = radius();
        Vec3 c = global_pose().t;
        return {c - Vec3{r, r, r}, c + Vec3{r, r, r}};
    }
    btVector3 min, max;
    bullet_shape()->getAabb(world_transform(*this), min, max);
    return {from_bt(min), from_bt(max)};
}

Box Shape::world_obb() const
{
    Pose pose = global_pose();
    if (type() == SHAPE_BOX)
        return {pose.t, dimensions(), pose.M};
    if (!bullet_shape())
        return {pose.t, Vec3{radius(), radius(), radius()}, pose.M};
    btVector3 min, max;
    // its own box about its frame, turned with the shape
    bullet_shape()->getAabb(btTransform::getIdentity(), min, max);
    return {pose * from_bt((min + max) * 0.5f), from_bt((max - min) * 0.5f), pose.M};
}

bool Shape::world_sphere(Sphere &sphere) const
{
    if (type() != SHAPE_SPHERE)
        return false;
    sphere = {global_pose().t, radius()};
    return true;
}

bool Shape::world_capsule(Capsule &capsule) const
{
    if (type() != SHAPE_CAPSULE)
        return false;
    Pose pose = global_pose();
    Vec3 half{0.0f, 0.5f * height(), 0.0f};
    capsule = {{pose * -half, pose * half}, radius()};
    return true;
}

bool Shape::check_overlap_aabb(const Bounds3 &bounds) const
{
    return volume_touches(*this, box_volume((bounds.min + bounds.max) * 0.5f, (bounds.max - bounds.min) * 0.5f, Mat33{}));
}

bool Shape::check_overlap_obb(const Box &box) const
{
    return with_box(box, [this](btBoxShape &shape, const btTransform &place) { return volume_touches(*this, shape, place); });
}

bool Shape::check_overlap_sphere(const Sphere &sphere) const
{
    return volume_touches(*this, {std::make_unique<btSphereShape>(sphere.radius),
                                  btTransform(btQuaternion::getIdentity(), to_bt(sphere.center))});
}

bool Shape::check_overlap_capsule(const Capsule &capsule) const
{
    return volume_touches(*this, capsule_volume(capsule));
}

} // namespace vko::px
