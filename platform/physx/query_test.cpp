/*
 * Checks the layer's ray, sweep and overlap queries by asking raw Bullet the same questions.
 * RandomScenes builds each random shape twice, once through the layer and once as a plain Bullet
 * object, and keeps maps between the two, so that a hit on either side can be looked up on the
 * other. The Raw callbacks gather what Bullet finds per object and child, and the PhysxQuery tests
 * filter that result and compare it with the layer's answer. The BoxRow tests use no reference:
 * they query a row of evenly spaced boxes whose answers can be worked out by hand.
 */
#include "platform/physx/scene.h"

#include "platform/physx/mesh.h"

#include "tests/support/physxworlds.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>

namespace vko::px {
namespace {

using Key = std::pair<const btCollisionObject *, int>; // raw object and child

// The same random shapes as layer actors and as raw Bullet objects.
struct RandomScenes {
    // The fixed seed makes a run repeatable. The scene and then the queries draw from this one
    // generator, so adding, removing or reordering a draw changes all that is drawn after it.
    std::mt19937 random{20261218};
    // Each desc sits in its own heap block, so the references that random_shape returns and the
    // pointers in ActorDesc::shapes stay valid while this vector grows.
    std::vector<std::unique_ptr<ShapeDesc>> descs;
    // The two maps are inverses of each other and are filled together in build; an entry missing
    // from either makes a later at() throw.
    std::map<const Shape *, Key> raw_of;
    std::map<Key, const Shape *> layer_of;
    Mesh *hull = nullptr;
    Mesh *grid = nullptr;

    float uniform(float lo, float hi) { return std::uniform_real_distribution<float>(lo, hi)(random); }
    Vec3 point(float extent) { return {uniform(-extent, extent), uniform(-extent, extent), uniform(-extent, extent)}; }
    // An extent of 0 leaves the position at the origin and gives a random rotation alone, which
    // the overlap test relies on.
    Pose pose(float extent)
    {
        btQuaternion q(uniform(-1, 1), uniform(-1, 1), uniform(-1, 1), uniform(-1, 1));
        // A quaternion must have unit length to stand for a pure rotation; the four raw draws
        // seldom do.
        q.normalize();
        return {Mat33::from_quat(from_bt(q)), point(extent)};
    }

    // Picks a sphere, box or capsule, and with allow_meshes also the convex hull or the triangle
    // grid. The mesh kinds copy the hull and grid pointers, so make_meshes has to run first.
    ShapeDesc &random_shape(bool allow_meshes)
    {
        int kind = std::uniform_int_distribution<int>(0, allow_meshes ? 4 : 2)(random);
        std::unique_ptr<ShapeDesc> desc;
        if (kind == 0) {
            auto s = std::make_unique<SphereShapeDesc>();
            s->radius = uniform(0.2f, 1.0f);
            desc = std::move(s);
        } else if (kind == 1) {
            auto b = std::make_unique<BoxShapeDesc>();
            b->dimensions = {uniform(0.2f, 1.0f), uniform(0.2f, 1.0f), uniform(0.2f, 1.0f)};
            desc = std::move(b);
        } else if (kind == 2) {
            auto c = std::make_unique<CapsuleShapeDesc>();
            c->radius = uniform(0.1f, 0.5f);
            c->height = uniform(0.2f, 1.5f);
            desc = std::move(c);
        } else if (kind == 3) {
            auto c = std::make_unique<ConvexShapeDesc>();
            c->mesh = static_cast<ConvexMesh *>(hull);
            desc = std::move(c);
        } else {
            auto t = std::make_unique<TriangleMeshShapeDesc>();
            t->mesh = static_cast<TriangleMesh *>(grid);
            desc = std::move(t);
        }
        desc->group = uint16_t(std::uniform_int_distribution<int>(0, 3)(random));
        // Word 0 is drawn as 1 or 2, never 0 or 3, so a shape has either bit 0 or bit 1 there and
        // a query mask that looks for bit 0 can tell the two sorts apart.
        desc->groups_mask = {std::uniform_int_distribution<uint32_t>(1, 2)(random), 0, 1, 0};
        descs.push_back(std::move(desc));
        return *descs.back();
    }

