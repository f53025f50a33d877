/*
 * Checks the scene node from the header: lazy world updates, linking, channels, world-space
 * setters, bounds queries, cloning, render copies and loading from a file. The tests build objects
 * on the stack, change local matrices or links, and then call update_animation by hand, so each
 * test chooses the update order itself. Three observers recur: the transform version (did a
 * recomputation happen), the dirty flag (is one pending) and the world getters (what the last one
 * produced). Exact comparison is used where a value should be stored untouched, a tolerance where
 * it went through arithmetic. The file tests share a fixture that writes records into an archive
 * in memory and loads them into a database.
 */
#include "veskox/scene/object3d.h"

#include "tests/support/errortext.h"
#include "tests/support/memoryarchive.h"
#include "tests/support/objectfile.h"
#include "tests/support/scenerecords.h"
#include "veskox/channels/constcontroller.h"
#include "veskox/device/renderingenvironment.h"
#include "veskox/persistent/clonemanager.h"
#include "veskox/persistent/objectdatabase.h"
#include "veskox/render/model.h"
#include "veskox/scene/renderstatefreezer.h"
#include "veskox/vesko.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

// Records name only the fields that differ from their defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

using namespace vko::testing;
using vko::GQuat;
using vko::Matrix4;
using vko::Object3D;
using vko::Vector3;

// Turned by angle (radians) about a unit axis, scaled, then moved.
Matrix4 transform(const Vector3 &axis, float angle, const Vector3 &at, float scale = 1.0f)
{
    // The scale multiplies the three axis rows only, and the translation is set afterwards, so the
    // position is never scaled: scale 2 at (10, 0, 0) gives axes of length 2 and still row 3 =
    // (10, 0, 0).
    GQuat q;
    q.set_axis_angle(axis, angle);
    Matrix4 m;
    q.to_matrix(m);
    for (int i = 0; i < 3; ++i)
        m.set_row(i, m.row(i) * scale);
    m.set_translation(at);
    return m;
}

// The tolerance is absolute and applies to each element. The checks do not stop at the first
// failure, so one run shows every element that is off.
void expect_near(const Matrix4 &a, const Matrix4 &b, float tolerance = 1e-5f)
{
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j)
            EXPECT_NEAR(a.m[i][j], b.m[i][j], tolerance) << "element [" << i << "][" << j << "]";
}

// Looser than the matrix version by default, as positions are larger than axis components and lose
// more to rounding.
void expect_near(const Vector3 &a, const Vector3 &b, float tolerance = 1e-4f)
{
    EXPECT_NEAR(a.x, b.x, tolerance);
    EXPECT_NEAR(a.y, b.y, tolerance);
    EXPECT_NEAR(a.z, b.z, tolerance);
}

// The class declares a copy constructor and so has no implicit move: unless the compiler elides
// it, the return is a copy. A copy does not take the parent, which costs nothing here since a
// fresh object has neither parent nor children.
Object3D named(const char *name)
{
    Object3D object;
    object.set_name(vko::idstring(name));
    return object;
}

TEST(Object3D, ANewObjectIsDirtyUntilItsFirstUpdate)
{
    Object3D object;
    EXPECT_TRUE(object.local_matrix() == Matrix4::identity());
    EXPECT_TRUE(object.world_matrix() == Matrix4::identity());
    // Both matrices already hold the identity, yet version 0 and the dirty flag mean nothing has
    // been computed. The first update therefore counts as a change and gives version 1, even
    // though the values stay the same.
    EXPECT_EQ(object.transform_version(), 0u);
    EXPECT_TRUE(object.dirty());
    EXPECT_TRUE(object.is_kind_of(Object3D::TYPE_ID));
    EXPECT_TRUE(object.is_kind_of(0x0024AA91));
    EXPECT_TRUE(object.is_kind_of(vko::Animatable::TYPE_ID));
    EXPECT_TRUE(object.is_kind_of(0x2EB43C77));
    EXPECT_TRUE(object.is_kind_of(0x63BE3013));
    EXPECT_FALSE(object.is_kind_of(0x46BF31A7));

    object.update_animation();
    EXPECT_EQ(object.transform_version(), 1u);
    EXPECT_FALSE(object.dirty());
    object.update_animation();
    EXPECT_EQ(object.transform_version(), 1u) << "a still object keeps its version";
}

