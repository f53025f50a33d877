/*
 * Checks when changes reach the render side by comparing logs: probes and listeners write each
 * sync and event into the log of a RenderSide, which adds markers for flushes and queue lengths.
 * The table cases run the same steps on a threaded and an unthreaded side, where the order of the
 * lines shows whether something happened at once or waited for a flush. The later tests cover what
 * the table cannot: the loading thread's queue, entries met by the wrong thread, reused addresses
 * and the statistics text. Objects must be gone before their RenderSide, since they write to its
 * log and leave its freezer on destruction.
 */
#include "veskox/scene/renderstatefreezer.h"

#include "tests/support/channelcapture.h"
#include "veskox/device/renderingenvironment.h"
#include "veskox/math/vector3.h"
#include "veskox/render/eventpublisher.h"
#include "veskox/render/renderableobject3d.h"
#include "veskox/render/statstext.h"
#include "veskox/render/text.h"
#include "veskox/threads/threadregistry.h"
#include "veskox/utility/debugstream.h"
#include "veskox/utility/error.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <new>
#include <string>
#include <thread>
#include <vector>

namespace {

using Log = std::vector<std::string>;

// Writes every sync to the log, then runs what the case asks of it.
class Probe : public vko::RenderStateObject {
public:
    Probe(Log &log, std::string name) : _log(log), _name(std::move(name)) {}
    void sync(uint32_t flags) override
    {
        _log.push_back(_name + " sync " + std::to_string(flags));
        // Runs after the line is logged, so whatever the callback sets off appears below the sync
        // that caused it.
        if (on_sync)
            on_sync();
    }
    std::function<void()> on_sync;

private:
    Log &_log;
    std::string _name;
};

// Logs each delivered event with the listener's name, so that the log shows both the order of the
// codes and the order of the subscribers.
class Listener : public vko::EventSubscriber {
public:
    Listener(Log &log, std::string name) : _log(log), _name(std::move(name)) {}
    void on_event(vko::EventPublisher *, uint32_t code) override
    {
        _log.push_back(_name + " event " + std::to_string(code));
    }

private:
    Log &_log;
    std::string _name;
};

// The least that can be instantiated: the cases look at visibility and transform notifications and
// draw nothing.
class Drawn : public vko::RenderableObject3D {
public:
    void render(vko::RenderDevice *) override {}
};

// The render side of one run, threaded or not: both flags are one.
struct RenderSide {
    // The environment is declared before the freezer and so is made first and destroyed last.
    // Objects that a case creates afterwards find both in place and in the same mode.
    explicit RenderSide(bool threaded) : environment(threaded), freezer(threaded) {}

    void flush(bool with_statics)
    {
        // Logged before the flush, and on an unthreaded side too, so that every sync line below
        // the marker can be told from an immediate one.
        log.push_back(with_statics ? "flush statics" : "flush");
        freezer.flush(with_statics);
    }
    // The count includes entries that remove has made inactive.
    void note_queue() { log.push_back("queued " + std::to_string(freezer.dynamic_count())); }

