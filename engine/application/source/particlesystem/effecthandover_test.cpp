// The frame hand-over of the threaded system, with the effects thread and
// without it: which frames start a pass, what a pass sees of the cameras
// and commands, what the thread's errors become, and how the thread ends.
// The tests read what the thread recorded only after the hand-over gave
// the system back, as the main thread does.

#include "particlesystem/effectmanager.h"

#include "particlesystem/particlesystem.h"
#include "physics/wind.h"
#include "tests/support/channelcapture.h"
#include "tests/support/kernelthreads.h"
#include "veskox/scene/camera.h"
#include "veskox/threads/threadmanager.h"
#include "veskox/threads/workmanager.h"
#include "veskox/utility/configfile.h"
#include "veskox/utility/debugstream.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <numeric>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using effects_tng::Command;
using effects_tng::EffectCamera;
using effects_tng::EffectManager;
using effects_tng::ParticleSystem;
using namespace std::chrono_literals;

constexpr const char *UNHANDLED =
    "[EffectManager] engine/application/source/particlesystem/particlesystem_manager:1718 false Unhandled item type\n";

// What one pass saw.
struct Seen {
    bool on_main_thread;
    std::vector<float> camera_x; // of the current list
};

// A manager with its thread (a thread manager runs) or without, its passes
// recorded; a pass may be made to take its time.
class HandOver {
public:
    explicit HandOver(bool with_thread, std::chrono::milliseconds pass_length = 0ms)
    {
        if (with_thread)
            threads.emplace("Main");
        main_thread = std::this_thread::get_id();
        ParticleSystem::set_pass_observer([this, pass_length](const ParticleSystem &system) {
            const EffectManager &m = *system.manager();
            Seen seen{std::this_thread::get_id() == main_thread, {}};
            for (const EffectCamera &camera : m.camera_list(m.current_camera_list()))
                seen.camera_x.push_back(camera.position[0]);
            std::this_thread::sleep_for(pass_length);
            // Each list is written by its system's simulating thread only.
            (system.threaded() ? threaded : synchronous).push_back(seen);
        });
        manager = std::make_unique<EffectManager>();
    }
    ~HandOver()
    {
        manager.reset();
        ParticleSystem::set_pass_observer(nullptr);
    }

    bool thread_missing(bool with_thread) const { return with_thread && !manager->has_thread(); }
    void frame()
    {
        manager->update();
        manager->sync(0);
        manager->end_frame();
    }
    // Once the thread is idle: it wrote them.
    const std::vector<Seen> &threaded_passes()
    {
        manager->wait_for_thread();
        return threaded;
    }

    std::optional<vko::ThreadManager> threads;
    std::thread::id main_thread;
    std::vector<Seen> threaded;
    std::vector<Seen> synchronous;
    std::unique_ptr<EffectManager> manager;
};

#define SKIP_WITHOUT_THREAD(handover, with_thread)                                                               \
    if ((handover).thread_missing(with_thread))                                                                 \
    GTEST_SKIP() << "fewer than three cores: no effects thread"

