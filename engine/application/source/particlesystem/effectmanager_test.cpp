// The effect manager without its thread: its answers, flags, clearing and
// unloading, the render-side hand-over of cameras and render data, and what
// the sync copies for the passes.

#include "particlesystem/effectmanager.h"

#include "particlesystem/billboardgroupkey.h"
#include "particlesystem/effectmold.h"
#include "particlesystem/particlesystem.h"
#include "physics/wind.h"
#include "render/namedvaluestack.h"
#include "render/nilrenderinterface.h"
#include "tests/support/channelcapture.h"
#include "tests/support/errortext.h"
#include "veskox/crash/processorinfo.h"
#include "veskox/device/renderdevice.h"
#include "veskox/device/renderdeviceresourceinterface.h"
#include "veskox/device/renderingenvironment.h"
#include "veskox/device/vertexstream.h"
#include "veskox/render/billboardproducer.h"
#include "veskox/scene/camera.h"
#include "veskox/scene/occlusionmanager.h"
#include "veskox/time/timer.h"
#include "veskox/time/timermanager.h"
#include "veskox/utility/debugstream.h"
#include "veskox/utility/error.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace {

using effects_tng::AtomInstance;
using effects_tng::AtomMold;
using effects_tng::Command;
using effects_tng::EffectCamera;
using effects_tng::EffectId;
using effects_tng::EffectManager;
using effects_tng::EffectMold;
using effects_tng::ParticleSystem;
using vko::idstring;

// The byte counter behind the billboard budget is static to BillboardProducer and outlives any
// manager, so a sync has to zero it. One real producer charges the counter, then a fresh manager
// syncs.
TEST(EffectManager, EachSyncStartsTheBillboardBudgetAgain)
{
    vko::RenderDeviceResourceInterface resources;
    vko::NilRenderDevice device;
    // Other tests in this process may have left bytes in the static counter; the exact sum below
    // needs a start from zero.
    vko::BillboardProducer::reset_frame_bytes();
    vko::BillboardKey key;
    key.channels = {{vko::CT_FLOAT3, 40}, {vko::CT_FLOAT2, 41}, {vko::CT_FLOAT2, 42},
                    {vko::CT_FLOAT2, 43}, {vko::CT_FLOAT2, 48}, {5, 5}};
    // The stream is given this buffer's address, so the buffer is declared first and outlives the
    // stream.
    std::vector<uint8_t> bytes(vko::vertex_size(key.channels) * 10);
    vko::VertexStream stream(key.channels, bytes.data(), 10);
    {
        // The producer lives in its own block, so the counter is read only once the producer is
        // gone.
        vko::BillboardProducer producer(effects_tng::BillboardGroupKey{key}, &stream);
        producer.render(device);
    }
    // Ten vertices at 108 bytes each, 1080 in all.
    EXPECT_EQ(vko::BillboardProducer::frame_bytes(), 10u * (4 * 24 + 12));
    effects_tng::EffectManager().sync(0);
    EXPECT_EQ(vko::BillboardProducer::frame_bytes(), 0u);
}

// A sync copies the wind into the manager and the effects read that copy, so changes to the
// singleton take effect together at the next sync and not halfway through a frame.
TEST(EffectManager, TheEffectsReadTheWindOfTheLastSync)
{
    vko::Wind &wind = *vko::Wind::instance();
    wind.set_enabled(true);
    wind.add_explosion({}, {0, 500, 0}, 200, 0, 0);
    effects_tng::EffectManager manager;
    manager.sync(0);
    // Made after the sync: the copy keeps one disturbance and a speed of 200 while the singleton
    // already holds two and 300.
    wind.add_ray({}, {100, 0, 0}, {}, 1, 0, 0);
    wind.set_propagation_speed_cm_s(300);
    EXPECT_TRUE(manager.wind().enabled);
    EXPECT_EQ(manager.wind().disturbances.size(), 1u);
    EXPECT_EQ(manager.wind().propagation_speed, 200.0f);
    EXPECT_NEAR(manager.wind().wind_at({100, 0, 0}).x, 500.0f, 1e-3f);
    manager.end_frame(); // the next frame's sync
    manager.sync(0);
    EXPECT_EQ(manager.wind().disturbances.size(), 2u);
    EXPECT_EQ(manager.wind().propagation_speed, 300.0f);
    delete vko::Wind::existing_instance();  // calm again for the tests after
}