    vko::RenderingEnvironment environment;
    vko::RenderStateFreezer freezer;
    Log log;
};

// One scripted run and the whole log expected from it in each mode.
struct Case {
    const char *name;
    std::function<void(RenderSide &)> run;
    Log threaded;
    Log unthreaded;
};

const Case CASES[] = {
    {"two notifications make one entry with the OR of their flags, synced once",
     [](RenderSide &side) {
         // The second notification finds the entry at index 0 and adds its flag, 1 | 4 = 5. The
         // second flush finds the queue cleared.
         Probe a(side.log, "a");
         side.freezer.notify(&a, 1);
         side.freezer.notify(&a, 4);
         side.note_queue();
         side.flush(false);
         side.flush(false);
     },
     {"queued 1", "flush", "a sync 5", "flush"},
     {"queued 0", "flush", "flush"}},
    {"a removed entry stays, inactive, and is skipped",
     [](RenderSide &side) {
         Probe a(side.log, "a");
         Probe b(side.log, "b");
         side.freezer.notify(&a, 1);
         side.freezer.notify(&b, 2);
         // The entry of a keeps its place, so b's index 1 still names b's entry; erasing it would
         // shift b to 0 and fail the flush's index check.
         side.freezer.remove(&a);
         side.note_queue();
         side.log.push_back("a at " + std::to_string(a.queue_index()));
         side.flush(false);
         side.log.push_back("b at " + std::to_string(b.queue_index()));
     },
     {"queued 2", "a at -1", "flush", "b sync 2", "b at -1"},
     {"queued 0", "a at -1", "flush", "b at -1"}},
    {"statics sync on every flush with statics, with their flags, and never without",
     [](RenderSide &side) {
         Probe a(side.log, "a");
         side.freezer.add_static(&a, 2);
         side.flush(true);
         side.flush(false);
         side.flush(true);
         // Joins the existing entry, 2 | 1 = 3, and later flushes use the sum, because static
         // entries keep their flags.
         side.freezer.add_static(&a, 1);
         side.flush(true);
         side.freezer.remove(&a);
         side.flush(true);
     },
     {"flush statics", "a sync 2", "flush", "flush statics", "a sync 2", "flush statics", "a sync 3",
      "flush statics"},
     {"flush statics", "flush", "flush statics", "flush statics", "flush statics"}},
    {"a static object syncs whole on every flush with statics until it is dynamic again",
     [](RenderSide &side) {
         Probe a(side.log, "a");
         a.set_static(true);
         side.flush(true);
         // Already static: the flags 7 are added to the same entry, so the count stays 1.
         a.set_static(true);
         side.log.push_back("statics " + std::to_string(side.freezer.static_count()));
         side.flush(false);
         a.set_static(false);
         side.log.push_back(std::string("a static ") + (a.in_static_queue() ? "yes" : "no"));
         side.flush(true);
         // Does nothing, as the object already left the static queue. Turning static again then
         // appends a second entry beside the inactive first one, hence the count of 2.
         a.set_static(false);
         a.set_static(true);
         side.flush(true);
         side.log.push_back("statics " + std::to_string(side.freezer.static_count()));
     },
     {"flush statics", "a sync 7", "statics 1", "flush", "a static no", "flush statics", "flush statics", "a sync 7",
      "statics 2"},
     {"flush statics", "statics 0", "flush", "a static no", "flush statics", "flush statics", "statics 0"}},
    {"a sync that notifies another object gets it synced in the same flush",
     [](RenderSide &side) {
         Probe a(side.log, "a");
         Probe b(side.log, "b");
         // The new entry for b lands behind a's while the flush is running. The loop reads the
         // queue's length anew on each pass and so still reaches it.
         a.on_sync = [&] { side.freezer.notify(&b, 8); };
         side.freezer.notify(&a, 1);
         side.flush(false);
         side.flush(false);
     },
     {"flush", "a sync 1", "b sync 8", "flush"},
     {"flush", "flush"}},
    {"immediate mode and synchronous objects sync at once and queue nothing",
     [](RenderSide &side) {
         Probe a(side.log, "a");
         Probe b(side.log, "b");
         side.freezer.set_immediate(true);
         side.freezer.notify(&a, 1);
         side.freezer.set_immediate(false);
         side.freezer.notify(&b, 2);
         b.set_synchronous(true);  // drops the pending entry
         side.freezer.notify(&b, 4);
         // Ignored, because a synchronous object takes no static entry. The count of 1 that
         // follows is b's inactive dynamic entry.
         side.freezer.add_static(&b, 4);
         side.note_queue();
         side.flush(true);
     },
     {"a sync 1", "b sync 4", "queued 1", "flush statics"},
     {"queued 0", "flush statics"}},
    {"three publishes deliver three events in order with one notification",
     [](RenderSide &side) {
         vko::EventPublisher publisher;
         Listener first(side.log, "first");
         Listener second(side.log, "second");
         publisher.subscribe(&first);
         publisher.subscribe(&second);
         // The publisher holds the codes until its sync, so one queue entry carries all three.
         // Delivery goes code by code, and for each code in the order of subscription.
         for (uint32_t code : {2u, 0u, 1u})
             publisher.publish(code);
         side.note_queue();
         side.flush(false);
     },
     {"queued 1", "flush", "first event 2", "second event 2", "first event 0", "second event 0", "first event 1",
      "second event 1"},
     {"first event 2", "second event 2", "first event 0", "second event 0", "first event 1", "second event 1",
      "queued 0", "flush"}},
    {"a publisher without subscribers queues nothing; unsubscribing a stranger changes nothing",
     [](RenderSide &side) {
         vko::EventPublisher publisher;
         Listener kept(side.log, "kept");
         Listener gone(side.log, "gone");
         Listener stranger(side.log, "stranger");
         // Nobody is subscribed yet, so this event is dropped: the listener that subscribes later
         // does not receive code 0.
         publisher.publish(0);
         side.note_queue();
         publisher.subscribe(&kept);
         publisher.subscribe(&gone); // a subscriber is listed once: subscribing twice raises
         publisher.unsubscribe(&stranger);
         publisher.unsubscribe(&gone);
         publisher.publish(1);
         side.flush(false);
     },
     {"queued 0", "flush", "kept event 1"},
     {"queued 0", "kept event 1", "flush"}},
    {"setting the same visibility twice queues once and publishes event 0 twice",
     [](RenderSide &side) {
         Drawn drawn;
         Listener culling(side.log, "culling");
         drawn.subscribe(&culling);
         drawn.set_visibility(false);
         // The repeated value is not filtered out, so a second event goes out, while the
         // visibility's queue entry is shared.
         drawn.set_visibility(false);
         // Before the flush the threaded render copy still holds the old value 1; without
         // threading the new value shows at once.
         side.log.push_back("visibility at " + std::to_string(drawn.visibility_interface().queue_index()) +
                            ", render copy " + std::to_string(drawn.render_visible()));
         side.flush(false);
         side.log.push_back("render copy " + std::to_string(drawn.render_visible()));
     },
     {"visibility at 0, render copy 1", "flush", "culling event 0", "culling event 0", "render copy 0"},
     {"culling event 0", "culling event 0", "visibility at -1, render copy 0", "flush", "render copy 0"}},
    {"update_animation announces transform changes only; a copy only its own",
     [](RenderSide &side) {
         Drawn drawn;
         Listener culling(side.log, "culling");
         drawn.subscribe(&culling);
         drawn.update_animation();  // a new object's first transform
         drawn.update_animation();
         side.flush(false);
         // The copy starts without the original's subscribers and without a transform to announce,
         // so its first update_animation is silent. Moving it is what brings the event, and that
         // reaches the copy's listener alone.
         Drawn copy(drawn);
         Listener copy_culling(side.log, "copy culling");
         copy.subscribe(&copy_culling);
         copy.update_animation();
         side.flush(false);
         copy.set_local_position(vko::Vector3(1, 0, 0));
         copy.update_animation();
         side.flush(false);
     },
     {"flush", "culling event 1", "flush", "flush", "copy culling event 1"},
     {"culling event 1", "flush", "flush", "copy culling event 1", "flush"}},
};

TEST(RenderStateFreezer, QueuesAndSyncsOnlyWhenThreaded)
{
    for (const Case &c : CASES) {
        for (bool threaded : {true, false}) {
            SCOPED_TRACE(std::string(c.name) + (threaded ? " (threaded)" : " (unthreaded)"));
            // A new side for each run, so that no queue entry or log line carries over from the
            // previous mode.
            RenderSide side(threaded);
            c.run(side);
            EXPECT_EQ(side.log, threaded ? c.threaded : c.unthreaded);
        }
    }
}

// Runs the body on a thread that holds the loading-thread role meanwhile.
void on_loading_thread(const std::function<void()> &body)
{
    // An exception that left the thread's function would end the process, so it is carried over
    // and rethrown in the caller. Catching it also lets the role be unregistered first.
    std::exception_ptr failure;
    std::thread thread([&] {
        vko::ThreadRegistry::register_thread(vko::LOADING_THREAD);
        try {
            body();
        } catch (...) {
            failure = std::current_exception();
        }
        vko::ThreadRegistry::unregister_thread(vko::LOADING_THREAD);
    });
    // Waiting here means the two threads take turns, as the unlocked queues and the shared log
    // require.
    thread.join();
    if (failure)
        std::rethrow_exception(failure);
}

TEST(RenderStateFreezer, TheLoadingThreadQueuesApartAndFlushesItsOwn)
{
    RenderSide side(true);
    Probe a(side.log, "a");
    Probe b(side.log, "b");
    side.freezer.set_immediate(true);  // the main thread's flag: not the loading thread's
    on_loading_thread([&] {
        side.freezer.notify(&a, 1);
        side.freezer.notify(&a, 2);
        side.freezer.notify(&b, 4);
        // The entry stays in the loading thread's queue, inactive, which is why the count below is
        // 2.
        side.freezer.remove(&b);
    });
    side.freezer.set_immediate(false);
    EXPECT_EQ(side.freezer.loading_thread_count(), 2u);
    EXPECT_EQ(side.freezer.dynamic_count(), 0u);
    // The main thread's flush must leave the other queue alone: only the marker is logged.
    side.flush(true);
    // This is a new thread with the same role. The role, not the thread itself, selects the queue.
    on_loading_thread([&] { side.freezer.flush_loading_thread(); });
    EXPECT_EQ(side.log, (Log{"flush statics", "a sync 3"}));
    EXPECT_EQ(side.freezer.loading_thread_count(), 0u);
    EXPECT_EQ(a.queue_index(), -1);
}

// An object queued by one thread and notified by the other finds no entry
// of its own there; the destructor then logs instead of raising.
TEST(RenderStateFreezer, AnEntryOfTheOtherThreadsQueueIsAConsistencyError)
{
    struct Mix {
        const char *name;
        bool queued_by_loading_thread;
        const char *check;
    } mixes[] = {
        {"queued by the main thread", false, "rso == _loading_thread_dynamic_queue[index].rso"},
        {"queued by the loading thread", true, "rso == _dynamic_queue[index].rso"},
    };
    for (const Mix &mix : mixes) {
        SCOPED_TRACE(mix.name);
        RenderSide side(true);
        vko::testing::ChannelCapture errors(vko::ERR);
        // Held by pointer so that the test can choose the thread on which the object is destroyed.
        auto probe = std::make_unique<Probe>(side.log, "a");
        auto notify = [&] { side.freezer.notify(probe.get(), 1); };
        std::string message;
        try {
            if (mix.queued_by_loading_thread) {
                on_loading_thread(notify);
                // The object carries index 0 from the other queue, while this thread's queue is
                // empty, so the entry check raises.
                notify();
            } else {
                notify();
                on_loading_thread(notify);
            }
        } catch (const vko::ErrorWithCStack &error) {
            message = error.what();
        }
        const std::string expected = std::string(mix.check) + " Internal consistency error";
        EXPECT_EQ(message.rfind("threaded_renderer:", 0), 0u) << message;
        EXPECT_NE(message.find(expected), std::string::npos) << message;
        // Destroys the object on the thread that did not queue it, so that the removal fails the
        // same check. On the queuing thread it would find its entry and log nothing.
        if (mix.queued_by_loading_thread) {
            EXPECT_NO_THROW(probe.reset());
        } else {
            on_loading_thread([&] { probe.reset(); });
        }
        EXPECT_NE(errors.text().find(expected), std::string::npos) << errors.text();
    }
}

// An object that reuses the place of a dead static object: its removal
// must deactivate its own entry, not the dead one's, or the next flush
// syncs an object that is gone.
TEST(RenderStateFreezer, AStaticObjectAtAReusedAddressKeepsItsOwnEntry)
{
    RenderSide side(true);
    // Placement new into one buffer guarantees the same address for both objects, which the heap
    // would not.
    alignas(Probe) unsigned char place[sizeof(Probe)];
    Probe *first = new (place) Probe(side.log, "first");
    side.freezer.add_static(first, 1);
    // The destructor makes the first entry inactive but leaves it in the queue with the address
    // that the next object takes over.
    first->~Probe();
    Probe *second = new (place) Probe(side.log, "second");
    side.freezer.add_static(second, 2);
    // Must find the later of the two entries with this address: 2 | 4 = 6 is then synced. Adding
    // the flag to the dead entry would give 2.
    side.freezer.add_static(second, 4);
    side.flush(true);
    second->~Probe();
    side.flush(true);
    EXPECT_EQ(side.log, (Log{"flush statics", "second sync 6", "flush statics"}));
    // Both entries remain, inactive; destroying the second object deactivated its own.
    EXPECT_EQ(side.freezer.static_count(), 2u);
}

// A threaded flush keeps its counts in an on-screen statistics text of its
// own; an unthreaded one does nothing at all.
TEST(RenderStateFreezer, ThreadedFlushesOwnAStatisticsText)
{
    for (bool threaded : {false, true}) {
        SCOPED_TRACE(threaded ? "threaded" : "unthreaded");
        // Made before the flush, which asks the installed source for its stream at that moment.
        vko::StatsText stats;
        RenderSide side(threaded);
        side.flush(true);
        const vko::Text *text = stats.text("render_state_freezer");
        // The text comes into being when a flush asks for its stream. An unthreaded flush returns
        // before that, so the text must not exist.
        ASSERT_EQ(text != nullptr, threaded);
        if (text != nullptr) {
            EXPECT_EQ(text->size_x(), 0.04f);
            EXPECT_EQ(text->position_x(), -0.9f);
            EXPECT_EQ(text->position_y(), -0.9f);
        }
    }
}

} // namespace