// R renders (update, sync, end_frame), U only updates.
TEST(EffectHandOver, OnlyRenderedFramesPassTheThreadedSystemOnce)
{
    struct Case {
        bool with_thread;
        const char *frames;
        std::vector<size_t> passes; // threaded passes after each frame
    } cases[] = {
        {true, "RUURU", {1, 1, 1, 2, 2}},
        {false, "RUURU", {1, 2, 2, 2, 3}},
        {true, "UUU", {0, 0, 0}},
        {false, "UUU", {1, 1, 1}},
        {false, "RR", {1, 2}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(::testing::Message() << (c.with_thread ? "thread " : "no thread ") << c.frames);
        HandOver handover(c.with_thread);
        SKIP_WITHOUT_THREAD(handover, c.with_thread);
        size_t updates = 0;
        for (size_t i = 0; c.frames[i] != '\0'; ++i) {
            SCOPED_TRACE(i);
            if (c.frames[i] == 'R') {
                handover.frame();
            } else {
                handover.manager->update();
                handover.manager->update(); // two World updates in one frame
                ++updates;
            }
            ++updates;
            const std::vector<Seen> &threaded = handover.threaded_passes();
            EXPECT_EQ(threaded.size(), c.passes[i]);
            for (const Seen &seen : threaded)
                EXPECT_EQ(seen.on_main_thread, !c.with_thread);
            EXPECT_EQ(handover.synchronous.size(), updates) << "the synchronous system: every update";
            for (const Seen &seen : handover.synchronous)
                EXPECT_TRUE(seen.on_main_thread);
        }
    }
}

TEST(EffectHandOver, DestructionLetsTheThreadFinishOneMorePassThenWaits)
{
    for (bool with_thread : {true, false}) {
        SCOPED_TRACE(with_thread ? "thread" : "no thread");
        HandOver handover(with_thread, 30ms);
        SKIP_WITHOUT_THREAD(handover, with_thread);
        handover.frame();
        handover.frame();
        ASSERT_EQ(handover.threaded_passes().size(), 2u);
        EXPECT_EQ(vko::testing::kernel_threads_named("vkoEffects").size(), with_thread ? 1u : 0u);
        vko::testing::ChannelCapture errors(vko::ERR);
        handover.manager.reset();
        EXPECT_EQ(handover.threaded.size(), with_thread ? 3u : 2u) << "one more pass, whole, with the thread";
        EXPECT_EQ(handover.synchronous.size(), 2u);
        EXPECT_TRUE(vko::testing::kernel_threads_named("vkoEffects").empty());
        EXPECT_EQ(errors.text(), "");
    }
}

TEST(EffectHandOver, ACameraAddedBeforeTheSyncIsSeenByOnePassOnly)
{
    for (bool with_thread : {true, false}) {
        SCOPED_TRACE(with_thread ? "thread" : "no thread");
        HandOver handover(with_thread);
        SKIP_WITHOUT_THREAD(handover, with_thread);
        vko::Camera camera;
        vko::Matrix4 at;
        at.set_translation({4, 0, 0});
        camera.set_local_matrix(at);
        camera.update_animation();
        handover.manager->add_camera(&camera); // before the sync of frame N
        handover.frame();
        EXPECT_EQ(handover.manager->camera_list(handover.manager->current_camera_list()).size(), 1u);
        handover.frame();
        EXPECT_TRUE(handover.manager->camera_list(handover.manager->current_camera_list()).empty())
            << "gone after the sync of frame N + 1";
        handover.frame();
        std::vector<std::vector<float>> seen;
        for (const Seen &pass : handover.threaded_passes())
            seen.push_back(pass.camera_x);
        // Without the thread the pass after end_frame N is the update of N + 1.
        const std::vector<std::vector<float>> expected =
            with_thread ? std::vector<std::vector<float>>{{4}, {}, {}} : std::vector<std::vector<float>>{{}, {4}, {}};
        EXPECT_EQ(seen, expected);
    }
}

TEST(EffectHandOver, ASecondSyncInAFrameChangesNothing)
{
    for (bool with_thread : {true, false}) {
        SCOPED_TRACE(with_thread ? "thread" : "no thread");
        HandOver handover(with_thread);
        SKIP_WITHOUT_THREAD(handover, with_thread);
        EffectManager &manager = *handover.manager;
        ParticleSystem &threaded = manager.threaded_system();
        threaded.commands().push_back(Command{effects_tng::COMMAND_PUSH_FREEZE_SCOPE});
        manager.update();
        manager.sync(0);
        const int32_t current = manager.current_camera_list();
        vko::Camera camera;
        camera.update_animation();
        manager.add_camera(&camera);
        manager.record_camera(camera.planes(), {}, {});
        vko::Wind &wind = *vko::Wind::instance();
        wind.set_enabled(true);
        wind.add_explosion({}, {0, 500, 0}, 200, 0, 0);
        manager.sync(0);
        EXPECT_EQ(manager.current_camera_list(), current);
        EXPECT_EQ(manager.script_cameras().size(), 1u);
        EXPECT_EQ(manager.camera_list(1 - current).size(), 1u);
        EXPECT_FALSE(manager.wind().enabled) << "the first sync's copy";
        EXPECT_TRUE(manager.wind().disturbances.empty());
        manager.end_frame();
        manager.update();
        manager.wait_for_thread();
        EXPECT_EQ(threaded.freeze_scopes().size(), 1u) << "the command the first sync handed over ran";
        delete vko::Wind::existing_instance();
    }
}

TEST(EffectHandOver, ACommandRaisingInAPassIsReportedAtTheNextSyncAndTheRestRun)
{
    struct Case {
        bool with_thread;
        bool threaded_system;
        int reported_at; // the frame whose sync writes the line
    } cases[] = {{true, true, 1}, {false, true, 0}, {true, false, 0}, {false, false, 0}};
    for (const Case &c : cases) {
        SCOPED_TRACE(::testing::Message() << (c.with_thread ? "thread, " : "no thread, ")
                                          << (c.threaded_system ? "threaded system" : "synchronous system"));
        HandOver handover(c.with_thread);
        SKIP_WITHOUT_THREAD(handover, c.with_thread);
        EffectManager &manager = *handover.manager;
        ParticleSystem &system = c.threaded_system ? manager.threaded_system() : manager.synchronous_system();
        system.commands() = {Command{16}, Command{effects_tng::COMMAND_PUSH_FREEZE_SCOPE},
                             Command{effects_tng::COMMAND_PUSH_FREEZE_SCOPE}};
        for (int frame = 0; frame < 3; ++frame) {
            SCOPED_TRACE(frame);
            manager.update();
            vko::testing::ChannelCapture errors(vko::ERR);
            manager.sync(0);
            EXPECT_EQ(errors.text(), frame == c.reported_at ? UNHANDLED : "");
            manager.end_frame();
        }
        manager.wait_for_thread();
        EXPECT_EQ(system.freeze_scopes().size(), 2u) << "the commands after the failing one ran";
    }
}

// Ending the manager while a pass runs leaves a thread that never marks
// itself ready again; the wait that follows must not spin on it for ever.
TEST(EffectHandOver, TheWaitForAThreadThatLeftReturns)
{
    auto handover = std::make_unique<HandOver>(true, 50ms);
    SKIP_WITHOUT_THREAD(*handover, true);
    handover->frame();
    std::promise<void> ended;
    std::future<void> done = ended.get_future();
    std::thread ender([&handover, &ended] {
        handover->manager.reset(); // exit request, one more pass, then the unload's wait
        ended.set_value();
    });
    if (done.wait_for(20s) != std::future_status::ready) {
        ender.detach();
        (void)handover.release(); // still in use by the hung thread
        FAIL() << "the manager's end hangs on its thread";
    }
    ender.join();
}

// The thread may start late: the first pass must still be waited for.
TEST(EffectHandOver, APassOfAThreadThatStartedLateIsWaitedFor)
{
    static vko::ThreadManager::EntryFunction real_entry = nullptr;
    EffectManager::set_thread_creator([](const char *name, vko::ThreadManager::EntryFunction entry, void *argument,
                                         int priority) {
        real_entry = entry;
        return vko::ThreadManager::instance()->create_thread(
            name,
            [](void *manager) {
                std::this_thread::sleep_for(100ms);
                return real_entry(manager);
            },
            argument, priority, 0);
    });
    HandOver handover(true, 50ms);
    EffectManager::set_thread_creator(nullptr);
    SKIP_WITHOUT_THREAD(handover, true);
    handover.frame(); // its end_frame starts the first pass
    handover.manager->sync(0);
    EXPECT_EQ(handover.threaded.size(), 1u) << "the next sync returns once that pass is whole";
}

// A fixed number of unpinned workers.
class Workers : public vko::workmanager::ThreadPolicy {
public:
    void describe_workers(std::vector<vko::workmanager::WorkerDescription> &workers) const override
    {
        for (int i = 0; i < 4; ++i)
            workers.push_back({"vkoTestWorker", vko::platform::CpuMask(), 2});
    }
};

// What a ThreadSanitizer run checks: the thread and the workers write the
// system's data in a pass, the main thread reads and writes it between
// passes, with no lock but the hand-over.
TEST(EffectHandOver, AThousandFramesWithTheWorkManagerInThePass)
{
    vko::testing::use_settings("[all]\nworkmanager_disabled = true\n");
    HandOver handover(true);
    SKIP_WITHOUT_THREAD(handover, true);
    const auto workers = std::make_unique<vko::workmanager::WorkManager>(Workers());
    ASSERT_EQ(workers->worker_count(), 4u);
    std::vector<uint32_t> counts(256, 0); // the pass's workers write them
    std::vector<uint32_t> marks(16, 0);   // the main thread writes them between passes
    uint32_t marks_seen = 0;              // what the last pass read of them
    ParticleSystem::set_pass_observer([&](const ParticleSystem &system) {
        if (!system.threaded())
            return;
        marks_seen = std::accumulate(marks.begin(), marks.end(), 0u);
        vko::workmanager::Work work("particles", 64);
        vko::workmanager::WorkSlicerFixedGranularity slicer(16);
        work.add(
            counts.data(), static_cast<uint32_t>(counts.size()),
            [](const vko::workmanager::Range *slice, void *data, void *) {
                for (uint32_t i = slice->begin; i < slice->end; ++i)
                    ++static_cast<uint32_t *>(data)[i];
            },
            nullptr, slicer);
        work.wait();
    });
    vko::Camera camera;
    camera.update_animation();
    uint32_t marks_given = 0;
    for (uint32_t frame = 1; frame <= 1000; ++frame) {
        handover.manager->add_camera(&camera);
        handover.manager->threaded_system().commands().push_back(Command{
            frame % 2 != 0 ? effects_tng::COMMAND_PUSH_FREEZE_SCOPE : effects_tng::COMMAND_POP_FREEZE_SCOPE});
        handover.manager->update();
        vko::testing::ChannelCapture errors(vko::ERR);
        handover.manager->sync(0);
        ASSERT_EQ(errors.text(), "") << "the commands ran in order";
        ASSERT_EQ(counts[0], frame - 1) << "every pass before this sync, each whole";
        ASSERT_EQ(std::accumulate(counts.begin(), counts.end(), 0u), 256 * (frame - 1));
        ASSERT_EQ(marks_seen, marks_given);
        marks[frame % marks.size()] = frame;
        marks_given = std::accumulate(marks.begin(), marks.end(), 0u);
        handover.manager->end_frame();
    }
    handover.manager->sync(0);
    EXPECT_EQ(counts[128], 1000u);
    EXPECT_EQ(marks_seen, marks_given);
    EXPECT_LE(handover.manager->threaded_system().freeze_scopes().size(), 1u);
    ParticleSystem::set_pass_observer(nullptr);
    handover.manager.reset(); // before the workers go: its last pass uses them
    vko::ConfigFile::destroy();
}

} // namespace