// What a pass saw of its manager.
struct Seen {
    bool threaded;
    bool update_enabled;
    bool rendering_enabled;
    float step;
    std::vector<float> camera_x; // of the current list, in order
};

// Records every pass until it goes; set while no pass runs.
class PassRecorder {
public:
    // The observer is static to ParticleSystem and captures this, so a recorder must stay where it
    // was built. Only one can be active: a second would replace the first, and the first to be
    // destroyed would remove the observer for both.
    PassRecorder()
    {
        ParticleSystem::set_pass_observer([this](const ParticleSystem &system) {
            // Asking the manager from inside the pass records what the pass itself could see, not
            // what was set before it.
            const EffectManager &manager = *system.manager();
            Seen seen{system.threaded(), manager.update_enabled(), manager.rendering_enabled(), manager.time_step(), {}};
            for (const EffectCamera &camera : manager.camera_list(manager.current_camera_list()))
                seen.camera_x.push_back(camera.position[0]);
            passes.push_back(seen);
        });
    }
    // Without this the next pass would call into a destroyed recorder.
    ~PassRecorder() { ParticleSystem::set_pass_observer(nullptr); }

    std::vector<Seen> passes;
};

// A render interface whose environment registry and settles a test reads.
class RecordingRenderInterface : public NilRenderInterface {
public:
    RecordingRenderInterface() : NilRenderInterface(false)
    {
        // The reader captures nothing and finds the interface through this static pointer, which
        // is why only one interface can exist at a time and why the pointer is set before the
        // reader is installed.
        current = this;
        EffectManager::render_interface_reader = [] { return static_cast<RenderInterfaceBase *>(current); };
    }
    ~RecordingRenderInterface() override
    {
        // The reader goes before the pointer, so an installed reader does not return null.
        EffectManager::render_interface_reader = nullptr;
        current = nullptr;
    }
    vko::NamedValueStack *named_value_stack() override { return &registry; }
    void synchronise(int32_t first, int32_t second) override { settles.emplace_back(first, second); }

    static inline RecordingRenderInterface *current = nullptr;
    // Declared before the registry, whose callback appends here. Members are built in declaration
    // order and destroyed in reverse, so this list exists for as long as the registry can call
    // back.
    std::vector<uint32_t> handed;
    vko::NamedValueStack registry{[this](uint32_t id) { handed.push_back(id); }};
    std::vector<std::pair<int32_t, int32_t>> settles;
};

// Puts an atom straight into a system's list, with no spawn command. The id is the system's tag
// or'ed with the counter: 9 stays 9 in one system and becomes 0x00800009 in the other. The mold is
// borrowed and must outlive the atom; null serves the cases that only ask about ids.
void add_atom(ParticleSystem &system, uint32_t counter, const AtomMold *mold)
{
    system.atoms().add(std::make_unique<AtomInstance>(static_cast<EffectId>(system.tag() | counter), mold));
}

// Only the name is set. No parse has run, so the atom has no operator stacks; it is enough for
// has_effect and for an instance to point at.
std::unique_ptr<EffectMold> mold_of_one_atom(const char *atom)
{
    auto mold = std::make_unique<EffectMold>();
    mold->atoms.push_back(std::make_unique<AtomMold>());
    mold->atoms.back()->name = idstring(atom);
    return mold;
}

// One frame in the order the manager expects. Without a thread it yields two recorded passes, one
// for each system.
void frame(EffectManager &manager)
{
    manager.update();
    manager.sync(0);
    manager.end_frame();
}