    // The hull is a unit cube centred on the origin. The grid is an open, creased sheet of 3 by 3
    // points, so its face normals differ and a ray may cross it more than once.
    void make_meshes()
    {
        const float cube[] = {-0.5f, -0.5f, -0.5f, 0.5f, -0.5f, -0.5f, 0.5f, 0.5f, -0.5f, -0.5f, 0.5f, -0.5f,
                              -0.5f, -0.5f, 0.5f,  0.5f, -0.5f, 0.5f,  0.5f, 0.5f, 0.5f,  -0.5f, 0.5f, 0.5f};
        const uint32_t faces[] = {0, 2, 1, 0, 3, 2, 4, 5, 6, 4, 6, 7, 0, 1, 5, 0, 5, 4,
                                  1, 2, 6, 1, 6, 5, 2, 3, 7, 2, 7, 6, 3, 0, 4, 3, 4, 7};
        hull = ConvexMesh::create(cube, 8, faces, 12, 6, 0);
        std::vector<float> points;
        std::vector<uint32_t> triangles;
        // Points go in row by row, with those of odd x + y raised by 0.3: x = 1, y = 0 becomes (0,
        // -1, 0.3), while x = 1, y = 1 becomes (0, 0, 0).
        for (int y = 0; y < 3; ++y)
            for (int x = 0; x < 3; ++x)
                points.insert(points.end(), {x - 1.0f, y - 1.0f, 0.3f * float((x + y) % 2)});
        for (uint32_t y = 0; y < 2; ++y)
            for (uint32_t x = 0; x < 2; ++x) {
                // The index of the cell's first corner, with three points to a row. The cell x =
                // 1, y = 1 starts at 4 and gives the triangles 4, 5, 8 and 4, 8, 7; the four cells
                // give eight triangles.
                uint32_t i = y * 3 + x;
                triangles.insert(triangles.end(), {i, i + 1, i + 4, i, i + 4, i + 3});
            }
        grid = TriangleMesh::create(points.data(), 9, triangles.data(), 8, 0);
    }

    // 40 actors: static or dynamic, one shape or two (a compound).
    void build(Scene &scene, test::RawWorld &raw)
    {
        make_meshes();
        for (int i = 0; i < 40; ++i) {
            bool dynamic = i % 2 == 1;
            // Every third actor, from 0 to 39, has two shapes: 14 compounds and 26 single shapes
            // make 54 in all. This is below the 64 and 100 places the random tests offer, so those
            // buffers never cut a result short.
            int count = i % 3 == 0 ? 2 : 1;
            ActorDesc desc;
            BodyDesc body;
            desc.global_pose = pose(8.0f);
            desc.body = dynamic ? &body : nullptr;
            desc.density = dynamic ? 1.0f : 0.0f;
            for (int s = 0; s < count; ++s) {
                // Meshes go only to static actors with one shape. SetUp later swaps the collision
                // shape of the whole raw object for the mesh, which would wipe out a compound's
                // other child.
                ShapeDesc &shape = random_shape(!dynamic && count == 1);
                // A lone shape sits at the actor's own pose, so the raw object can carry it
                // directly without a compound to hold an offset.
                shape.local_pose = count == 1 ? Pose{} : pose(1.0f);
                desc.shapes.push_back(&shape);
            }
            Actor *actor = scene.create_actor(desc);
            // A fatal assertion returns from the function it stands in, so build must return void.
            ASSERT_NE(actor, nullptr);
            // The raw object has the shapes where the layer's body has them.
            for (int s = 0; s < count; ++s) {
                // The actor's pose applied to the shape's local pose gives the shape's place in
                // the world, checked here before any query depends on it.
                Pose expected = desc.global_pose * desc.shapes[s]->local_pose;
                Pose placed = actor->shape(s)->global_pose();
                for (int r = 0; r < 3; ++r)
                    EXPECT_LT((placed.M.row[r] - expected.M.row[r]).magnitude(), 1e-5f);
                EXPECT_LT((placed.t - expected.t).magnitude(), 1e-5f);
            }
            auto *object = new btCollisionObject;
            btRigidBody *bullet = actor->bullet_body();
            // The transform is read back from the body and not taken from desc.global_pose, and
            // the child transforms below come from the body's compound, so both worlds agree even
            // if the body's origin is not the actor's.
            object->setWorldTransform(bullet->getWorldTransform());
            if (!bullet->getCollisionShape()->isCompound()) {
                object->setCollisionShape(raw_shape(*desc.shapes[0], raw));
            } else {
                auto *layer_compound = static_cast<btCompoundShape *>(bullet->getCollisionShape());
                auto *compound = new btCompoundShape;
                raw.keep(compound);
                for (int s = 0; s < count; ++s) {
                    // The child index is half of a Key, so child s of the compound has to be shape
                    // s of the actor; otherwise hits would be credited to the wrong shape.
                    EXPECT_EQ(layer_compound->getChildShape(s)->getUserPointer(), actor->shape(s));
                    compound->addChildShape(layer_compound->getChildTransform(s), raw_shape(*desc.shapes[s], raw));
                }
                object->setCollisionShape(compound);
            }
            raw.objects.emplace_back(object);
            raw.world.addCollisionObject(object);
            for (int s = 0; s < count; ++s) {
                raw_of[actor->shape(s)] = {object, s};
                layer_of[{object, s}] = actor->shape(s);
            }
        }
    }

