/*
 * Runs a vko::VTune object and its clients in one thread, over a real Unix socket. A small client
 * sends zero-terminated commands and, while it waits, polls the server itself, since nothing else
 * in the process would make it answer. The fixture points XDG_RUNTIME_DIR at a temporary directory
 * before a test starts its server, because the socket path lies below it, and restores the old
 * value afterwards. Output on stderr is captured around start-up, and checked where a message is
 * part of the contract.
 */
#include "veskox/profiling/vtune.h"

#include "tests/support/tempdir.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

namespace {

// A profiling tool on the control socket.
class Tool {
public:
    explicit Tool(const std::string &path)
    {
        // A sequenced-packet socket keeps message boundaries, so one recv yields exactly one
        // answer.
        _fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // The struct starts zeroed and the copy stops one byte short, so the path stays
        // terminated.
        std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
        // The kernel completes a connect once it is queued on the listening socket, so connected()
        // can be true before the server has accepted.
        _connected = connect(_fd, reinterpret_cast<sockaddr *>(&address), sizeof(address)) == 0;
    }
    ~Tool() { close(_fd); }
    bool connected() const { return _connected; }

    void send_command(const std::string &command)
    {
        const std::string message = command + std::string(1, '\0');
        // MSG_NOSIGNAL turns a closed peer into a failed check; without it SIGPIPE would end the
        // test process.
        ASSERT_EQ(send(_fd, message.data(), message.size(), MSG_NOSIGNAL), ssize_t(message.size()));
    }

    // The next answer without its zero byte; "(none)" when nothing came.
    std::string answer(vko::VTune &vtune)
    {
        char buffer[4096];
        // Allows 5000 tries with a 1 ms sleep after each, so a missing answer costs at least five
        // seconds.
        for (int i = 0; i < 5000; ++i) {
            const ssize_t n = recv(_fd, buffer, sizeof(buffer), MSG_DONTWAIT);
            if (n > 0) {
                EXPECT_EQ(buffer[n - 1], '\0');
                // An answer of just the zero byte has n == 1 and becomes "", which callers can
                // tell from "(none)".
                return std::string(buffer, size_t(n - 1));
            }
            vtune.poll_remote_control();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return "(none)";
    }

private:
    int _fd = -1;
    bool _connected = false;
};

class VTuneTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        const char *old = std::getenv("XDG_RUNTIME_DIR");
        had_runtime = old != nullptr;
        // The text is copied because the later setenv may invalidate the pointer from getenv;
        // had_runtime separates an unset variable from an empty one.
        if (old)
            saved_runtime = old;
        mkdir((runtime / "run").c_str(), 0700);
        setenv("XDG_RUNTIME_DIR", (runtime / "run").c_str(), 1);
    }
    void TearDown() override
    {
        if (had_runtime)
            setenv("XDG_RUNTIME_DIR", saved_runtime.c_str(), 1);
        else
            unsetenv("XDG_RUNTIME_DIR");
    }

    vko::testing::TempDir runtime;
    bool had_runtime = false;
    std::string saved_runtime;
};

TEST_F(VTuneTest, WithoutTheLibraryControlCallsDoNothingAndSayItOnce)
{
    testing::internal::CaptureStderr();
    {
        // The inner scope ends the object's life before the capture is read, so the exact
        // comparison also covers what its destructor prints.
        vko::VTune vtune;
        vtune.pause();
        vtune.resume();
        vtune.name_thread("Main");
        vtune.name_thread(nullptr);
        vtune.poll_remote_control();   // closed: nothing happens
    }
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[VTune] VTune support disabled\n");
}