// The versions carry a parent's change to a child that is not dirty itself.
TEST(Object3D, AChildRecomputesWhenItsParentsVersionMoves)
{
    Object3D parent, child;
    parent.set_local_matrix(transform(Vector3(0, 0, 1), 0.5f, Vector3(10, 0, 0), 2.0f));
    // The parent goes first because the child multiplies by the parent's world matrix as it
    // stands; in the other order it would use the identity.
    parent.update_animation();
    child.set_local_matrix(transform(Vector3(1, 0, 0), 0.25f, Vector3(0, 3, 0)));
    ASSERT_TRUE(child.link(&parent));
    child.update_animation();
    expect_near(child.world_matrix(), child.local_matrix() * parent.world_matrix());
    EXPECT_EQ(child.parent_version_seen(), parent.transform_version());
    const uint32_t version = child.transform_version();

    // Only row 3 of the parent changes, its turn and its scale of 2 stay. Nothing is written to
    // the child, so the version it saw last is the sole sign that its world matrix is out of date.
    parent.set_local_position(Vector3(-4, 5, 6));
    parent.update_animation();
    EXPECT_FALSE(child.dirty());
    child.update_animation();
    EXPECT_EQ(child.transform_version(), version + 1);
    expect_near(child.world_matrix(), child.local_matrix() * parent.world_matrix());
    // Compared exactly: the update sets the fourth column to (0, 0, 0, 1), so rounding in the
    // product cannot creep in and build up down a deep tree.
    EXPECT_EQ(child.world_matrix().m[3][3], 1.0f);
    EXPECT_EQ(child.world_matrix().m[0][3], 0.0f);
}

TEST(Object3D, LinkingKeepsTheOrderAndTheTree)
{
    Object3D root = named("root"), a = named("a"), b = named("b"), c = named("c");
    ASSERT_TRUE(a.link(&root));
    ASSERT_TRUE(b.link(&root));
    ASSERT_TRUE(c.link(&b));
    EXPECT_EQ(root.children(), (std::vector<Object3D *>{&a, &b}));

    // The object leaves the list and is appended again, so [a, b] becomes [b, a]. Code that relies
    // on sibling order must not relink to the same parent as if that did nothing.
    ASSERT_TRUE(a.link(&root));
    EXPECT_EQ(root.children(), (std::vector<Object3D *>{&b, &a})) << "a link to the same parent moves to the end";
    EXPECT_EQ(c.root(), &root);
    // The walk starts at the object itself, which makes an object its own descendant, and a null
    // ancestor is never matched, not even by going past the root.
    struct Case { const Object3D *object, *ancestor; bool descends; };
    for (const Case &k : {Case{&c, &c, true}, Case{&c, &b, true}, Case{&c, &root, true}, Case{&c, &a, false},
                          Case{&root, &c, false}, Case{&a, nullptr, false}}) {
        SCOPED_TRACE(k.object->name().s() + " from " + (k.ancestor ? k.ancestor->name().s() : "none"));
        EXPECT_EQ(Object3D::descends_from(k.object, k.ancestor), k.descends);
    }

    // A parent below the object would make a ring: refused, nothing moves.
    for (Object3D *below : {&b, &c}) {
        SCOPED_TRACE(below->name().c_str());
        // Clears the dirty flag, so that the check below can tell a refused link from one that
        // marked the object before giving up.
        root.update_animation();
        EXPECT_FALSE(root.link(below));
        EXPECT_EQ(root.parent(), nullptr);
        EXPECT_FALSE(root.dirty());
        EXPECT_EQ(root.children(), (std::vector<Object3D *>{&b, &a}));
    }
    // The refusal comes before the old parent is left: b stays under root instead of ending up
    // without a parent.
    EXPECT_FALSE(b.link(&c));
    EXPECT_EQ(b.parent(), &root);

    ASSERT_TRUE(b.link(&b)) << "linking to itself leaves it without a parent";
    EXPECT_EQ(b.parent(), nullptr);
    EXPECT_EQ(root.children(), (std::vector<Object3D *>{&a}));
    // Losing the parent changes the world matrix although the local one is untouched, so a
    // recomputation is due.
    EXPECT_TRUE(b.dirty());
    ASSERT_TRUE(a.link(nullptr));
    EXPECT_TRUE(root.children().empty());

    // Unlinking a root changes nothing at all, not even dirty.
    a.update_animation();
    // At this point a is already a root and up to date, so a flag set here could only come from
    // unlink itself. Below, c still hangs under b, and the same call has to mark it.
    a.unlink();
    EXPECT_FALSE(a.dirty());
    c.update_animation();
    c.unlink();
    EXPECT_TRUE(c.dirty());
    EXPECT_TRUE(b.children().empty());
}