    // Sizes pass through unchanged. Bullet takes half extents for a box, and for a capsule the
    // distance between the end centres: radius 0.1 and height 0.2 make a capsule 0.4 long overall.
    btCollisionShape *raw_shape(const ShapeDesc &desc, test::RawWorld &raw)
    {
        switch (desc.type()) {
        case SHAPE_SPHERE: return raw.keep(new btSphereShape(static_cast<const SphereShapeDesc &>(desc).radius));
        case SHAPE_BOX: return raw.keep(new btBoxShape(to_bt(static_cast<const BoxShapeDesc &>(desc).dimensions)));
        case SHAPE_CAPSULE: {
            auto &c = static_cast<const CapsuleShapeDesc &>(desc);
            return raw.keep(new btCapsuleShape(c.radius, c.height));
        }
        default: return raw.keep(new btBoxShape({1, 1, 1})); // replaced below for meshes
        }
    }

    ~RandomScenes()
    {
        if (hull)
            Mesh::release(hull);
        if (grid)
            Mesh::release(grid);
    }
};

// For a compound, Bullet's ray and sweep tests put the child's index in m_triangleIndex. For a
// plain triangle mesh the same field is the triangle, so it is dropped in favour of 0; otherwise
// one mesh would split into a key for each triangle hit.
int child_of(const btCollisionObject *object, const btCollisionWorld::LocalShapeInfo *info)
{
    return object->getCollisionShape()->isCompound() && info ? info->m_triangleIndex : 0;
}

// Raw Bullet's all hits, the nearest per shape kept.
struct RawRayHits : btCollisionWorld::RayResultCallback {
    // The hit fraction along the ray, from 0 to 1, and the unit normal in world space.
    std::map<Key, std::pair<float, btVector3>> best;
    btScalar addSingleResult(btCollisionWorld::LocalRayResult &r, bool world_normal) override
    {
        Key key{r.m_collisionObject, child_of(r.m_collisionObject, r.m_localShapeInfo)};
        // A normal not yet in world space is turned by the object's rotation alone; a direction
        // must not be shifted by the object's position.
        btVector3 normal = world_normal ? r.m_hitNormalLocal : r.m_collisionObject->getWorldTransform().getBasis() * r.m_hitNormalLocal;
        auto it = best.find(key);
        // The same shape can be reported more than once, as when a ray crosses two triangles of
        // the grid, and in any order, so a later hit replaces an earlier one only if it is nearer.
        if (it == best.end() || r.m_hitFraction < it->second.first)
            best[key] = {r.m_hitFraction, normal.normalized()};
        // Bullet shortens the ray to the fraction returned here. Handing back the untouched
        // starting value keeps the full length, so shapes behind a hit are still reported.
        return m_closestHitFraction;
    }
};

// Works as RawRayHits does, for a moving convex shape and without normals: the least fraction per
// key, and an unchanged return value so that no hit hides those beyond it.
struct RawSweepHits : btCollisionWorld::ConvexResultCallback {
    std::map<Key, float> best;
    btScalar addSingleResult(btCollisionWorld::LocalConvexResult &r, bool) override
    {
        Key key{r.m_hitCollisionObject, child_of(r.m_hitCollisionObject, r.m_localShapeInfo)};
        auto it = best.find(key);
        if (it == best.end() || r.m_hitFraction < it->second)
            best[key] = r.m_hitFraction;
        return m_closestHitFraction;
    }
};

// Collects the shapes that touch one query object. Bullet may report several contact points for a
// pair, and the set reduces them to one key.
struct RawContacts : btCollisionWorld::ContactResultCallback {
    const btCollisionObject *query;
    std::set<Key> touched;
    explicit RawContacts(const btCollisionObject *query) : query(query) {}
    btScalar addSingleResult(btManifoldPoint &p, const btCollisionObjectWrapper *a, int, int index_a,
                             const btCollisionObjectWrapper *b, int, int index_b) override
    {
        // Bullet also reports points of pairs that are close but still apart, with a positive
        // distance. Exact touching, at distance 0, counts as a hit.
        if (p.getDistance() > 0.0f)
            return 0;
        // Bullet may pass the query object on either side, so the target and its index must be
        // taken from the same, other side.
        bool a_is_query = a->getCollisionObject() == query;
        const btCollisionObject *target = a_is_query ? b->getCollisionObject() : a->getCollisionObject();
        int index = a_is_query ? index_b : index_a;
        // As in child_of, the index names a child only in a compound; for a lone mesh it would be
        // a triangle.
        touched.insert({target, target->getCollisionShape()->isCompound() ? index : 0});
        return 0;
    }
};

struct LayerRayHits : UserRaycastReport {
    std::map<const Shape *, RaycastHit> hits;
    bool on_hit(const RaycastHit &hit) override
    {
        // emplace refuses a key already present, so a second hit on the same shape fails the test
        // instead of overwriting the first.
        EXPECT_TRUE(hits.emplace(hit.shape, hit).second) << "one hit per shape";
        return true;
    }
};

struct PhysxQuery : ::testing::Test {
    // Declared before the two worlds and so destroyed after them: its destructor releases the
    // meshes whose Bullet shapes the raw objects still point to.
    RandomScenes shapes;
    test::LayerWorld layer{{0, 0, 0}};
    test::RawWorld raw{{0, 0, 0}};

