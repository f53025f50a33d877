/*
 * Runs the request manager against real files in a temporary directory, read through a file system
 * that logs the opens and can hold one of them. The fixture mounts that file system and makes a
 * manager without starting it; a test adds requests and drives their completion with pump, flush
 * or complete_request. check_callback compares the bytes and the calling thread with an Expect
 * passed as user data. Requests are locals of the tests and are gone before the fixture's manager,
 * so they have to be out of its queues by then.
 */
#include "veskox/streaming/filerequestmanager.h"

#include "veskox/files/diskfilesystem.h"
#include "veskox/utility/error.h"
#include "veskox/files/priorityfilesystem.h"
#include "veskox/streaming/streamingdatastore.h"
#include "veskox/threads/threadmanager.h"
#include "veskox/threads/threadregistry.h"
#include "veskox/files/virtualfilesystem.h"

#include "../../../../tests/support/tempdir.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using vko::FileRequest;
using vko::FileRequestManager;

namespace {

std::string file_bytes(int seed, size_t n)
{
    std::string s(n, '\0');
    // With i * 17 alone the bytes would repeat every 256, so the shifted term moves the pattern by
    // one per 256 bytes and a read from a wrong block shows up. Seed 1 starts with 131, 148, 165.
    for (size_t i = 0; i < n; ++i)
        s[i] = static_cast<char>((seed * 131 + i * 17 + (i >> 8)) & 0xFF);
    return s;
}

// Set by the test around the main thread's callback step.
std::atomic<bool> in_callback_step{false};

// Forwards to the disk, but an open of "gate.bin" waits until the test lets
// it go, so a request can be held in the worker's hands.
class GateFileSystem : public vko::DiskFileSystem {
public:
    using DiskFileSystem::DiskFileSystem;
    vko::Archive open(const std::string &path, const std::string &mode, const std::string &text, int n) override
    {
        {
            std::unique_lock<std::mutex> lock(mutex);
            opened.push_back(path);
            if (path == "gate.bin") {
                entered = true;
                changed.notify_all();
                // Waiting gives up the mutex, so the test can call release and opened_files while
                // the worker is held here. released is not cleared again, so later opens pass
                // through.
                changed.wait(lock, [this] { return released; });
            }
        }
        return DiskFileSystem::open(path, mode, text, n);
    }
    void wait_entered()
    {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(lock, [this] { return entered; });
    }
    void release()
    {
        std::lock_guard<std::mutex> lock(mutex);
        released = true;
        changed.notify_all();
    }
    std::vector<std::string> opened_files()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return opened;
    }

private:
    std::mutex mutex;
    std::condition_variable changed;
    bool entered = false;
    bool released = false;
    std::vector<std::string> opened;
};

class FileStreamerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Sizes run from 1000 bytes for f0 to 37891 for f9.
        for (int i = 0; i < 10; ++i)
            dir.write("f" + std::to_string(i) + ".bin", file_bytes(i, 1000 + i * 4099));
        dir.write("gate.bin", file_bytes(99, 5000));
        disk = new GateFileSystem(dir.path());
        root.mount("/", disk, 200, vko::PriorityFileSystem::SEARCH_LIST, true);
        vfs.set_root(&root, false);
    }
    void TearDown() override { manager.reset(); }

    // Runs the callback step on the main thread until the predicate holds.
    template <class P> void pump(P done)
    {
        // Has no time limit: a request that ends in ERROR does not become DONE here, so a wait for
        // DONE suits requests that must succeed.
        while (!done()) {
            in_callback_step = true;
            manager->run_callbacks();
            in_callback_step = false;
            std::this_thread::yield();
        }
    }

    vko::testing::TempDir dir;
    vko::ThreadManager threads{"Main"};
    vko::PriorityFileSystem root;
    GateFileSystem *disk = nullptr;
    vko::VirtualFileSystem vfs;
    // Declared last and so destroyed first, while the file systems and the ThreadManager its
    // worker uses still exist.
    std::unique_ptr<FileRequestManager> manager = std::make_unique<FileRequestManager>();
};

struct Expect {
    std::string bytes;
    std::atomic<int> calls{0};
    // Both flags stay false once a call has failed them, so a later good call cannot hide it.
    bool right_place = true;
    bool right_bytes = true;
};

void check_callback(FileRequest *request, void *user)
{
    auto *e = static_cast<Expect *>(user);
    e->calls++;
    e->right_place = e->right_place && in_callback_step &&
                     !vko::ThreadRegistry::in_thread(vko::FILESTREAMER_THREAD) &&
                     vko::ThreadManager::current_thread_id() == vko::ThreadManager::instance()->main_thread_id();
    // The length is compared first, so the byte comparison does not run past the loaded data.
    e->right_bytes = e->right_bytes && request->loaded_size() == e->bytes.size() &&
                     std::equal(e->bytes.begin(), e->bytes.end(), reinterpret_cast<const char *>(request->buffer()));
}

} // namespace

