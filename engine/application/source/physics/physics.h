#pragma once

// The physics world of the game: the one SDK object with its allocator and
// message sink, the cooking set-up, the CCD skeleton every continuous body
// shares and the global facts (hardware, multithreading); the script class
// "Physics". Also the numbering of the collision mask groups that
// collision classes and accelerated raycast groups mark shapes with.

#include "platform/physx/sdk.h"
#include "veskox/script/scriptclass.h"
#include "veskox/utility/singleton.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace vko {

class Archive;

namespace px {
class ClothMesh;
class ConvexMesh;
class TriangleMesh;
struct Vec3;
} // namespace px

class Physics;
VKO_SCRIPT_CLASS(Physics, "Physics", NoScriptBase);

// What the layer's cooking reads; kept here since the layer cooks without
// global parameters.
struct CookingParams {
    uint32_t target_platform = 0;
    float skin_width = 0.025f;
    bool hint_collision_speed = false;
};

class Physics : public px::OutputStream,
                public ScriptReferenceBase,
                public ScriptReference<Physics>,
                public Singleton<Physics> {
public:
    static constexpr uint32_t TYPE_ID = 0x50ae99e9;
    VKO_SCRIPT_OBJECT(Physics, push_cached_handle)

    // Reads the context, the physics settings and their tweaks when they
    // exist (defaults otherwise).
    Physics();
    // Closes cooking, releases the SDK, deletes the allocator and the
    // placeholder animatable, in that order.
    ~Physics() override;

    px::Sdk &sdk() const { return *_sdk; }
    bool hardware_in_use() const { return _hardware_in_use; }
    bool hardware_present() const { return _hardware_present; }
    bool multithreaded() const { return _multithreaded; }
    int32_t hardware_version() const { return _hardware_version; }
    px::CcdSkeleton *ccd_skeleton() const { return _ccd_skeleton; }
    const CookingParams &cooking_params() const { return _cooking_params; }
    bool cooking_open() const { return _cooking_open; }

    // has_hardware() -> bool
    bool has_hardware() const { return _hardware_in_use; }

    // Meshes are made and go only while no simulation runs: whoever makes or
    // releases one fetches the world scene first.
    static void fetch_world_scene();
    // False when shapes still use the mesh.
    bool release_convex_mesh(px::ConvexMesh &mesh);
    bool release_triangle_mesh(px::TriangleMesh &mesh);
    bool release_cloth_mesh(px::ClothMesh &mesh);
    // The named object's mesh from the cooked physics file open in the
    // archive, read on from its position (see cookedphysics.h).
    px::TriangleMesh *load_cooked_triangle_mesh(Archive &archive, const std::string &name);
    // A cloth mesh of the points (metres) and 16-bit triangles; null unless
    // there is a vertex and a triangle and every index names a point.
    px::ClothMesh *cook_cloth_mesh(const std::vector<px::Vec3> &points, const std::vector<uint16_t> &indices,
                                   bool tearable);

    void report_error(px::ErrorCode code, const char *message, const char *file, int line) override;
    int report_assert_violation(const char *message, const char *file, int line) override;
    void print(const char *message) override;

    // Told each teardown stage by name ("cooking", "sdk", "allocator",
    // "animatable"), for tests of the order.
    static std::function<void(const char *)> teardown_watch;

private:
    std::unique_ptr<px::Sdk> _sdk;
    bool _hardware_in_use = false;
    bool _hardware_present = false;
    bool _multithreaded = false;
    int32_t _hardware_version = 0;
    px::CcdSkeleton *_ccd_skeleton = nullptr;
    CookingParams _cooking_params;
    bool _cooking_open = false;
};

// The next free mask group, from 10 up to 63: groups 0 to 9 are the fixed
// ones bodies set from their flags. The counter is program-wide and never
// reset; past 63 it raises "Too many mask groups. ..." and stays at 64.
// Used only while the physics settings load, on the main thread.
int allocate_mask_group();
// Back to 10, for test and fuzz runs that make settings over and over; the
// server never calls it.
void reset_mask_groups_for_tests();

} // namespace vko
