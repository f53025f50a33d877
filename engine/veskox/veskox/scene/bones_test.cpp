// Skinning matrices of a skin loaded with its bones: the bind pose gives
// identities, updates recompute only what moved and count it in the
// version, the root and the blend weight act on every bone, and copies
// follow their own bones.

#include "veskox/scene/bones.h"

#include "tests/support/mathcheck.h"
#include "tests/support/memoryarchive.h"
#include "tests/support/objectfile.h"
#include "tests/support/scenerecords.h"
#include "veskox/persistent/clonemanager.h"
#include "veskox/persistent/objectdatabase.h"
#include "veskox/scene/object3d.h"
#include "veskox/vesko.h"

#include <gtest/gtest.h>

#include <memory>

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

using namespace vko::testing;
using vko::Matrix4;
using vko::Vector3;

enum Id : uint32_t { ROOT = 1, HIP, KNEE, FOOT, SKIN };

Matrix4 transform(float a, float b, float c, const Vector3 &t)
{
    Matrix4 m;
    m.set_euler(a, b, c);
    m.set_translation(t);
    return m;
}

Matrix4 inverse(Matrix4 m)
{
    m.invert();
    return m;
}

// A leg of three bones under a root. The skin's bind matrices are the
// inverse world matrices of the bones, so the loaded pose skins to nothing.
struct Leg : ::testing::Test {
    vko::Vesko vesko;
    vko::ObjectDatabase database;
    const Matrix4 root_local = transform(0, 0, 0.5f, {0, 0, 1});
    const Matrix4 hip_local = transform(0.2f, 0, 0, {0, 0, -0.2f});
    const Matrix4 knee_local = transform(0, 0.7f, 0, {0, 0, -0.5f});
    const Matrix4 foot_local = transform(0, -0.3f, 0.1f, {0, 0, -0.5f});
    bool with_root = false;

    std::string skin_record()
    {
        const Matrix4 hip = hip_local * root_local;
        const Matrix4 knee = knee_local * hip;
        const Matrix4 foot = foot_local * knee;
        RecordBody body;
        body.u32(2).u32(2).u32(0).u32(1).u32(2).u32(2).u32(1); // groups {0, 1}, {2, 1}
        body.u32(with_root ? uint32_t(ROOT) : 0u).u32(3).u32(HIP).u32(KNEE).u32(FOOT);
        for (const Matrix4 &world : {hip, knee, foot})
            matrix(body, inverse(world));
        return matrix(body, Matrix4()).str();
    }
    std::vector<ObjectRecord> records()
    {
        return {
            {vko::Object3D::TYPE_ID, ROOT, object3d_record("root", {.local = root_local})},
            {vko::Object3D::TYPE_ID, HIP, object3d_record("hip", {.local = hip_local, .parent = ROOT})},
            {vko::Object3D::TYPE_ID, KNEE, object3d_record("knee", {.local = knee_local, .parent = HIP})},
            {vko::Object3D::TYPE_ID, FOOT, object3d_record("foot", {.local = foot_local, .parent = KNEE})},
            {vko::SkinBones::TYPE_ID, SKIN, skin_record()},
        };
    }
    void load()
    {
        vko::Archive in = file_archive(object_file(records()), "leg.vesko");
        database.load_content(in);
    }
    template <class T> T &get(Id id) { return dynamic_cast<T &>(*database.objects().at(id - 1)); }
    vko::SkinBones &skin() { return get<vko::SkinBones>(SKIN); }
};

TEST_F(Leg, BindPoseSkinsToIdentitiesAndGroupsPointAtTheMatrices)
{
    load();
    vko::SkinBones &s = skin();
    ASSERT_EQ(s.bone_count(), 3u);
    EXPECT_EQ(s.version(), 0u);
    for (size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_ALL_NEAR(s.skin_matrix(i), Matrix4(), 2e-6f);
        EXPECT_EQ(s.bone_versions()[i], s.bones[i]->transform_version());
    }
    ASSERT_EQ(s.group_matrices().size(), 2u);
    EXPECT_EQ(s.group_matrices()[0], (std::vector<const Matrix4 *>{&s.skin_matrix(0), &s.skin_matrix(1)}));
    EXPECT_EQ(s.group_matrices()[1], (std::vector<const Matrix4 *>{&s.skin_matrix(2), &s.skin_matrix(1)}));

    // Nothing moved: nothing is recomputed, the version stays.
    s.update_skin_matrices();
    s.update_skin_matrices();
    EXPECT_EQ(s.version(), 0u);

    // Moving the foot recomputes the foot alone, and once.
    auto &foot = get<vko::Object3D>(FOOT);
    foot.set_local_matrix(transform(0, 0, 0.9f, {0.1f, 0, -0.5f}));
    foot.update_animation();
    const Matrix4 knee_before = s.skin_matrix(1);
    s.update_skin_matrices();
    EXPECT_EQ(s.version(), 1u);
    EXPECT_EQ(s.skin_matrix(1), knee_before);
    EXPECT_ALL_NEAR(s.skin_matrix(2), s.bind_matrices[2] * foot.world_matrix(), 1e-6f);
    EXPECT_EQ(s.bone_versions()[2], foot.transform_version());
    s.update_skin_matrices();
    EXPECT_EQ(s.version(), 1u);

    // Moving the hip moves everything below it: three bones, one version.
    auto &hip = get<vko::Object3D>(HIP);
    hip.set_local_position({0.3f, 0, 0});
    for (Id id : {HIP, KNEE, FOOT})
        get<vko::Object3D>(id).update_animation();
    s.update_skin_matrices();
    EXPECT_EQ(s.version(), 2u);
    for (size_t i = 0; i < 3; ++i)
        EXPECT_ALL_NEAR(s.skin_matrix(i), s.bind_matrices[i] * s.bones[i]->world_matrix(), 1e-6f);
}