// Each row states one rule and gets a fresh interface, manager and recorder from the loop at the
// end, so rows can be added or moved without affecting each other.
TEST(EffectManager, AnswersClearsAndUnloadsAsItsTableSays)
{
    vko::RenderDeviceResourceInterface resources;
    struct Case {
        const char *name;
        std::function<void(EffectManager &, PassRecorder &, RecordingRenderInterface &)> check;
    } cases[] = {
        {"an id of no system, and -1, are not alive",
         [](EffectManager &manager, PassRecorder &, RecordingRenderInterface &) {
             // The id is planted in both systems and given two frames to be published, so running
             // is not enough to be alive: its upper bits match neither system's tag, 0 or
             // 0x00800000.
             for (ParticleSystem *system : manager.systems())
                 system->atoms().add(std::make_unique<AtomInstance>(static_cast<EffectId>(0xFF800000u), nullptr));
             frame(manager);
             frame(manager);
             EXPECT_FALSE(manager.alive(effects_tng::NO_EFFECT));
             EXPECT_FALSE(manager.alive(static_cast<EffectId>(0xFF800000u)));
             EXPECT_FALSE(manager.alive(static_cast<EffectId>(0x01000000u)));
         }},
        {"a fresh id is alive from the application after its pass",
         [](EffectManager &manager, PassRecorder &, RecordingRenderInterface &) {
             for (ParticleSystem *system : manager.systems()) {
                 add_atom(*system, 9, nullptr);
                 const EffectId id = static_cast<EffectId>(system->tag() | 9u);
                 // Being in the atom list is not yet being alive: the answer comes from what the
                 // application last published.
                 EXPECT_FALSE(manager.alive(id)) << system->index();
             }
             manager.update(); // both passes collect the ids
             // Collected but not yet published, so the answer is still no until the next update.
             EXPECT_FALSE(manager.alive(9));
             EXPECT_FALSE(manager.alive(0x00800009));
             manager.sync(0);
             manager.end_frame();
             manager.update(); // both applications publish them
             EXPECT_TRUE(manager.alive(9));
             EXPECT_TRUE(manager.alive(0x00800009));
             // Right tag, wrong counter: the whole id has to match.
             EXPECT_FALSE(manager.alive(0x00800008));
         }},
        {"enable flags are seen by the next pass",
         [](EffectManager &manager, PassRecorder &recorder, RecordingRenderInterface &) {
             // Two frames of two passes each. Passes 0 and 1 see both flags off; passes 2 and 3
             // see updates on again and rendering still off, so a flag set before a frame reaches
             // that same frame.
             manager.set_update_enabled(false);
             manager.set_rendering_enabled(false);
             frame(manager);
             manager.set_update_enabled(true);
             manager.set_spawns_enabled(false);
             frame(manager);
             // Fatal on failure, because the loops below index the passes.
             ASSERT_EQ(recorder.passes.size(), 4u);
             for (size_t i : {0u, 1u}) {
                 EXPECT_FALSE(recorder.passes[i].update_enabled) << i;
                 EXPECT_FALSE(recorder.passes[i].rendering_enabled) << i;
             }
             for (size_t i : {2u, 3u}) {
                 EXPECT_TRUE(recorder.passes[i].update_enabled) << i;
                 EXPECT_FALSE(recorder.passes[i].rendering_enabled) << i;
             }
             // Seen has no field for spawns, so this flag is asked of the manager itself.
             EXPECT_FALSE(manager.spawns_enabled());
         }},
        {"clear_all drops what runs in both systems, settles the render side and keeps the freeze scopes",
         [](EffectManager &manager, PassRecorder &, RecordingRenderInterface &render) {
             manager.definitions()[idstring("smoke")] = mold_of_one_atom("puff");
             for (ParticleSystem *system : manager.systems()) {
                 add_atom(*system, 1, manager.definitions()[idstring("smoke")]->atoms[0].get());
                 system->commands().push_back(Command{effects_tng::COMMAND_PUSH_FREEZE_SCOPE});
             }
             frame(manager);
             frame(manager); // the scopes pushed, the ids published
             // Without this, the false answer after the clear would prove nothing.
             ASSERT_TRUE(manager.alive(1));
             // Queued but not run by any frame. If the clear executed waiting commands and did not
             // drop them, the freeze scopes would be gone below.
             for (ParticleSystem *system : manager.systems())
                 system->commands().push_back(Command{effects_tng::COMMAND_POP_FREEZE_SCOPE});
             // No update follows, so the checks show that the clear itself withdraws the published
             // ids.
             manager.clear_all();
             // One settle for the whole clear, not one for each system.
             EXPECT_EQ(render.settles, (std::vector<std::pair<int32_t, int32_t>>{{0, 0}}));
             EXPECT_FALSE(manager.alive(1));
             EXPECT_TRUE(manager.has_effect(idstring("smoke")));
             for (ParticleSystem *system : manager.systems()) {
                 SCOPED_TRACE(system->index());
                 EXPECT_TRUE(system->atoms().atoms().empty());
                 EXPECT_TRUE(system->commands().empty()) << "the queued pop went with the clear";
                 ASSERT_EQ(system->freeze_scopes().size(), 1u);
                 // A scope stores ids, not pointers, so it can outlast the atom it names.
                 EXPECT_EQ(system->freeze_scopes()[0], std::set<EffectId>{static_cast<EffectId>(system->tag() | 1u)});
             }
         }},
        {"unload_unused naming every definition drops only what runs",
         [](EffectManager &manager, PassRecorder &, RecordingRenderInterface &) {
             manager.definitions()[idstring("smoke")] = mold_of_one_atom("puff");
             manager.definitions()[idstring("spark")] = mold_of_one_atom("glow");
             add_atom(manager.threaded_system(), 1, manager.definitions()[idstring("smoke")]->atoms[0].get());
             add_atom(manager.synchronous_system(), 2, manager.definitions()[idstring("spark")]->atoms[0].get());
             // The list names what to keep. A name without a definition is passed over and does
             // not create one.
             manager.unload_unused({idstring("smoke"), idstring("spark"), idstring("never loaded")});
             EXPECT_TRUE(manager.has_effect(idstring("smoke")));
             EXPECT_TRUE(manager.has_effect(idstring("spark")));
             EXPECT_FALSE(manager.has_effect(idstring("never loaded")));
             // Both definitions were kept, yet the atoms of both systems are gone: what runs is
             // dropped whatever the list says.
             for (ParticleSystem *system : manager.systems())
                 EXPECT_TRUE(system->atoms().atoms().empty()) << system->index();
             // This atom points into the mold of "spark", which the next call destroys; left
             // running, it would hold a dangling pointer.
             add_atom(manager.threaded_system(), 3, manager.definitions()[idstring("spark")]->atoms[0].get());
             manager.unload_unused({idstring("smoke")});
             EXPECT_TRUE(manager.has_effect(idstring("smoke")));
             EXPECT_FALSE(manager.has_effect(idstring("spark")));
             EXPECT_TRUE(manager.threaded_system().atoms().atoms().empty()) << "none is left on a mold that went";
             manager.unload_unused({});
             EXPECT_TRUE(manager.definitions().empty());
         }},
        {"a thread the system refuses raises its text",
         [](EffectManager &, PassRecorder &, RecordingRenderInterface &) {
             // With fewer than three cores no thread is asked for and nothing would raise. The
             // skip returns from this lambda only, but it marks the whole test as skipped.
             if (vko::ProcessorInfo::instance().cores.size() < 3)
                 GTEST_SKIP() << "a machine of fewer cores starts no thread";
             // A creator that returns id 0 plays the system refusing the thread.
             EffectManager::set_thread_creator([](const char *, vko::ThreadManager::EntryFunction, void *, int) {
                 return vko::ThreadManager::ThreadId(0);
             });
             const std::string text = vko::testing::message_of<vko::ErrorWithCStack>([] { EffectManager refused; });
             // The creator is static, so it is reset at once; otherwise the next manager built in
             // this process would fail as well.
             EffectManager::set_thread_creator(nullptr);
             EXPECT_EQ(text, "engine/application/source/particlesystem/particlesystem_manager:81 "
                             "_thread != INVALID_THREAD_ID Failure to create effects thread");
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The order of these three matters. The interface is in place before the manager is built
        // and still there when the manager is destroyed; the recorder goes first, while the
        // manager still lives.
        RecordingRenderInterface render;
        EffectManager manager;
        // The cases read the systems directly and count passes, which holds only while no other
        // thread runs them.
        ASSERT_FALSE(manager.has_thread()) << "no thread manager in this process";
        PassRecorder recorder;
        // A fatal failure inside a check leaves that check alone; the loop goes on with the next
        // row.
        c.check(manager, recorder, render);
    }
}

// Both conditions must hold. The limit lies between two cores, refused, and three, allowed; with
// the setting off even eight cores do not help.
TEST(EffectManager, TheThreadNeedsTheSettingAndThreeCores)
{
    struct Case {
        bool multithreaded;
        size_t cores;
        bool allowed;
    } cases[] = {{true, 3, true}, {true, 16, true}, {true, 2, false}, {true, 1, false}, {false, 8, false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(::testing::Message() << c.multithreaded << " " << c.cores);
        EXPECT_EQ(EffectManager::thread_allowed(c.multithreaded, c.cores), c.allowed);
    }
}

TEST(EffectManager, AnswersToItsOwnKindAndTheWeakBase)
{
    EffectManager manager;
    for (uint32_t id : {0x532A7410u, 0x0024AA91u})
        EXPECT_TRUE(manager.is_kind_of(id) && manager.is_a(id)) << id;
    EXPECT_FALSE(manager.is_kind_of(0xF5A7924Eu));
    EXPECT_FALSE(manager.is_a(0xF5A7924Eu));
}

// A camera at x, looking along +y.
struct PlacedCamera {
    explicit PlacedCamera(float x)
    {
        vko::Matrix4 at;
        at.set_translation({x, 0, 0});
        camera.set_local_matrix(at);
        camera.update_animation();
    }
    vko::Camera camera;
};

// Drawn as the World draws: the environment's camera with the occluders
// chosen for it.
TEST(EffectManager, TheCurrentListHoldsTheRenderedCamerasThenTheScriptOnes)
{
    vko::RenderDeviceResourceInterface resources;
    RecordingRenderInterface render;
    render.registry.push(idstring("world")); // the interface's own, below the effects' push
    vko::RenderingEnvironment &environment = *vko::RenderingEnvironment::instance();
    vko::OcclusionManager occlusion;
    // A flat occluder 500 along y, in front of cameras that look along +y from y = 0, so that each
    // of them selects exactly one volume.
    occlusion.add_occluder(vko::Matrix4(vko::Vector3(1, 0, 0), vko::Vector3(0, -1, 0), vko::Vector3(0, 0, -1),
                                        vko::Vector3(0, 500, 0)),
                           {100, 0, 100}, true);
    EffectManager manager;
    // The positions differ from frame to frame, 1 and 10 and then 2 and 20, so a camera left over
    // from the frame before would show.
    PlacedCamera rendered[] = {PlacedCamera(1), PlacedCamera(2)};
    PlacedCamera scripted[] = {PlacedCamera(10), PlacedCamera(20)};
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        environment.current().camera = &rendered[i].camera;
        environment.current().occlusion_manager = &occlusion;
        // The volumes are chosen for one camera, so the selection is repeated for each and comes
        // before the render call that records them.
        occlusion.select_occluders(rendered[i].camera);
        ASSERT_EQ(occlusion.volumes().size(), 1u);
        // Rendering records into the list that is not current, and script cameras wait in a queue
        // of their own. The sync puts the queue behind the rendered cameras and makes that list
        // current, so the list is read only after it.
        manager.render(nullptr);
        manager.add_camera(&scripted[i].camera);
        manager.sync(0);
        const std::vector<EffectCamera> &current = manager.camera_list(manager.current_camera_list());
        ASSERT_EQ(current.size(), 2u);
        EXPECT_EQ(current[0].position, (std::array<float, 4>{float(i + 1), 0, 0, 0}));
        EXPECT_EQ(current[0].occluders.manager, &occlusion);
        ASSERT_EQ(current[0].occluders.volumes.size(), 1u);
        EXPECT_TRUE(current[0].occluders.volumes[0].planes[0].normal == occlusion.volumes()[0].planes[0].normal);
        EXPECT_TRUE(current[0].planes[0].normal == rendered[i].camera.planes()[0].normal);
        EXPECT_EQ(current[1].position, (std::array<float, 4>{float(10 * (i + 1)), 0, 0, 0}));
        EXPECT_EQ(current[1].occluders.manager, nullptr) << "a script camera carries no occluders";
        EXPECT_TRUE(current[1].occluders.volumes.empty());
        EXPECT_TRUE(current[1].planes[3].point == scripted[i].camera.planes()[3].point);
        // The sync uses the queue up: a script has to add its camera again for each frame.
        EXPECT_TRUE(manager.script_cameras().empty());
        manager.end_frame();
    }
    // The environment is a singleton that still points at this test's local camera and occlusion
    // manager, so its slots are emptied before those go. It also leaves the last sync nothing to
    // publish.
    environment.current() = vko::RenderingEnvironment::Slots();
    manager.sync(0);
    EXPECT_TRUE(manager.camera_list(manager.current_camera_list()).empty()) << "no camera this frame";
    // The list for the next frame is empty too, so no camera of an earlier frame can come back.
    EXPECT_TRUE(manager.camera_list(1 - manager.current_camera_list()).empty());
}

TEST(EffectManager, RenderingSubmitsInsideTheLoadingEnvironmentWhileEnabled)
{
    vko::RenderDeviceResourceInterface resources;
    RecordingRenderInterface render;
    // Two distinct ids, so that the handed list tells which name was on top of the stack at each
    // step.
    render.registry.set(idstring("loading_environment"), 7);
    render.registry.set(idstring("world"), 3);
    render.registry.push(idstring("world"));
    // Drops whatever the setup handed out, leaving only what render causes.
    render.handed.clear();
    PlacedCamera camera(5);
    vko::RenderingEnvironment::instance()->current().camera = &camera.camera;
    EffectManager manager;
    // While enabled, the loading environment is pushed and popped again: 7 is handed out at the
    // push and 3 when the world is back on top. While disabled nothing is handed out. The third
    // row shows that switching off leaves no trace.
    struct Case {
        bool enabled;
        std::vector<uint32_t> handed;
    } cases[] = {{true, {7, 3}}, {false, {}}, {true, {7, 3}}};
    size_t recorded = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.enabled);
        manager.set_rendering_enabled(c.enabled);
        manager.render(nullptr);
        EXPECT_EQ(render.handed, c.handed);
        EXPECT_EQ(render.registry.current(), 3u) << "as it was";
        EXPECT_EQ(render.registry.stack(), std::vector<uint32_t>{3});
        // No sync runs in this loop, so the list being recorded grows by one with each render, 1,
        // 2, 3, the disabled one included.
        EXPECT_EQ(manager.camera_list(1 - manager.current_camera_list()).size(), ++recorded) << "recorded all the same";
        render.handed.clear();
    }
    // The camera is local to this test, and the singleton must not keep pointing at it.
    vko::RenderingEnvironment::instance()->current().camera = nullptr;
}