    void SetUp() override
    {
        test::filter_as_engine(*layer.scene);
        shapes.build(*layer.scene, raw);
        // The raw mesh objects use the meshes' own Bullet shapes.
        for (auto &[shape, key] : shapes.raw_of)
            if (shape->type() == SHAPE_CONVEX || shape->type() == SHAPE_MESH)
                const_cast<btCollisionObject *>(key.first)->setCollisionShape(
                    shape->type() == SHAPE_CONVEX ? shape->convex_mesh()->collision_shape()
                                                  : shape->triangle_mesh()->collision_shape());
        // The mesh objects entered the world with the bounds of a placeholder box 2 m wide.
        // Without fresh bounds Bullet would cull queries against the old ones and miss parts of a
        // mesh outside them.
        raw.world.updateAabbs();
    }

    // What raw Bullet found, less what the active groups or the mask hide.
    std::set<const Shape *> visible(const std::set<Key> &keys, uint32_t active_groups, const GroupsMask *mask)
    {
        std::set<const Shape *> out;
        for (const Key &key : keys) {
            const Shape *shape = shapes.layer_of.at(key);
            // Bit n of active_groups lets group n through: 0xfffffffb shifted right by 2 ends in
            // 0, so group 2 is hidden. Groups must stay below 32, the width of the shift. A null
            // mask hides nothing.
            if ((active_groups >> shape->group() & 1u) && (!mask || groups_masks_meet(*mask, shape->groups_mask())))
                out.insert(shape);
        }
        return out;
    }
};

const GroupsMask QUERY_MASK{0, 0, 1, 0}; // sees shapes whose word 0 has bit 0
const uint32_t NOT_GROUP_2 = ~(1u << 2);

// Each ray is cast once through Bullet without filters. The layer then casts it with each of the
// four pairings of groups and mask, and visible cuts Bullet's result down to what that pairing
// should give.
TEST_F(PhysxQuery, RayCastsGiveBulletsAllHitsFractionsAndNormals)
{
    int hits = 0;
    for (int i = 0; i < 200; ++i) {
        Vec3 from = shapes.point(12.0f);
        Vec3 dir = shapes.point(6.0f) - from; // aimed into the crowd
        // With a direction of unit length the layer's hit distance is in the same units as length,
        // so distance / length compares directly with Bullet's fraction: a hit at 7.5 of 30 is
        // 0.25.
        dir = dir * (1.0f / dir.magnitude());
        const float length = 30.0f;
        RawRayHits reference;
        btVector3 to = to_bt(from + dir * length);
        raw.world.rayTest(to_bt(from), to, reference);
        std::set<Key> keys;
        for (auto &[key, hit] : reference.best)
            keys.insert(key);
        for (uint32_t groups : {0xffffffffu, NOT_GROUP_2}) {
            for (const GroupsMask *mask : {(const GroupsMask *)nullptr, &QUERY_MASK}) {
                LayerRayHits found;
                uint32_t count = layer.scene->raycast_all_shapes({from, dir}, found, ALL_SHAPES, groups, length, 0xffffffffu, mask);
                EXPECT_EQ(count, found.hits.size());
                std::set<const Shape *> expected = visible(keys, groups, mask);
                std::set<const Shape *> actual;
                for (auto &[shape, hit] : found.hits) {
                    actual.insert(shape);
                    auto it = reference.best.find(shapes.raw_of.at(shape));
                    // A shape Bullet did not hit has no values to compare; the comparison of the
                    // two sets below reports it.
                    if (it == reference.best.end())
                        continue;
                    EXPECT_NEAR(hit.distance / length, it->second.first, 1e-5f);
                    // The dot product of two unit vectors is 1 only when they point the same way,
                    // so a flipped normal fails as well.
                    EXPECT_NEAR(hit.world_normal.dot(from_bt(it->second.second)), 1.0f, 1e-5f);
                }
                EXPECT_EQ(actual, expected) << "ray " << i;
                hits += int(actual.size());
            }
        }
    }
    EXPECT_GT(hits, 100) << "the random rays hit enough to mean something";
}

TEST_F(PhysxQuery, CapsuleSweepsGiveBulletsAllHitsUpToTheBuffer)
{
    int hits = 0;
    for (int i = 0; i < 200; ++i) {
        Capsule capsule{{shapes.point(10.0f), {}}, shapes.uniform(0.1f, 0.6f)};
        capsule.segment.p1 = capsule.segment.p0 + shapes.point(1.0f);
        Vec3 motion = shapes.point(5.0f) - capsule.segment.p0;
        btVector3 axis = to_bt(capsule.segment.p1 - capsule.segment.p0);
        // Bullet's capsule lies along its Y axis, centred on its origin, so the segment becomes
        // its length, a rotation from Y to the segment's direction and the midpoint as position.
        // The axis is normalized because shortestArcQuat expects unit vectors.
        btCapsuleShape cast(capsule.radius, axis.length());
        btTransform from(shortestArcQuat({0, 1, 0}, axis.normalized()), to_bt((capsule.segment.p0 + capsule.segment.p1) * 0.5f));
        // Both ends share one rotation, so the capsule only slides and does not turn on the way.
        btTransform to(from.getRotation(), from.getOrigin() + to_bt(motion));
        RawSweepHits reference;
        raw.world.convexSweepTest(&cast, from, to, reference, 0.0f);
        std::vector<std::pair<float, const Shape *>> expected;
        for (auto &[key, t] : reference.best)
            if (shapes.layer_of.at(key)->group() != 2)
                expected.emplace_back(t, shapes.layer_of.at(key));
        // Pairs sort by fraction first, which gives the nearest-first order expected of the layer.
        std::sort(expected.begin(), expected.end());
        // A room of 64 holds every hit, while 3 tests the cut: with seven hits expected, the layer
        // must return 3, and they must be the three nearest.
        for (uint32_t room : {64u, 3u}) {
            SweepQueryHit buffer[64];
            uint32_t count = layer.scene->linear_capsule_sweep(capsule, motion, SWEEP_STATICS | SWEEP_DYNAMICS | SWEEP_ALL_HITS,
                                                               nullptr, room, buffer, nullptr, NOT_GROUP_2);
            // Fatal, because the loop below uses count to index both the buffer and expected.
            ASSERT_EQ(count, std::min<size_t>(room, expected.size()));
            for (uint32_t h = 0; h < count; ++h) {
                // Only the times are compared, not the shapes, so two hits at nearly equal times
                // may come in either order.
                EXPECT_NEAR(buffer[h].t, expected[h].first, 1e-4f);
                EXPECT_NE(buffer[h].hit_shape->group(), 2);
            }
        }
        SweepQueryHit nearest;
        uint32_t one = layer.scene->linear_capsule_sweep(capsule, motion, SWEEP_STATICS | SWEEP_DYNAMICS, nullptr, 1,
                                                         &nearest, nullptr, NOT_GROUP_2);
        EXPECT_EQ(one, expected.empty() ? 0u : 1u);
        hits += int(expected.size());
    }
    EXPECT_GT(hits, 50);
}

// Cycles through upright box, turned box, sphere and capsule. Bullet's contact test gives the
// expected set for the exact queries; a second, bounds-only query in each round is checked against
// the shapes' own bounds.
TEST_F(PhysxQuery, OverlapsOfEveryKindGiveBulletsShapeSets)
{
    int found_total = 0;
    for (int i = 0; i < 120; ++i) {
        int kind = i % 4;
        std::unique_ptr<btCollisionShape> query_shape;
        btTransform place(btQuaternion::getIdentity(), to_bt(shapes.point(8.0f)));
        Vec3 center = from_bt(place.getOrigin());
        // Sizes and rotation are drawn for every kind, even one that does not use them, so each
        // round takes the same draws from the generator.
        Vec3 half{shapes.uniform(0.3f, 2.0f), shapes.uniform(0.3f, 2.0f), shapes.uniform(0.3f, 2.0f)};
        float radius = shapes.uniform(0.3f, 2.0f);
        Pose turn = shapes.pose(0.0f);
        // Column 1 of the rotation is the turned Y axis. With half.y = 0.5 the ends lie 0.5 either
        // side of the centre, 1.0 apart, which matches the 2 * half.y given to Bullet's capsule
        // below.
        Capsule capsule{{center - turn.M.column(1) * half.y, center + turn.M.column(1) * half.y}, radius};
        if (kind == 0) {
            query_shape = std::make_unique<btBoxShape>(to_bt(half));
        } else if (kind == 1) {
            query_shape = std::make_unique<btBoxShape>(to_bt(half));
            place.setBasis(to_bt(turn.M));
        } else if (kind == 2) {
            query_shape = std::make_unique<btSphereShape>(radius);
        } else {
            query_shape = std::make_unique<btCapsuleShape>(radius, 2.0f * half.y);
            place.setBasis(to_bt(turn.M));
        }
        btCollisionObject query;
        query.setCollisionShape(query_shape.get());
        query.setWorldTransform(place);
        RawContacts reference(&query);
        raw.world.contactTest(&query, reference);
        for (uint32_t groups : {0xffffffffu, NOT_GROUP_2}) {
            for (const GroupsMask *mask : {(const GroupsMask *)nullptr, &QUERY_MASK}) {
                SCOPED_TRACE(::testing::Message() << "query " << i << " kind " << kind);
                Shape *buffer[100];
                uint32_t count = 0;
                if (kind == 0)
                    count = layer.scene->overlap_aabb_shapes({center - half, center + half}, ALL_SHAPES, 100, buffer, nullptr, groups, mask, true);
                else if (kind == 1)
                    count = layer.scene->overlap_obb_shapes({center, half, turn.M}, ALL_SHAPES, 100, buffer, nullptr, groups, mask, true);
                else if (kind == 2)
                    count = layer.scene->overlap_sphere_shapes({center, radius}, ALL_SHAPES, 100, buffer, nullptr, groups, mask, true);
                else
                    count = layer.scene->overlap_capsule_shapes(capsule, ALL_SHAPES, 100, buffer, nullptr, groups, mask, true);
                std::set<const Shape *> actual(buffer, buffer + count);
                // The set drops duplicates, so a shape written twice would make it smaller than
                // count.
                EXPECT_EQ(actual.size(), count) << "each shape once";
                EXPECT_EQ(actual, visible(reference.touched, groups, mask));
                for (const Shape *shape : actual) {
                    bool exact = kind == 0 ? shape->check_overlap_aabb({center - half, center + half})
                               : kind == 1 ? shape->check_overlap_obb({center, half, turn.M})
                               : kind == 2 ? shape->check_overlap_sphere({center, radius})
                                           : shape->check_overlap_capsule(capsule);
                    EXPECT_TRUE(exact) << "the per-shape check agrees";
                }
                found_total += int(count);
            }
        }
        // Bounds only: the shapes whose own bounds meet the box.
        Bounds3 box{center - half, center + half};
        Shape *buffer[100];
        // Without the trailing arguments of the calls above, the query applies no group or mask
        // filter and stops at bounds, so the expected set is built without visible.
        uint32_t count = layer.scene->overlap_aabb_shapes(box, ALL_SHAPES, 100, buffer, nullptr);
        std::set<const Shape *> expected;
        for (auto &[shape, key] : shapes.raw_of) {
            btVector3 min, max;
            const btCollisionShape *own = key.first->getCollisionShape();
            btTransform world = key.first->getWorldTransform();
            if (own->isCompound()) {
                auto *compound = static_cast<const btCompoundShape *>(own);
                // A compound's own bounds enclose all its children, which is too coarse here. The
                // child's transform is placed in the world and the child's shape measured alone.
                world = world * compound->getChildTransform(key.second);
                own = compound->getChildShape(key.second);
            }
            own->getAabb(world, min, max);
            // Two boxes meet when their ranges overlap on all three axes. Equal ends count: a
            // shape starting at x = 2 meets a box ending at x = 2.
            if (min.x() <= box.max.x && max.x() >= box.min.x && min.y() <= box.max.y && max.y() >= box.min.y &&
                min.z() <= box.max.z && max.z() >= box.min.z)
                expected.insert(shape);
        }
        EXPECT_EQ(std::set<const Shape *>(buffer, buffer + count), expected);
    }
    EXPECT_GT(found_total, 100);
}

// Static boxes of 0.8 m along x, one every metre from x = 0, and what met them.
struct BoxRow : ::testing::Test {
    test::LayerWorld layer{{0, 0, 0}};
    std::vector<Actor *> boxes;