TEST_F(VTuneTest, ControlSocketAnswersTheThreeCommands)
{
    testing::internal::CaptureStderr();
    vko::VTune vtune;
    vtune.start_remote_control();
    testing::internal::GetCapturedStderr();
    const std::string path = vtune.remote_control_path();
    ASSERT_EQ(path, runtime / "run/corvalen/veskox_vtune");

    struct stat st{};
    ASSERT_EQ(lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(stat((runtime / "run/corvalen").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    Tool tool(path);
    ASSERT_TRUE(tool.connected());
    // The same command is expected to answer differently: empty the first time, a number the
    // second.
    tool.send_command("fps");
    EXPECT_EQ(tool.answer(vtune), "");
    tool.send_command("fps");
    const std::string rate = tool.answer(vtune);
    char *end = nullptr;
    EXPECT_GE(std::strtod(rate.c_str(), &end), 0.0);
    // On an empty string strtod leaves end at the terminator, so the empty case needs its own test
    // besides the one for trailing text.
    EXPECT_TRUE(!rate.empty() && *end == '\0') << rate;

    tool.send_command("resume");
    EXPECT_EQ(tool.answer(vtune), "resumed");
    vtune.poll_remote_control();
    vtune.poll_remote_control();
    tool.send_command("pause");
    const std::string pause = tool.answer(vtune);
    unsigned long long frames = 0;
    double seconds = 0, fps = 0;
    int used = 0;
    // The %n item stores the characters consumed but does not count in sscanf's result, hence 3;
    // comparing it with the length then rejects trailing text.
    ASSERT_EQ(std::sscanf(pause.c_str(), "Frames: %llu Time: %lf FPS: %lf%n", &frames, &seconds, &fps, &used), 3)
        << pause;
    EXPECT_EQ(size_t(used), pause.size());
    EXPECT_GE(frames, 3u);   // two frames and the one that answered, at least
    EXPECT_GT(seconds, 0.0);
    // The tolerance scales with the rate, 0.006 at 60 frames per second, which leaves room for
    // rounding in the printed figures.
    EXPECT_NEAR(fps, double(frames) / seconds, fps * 1e-4);

    tool.send_command("launch something");
    EXPECT_EQ(tool.answer(vtune), "Unknown command!");
    // The command ends at its zero byte.
    tool.send_command("pause" + std::string(1, '\0') + "ignored");
    EXPECT_NE(tool.answer(vtune).find("Frames: "), std::string::npos);
}

TEST_F(VTuneTest, TwoToolsAtATimeAndTheSocketGoesWithTheObject)
{
    std::string path;
    {
        testing::internal::CaptureStderr();
        vko::VTune vtune;
        vtune.start_remote_control();
        testing::internal::GetCapturedStderr();
        path = vtune.remote_control_path();
        auto first = std::make_unique<Tool>(path);
        auto second = std::make_unique<Tool>(path);
        auto third = std::make_unique<Tool>(path);   // waits in the backlog
        first->send_command("resume");
        EXPECT_EQ(first->answer(vtune), "resumed");
        second->send_command("resume");
        EXPECT_EQ(second->answer(vtune), "resumed");
        // The kernel holds this message on the pending connection while the polls below run with
        // both earlier clients still connected.
        third->send_command("resume");
        for (int i = 0; i < 20; ++i)
            vtune.poll_remote_control();
        first.reset();   // a place comes free
        EXPECT_EQ(third->answer(vtune), "resumed");

        // A second server is refused the name while this one answers there.
        testing::internal::CaptureStderr();
        vko::VTune other;
        other.start_remote_control();
        EXPECT_EQ(other.remote_control_path(), "");
        EXPECT_NE(testing::internal::GetCapturedStderr().find("[VTune] Cannot create pipe: "), std::string::npos);
    }
    struct stat st{};
    // The server's destructor ran at the end of the block, so the name must be gone from the file
    // system.
    EXPECT_NE(lstat(path.c_str(), &st), 0);
}

TEST_F(VTuneTest, AFileLeftByAnEndedProcessIsReplaced)
{
    mkdir((runtime / "run/corvalen").c_str(), 0700);
    const std::string path = runtime / "run/corvalen/veskox_vtune";
    {
        // Bound and closed without removing the file, as a crash leaves it.
        const int fd = socket(AF_UNIX, SOCK_SEQPACKET, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
        // bind creates the socket file and close does not remove it, so the server meets an
        // existing name on which nobody listens.
        ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof(address)), 0);
        close(fd);
    }
    testing::internal::CaptureStderr();
    vko::VTune vtune;
    vtune.start_remote_control();
    testing::internal::GetCapturedStderr();
    ASSERT_EQ(vtune.remote_control_path(), path);
    Tool tool(path);
    tool.send_command("resume");
    EXPECT_EQ(tool.answer(vtune), "resumed");
}

} // namespace