TEST_F(FileStreamerTest, TwoHundredMixedRequestsCompleteWithTheirBytesInTheCallbackStep)
{
    manager->start_thread();
    std::vector<std::unique_ptr<FileRequest>> requests;
    std::vector<std::unique_ptr<Expect>> expects;
    for (int i = 0; i < 200; ++i) {
        const int f = i % 10;
        const std::string whole = file_bytes(f, 1000 + f * 4099);
        // At most 899, so it lies inside even the smallest file of 1000 bytes.
        const uint32_t position = static_cast<uint32_t>((i * 37) % 900);
        const uint32_t size = (i % 3 == 0) ? 0 : static_cast<uint32_t>(1 + (i * 53) % 700);
        auto e = std::make_unique<Expect>();
        // substr cuts at the end of the file just as load does: for i = 20 the window of f0 starts
        // at 740 with size 361 and holds 260 bytes.
        e->bytes = whole.substr(position, size ? size : std::string::npos);
        auto r = std::make_unique<FileRequest>("/f" + std::to_string(f) + ".bin");
        r->set_position(position);
        r->set_size(size);
        r->set_priority(static_cast<uint32_t>((i * 7) % 5));
        r->set_callback(&check_callback, e.get());
        manager->add_request(r.get());
        requests.push_back(std::move(r));
        expects.push_back(std::move(e));
    }
    // A few are completed at once by the caller, wherever they stand.
    for (int i = 0; i < 200; i += 40) {
        // The callback runs inside complete_request on this thread, so the step flag has to be set
        // here as in pump.
        in_callback_step = true;
        manager->complete_request(requests[i].get());
        in_callback_step = false;
    }
    pump([&] {
        for (auto &r : requests)
            if (r->status() != vko::REQSTAT_DONE)
                return false;
        return true;
    });
    for (int i = 0; i < 200; ++i) {
        // One call also for those completed early: complete_request took them out of the queues,
        // so pump did not meet them again.
        EXPECT_EQ(expects[i]->calls, 1) << i;
        EXPECT_TRUE(expects[i]->right_place) << i;
        EXPECT_TRUE(expects[i]->right_bytes) << i;
        if (i % 3 == 0) {
            EXPECT_EQ(requests[i]->size(), expects[i]->bytes.size()) << "size 0 becomes the rest of the file";
        }
    }
}

TEST_F(FileStreamerTest, HigherPrioritiesFirstEqualOnesInArrival)
{
    manager->start_thread();
    manager->pause();
    const uint32_t priorities[] = {1, 5, 5, 3};
    std::vector<std::unique_ptr<FileRequest>> requests;
    for (int i = 0; i < 4; ++i) {
        requests.push_back(std::make_unique<FileRequest>("/f" + std::to_string(i) + ".bin"));
        requests.back()->set_priority(priorities[i]);
        manager->add_request(requests.back().get());
    }
    // Paused: nothing completes, loaded or not.
    manager->run_callbacks();
    EXPECT_THROW(manager->flush(), vko::ErrorWithCStack);
    manager->unpause();
    manager->flush();
    for (auto &r : requests)
        EXPECT_EQ(r->status(), vko::REQSTAT_DONE);
    // The worker and flush both take the front of the queue, and one waits for the other's load,
    // so the opens follow the queue order: priorities 5, 5, 3, 1.
    EXPECT_EQ(disk->opened_files(), (std::vector<std::string>{"f1.bin", "f2.bin", "f3.bin", "f0.bin"}));
}

TEST_F(FileStreamerTest, CompletingAQueuedRequestReadsItHereAndTheWorkerNeverSeesIt)
{
    manager->start_thread();
    manager->pause();
    Expect e;
    e.bytes = file_bytes(4, 1000 + 4 * 4099);
    FileRequest r("/f4.bin");
    r.set_callback(&check_callback, &e);
    manager->add_request(&r);
    // in_callback_step is not set around this call, so right_place is left unchecked below.
    manager->complete_request(&r);
    EXPECT_EQ(r.status(), vko::REQSTAT_DONE);
    EXPECT_EQ(e.calls, 1);
    EXPECT_TRUE(e.right_bytes);
    manager->complete_request(&r);  // done already: nothing more
    EXPECT_EQ(e.calls, 1);
    manager->unpause();
    // While a program is being set up the worker starts nothing; clearing
    // the flag wakes it.
    FileRequestManager *global = FileRequestManager::instance();
    // set_program_executing wakes the manager from instance and no other, so this part uses that
    // one and not the fixture's.
    global->start_thread();
    FileRequestManager::set_program_executing(true);
    FileRequest later("/f5.bin");
    global->add_request(&later);
    FileRequestManager::set_program_executing(false);
    while (later.status() != vko::REQSTAT_DONE) {
        global->run_callbacks();
        std::this_thread::yield();
    }
    FileRequestManager::destroy_instance();
    EXPECT_EQ(disk->opened_files(), (std::vector<std::string>{"f4.bin", "f5.bin"}));
}

