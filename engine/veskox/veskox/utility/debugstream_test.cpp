/*
 * Checks how text written to a log stream is cut into pieces and where those pieces go: to the
 * console server, to a target stream or to standard error. An observer set on the server stores
 * what it receives in the shared list as channel, colon and text, and the tests compare that list
 * with the expected pieces. The fixture empties the list and builds a new server before each of
 * its tests. The stderr test stands outside the fixture because it needs moments without a server.
 */
#include "veskox/utility/debugstream.h"

#include "veskox/console/consoleserver.h"
#include "veskox/utility/configfile.h"

#include "tests/support/tempdir.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

// A static initialiser of another file may log: the channels exist already.
const bool channels_ready_during_static_initialisation = [] {
    // Runs before main, so it reaches NUL while static objects are still being built; an unbuilt
    // stream would make this insertion undefined.
    vko::NUL << "[Test] static initialisation\n" << std::flush;
    return vko::INF.rdbuf() != nullptr && vko::NUL.good();
}();

TEST(DebugStream, ChannelsExistBeforeOtherStaticInitialisers)
{
    EXPECT_TRUE(channels_ready_during_static_initialisation);
}

std::mutex pieces_lock;
std::vector<std::string> pieces;

void record_piece(const std::string &channel, const std::string &line)
{
    // Observers called from two writing threads would otherwise race on the vector's storage.
    std::lock_guard<std::mutex> lock(pieces_lock);
    pieces.push_back(channel + ":" + line);
}

class DebugStreamTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        pieces.clear();
        server = std::make_unique<vko::ConsoleServer>();
        server->set_line_observer(&record_piece);
    }
    std::unique_ptr<vko::ConsoleServer> server;
};

// Adds the prefix that record_piece puts before text of the channel TST, so the cases can list
// bare pieces.
std::vector<std::string> tagged(const std::vector<std::string> &texts)
{
    std::vector<std::string> out;
    for (const std::string &t : texts)
        out.push_back("TST:" + t);
    return out;
}

TEST_F(DebugStreamTest, TextIsHandedOverAsLinesAndPieces)
{
    // Exactly fills the put area: the 1024 characters of the array less the two kept back.
    const std::string x1022(1022, 'x');
    struct Case {
        const char *name;
        std::function<void(std::ostream &)> write;
        // An empty string stands for a hand-over with no text, as when a flush follows an
        // insertion that ended in a newline. The long case gives 1022 buffered characters plus the
        // overflowing one, 1023, and leaves 2000 - 1023 = 977 for the flush.
        std::vector<std::string> expected;
    } cases[] = {
        {"two lines in one insertion, then a flush",
         [](std::ostream &s) { s << "a\nb\n" << std::flush; }, {"a\n", "b\n", ""}},
        {"a character put alone is not scanned",
         [](std::ostream &s) { s << "abc"; s.put('\n'); s.flush(); }, {"abc\n"}},
        {"an over-long line is cut after 1023 characters",
         [](std::ostream &s) { s << std::string(2000, 'y') << std::flush; },
         {std::string(1023, 'y'), std::string(977, 'y')}},
        {"a full buffer closed by its newline",
         [&](std::ostream &s) { s << x1022 + "\n"; }, {x1022 + "\n", ""}},
        {"an overflow hands over up to the last newline",
         [](std::ostream &s) {
             // Five characters put singly and 1018 more make 1023, one above the put area, so the
             // last one overflows. Only "ab\n" leaves then; the flush sends the other 1020.
             for (char c : std::string("ab\ncd"))
                 s.put(c);
             s << std::string(1018, 'z') << std::flush;
         },
         {"ab\n", "cd" + std::string(1018, 'z')}},
        {"std::endl", [](std::ostream &s) { s << "line" << std::endl; }, {"line\n"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        vko::BasicDebugStream<char> stream("TST");
        pieces.clear();  // installing the buffer flushed the empty stream once
        c.write(stream);
        EXPECT_EQ(pieces, tagged(c.expected));
    }
}

TEST_F(DebugStreamTest, TargetStreamTakesTheTextInsteadOfTheServer)
{
    std::ostringstream target;
    vko::BasicDebugStream<char> stream("TST", &target);
    stream << "one\ntwo" << std::flush;
    EXPECT_EQ(target.str(), "one\ntwo");
    // The server and its observer are in place here, so an empty list shows that the target
    // replaces the server and is not an extra copy.
    EXPECT_TRUE(pieces.empty());
}

// Four writers, one line per write: the buffer lock keeps every line whole.
TEST_F(DebugStreamTest, ConcurrentWritersDeliverWholeLines)
{
    // The server owns the stream from the next line on; the raw pointer stays usable for reading
    // only while the server lives.
    auto *sink = new std::ostringstream;
    server->add_channel_stream("INF", std::unique_ptr<std::ostream>(sink));
    server->set_line_observer(nullptr);

    constexpr int THREADS = 4;
    constexpr int LINES = 1000;
    auto line_text = [](int t, int i) {
        // The dots vary from 60 to 109, so line ends fall at shifting places in the buffer.
        return "writer " + std::to_string(t) + " line " + std::to_string(i) + " " + std::string(60 + i % 50, '.');
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
        threads.emplace_back([t, &line_text] {
            for (int i = 0; i < LINES; ++i) {
                const std::string line = line_text(t, i) + "\n";
                // The newline is already in the text, so a line goes out in a single call;
                // separate insertions could be interleaved with other threads.
                vko::INF.write(line.data(), static_cast<std::streamsize>(line.size()));
            }
        });
    }
    for (std::thread &t : threads)
        t.join();

    std::set<std::string> expected;
    for (int t = 0; t < THREADS; ++t)
        for (int i = 0; i < LINES; ++i)
            expected.insert("INF\t" + line_text(t, i));

    std::istringstream delivered(sink->str());
    std::set<std::string> seen;
    size_t count = 0;
    for (std::string line; std::getline(delivered, line); ++count) {
        EXPECT_TRUE(expected.count(line)) << "broken line: " << line;
        seen.insert(line);
    }
    // The count finds lost or extra lines, the set finds a line delivered twice in place of
    // another: both must be 4000.
    EXPECT_EQ(count, size_t(THREADS * LINES));
    EXPECT_EQ(seen.size(), size_t(THREADS * LINES));
}

TEST(DebugStream, WithoutConsoleServerTextGoesToStderrOnly)
{
    ASSERT_EQ(vko::ConsoleServer::instance(), nullptr);
    // The list outlives the fixture's tests and may still hold their pieces.
    pieces.clear();
    // Any free port: a warning of a server that cannot bind goes to stderr
    // too, as it is written before the server is there.
    vko::testing::TempDir settings;
    settings.write("veskox.cfg", "[all]\nconsole_server_port = 0\n");
    vko::ConfigFile::load(settings / "veskox.cfg", {});

    testing::internal::CaptureStderr();
    vko::WRN << "[Test] before the server\n" << std::flush;
    auto server = std::make_unique<vko::ConsoleServer>();
    server->set_line_observer(&record_piece);
    vko::WRN << "[Test] to the server\n" << std::flush;
    // The server has to be gone before the third warning, which is expected on stderr again.
    server.reset();
    vko::WRN << "[Test] after the server\n" << std::flush;
    const std::string err = testing::internal::GetCapturedStderr();

    vko::ConfigFile::destroy();

    EXPECT_EQ(err, "[Test] before the server\n[Test] after the server\n");
    // Nothing written before the server existed reaches it later.
    EXPECT_EQ(pieces, (std::vector<std::string>{"WRN:[Test] to the server\n", "WRN:"}));
}

} // namespace