// With a root, updates are relative to it: moving the root recomputes every
// bone even though the bones' own versions also moved with it. The loaded
// pose is not.
TEST_F(Leg, RootMakesTheMatricesRelative)
{
    with_root = true;
    load();
    vko::SkinBones &s = skin();
    auto &root = get<vko::Object3D>(ROOT);
    EXPECT_EQ(s.root, &root);
    EXPECT_EQ(s.root_version(), root.transform_version());
    // Loading leaves the root out: the bind pose still skins to identities,
    // though the root is turned and lifted.
    for (size_t i = 0; i < 3; ++i)
        EXPECT_ALL_NEAR(s.skin_matrix(i), Matrix4(), 2e-6f) << i;
    s.update_skin_matrices();
    EXPECT_EQ(s.version(), 0u);

    root.set_local_matrix(transform(0.3f, 0.1f, -0.2f, {5, 6, 7}));
    root.update_animation();
    s.update_skin_matrices();
    EXPECT_EQ(s.version(), 1u);
    EXPECT_EQ(s.root_version(), root.transform_version());
    for (size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_ALL_NEAR(s.skin_matrix(i), s.bind_matrices[i] * s.bones[i]->world_matrix() * inverse(root.world_matrix()),
                        1e-5f);
    }
}

TEST_F(Leg, BlendWeightScalesRotationAndTranslation)
{
    load();
    vko::SkinBones &s = skin();
    // The same weight again changes nothing.
    s.set_blend_weight(1.0f);
    EXPECT_FALSE(s.dirty());

    // A foot turned a quarter turn about z and moved 2 along x from its bind pose.
    auto &foot = get<vko::Object3D>(FOOT);
    const Matrix4 wanted_skin = transform(0, 0, 1.5707964f, {2, 0, 0});
    // skin = bind × world and bind = inverse(old world): world = old world × skin.
    foot.set_world_matrix(foot.world_matrix() * wanted_skin);
    foot.update_animation();
    s.update_skin_matrices();
    EXPECT_ALL_NEAR(s.skin_matrix(2), wanted_skin, 1e-5f);

    struct Case {
        float weight;
        Matrix4 foot;
    } cases[] = {
        {0.5f, transform(0, 0, 0.7853982f, {1, 0, 0})},
        {0.0f, Matrix4()},
        {1.0f, wanted_skin},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.weight);
        const uint32_t version = s.version();
        s.set_blend_weight(c.weight);
        EXPECT_TRUE(s.dirty());
        s.set_blend_weight(c.weight);
        EXPECT_TRUE(s.dirty());
        s.update_skin_matrices();
        EXPECT_FALSE(s.dirty());
        EXPECT_EQ(s.version(), version + 1);
        EXPECT_ALL_NEAR(s.skin_matrix(2), c.foot, 1e-5f);
        // The bones in their bind pose stay there at any weight.
        EXPECT_ALL_NEAR(s.skin_matrix(0), Matrix4(), 1e-5f);
    }
}

TEST_F(Leg, CopiesFollowTheirOwnBones)
{
    with_root = true;
    load();
    vko::SkinBones &s = skin();
    s.update_skin_matrices();
    vko::CloneManager clones;
    const auto &set = *clones.find_set(clones.clone({&s}));
    auto &copy = dynamic_cast<vko::SkinBones &>(*set[0].object);
    ASSERT_NE(&copy, &s);
    EXPECT_NE(copy.root, &get<vko::Object3D>(ROOT));
    EXPECT_TRUE(copy.root->name() == vko::idstring("root"));
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_NE(copy.bones[i], s.bones[i]);
        EXPECT_TRUE(copy.bones[i]->name() == s.bones[i]->name());
        EXPECT_EQ(copy.skin_matrix(i), s.skin_matrix(i));
        EXPECT_EQ(copy.bone_versions()[i], 0u);
    }
    EXPECT_EQ(copy.root_version(), 0u);
    EXPECT_EQ(copy.group_matrices()[1][0], &copy.skin_matrix(2));

    // Moving a copied bone changes the copy only.
    copy.bones[0]->set_local_position({1, 1, 1});
    for (vko::Object3D *bone : copy.bones)
        bone->update_with_ancestors();
    const Matrix4 original = s.skin_matrix(0);
    copy.update_skin_matrices();
    s.update_skin_matrices();
    EXPECT_EQ(s.skin_matrix(0), original);
    EXPECT_NE(copy.skin_matrix(0), original);

    // Saved again, the skin is the same record.
    EXPECT_EQ(saved_object_file({database.objects().begin(), database.objects().end()}), object_file(records()));
}

TEST(Bones, KindsAndTypeId)
{
    vko::SkinBones skin;
    EXPECT_EQ(skin.type_id(), 0x65CC1825u);
    for (uint32_t id : {0x65CC1825u, 0x57892A08u, 0x2EB43C77u, 0x63BE3013u})
        EXPECT_TRUE(skin.is_kind_of(id)) << std::hex << id;
    EXPECT_FALSE(skin.is_kind_of(0x0FFCD100u));
    EXPECT_EQ(skin.blend_weight(), 1.0f);
    EXPECT_FALSE(skin.dirty());
    EXPECT_EQ(skin.skin_offset, Matrix4());
}

} // namespace