TEST_F(FileStreamerTest, CancellingTheActiveRequestFreesItAfterItsLoad)
{
    manager->start_thread();
    Expect never;
    // Allocated with new, since cancelling hands it over to be deleted.
    auto *gate = new FileRequest("/gate.bin");
    gate->set_callback(&check_callback, &never);
    manager->add_request(gate);
    // Once the open has been entered the request is surely the active one; a cancel before that
    // could find it still queued and delete it at once.
    disk->wait_entered();
    manager->cancel_request(gate);  // the worker holds it now
    FileRequest after("/f1.bin");
    manager->add_request(&after);
    // Let go after the cancel, so the worker sees the mark when its load ends.
    disk->release();
    pump([&] { return after.status() == vko::REQSTAT_DONE; });
    manager->flush();
    EXPECT_EQ(never.calls, 0);
    // The cancelled request was loaded (into its own buffer, which ASan
    // watches) and then freed by the worker; a leak fails the run.
}

TEST_F(FileStreamerTest, BadRequestsEndInTheirErrorState)
{
    manager->start_thread();
    Expect never;
    // A missing file, a position exactly at the end of the 1000 bytes of f0, and one far past it.
    struct Case {
        const char *path;
        uint32_t position;
    } cases[] = {{"/missing.bin", 0}, {"/f0.bin", 1000}, {"/f0.bin", 5000000}};
    std::vector<std::unique_ptr<FileRequest>> requests;
    for (const Case &c : cases) {
        requests.push_back(std::make_unique<FileRequest>(c.path));
        requests.back()->set_position(c.position);
        requests.back()->set_callback(&check_callback, &never);
        manager->add_request(requests.back().get());
    }
    // Returns although nothing becomes DONE: failed requests leave the queues as well.
    manager->flush();
    for (auto &r : requests) {
        EXPECT_EQ(r->status(), vko::REQSTAT_ERROR) << r->path();
        // The setters take an idle request only; one in ERROR has to be reset first.
        EXPECT_THROW(r->set_size(1), vko::ErrorWithCStack);
        r->reset();
    }
    EXPECT_EQ(never.calls, 0);
    // The worker is still serving.
    FileRequest ok("/f2.bin");
    manager->add_request(&ok);
    manager->flush();
    EXPECT_EQ(ok.status(), vko::REQSTAT_DONE);
}

TEST_F(FileStreamerTest, MisuseIsRefused)
{
    EXPECT_THROW(FileRequest(""), vko::ErrorWithCStack);
    FileRequest r("/f0.bin");
    EXPECT_THROW(r.reset(), vko::ErrorWithCStack);
    EXPECT_THROW(r.complete(), vko::ErrorWithCStack);
    // No worker is running, so the request stays queued and the second add must find it there.
    manager->add_request(&r);
    EXPECT_THROW(manager->add_request(&r), vko::ErrorWithCStack);
    EXPECT_THROW(manager->add_request(nullptr), vko::ErrorWithCStack);
    // Never started: completing reads on this thread.
    manager->complete_request(&r);
    EXPECT_EQ(r.status(), vko::REQSTAT_DONE);
    r.reset();
}

TEST_F(FileStreamerTest, PausingAManagerThatNeverStartedStillDestroys)
{
    // _worker is 0 here, so the destructor has no thread to wait for.
    manager->pause();
    manager.reset();
    auto again = std::make_unique<FileRequestManager>();
    again->start_thread();
    // The worker may be asleep over the pause; the destructor has to wake it so that it sees the
    // exit request.
    again->pause();
    again.reset();
}

TEST_F(FileStreamerTest, StreamingStoreReadsWrapsAndStopsAtTheEnd)
{
    FileRequestManager *global = FileRequestManager::instance();
    global->start_thread();
    const std::string f3 = file_bytes(3, 1000 + 3 * 4099);  // 13297 bytes
    {
        vko::StreamingDataStore store("/f3.bin", static_cast<int32_t>(f3.size()), false, 4096, 2);
        std::string out(20000, '\0');
        // Across chunk borders, then a jump back, then past the end.
        EXPECT_EQ(store.read(100, out.data(), 9000), 9000u);
        EXPECT_EQ(out.substr(0, 9000), f3.substr(100, 9000));
        EXPECT_EQ(store.read(10, out.data(), 50), 50u);
        EXPECT_EQ(out.substr(0, 50), f3.substr(10, 50));
        // 13297 - 12000 leaves 1297 of the 5000 bytes asked for.
        EXPECT_EQ(store.read(12000, out.data(), 5000), f3.size() - 12000);
        EXPECT_EQ(out.substr(0, f3.size() - 12000), f3.substr(12000));
        EXPECT_GE(store.ready_chunks(), 0);
        EXPECT_THROW(store.write(0, "x", 1), vko::ErrorWithCStack);
    }
    {
        // A looping store over a file of exactly two chunks wraps to 0.
        dir.write("two.bin", file_bytes(7, 8192));
        const std::string two = file_bytes(7, 8192);
        vko::StreamingDataStore store("/two.bin", 8192, true, 4096, 2);
        std::string out(100, '\0');
        // Position 8197 wraps to 5 in the 8192 bytes.
        EXPECT_EQ(store.read(8192 + 5, out.data(), 10), 10u);
        EXPECT_EQ(out.substr(0, 10), two.substr(5, 10));
    }
    FileRequestManager::destroy_instance();
}
