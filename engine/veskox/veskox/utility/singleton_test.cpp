/*
 * Checks when a singleton can be found: not before its constructor publishes it, and no longer
 * once it is destroyed. Service covers the explicit kind, with a callback that runs inside the
 * constructor ahead of publishing, and a template repeats the lifetime check on the engine's own
 * classes. Lazy covers the kind made on first access, where racing threads must end up with one
 * object. The instance pointers are static, so each test has to leave its class without an
 * instance.
 */
#include "veskox/utility/singleton.h"

#include "veskox/crash/crashhandler.h"
#include "veskox/files/fileaccesslogger.h"
#include "veskox/files/savedgamesfilesystem.h"
#include "veskox/files/virtualfilesystem.h"
#include "veskox/persistent/objectfactory.h"
#include "veskox/render/statstext.h"
#include "veskox/scene/renderstatefreezer.h"
#include "veskox/streaming/linearfilemanager.h"
#include "veskox/threads/threadmanager.h"
#include "veskox/threads/workmanager.h"
#include "veskox/utility/debugchannel.h"
#include "veskox/vesko.h"

#include "tests/support/tempdir.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

namespace {

// Lets a test act while the constructor runs, before it publishes.
struct Service : vko::Singleton<Service> {
    explicit Service(const std::function<void()> &while_building = {})
    {
        if (while_building)
            while_building();
        publish_instance();
    }
    // Member initializers run after the base constructor and before the constructor body, so this
    // records what instance() answers while the object is still unpublished.
    Service *seen_in_constructor = Service::instance();
};

TEST(Singleton, PublishedWhileAliveAndClearedOnlyByItsOwnInstance)
{
    EXPECT_EQ(Service::instance(), nullptr);
    auto *first = new Service;
    EXPECT_EQ(first->seen_in_constructor, nullptr) << "not yet built";
    EXPECT_EQ(Service::instance(), first);

    // Publishing overwrites the pointer without looking at the older instance. When first is
    // deleted, its compare-exchange finds second there and changes nothing.
    auto *second = new Service;
    EXPECT_EQ(Service::instance(), second);
    delete first;  // no longer the published one: the pointer stays
    EXPECT_EQ(Service::instance(), second);
    delete second;
    EXPECT_EQ(Service::instance(), nullptr);
}

// Published from a base constructor, a thread that logs while the console
// server is built took its client lock before the lock existed.
TEST(Singleton, OtherThreadsFindItOnlyOnceItIsBuilt)
{
    // Starts as a non-null address that is never dereferenced, so a null afterwards can come from
    // nothing but the thread's own lookup.
    Service *seen = reinterpret_cast<Service *>(&seen);
    // The join ends the thread before the constructor goes on to publish, which fixes the order of
    // events and makes seen readable without a lock.
    Service service([&] { std::thread([&] { seen = Service::instance(); }).join(); });
    EXPECT_EQ(seen, nullptr);
    EXPECT_EQ(Service::instance(), &service);
}

// Each engine singleton publishes itself in its own constructor: one that
// forgot would never be found.
template <class T, class... Args> void check_published_while_alive(const char *name, Args &&...args)
{
    SCOPED_TRACE(name);
    // The class must have no instance when the helper is called, or this check fails before
    // anything is built.
    EXPECT_EQ(T::instance(), nullptr);
    {
        auto object = std::make_unique<T>(std::forward<Args>(args)...);
        EXPECT_EQ(T::instance(), object.get());
    }
    EXPECT_EQ(T::instance(), nullptr);
}

TEST(Singleton, EveryEngineSingletonIsFoundOnceBuiltAndNotAfter)
{
    // This one already has an instance, so it cannot go through the helper, which expects null at
    // the start.
    EXPECT_NE(vko::CrashHandler::instance(), nullptr) << "installed before main";
    vko::testing::TempDir saves;
    check_published_while_alive<vko::DebugChannel>("DebugChannel", "ZOVA");
    check_published_while_alive<vko::ObjectFactory>("ObjectFactory");
    check_published_while_alive<vko::VirtualFileSystem>("VirtualFileSystem");
    check_published_while_alive<vko::FileAccessLogger>("FileAccessLogger");
    check_published_while_alive<vko::SavedGamesFileSystem>("SavedGamesFileSystem", saves.path());
    check_published_while_alive<vko::StatsText>("StatsText");
    check_published_while_alive<vko::Vesko>("Vesko");
    check_published_while_alive<vko::LinearFileManager>("LinearFileManager", nullptr, 0, 0, false);
    check_published_while_alive<vko::RenderStateFreezer>("RenderStateFreezer", false);
    // Without workers too: the thread manager keeps it only when it is found.
    check_published_while_alive<vko::workmanager::WorkManager>("WorkManager", vko::workmanager::ThreadPolicy());
    check_published_while_alive<vko::ThreadManager>("ThreadManager", "vkoMainThread");
}

// Atomic because a faulty creation path could run two constructors at once, and both have to be
// counted.
std::atomic<int> constructions{0};

struct Lazy : vko::AutoCreatedSingleton<Lazy> {
    Lazy()
    {
        constructions.fetch_add(1);
        std::this_thread::yield();  // widen the window for a second creator
    }
};

TEST(AutoCreatedSingleton, CreatedOnceWhenManyThreadsAskFirst)
{
    EXPECT_EQ(Lazy::existing_instance(), nullptr);
    constexpr int THREADS = 16;
    std::vector<Lazy *> seen(THREADS);
    // Holds the threads back until all 16 have been started, so that their first calls overlap
    // instead of finding an object made long before.
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
        threads.emplace_back([&, t] {
            while (!go.load())
                std::this_thread::yield();
            seen[t] = Lazy::instance();
        });
    }
    go = true;
    for (std::thread &t : threads)
        t.join();

    EXPECT_EQ(constructions.load(), 1);
    for (Lazy *p : seen)
        EXPECT_EQ(p, seen[0]);
    // The template never deletes what it created, so the test does; the base destructor then
    // clears the pointer.
    delete Lazy::instance();
    EXPECT_EQ(Lazy::existing_instance(), nullptr);
}

} // namespace
