/*
 * Brings the PhysX SDK up and down and stands between it and the rest of the game. The constructor
 * gives the SDK the shared allocator and this object as its message sink, then sets it up from the
 * context, the physics settings and the configuration. Work on meshes first passes through
 * fetch_world_scene(), so the active scene is not simulating while a mesh is made or released.
 * What the SDK has to say returns through report_error(), report_assert_violation() and print().
 * The mask group counter at the end stands apart and needs no Physics object.
 */
#include "physics/physics.h"

#include "physics/cookedphysics.h"
#include "physics/memorybuffer.h"
#include "physics/physicsallocator.h"
#include "physics/physicsdummyanimatable.h"
#include "physics/physicsscene.h"
#include "physics/physicssettings.h"
#include "platform/physx/cooking.h"
#include "platform/physx/mesh.h"
#include "platform/signals.h"
#include "settings/context.h"
#include "veskox/render/statstext.h"
#include "veskox/utility/configfile.h"
#include "veskox/utility/debugstream.h"
#include "veskox/utility/error.h"

#include <cstring>
#include <ostream>
#include <sstream>

namespace vko {

std::function<void(const char *)> Physics::teardown_watch;

namespace {

void tell_teardown(const char *stage)
{
    // Calling an empty std::function throws, so the watch is tested first.
    if (Physics::teardown_watch)
        Physics::teardown_watch(stage);
}

// A null message matches nothing here, so report_error() carries it on to the plain error line,
// where or_empty() keeps the null out of the stream.
bool contains(const char *text, const char *part) { return text != nullptr && std::strstr(text, part) != nullptr; }

const char *or_empty(const char *text) { return text != nullptr ? text : ""; }

} // namespace

Physics::Physics()
{
    publish_instance();
    const ContextSettings &context = Context::current_settings();
    _sdk = std::make_unique<px::Sdk>(*PhysicsAllocator::instance(), *this, px::SdkDesc{});
    // A quit request waiting ends a long frame's physics at the next step, as
    // it ends a script that does not return.
    _sdk->set_step_interrupt(&platform::quit_signal_waiting);
    if (!context.vrd_connection.empty())
        _sdk->connect_remote_debugger(context.vrd_connection.c_str(), 5425, 0xffffffffu);
    _hardware_version = _sdk->hardware_version();
    _hardware_present = _hardware_in_use = _hardware_version > 0;
    // _hardware_present keeps what the SDK found, while the other two act as if there were none.
    // With version 3 and hardware disabled: present true, in use false, version 0.
    if (context.physics_disable_hardware) {
        _hardware_in_use = false;
        _hardware_version = 0;
    }
    // The quality has to be set before disable_ccd is read below, since it picks the column that
    // tweak comes from.
    PhysicsSettings *settings = PhysicsSettings::instance();
    if (settings != nullptr)
        settings->set_physics_quality(_hardware_version != 0 ? 1 : 0); // tweak column: normal with hardware
    _sdk->set_parameter(px::PARAM_SKIN_WIDTH, (settings != nullptr ? settings->skin_width() : 2.5f) * 0.01f); // cm to m
    _cooking_open = true;
    std::string hint;
    _cooking_params.hint_collision_speed = ConfigFile::try_get_string("nx_hint_collision_speed", hint) && hint == "true";
    if (StatsText *stats = StatsText::instance())
        stats->stream("physics", 0.06f, -1.0f, -0.8f);
    // Without settings the flag counts as false, so CCD is on. The skeleton below is made in both
    // cases.
    const bool disable_ccd = settings != nullptr && settings->tweak_flag(idstring("disable_ccd"), false);
    if (!disable_ccd)
        _sdk->set_parameter(px::PARAM_CONTINUOUS_CD, 1.0f);
    const px::Vec3 origin;
    _ccd_skeleton = _sdk->create_ccd_skeleton(&origin, 1);
    _multithreaded = context.physics_multithreaded;
}

Physics::~Physics()
{
    _cooking_open = false;
    tell_teardown("cooking");
    _ccd_skeleton = nullptr; // goes with the SDK
    // The SDK holds a reference to the allocator from its construction, so it must be gone before
    // the allocator is deleted.
    _sdk.reset();
    tell_teardown("sdk");
    delete PhysicsAllocator::existing_instance();
    tell_teardown("allocator");
    delete PhysicsDummyAnimatable::existing_instance();
    tell_teardown("placeholder");
}

void Physics::fetch_world_scene()
{
    if (PhysicsScene *scene = PhysicsScene::active(); scene != nullptr && scene->simulating())
        scene->fetch_results();
}

bool Physics::release_convex_mesh(px::ConvexMesh &mesh)
{
    fetch_world_scene();
    return px::Mesh::release(&mesh);
}

bool Physics::release_triangle_mesh(px::TriangleMesh &mesh)
{
    fetch_world_scene();
    return px::Mesh::release(&mesh);
}

bool Physics::release_cloth_mesh(px::ClothMesh &mesh)
{
    fetch_world_scene();
    return px::Mesh::release(&mesh);
}

px::ClothMesh *Physics::cook_cloth_mesh(const std::vector<px::Vec3> &points, const std::vector<uint16_t> &indices,
                                        bool tearable)
{
    fetch_world_scene();
    px::ClothMeshDesc desc;
    desc.point_count = uint32_t(points.size());
    desc.point_stride = sizeof(px::Vec3);
    desc.points = points.data();
    // The division drops leftover indices: 6 give two triangles, 2 give none, and then cooking
    // fails and the caller gets null.
    desc.triangle_count = uint32_t(indices.size() / 3);
    desc.triangle_stride = 3 * sizeof(uint16_t);
    desc.triangles = indices.data();
    desc.vertex_mass_stride = sizeof(float);
    desc.vertex_flag_stride = sizeof(uint32_t);
    desc.flags = px::CLOTH_MESH_16_BIT_INDICES | (tearable ? uint32_t(px::CLOTH_MESH_TEARABLE) : 0u);
    MemoryWriteBuffer cooked;
    if (!px::cook_cloth_mesh(desc, cooked))
        return nullptr;
    // The reader works on the bytes owned by cooked, which therefore has to live until the mesh is
    // created.
    MemoryReadBuffer in(cooked.data(), cooked.length());
    return px::create_cloth_mesh(in);
}

px::TriangleMesh *Physics::load_cooked_triangle_mesh(Archive &archive, const std::string &name)
{
    fetch_world_scene();
    // The vko:: is needed: the bare name would find this method again and recurse without end.
    return vko::load_cooked_triangle_mesh(archive, name);
}

// Apart from debug warnings, which leave first whatever their text, messages are sorted by their
// wording and not by their code.
void Physics::report_error(px::ErrorCode code, const char *message, const char *file, int line)
{
    if (code == px::ERROR_DEBUG_WARNING) { // the layer's notes, not errors
        WRN << "[PhysX] " << or_empty(message) << std::endl;
        return;
    }
    if (contains(message, "Creating static compound shape") || contains(message, "Dynamic triangle mesh instantiated"))
        return;
    if (contains(message, "Too many pairs")) {
        std::ostringstream text;
        text << "[PhysX] Fatal error " << or_empty(message) << ' ' << or_empty(file) << ' ' << line;
        throw ErrorWithCStack(text.str());
    }
    if (contains(message, "Static actor moved") && Context::current_settings().editor) // the editor does it on purpose
        return;
    std::ostringstream text; // built whole here: the SDK may call from any thread
    text << "[PhysX] Error " << or_empty(message) << ' ' << or_empty(file) << ' ' << line << ' ';
    ERR << text.str() << std::endl;
}

int Physics::report_assert_violation(const char *message, const char *file, int line)
{
    std::ostringstream text;
    text << "[PhysX] Assert " << or_empty(message) << ' ' << or_empty(file) << ' ' << line;
    ERR << text.str() << std::endl;
    return 0;
}

void Physics::print(const char *message)
{
    std::string text = std::string("[PhysX] ") + or_empty(message);
    INF << text << std::endl;
}

void ScriptBinding<Physics>::methods(ScriptMethods<Physics> &m)
{
    m.method<&Physics::has_hardware>("has_hardware"); // has_hardware() -> bool
}

namespace {

// Where the mask-group check has always been reported from.
constexpr const char *MASK_GROUP_CHECK_SOURCE = "physics";
// Printed in the error text as "physics:118". It is a fixed number and does not follow the check
// when code moves.
constexpr int MASK_GROUP_CHECK_LINE = 118;

constexpr int FIRST_FREE_MASK_GROUP = 10;

int _next_free_mask_group = FIRST_FREE_MASK_GROUP;

} // namespace

int allocate_mask_group()
{
    // The check comes before the increment, so a failed call leaves the counter at 64 and the next
    // one fails in the same way. From 10 to 63 there are 54 groups to give.
    VKO_ASSERT_AT(MASK_GROUP_CHECK_SOURCE, MASK_GROUP_CHECK_LINE, _next_free_mask_group < 64,
                  "Too many mask groups. Reduce the number of collision classes or raycast_groups in physics settings.");
    return _next_free_mask_group++;
}

void reset_mask_groups_for_tests() { _next_free_mask_group = FIRST_FREE_MASK_GROUP; }

} // namespace vko