// The manager does not own its timer and notices when it is gone. A sync publishes a finite step;
// otherwise the last good step stays, and a fault that persists is logged only at its first sync.
TEST(EffectManager, TheSyncPublishesTheTimersStepAndKeepsTheLastGoodOne)
{
    EffectManager manager;
    vko::TimerManager &timers = *vko::TimerManager::instance();
    EXPECT_EQ(manager.get_timer(), &timers.game()) << "the game clock by default";
    auto own = std::make_unique<vko::Timer>();
    manager.set_timer(own.get());
    EXPECT_EQ(manager.get_timer(), own.get());
    // The rows run in order on one manager and one timer, so each expected step depends on the row
    // before: 0.25 is held through infinity and NaN, 0.5 replaces it, and 0.5 is held once the
    // timer is gone.
    struct Case {
        const char *name;
        std::function<void()> before;
        float step;
        size_t lines; // ERR lines the sync writes
    } cases[] = {
        {"the timer's step", [&] { own->advance(0.25f); }, 0.25f, 0},
        {"a step that is not finite", [&] { own->advance(std::numeric_limits<float>::infinity()); }, 0.25f, 1},
        {"and again: said once", [&] { own->advance(std::numeric_limits<float>::quiet_NaN()); }, 0.25f, 0},
        {"a good step again", [&] { own->advance(0.5f); }, 0.5f, 0},
        {"the timer gone", [&] { own.reset(); }, 0.5f, 1},
        {"still gone: said once", [] {}, 0.5f, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        c.before();
        // Opened after the row's own step and anew for each row, so it counts only the lines of
        // this sync and end_frame.
        vko::testing::ChannelCapture errors(vko::ERR);
        manager.sync(0);
        manager.end_frame();
        EXPECT_EQ(manager.time_step(), c.step);
        EXPECT_EQ(vko::testing::count_of(errors.text(), "[EffectManager] The effects' timer "), c.lines) << errors.text();
    }
    // Destroying the timer is enough; nobody had to call set_timer.
    EXPECT_EQ(manager.get_timer(), nullptr);
    // A null timer is refused by raising, whereas one that vanishes later is only logged.
    EXPECT_NE(vko::testing::message_of<vko::ArgumentError>([&] { manager.set_timer(nullptr); })
                  .find("[EffectManager:set_timer] The timer is nil or gone"),
              std::string::npos);
    EXPECT_NE(vko::testing::message_of<vko::ArgumentError>([&] { manager.add_camera(nullptr); })
                  .find("[EffectManager:add_camera] The camera is nil or gone"),
              std::string::npos);
}

} // namespace