// Channels that hold nearly still neither move the object nor bump its
// version; q and -q are one rotation.
TEST(Object3D, ChannelsApplyOnlyRealChanges)
{
    // The object keeps the addresses of the channels, so writing to position.value or
    // rotation.value later changes what its next update reads. Declared before the object, the
    // channels also outlive it.
    vko::ConstVector3Controller position;
    vko::ConstRotationController rotation;
    Object3D object;
    object.set_controller(0, &position);
    object.set_controller(1, &rotation);
    position.value = Vector3(1, 2, 3);
    // A quaternion holds the half angle: sin 0.3 and cos 0.3 make a turn of 0.6 radians about z.
    rotation.value = GQuat(0, 0, std::sin(0.3f), std::cos(0.3f));
    object.update_animation();
    EXPECT_EQ(object.local_position(), Vector3(1, 2, 3));
    Matrix4 turned;
    rotation.value.to_matrix(turned);
    turned.set_translation(Vector3(1, 2, 3));
    EXPECT_TRUE(object.local_matrix() == turned);

    // The cases run in order on one object, and each starts from what was last applied, not last
    // offered. Position x 1.005 is ignored and 1 stays, so 1.025 is then a step of 0.025.
    // Reordering the rows changes what they test. They place the position threshold between 0.005
    // and about 0.02, and the rotation threshold between 5e-6 and 1e-4.
    const struct Case {
        const char *what;
        Vector3 position;
        GQuat rotation;
        bool applied;
    } cases[] = {
        {"position moved by 0.005", Vector3(1.005f, 2, 3), rotation.value, false},
        {"position moved by 0.02", Vector3(1.025f, 2, 3), rotation.value, true},
        {"position moved by -0.02 in z", Vector3(1.025f, 2, 2.98f), rotation.value, true},
        {"the same rotation negated", Vector3(1.025f, 2, 2.98f), -rotation.value, false},
        {"rotation moved by 5e-6", Vector3(1.025f, 2, 2.98f), rotation.value + GQuat(5e-6f, 0, 0, 0), false},
        {"rotation moved by 1e-4", Vector3(1.025f, 2, 2.98f), rotation.value + GQuat(1e-4f, 0, 0, 0), true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const Vector3 before = object.local_position();
        const uint32_t version = object.transform_version();
        position.value = c.position;
        rotation.value = c.rotation;
        object.update_animation();
        EXPECT_EQ(object.transform_version(), version + (c.applied ? 1 : 0));
        if (!c.applied) {
            // An ignored value must not seep in: if small steps were stored without a new version,
            // the children would never learn of the drift.
            EXPECT_EQ(object.local_position(), before);
        }
    }
    EXPECT_EQ(object.local_position(), Vector3(1.025f, 2, 2.98f));
}

// Setters write the local matrix; the world getters show the old transform
// until the next update, which puts the object where the setter said.
TEST(Object3D, WorldSettersTakeEffectAtTheNextUpdate)
{
    Object3D parent, child;
    // Turned, moved and scaled by 2.5, so a setter that undid only part of the parent's transform
    // would miss the target.
    parent.set_local_matrix(transform(Vector3(0.6f, 0, 0.8f), 1.1f, Vector3(5, -2, 7), 2.5f));
    parent.update_animation();
    child.set_local_matrix(transform(Vector3(0, 1, 0), -0.4f, Vector3(1, 1, 1)));
    child.link(&parent);
    child.update_animation();
    const Vector3 old_position = child.position();

    // The world position is converted through the parent and written to the local translation at
    // once; the world matrix is left alone, which is why the two getters disagree until the
    // update.
    child.set_position(Vector3(3, 4, 5));
    EXPECT_EQ(child.position(), old_position);
    EXPECT_NE(child.local_position(), Vector3(1, 1, 1)) << "the local translation already moved";
    child.update_animation();
    expect_near(child.position(), Vector3(3, 4, 5));

    GQuat q;
    q.set_axis_angle(Vector3(0, 0, 1), 0.7f);
    // The rotation asked for is the whole world rotation, without scale. Under a parent scaled by
    // 2.5 the local axes must shrink to length 0.4 to make the world axes unit length, and the
    // world position has to survive.
    child.set_rotation(q);
    child.update_animation();
    Matrix4 expected;
    q.to_matrix(expected);
    expected.set_translation(Vector3(3, 4, 5));
    expect_near(child.world_matrix(), expected, 1e-4f);

    child.set_local_position(Vector3(0, 0, 1));
    EXPECT_EQ(child.local_position(), Vector3(0, 0, 1));
    EXPECT_TRUE(child.dirty());
    // Replaces the axis rows outright, so the length of 0.4 left by the world setter is gone,
    // while the translation just set stays.
    child.set_local_rotation(q);
    Matrix4 rows;
    q.to_matrix(rows);
    rows.set_translation(Vector3(0, 0, 1));
    EXPECT_TRUE(child.local_matrix() == rows);

    // A root takes a world matrix as its local one.
    Object3D root;
    const Matrix4 m = transform(Vector3(1, 0, 0), 0.3f, Vector3(9, 8, 7));
    // Without a parent there is nothing to divide out, so the matrix arrives bit for bit, before
    // any update.
    root.set_world_matrix(m);
    EXPECT_TRUE(root.local_matrix() == m);
}

TEST(Object3D, RotationsConvertThroughTheWorldRotation)
{
    Object3D object;
    object.set_local_matrix(transform(Vector3(0, 0, 1), 1.5707964f, Vector3(1, 2, 3), 2.0f));
    object.update_animation();
    // Traced: (1, 0, 0) is scaled to (2, 0, 0), turned a quarter about z to (0, 2, 0), then moved
    // by (1, 2, 3) to (1, 4, 3).
    expect_near(object.to_world(Vector3(1, 0, 0)), Vector3(1, 4, 3));
    expect_near(object.to_local(Vector3(1, 4, 3)), Vector3(1, 0, 0));

    GQuat r;
    r.set_axis_angle(Vector3(0, 0, 1), 1.5707964f);
    GQuat q;
    q.set_axis_angle(Vector3(1, 0, 0), 0.5f);
    // The object's rotation stands on the left of the product; swapping the factors gives a
    // different rotation, as the two axes differ.
    const GQuat world = object.to_world(q), expected = r * q;
    // q and -q are the same rotation, so the sign of the dot product says nothing; a magnitude of
    // 1 means the rotations agree.
    EXPECT_NEAR(std::fabs(world.dot(expected)), 1.0f, 1e-6f);
    const GQuat back = object.to_local(world);
    EXPECT_NEAR(std::fabs(back.dot(q)), 1.0f, 1e-6f);
    EXPECT_NEAR(std::fabs(object.rotation().dot(r)), 1.0f, 1e-6f) << "the scale is not part of the rotation";
}

TEST(Object3D, BoundingVolumeQueries)
{
    // A plain object has no volume: every point is inside, and the distance
    // is the distance to its position.
    Object3D plain;
    plain.set_local_matrix(transform(Vector3(0, 0, 1), 0.9f, Vector3(1, 2, 3)));
    plain.update_animation();
    for (const Vector3 &p : {Vector3(0, 0, 0), Vector3(1e6f, -1e6f, 3), Vector3(1, 2, 3)}) {
        EXPECT_TRUE(plain.inside_bv(p));
        EXPECT_TRUE(plain.inside_oobb(p));
        EXPECT_TRUE(plain.inside_bs(p));
    }
    // The offset from the position (1, 2, 3) is (3, 4, 0), whose length is 5.
    EXPECT_NEAR(plain.distance_to_bounding_volume(Vector3(4, 6, 3)), 5.0f, 1e-5f);

    // A model's box from (-1, -2, -3) to (1, 2, 3) and a sphere of radius 2,
    // turned a quarter about z and moved to (10, 0, 0): local x is world y.
    vko::Model model;
    model.bounding_volume = {Vector3(-1, -2, -3), Vector3(1, 2, 3), 2.0f,
                             vko::BoundingVolume::BOX_VALID | vko::BoundingVolume::SPHERE_VALID};
    model.set_local_matrix(transform(Vector3(0, 0, 1), 1.5707964f, Vector3(10, 0, 0)));
    // The queries go through the world matrix as it stands, so without this update the box would
    // still sit unturned at the origin.
    model.update_animation();
    const struct Case {
        Vector3 p;
        bool box, sphere;
    } cases[] = {
        {Vector3(10, 0, 0), true, true},
        {Vector3(10, 0.9f, 0), true, true},   // local (0.9, 0, 0)
        {Vector3(10, 1.1f, 0), false, true},  // local x past the box
        {Vector3(8.5f, 0, 0), true, true},    // local (0, 1.5, 0)
        {Vector3(10, 0, 2.5f), true, false},  // in the box, out of the sphere
        {Vector3(10, 0, 3.5f), false, false},
    };
    // With both shapes valid, a point is inside the volume only when it is inside both. The point
    // (10, 0, 2.5) shows the difference: 2.5 is within the box's 3 in z but beyond the radius of
    // 2.
    for (const Case &c : cases) {
        SCOPED_TRACE(::testing::Message() << c.p.x << " " << c.p.y << " " << c.p.z);
        EXPECT_EQ(model.inside_oobb(c.p), c.box);
        EXPECT_EQ(model.inside_bs(c.p), c.sphere);
        EXPECT_EQ(model.inside_bv(c.p), c.box && c.sphere);
    }
    const vko::OOBB box = model.world_oobb();
    expect_near(box.center(), Vector3(10, 0, 0));
    // The half extents stay in the box's own axes; the turn shows only in the axes, with local x
    // now along world y.
    EXPECT_EQ(box.half_extents, Vector3(1, 2, 3));
    expect_near(box.axis(0), Vector3(0, 1, 0));
    // Measured to the box, whose top is at z = 3: 7 - 3 = 4. The sphere of radius 2 would give 5.
    // A point inside is at distance 0, not negative.
    EXPECT_NEAR(model.distance_to_bounding_volume(Vector3(10, 0, 7)), 4.0f, 1e-5f);
    EXPECT_NEAR(model.distance_to_bounding_volume(Vector3(10, 0.5f, 0)), 0.0f, 1e-6f);
}

TEST(Object3D, DestroyingAParentLeavesTheChildrenAsRoots)
{
    Object3D child;
    {
        // The inner scope destroys the parent while the child lives on, so a parent pointer left
        // behind in the child would dangle.
        Object3D parent;
        parent.set_local_position(Vector3(5, 0, 0));
        parent.update_animation();
        child.link(&parent);
        child.update_animation();
    }
    EXPECT_EQ(child.parent(), nullptr);
    EXPECT_TRUE(child.dirty());
    EXPECT_EQ(child.position(), Vector3(5, 0, 0)) << "kept until the next update";
    // The child's own local matrix was the identity all along, so as a root it falls back to the
    // origin: the offset of 5 belonged to the parent.
    child.update_animation();
    EXPECT_EQ(child.position(), Vector3(0, 0, 0));
}

TEST(Object3D, UpdatingWithAncestorsStartsAtTheRoot)
{
    Object3D root, middle, leaf;
    middle.link(&root);
    leaf.link(&middle);
    root.set_local_position(Vector3(1, 0, 0));
    middle.set_local_position(Vector3(0, 2, 0));
    leaf.set_local_position(Vector3(0, 0, 3));
    // No object has been updated yet. Going root, middle, leaf adds (1, 0, 0), (0, 2, 0) and (0,
    // 0, 3); starting at the leaf would multiply by parents that are still the identity. A version
    // of 1 above the leaf shows that each was computed just once.
    leaf.update_with_ancestors();
    EXPECT_EQ(leaf.position(), Vector3(1, 2, 3));
    EXPECT_EQ(root.transform_version(), 1u);
    EXPECT_EQ(middle.transform_version(), 1u);
}

TEST(Object3D, TakingThePlaceOfAnotherObject)
{
    vko::ConstVector3Controller channel;
    Object3D root = named("root"), first = named("first"), placeholder = named("placeholder"), last = named("last");
    Object3D child_a = named("a"), child_b = named("b"), instance = named("instance");
    first.link(&root);
    placeholder.link(&root);
    last.link(&root);
    child_a.link(&placeholder);
    child_b.link(&placeholder);
    placeholder.set_controller(0, &channel);
    placeholder.set_local_matrix(transform(Vector3(0, 1, 0), 0.2f, Vector3(1, 2, 3)));
    placeholder.update_animation();

    instance.take_place_of(placeholder);
    EXPECT_STREQ(instance.name().c_str(), "placeholder");
    EXPECT_EQ(instance.controller(0), &channel);
    // The placeholder keeps its own matrices and version after the handover, so they can still
    // serve as the expected values.
    EXPECT_TRUE(instance.local_matrix() == placeholder.local_matrix());
    EXPECT_TRUE(instance.world_matrix() == placeholder.world_matrix());
    EXPECT_EQ(instance.transform_version(), placeholder.transform_version());
    EXPECT_EQ(instance.dirty(), placeholder.dirty());
    EXPECT_EQ(root.children(), (std::vector<Object3D *>{&first, &last, &instance})) << "appended, not in place";
    // The children move over in their old order and point to their new parent; the placeholder
    // keeps none, so destroying it cannot detach them.
    EXPECT_EQ(instance.children(), (std::vector<Object3D *>{&child_a, &child_b}));
    EXPECT_EQ(child_b.parent(), &instance);
    EXPECT_EQ(placeholder.parent(), nullptr);
    EXPECT_TRUE(placeholder.children().empty());
}

TEST(Object3D, OrientsFromATarget)
{
    // First row traced: z is position minus target, normalised, (0, 0, 1); x = up × z = (0, 1, 0)
    // × (0, 0, 1) = (1, 0, 0); y = z × x = (0, 1, 0).
    const struct Case {
        const char *what;
        Vector3 position, target, up;
        Vector3 x, y, z;
    } cases[] = {
        {"looking down -z from above", Vector3(0, 0, 10), Vector3(0, 0, 0), Vector3(0, 1, 0), Vector3(1, 0, 0),
         Vector3(0, 1, 0), Vector3(0, 0, 1)},
        {"from the side", Vector3(5, 0, 0), Vector3(0, 0, 0), Vector3(0, 0, 1), Vector3(0, 1, 0),
         Vector3(0, 0, 1), Vector3(1, 0, 0)},
        // up along z: x becomes the axis of up's smallest component (x)
        {"up parallel to the view", Vector3(0, 0, 10), Vector3(0, 0, 0), Vector3(0, 0, 1), Vector3(1, 0, 0),
         Vector3(0, 1, 0), Vector3(0, 0, 1)},
        {"up parallel, smallest component y", Vector3(3, 0, 4), Vector3(0, 0, 0), Vector3(3, 1e-5f, 4),
         Vector3(0, 1, 0), Vector3(-0.8f, 0, 0.6f), Vector3(0.6f, 0, 0.8f)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Object3D object;
        object.set_local_position(c.position);
        // Clears the dirty flag, so the check after the call shows that orienting marks the object
        // by itself.
        object.update_animation();
        object.orient_from_target(c.target, c.up);
        EXPECT_TRUE(object.dirty());
        // In the last row up is only nearly parallel to the view. Normalising the tiny cross
        // product would give about (0.8, 0, -0.6), mostly rounding noise for closer inputs; the
        // fallback axis (0, 1, 0) is expected instead, so the parallel test needs a margin.
        expect_near(object.local_matrix().row(0), c.x, 1e-5f);
        expect_near(object.local_matrix().row(1), c.y, 1e-5f);
        expect_near(object.local_matrix().row(2), c.z, 1e-5f);
        EXPECT_EQ(object.local_position(), c.position);
    }
}

TEST(Object3D, ClonesCopyTheWholeSubtree)
{
    Object3D above = named("above"), root = named("root"), a = named("a"), b = named("b"), c = named("c");
    root.link(&above);
    a.link(&root);
    b.link(&root);
    c.link(&b);
    root.set_local_position(Vector3(1, 0, 0));
    c.set_local_position(Vector3(0, 0, 2));
    // Parents come before children in this list, so one pass leaves every world matrix current.
    // The clone comparison further down depends on that.
    for (Object3D *o : {&above, &root, &a, &b, &c})
        o->update_animation();

    vko::CloneManager clones;
    const auto &set = *clones.find_set(clones.clone({&root}));
    // The four are root, a, b and c. Cloning goes down the children and not up to the parent, so
    // above is not copied, and the copied root has no parent.
    ASSERT_EQ(set.size(), 4u);
    auto *copy = dynamic_cast<Object3D *>(set.front().object);
    ASSERT_NE(copy, nullptr);
    ASSERT_NE(copy, &root);
    EXPECT_STREQ(copy->name().c_str(), "root");
    EXPECT_EQ(copy->parent(), nullptr);
    ASSERT_EQ(copy->children().size(), 2u);
    EXPECT_STREQ(copy->children()[0]->name().c_str(), "a");
    Object3D *copy_b = copy->children()[1];
    EXPECT_NE(copy_b, &b);
    EXPECT_EQ(copy_b->parent(), copy);
    ASSERT_EQ(copy_b->children().size(), 1u);
    EXPECT_EQ(copy_b->children()[0]->parent(), copy_b);
    // The copy has had no update: its world matrix comes over with the rest, so it stands at (1,
    // 0, 2) straight away.
    EXPECT_TRUE(copy_b->children()[0]->world_matrix() == c.world_matrix());
    EXPECT_EQ(root.children(), (std::vector<Object3D *>{&a, &b})) << "the source keeps its own";
    EXPECT_EQ(above.children(), (std::vector<Object3D *>{&root}));
}

// Under a deferred environment the render side reads copies that only the
// freezer's flush brings up to date; otherwise it reads the object itself.
TEST(Object3D, TheRenderSideReadsItsCopyWhenDeferred)
{
    vko::RenderStateFreezer freezer(true);
    Object3D direct;
    std::unique_ptr<Object3D> deferred;
    {
        // Whether an object gets render copies is settled while it is constructed. The environment
        // is gone before the first update, and the object built inside still behaves as deferred,
        // while the one built outside does not.
        vko::RenderingEnvironment environment(true);
        deferred = std::make_unique<Object3D>();
    }
    for (Object3D *o : {&direct, deferred.get()}) {
        o->set_local_position(Vector3(4, 5, 6));
        o->update_animation();
    }
    // The addresses are compared, not the values: without deferral there is no second matrix that
    // could lag.
    EXPECT_EQ(&direct.render_world_matrix(), &direct.world_matrix());
    EXPECT_EQ(direct.render_transform_version(), 1u);
    EXPECT_TRUE(deferred->render_world_matrix() == Matrix4::identity());
    EXPECT_EQ(deferred->render_transform_version(), 0u);

    freezer.flush(false);
    EXPECT_EQ(deferred->render_world_matrix().translation(), Vector3(4, 5, 6));
    EXPECT_EQ(deferred->render_transform_version(), 1u);

    // Removed from the queue when destroyed: the flush finds nothing stale.
    deferred->set_local_position(Vector3(0, 0, 0));
    // This change puts the object back in the freezer's queue, so its destruction happens with a
    // flush still pending.
    deferred->update_animation();
    deferred.reset();
    freezer.flush(false);
}

// Gives each test a database of its own. The root is declared first, so it exists before the
// database and is destroyed after it.
struct Object3DFile : ::testing::Test {
    vko::Vesko root;
    vko::ObjectDatabase database;

    // Returns the text of the error raised while loading, or "(nothing raised)", so success and
    // failure are both checked by comparing strings.
    std::string load(const std::vector<ObjectRecord> &records)
    {
        return message_of([&] {
            vko::Archive in = file_archive(object_file(records), "scene.vesko");
            database.load_content(in);
        });
    }
    // Throws on an index past the end or on an object of another class, which ends the test
    // instead of reading through a bad pointer.
    Object3D &object(size_t index) { return dynamic_cast<Object3D &>(*database.objects().at(index)); }
};

// A child written before its parent links once every reference is known;
// siblings keep their file order. Its world matrix is computed from the
// parent's not yet computed one and corrected at its next update.
TEST_F(Object3DFile, ChildrenBeforeTheirParentLinkInFileOrder)
{
    Matrix4 moved;
    moved.set_translation(Vector3(0, 0, 5));
    Matrix4 offset;
    offset.set_translation(Vector3(1, 0, 0));
    // The parent, id 9, is written last, so both children refer to an object that does not exist
    // yet when they are read.
    const std::vector<ObjectRecord> records = {
        {Object3D::TYPE_ID, 7, object3d_record("second", {.local = offset, .parent = 9})},
        {Object3D::TYPE_ID, 8, object3d_record("first", {.parent = 9})},
        {Object3D::TYPE_ID, 9, object3d_record("root", {.local = moved})},
    };
    ASSERT_EQ(load(records), "(nothing raised)");
    Object3D &second = object(0), &first = object(1), &root_object = object(2);
    EXPECT_EQ(root_object.children(), (std::vector<Object3D *>{&second, &first}));
    EXPECT_EQ(second.parent(), &root_object);
    EXPECT_EQ(second.position(), Vector3(1, 0, 0)) << "computed before the parent's";
    EXPECT_EQ(root_object.position(), Vector3(0, 0, 5));
    // Loading computed the parent's world matrix after the child had looked at it, so the versions
    // differ and the update adds the parent's (0, 0, 5) to the child's (1, 0, 0).
    second.update_animation();
    EXPECT_EQ(second.position(), Vector3(1, 0, 5));
    // Saving numbers the objects anew, in list order.
    const std::vector<ObjectRecord> renumbered = {
        {Object3D::TYPE_ID, 1, object3d_record("second", {.local = offset, .parent = 3})},
        {Object3D::TYPE_ID, 2, object3d_record("first", {.parent = 3})},
        {Object3D::TYPE_ID, 3, object3d_record("root", {.local = moved})},
    };
    // The whole file is compared as bytes. Ids 7, 8 and 9 become 1, 2 and 3, and the parent
    // references must follow, from 9 to 3.
    EXPECT_EQ(saved_object_file({database.objects().begin(), database.objects().end()}), object_file(renumbered));
}

TEST_F(Object3DFile, APivotThatIsNotTheIdentityIsRefused)
{
    // The comparison has no tolerance: 1.0000001f is the float next above 1, and 1e-30 is refused
    // as well. The fourth column counts too, as the entry at [2][3] shows.
    const struct Case {
        int row, column;
        float value;
    } cases[] = {{0, 0, 1.0000001f}, {3, 1, 1e-30f}, {2, 3, -0.0001f}, {1, 1, 0.0f}};
    for (const Case &c : cases) {
        SCOPED_TRACE(::testing::Message() << "[" << c.row << "][" << c.column << "] = " << c.value);
        Matrix4 pivot;
        pivot.m[c.row][c.column] = c.value;
        EXPECT_EQ(load({{Object3D::TYPE_ID, 1, object3d_record("crate", {.pivot = pivot})}}),
                  "Non-identity pivot in object crate");
        // A refused load leaves no objects behind, so the next case can use the same database.
        EXPECT_TRUE(database.objects().empty());
    }
    // Negative zero compares equal to zero: still the identity.
    Matrix4 signed_zero;
    // The bits differ from those of +0, so comparing the pivot as raw memory would wrongly refuse
    // this file.
    signed_zero.m[0][1] = -0.0f;
    EXPECT_EQ(load({{Object3D::TYPE_ID, 1, object3d_record("crate", {.pivot = signed_zero})}}), "(nothing raised)");
}

TEST_F(Object3DFile, ARecordTooShortNamesTheObject)
{
    // The parent's reference id comes last in the record, so dropping two bytes cuts into it. The
    // name has been read by then, which lets the message say 'crate'.
    const std::string whole = object3d_record("crate");
    EXPECT_EQ(load({{Object3D::TYPE_ID, 1, whole.substr(0, whole.size() - 2)}}),
              "Archive::checked_read() Attempt to read past end of archive 'scene.vesko' in the record of 'crate' "
              "(type id ffcd100)");
    EXPECT_TRUE(database.objects().empty());
}

} // namespace