    void build(size_t count)
    {
        BoxShapeDesc box;
        box.dimensions = {0.4f, 0.4f, 0.4f};
        // Box i reaches from i - 0.4 to i + 0.4, leaving a gap of 0.2 m to the next, so a narrow
        // query at a whole x meets one box alone.
        for (size_t i = 0; i < count; ++i)
            boxes.push_back(layer.add(box, test::at(float(i), 0, 0), nullptr));
    }
    size_t index_of(const Shape *shape) const
    {
        // Finds the box by the address of the shape's actor. A shape from any other actor gives
        // boxes.size(), which matches no valid index.
        return size_t(std::find(boxes.begin(), boxes.end(), &shape->actor()) - boxes.begin());
    }
};

template <class T> struct CountingReport : UserEntityReport<T> {
    std::vector<T> seen;
    bool on_event(uint32_t count, T *entities) override
    {
        // Appends whatever number of entities arrives, so the total and the order hold whether the
        // hits come in one call or several.
        seen.insert(seen.end(), entities, entities + count);
        return true;
    }
};

// 150 shapes in a query that holds 100: the buffer gets 100 and not one
// more; a callback still hears all of them.
TEST_F(BoxRow, OverlapsWriteNoMoreThanTheirBuffer)
{
    build(150);
    const Bounds3 all{{-1, -1, -1}, {200, 1, 1}};
    Shape *buffer[101];
    // The buffer's own address serves as a marker that no shape can share. It is only compared,
    // never followed.
    const Shape *const guard = reinterpret_cast<const Shape *>(&buffer);
    buffer[100] = const_cast<Shape *>(guard);
    EXPECT_EQ(layer.scene->overlap_aabb_shapes(all, ALL_SHAPES, 100, buffer, nullptr), 100u);
    EXPECT_EQ(buffer[100], guard);
    EXPECT_EQ(std::set<Shape *>(buffer, buffer + 100).size(), 100u) << "each shape once";
    CountingReport<Shape *> report;
    // With a callback the return value is the full 150 and not the buffer's 100, and the slot past
    // the end must still be untouched.
    EXPECT_EQ(layer.scene->overlap_aabb_shapes(all, ALL_SHAPES, 100, buffer, &report), 150u);
    EXPECT_EQ(report.seen.size(), 150u);
    EXPECT_EQ(buffer[100], guard);
}

// Without SWEEP_ALL_HITS a sweep reports the nearest hit alone, however
// much room the buffer has.
TEST_F(BoxRow, SweepsWithoutAllHitsReportTheNearestOnly)
{
    build(5);
    // The capsule's front starts at x = -1.9 and box 0 begins at -0.4, so the first hit comes
    // after 1.5 of the 10 m, at t = 0.15. Box 4 begins at 3.6 and is met at t = 0.55, so the
    // motion reaches all five.
    const Capsule capsule{{{-2, 0, -0.05f}, {-2, 0, 0.05f}}, 0.1f};
    const Vec3 motion{10, 0, 0};
    const struct {
        const char *name;
        uint32_t flags;
        size_t hits;
    } cases[] = {
        {"nearest", SWEEP_STATICS | SWEEP_DYNAMICS, 1},
        {"all", SWEEP_STATICS | SWEEP_DYNAMICS | SWEEP_ALL_HITS, 5},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        SweepQueryHit buffer[64];
        CountingReport<SweepQueryHit> report;
        ASSERT_EQ(layer.scene->linear_capsule_sweep(capsule, motion, c.flags, nullptr, 64, buffer, &report), c.hits);
        ASSERT_EQ(report.seen.size(), c.hits);
        for (size_t h = 0; h < c.hits; ++h) {
            EXPECT_EQ(index_of(buffer[h].hit_shape), h) << "nearest first";
            // The callback must hear the same hits as the buffer holds, in the same order.
            EXPECT_EQ(report.seen[h].hit_shape, buffer[h].hit_shape);
        }
    }
}

// An actor with collision switched off is met by no query; a shape flagged
// not raycastable is left out of rays but still overlaps.
TEST_F(BoxRow, SwitchedOffActorsAndUnraycastableShapesAreNotMet)
{
    build(3);
    boxes[1]->raise_actor_flag(ACTOR_DISABLE_COLLISION);
    boxes[2]->shape(0)->raise_flag(SHAPE_DISABLE_RAYCASTING);
    const struct {
        size_t box;
        bool ray, overlap;
    } cases[] = {{0, true, true}, {1, false, false}, {2, false, true}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.box);
        const float x = float(c.box);
        LayerRayHits rays;
        // The ray runs from z = 5 down to z = -5 through the middle of one box, so the neighbours
        // cannot add a hit.
        layer.scene->raycast_all_shapes({{x, 0, 5}, {0, 0, -1}}, rays, ALL_SHAPES, 0xffffffffu, 10.0f);
        EXPECT_EQ(rays.hits.size(), c.ray ? 1u : 0u);
        Shape *buffer[4];
        const uint32_t met = layer.scene->overlap_sphere_shapes({{x, 0, 0}, 0.1f}, ALL_SHAPES, 4, buffer, nullptr);
        EXPECT_EQ(met, c.overlap ? 1u : 0u);
    }
}

// What a shape's setters change after it was made reaches the next query:
// its group, its material, a flag cleared again, a shape added to or
// released from its actor.
TEST_F(BoxRow, ShapeChangesAfterMakingReachTheNextQuery)
{
    build(5);
    boxes[0]->shape(0)->set_group(2);
    boxes[1]->shape(0)->set_material_index(3);
    boxes[2]->shape(0)->raise_flag(SHAPE_DISABLE_RAYCASTING);
    boxes[2]->shape(0)->clear_flag(SHAPE_DISABLE_RAYCASTING);
    BoxShapeDesc above;
    // This small box spans z = 0.9 to 1.1, clear of the large one that ends at 0.4, so a ray from
    // above crosses both and box 3 counts two hits.
    above.dimensions = {0.1f, 0.1f, 0.1f};
    above.local_pose = test::at(0, 0, 1);
    boxes[3]->create_shape(above);
    BoxShapeDesc spare = above;
    // The added shape is released first, so shape(0) on the next line is the original box. With
    // both gone the actor stays in the scene without shapes, and row 4 expects no hits.
    boxes[4]->release_shape(*boxes[4]->create_shape(spare));
    boxes[4]->release_shape(*boxes[4]->shape(0));
    const uint32_t NO_GROUP_2 = ~(1u << 2);
    const struct {
        size_t box;
        size_t rays, overlaps;
        // Compared only inside the loop over ray hits, so the value has no effect in rows 0 and 4,
        // which expect none.
        uint16_t material;
    } cases[] = {{0, 0, 0, 0}, {1, 1, 1, 3}, {2, 1, 1, 0}, {3, 2, 2, 0}, {4, 0, 0, 0}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.box);
        const float x = float(c.box);
        LayerRayHits rays;
        layer.scene->raycast_all_shapes({{x, 0, 5}, {0, 0, -1}}, rays, ALL_SHAPES, NO_GROUP_2, 10.0f);
        EXPECT_EQ(rays.hits.size(), c.rays);
        for (const auto &[shape, hit] : rays.hits)
            EXPECT_EQ(hit.material_index, c.material);
        Shape *buffer[4];
        // Tall enough to take in the small box at z = 1, and 0.2 m wide, so it stays clear of the
        // neighbouring boxes, whose nearest faces are 0.6 m from x.
        const Bounds3 column{{x - 0.1f, -0.1f, -1}, {x + 0.1f, 0.1f, 2}};
        EXPECT_EQ(layer.scene->overlap_aabb_shapes(column, ALL_SHAPES, 4, buffer, nullptr, NO_GROUP_2), c.overlaps);
    }
}

} // namespace
} // namespace vko::px
