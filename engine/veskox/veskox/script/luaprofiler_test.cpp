/*
 * Runs small Lua chunks under the profiler and compares what it leaves behind: record arrays,
 * counters, log lines, the XML dump and the call-tree report. The fixture loads the script
 * functions before a profiler exists, points the dumps at a temporary folder and fixes the time
 * that names them. Most tests then follow one order: start a recording, run a chunk, and call
 * frame(), which writes the files and stops. The profiler's folder, clocks and frame count are
 * process-wide, so the fixture's destructor puts them back. Exact times come from a counter that
 * moves by a fixed step.
 */
#include "veskox/script/luaprofiler.h"

#include "veskox/script/luaremotedebugger.h"
#include "veskox/utility/error.h"
#include "veskox/utility/process.h"

#include "tests/support/channelcapture.h"
#include "tests/support/scripttesting.h"
#include "tests/support/tempdir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

namespace {

using vko::LuaInterpreter;
using vko::LuaProfiler;
using vko::testing::ScriptTestEnvironment;

// A counter that moves 1000 ticks (1 ms) at every read: every recorded
// event then lies exactly 1 ms after the one before.
int64_t fake_ticks = 0;
// Returns the value after the step, so the first read from zero gives 1000. The variable is shared
// by the tests and keeps its value between them.
int64_t fake_now() { return fake_ticks += 1000; }
// At a frequency of 1000000 ticks a second, one step of 1000 ticks is 1 ms. The object is static
// because set_counter takes a pointer to it.
const LuaProfiler::Counter FAKE_COUNTER{&fake_now, 1000000};

// Makes the names of the dumps predictable: 123456.pf and 123456.txt.
std::string fixed_time() { return "123456"; }

// The length is compared first: for a text shorter than the ending, the subtraction would wrap
// round and compare() would throw.
bool ends_with(const std::string &text, const std::string &end)
{
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// The memory figure of the default heap depends on all the process holds.
std::string without_default_heap(std::string text)
{
    // Each value is replaced by a star, so default_heap="0012ab" becomes default_heap="*". Moving
    // past the key before replacing keeps the next search from finding the same place again.
    // Without a closing quote the rest of the text is replaced.
    const std::string key = "default_heap=\"";
    for (size_t at = text.find(key); at != std::string::npos; at = text.find(key, at)) {
        at += key.size();
        text.replace(at, text.find('"', at) - at, "*");
    }
    return text;
}

constexpr const char *FUNCTIONS = "function leaf() end\n"
                                  "function mid() leaf() leaf() end\n"
                                  "function top() mid() end\n"
                                  "local t = setmetatable({}, {__index = rawget})\n"
                                  "function g() return t.x end\n";
// Named and unnamed, Lua and C, from a file and from text.
constexpr const char *FRAME = "top()\n"
                              "g(); math.floor(1); loadstring([[function h() end]])(); h(); (function() end)()\n";

// Gives each test a fresh interpreter and an empty dump folder. No profiler is made here, so a
// test can set the process-wide values before it constructs one.
class LuaProfilerTest : public vko::testing::ScriptTest {
protected:
    LuaProfilerTest() : interpreter(vko::MAIN_THREAD, true, false, false, LuaInterpreter::DEFAULT_HEAP_ALLOCATOR)
    {
        // These settings must be in place before a test writes a dump, or the files would go to
        // another folder under the time of day. The functions are loaded last and outside any
        // recording, so their chunk appears in no record.
        LuaProfiler::set_dump_folder(dumps.path());
        LuaProfiler::set_time_text(&fixed_time);
        run(FUNCTIONS);
    }
    ~LuaProfilerTest() override
    {
        // The values below are static and would otherwise reach the next test: a frame count left
        // above zero, for instance, makes the next profiler start recording as soon as it is
        // constructed.
        LuaProfiler::set_dump_folder("");
        LuaProfiler::set_time_text(nullptr);
        LuaProfiler::set_counter(nullptr);
        LuaProfiler::set_frames_to_profile(0);
        LuaProfiler::set_fragmentation_recording(false);
        LuaProfiler::set_timer_overhead(0.0);
    }

    lua_State *state() { return interpreter.state(); }

    void run(const char *code)
    {
        // The stack top is restored so that whatever a chunk leaves on the stack does not pile up
        // over many runs. The "@" marks the chunk name as a file name for Lua, and the records
        // show only its last part, game.lua.
        const int top = lua_gettop(state());
        interpreter.run_string(code, "@data/lib/game.lua");
        lua_settop(state(), top);
    }

    // Records from the next event on, with the default buffer.
    static void start_recording(LuaProfiler &profiler, bool stats_file = false)
    {
        // The arrays are sized before recording is switched on, and the closing frame() begins the
        // record. With no frames left to count down, the next frame() call dumps and stops.
        profiler.allocate(LuaProfiler::default_buffer_size());
        profiler.set_dump_to_file(true);
        profiler.set_stats_file(stats_file);
        profiler.set_recording(true);
        profiler.frame();
    }

    std::vector<std::string> dump_files() const
    {
        // Lists everything in the folder, so a temporary file left behind would fail the
        // comparisons too. Directory order is unspecified, hence the sort.
        std::vector<std::string> names;
        for (const auto &entry : std::filesystem::directory_iterator(dumps.path()))
            names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }

    static bool xmllint_accepts(const std::string &path, std::string &complaint)
    {
        // Needs the xmllint tool on the machine. An exit code of 0 means the file is well-formed;
        // otherwise the comma expression stores the tool's output in complaint and yields false.
        std::ostringstream out;
        return vko::run_process_capture(std::vector<std::string>{"xmllint", "--noout", path}, &out, &out) == 0 ||
               (complaint = out.str(), false);
    }

    LuaInterpreter interpreter;
    vko::testing::TempDir dumps;
};

TEST_F(LuaProfilerTest, ProfilingTwoFramesWritesTheDumpAndTheReport)
{
    // A function whose name no XML could hold as it is.
    run("_G['a<b&\"c\\'\\1\\255'] = function() end");
    vko::LuaRemoteDebugger front;
    // Has to be set before attach(), which uses the request up: the flag reads false afterwards,
    // and the profiler is already recording with two frames to go.
    front.set_profile_on_attach(true);
    front.attach(state());
    LuaProfiler &profiler = *front.profiler();
    EXPECT_FALSE(front.profile_on_attach());
    EXPECT_TRUE(profiler.recording());
    EXPECT_EQ(profiler.buffer_size(), LuaProfiler::MIN_BUFFER_SIZE);
    EXPECT_EQ(LuaProfiler::frames_to_profile(), 2);
    profiler.set_stats_file(true);

    // The frame the attach happened in, then the two frames to profile.
    for (int frame = 0; frame < 3; ++frame) {
        SCOPED_TRACE(frame);
        // Checked at the start of each round, so no file may appear before the third frame() call.
        // The first two calls take the count from 2 to 1 to 0, and the third one dumps.
        EXPECT_TRUE(dump_files().empty());
        run(FRAME);
        run("_G['a<b&\"c\\'\\1\\255']()");
        profiler.frame();
    }
    EXPECT_FALSE(profiler.recording());
    ASSERT_EQ(dump_files(), (std::vector<std::string>{"123456.pf", "123456.txt"}));

    std::string complaint;
    EXPECT_TRUE(xmllint_accepts(dumps / "123456.pf", complaint)) << complaint;
    const std::string pf = dumps.read("123456.pf");
    EXPECT_EQ(pf.rfind("<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n<lua_profiler>\r\n<frame freq=\"0x3b9aca00\" "
                       "entries=\"42\">\r\n\t<starts>\r\n",
                       0),
              0u)
        << pf;
    // FRAME makes 12 calls, and the second chunk adds 2, its own and that of the oddly named
    // function. Three frames of 14 give 42, with as many returns.
    EXPECT_EQ(vko::testing::count_of(pf, "\t\t<start at=\"0x"), 42u);
    EXPECT_EQ(vko::testing::count_of(pf, "\t\t<end at=\"0x"), 42u);
    // The markup characters become entities. Byte 1 is not allowed in XML 1.0 and byte 255 is not
    // valid UTF-8, so each is written as the replacement character U+FFFD.
    EXPECT_EQ(vko::testing::count_of(pf, " file=\"game.lua\" func=\"a&lt;b&amp;&quot;c&apos;&#xFFFD;&#xFFFD;\""),
              3u);
    EXPECT_TRUE(ends_with(pf, "\t</ends>\r\n</frame>\r\n</lua_profiler>\r\n"));

    const std::string txt = dumps.read("123456.txt");
    EXPECT_EQ(txt.rfind("Lvl Function", 0), 0u) << txt;
    EXPECT_EQ(vko::testing::count_of(txt, "  0 [main] ???"), 6u) << txt;   // three frames of two chunks
    EXPECT_TRUE(ends_with(txt, "-\n\r\n"));

    // The expected lines are looked for anywhere in the log, so other messages between them do no
    // harm.
    const std::vector<std::string> lines = ScriptTestEnvironment::lines();
    for (const std::string &expected : std::vector<std::string>{
             "INF|[LuaProfiler] Allocating memory for 10000 entries",
             "INF|[LuaProfiler] Writing lua profiler dump to " + dumps.path() + "123456.pf",
             "INF|[LuaProfiler] Dump successfully created"})
        EXPECT_NE(std::find(lines.begin(), lines.end(), expected), lines.end()) << expected;
}

TEST_F(LuaProfilerTest, RecordAndReportOfOneFrame)
{
    LuaProfiler::set_counter(&FAKE_COUNTER);
    LuaProfiler profiler(state());
    start_recording(profiler, true);
    run(FRAME);
    // The deepest chain is the chunk, top, mid and leaf. The chunk itself counts as a level.
    EXPECT_EQ(profiler.max_depth(), 4);
    // The report at a few thresholds, while the record is there.
    const std::pair<float, float> thresholds[] = {{10.0f, 0.0f}, {0.0f, 10.0f}, {5.9f, 4.3f}, {1000.0f, 1000.0f}};
    std::vector<std::string> reports;
    for (const auto &[above, above_total] : thresholds) {
        // Falling below either threshold hides a row. A 1 ms call shows 6.00 and 4.35, so {10, 0}
        // catches it by the first column and {0, 10} by the second, while {5.9, 4.3} lies just
        // under both.
        profiler.set_above(above);
        profiler.set_above_total(above_total);
        std::ostringstream report;
        profiler.print_stats(report);
        reports.push_back(report.str());
    }
    profiler.set_above(0.0f);
    profiler.set_above_total(0.0f);
    // Writes the files and ends the recording. The thresholds went back to zero first, because the
    // report file uses them too and is expected in full.
    profiler.frame();

    // Every event 1 ms (0x3e8 ticks) after the one before.
    const std::string start = "\t\t<start at=\"0x";
    const std::string heaps = "\" lua_heap=\"00000000\" default_heap=\"*\" file=\"";
    const auto end = [](const char *at) {
        return std::string("\t\t<end at=\"0x") + at + "\" lua_heap=\"00000000\" default_heap=\"*\"/>\r\n";
    };
    // Starts are listed in call order and ends in return order, so the two lists do not pair up by
    // position: the first end, 0x1388 (5000), closes the fourth start, 0xfa0 (4000), the first
    // leaf.
    EXPECT_EQ(without_default_heap(dumps.read("123456.pf")),
              "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n"
              "<lua_profiler>\r\n"
              "<frame freq=\"0xf4240\" entries=\"12\">\r\n"
              "\t<starts>\r\n" +
                  start + "3e8" + heaps + "game.lua\" func=\"[main] ???\" line=\"1\"/>\r\n" +
                  start + "7d0" + heaps + "game.lua\" func=\"top\" line=\"3\"/>\r\n" +
                  start + "bb8" + heaps + "game.lua\" func=\"mid\" line=\"2\"/>\r\n" +
                  start + "fa0" + heaps + "game.lua\" func=\"leaf\" line=\"1\"/>\r\n" +
                  start + "1770" + heaps + "game.lua\" func=\"leaf\" line=\"1\"/>\r\n" +
                  start + "2710" + heaps + "game.lua\" func=\"g\" line=\"5\"/>\r\n" +
                  // An unnamed C function (rawget as __index) takes its caller's name and place.
                  start + "2af8" + heaps + "game.lua\" func=\"[C] g\" line=\"5\"/>\r\n" +
                  start + "36b0" + heaps + "{built_in}\" func=\"floor\" line=\"-1\"/>\r\n" +
                  start + "3e80" + heaps + "{built_in}\" func=\"loadstring\" line=\"-1\"/>\r\n" +
                  start + "4650" + heaps + "{inline_code}\" func=\"[main] ???\" line=\"1\"/>\r\n" +
                  start + "4e20" + heaps + "{inline_code}\" func=\"h\" line=\"1\"/>\r\n" +
                  start + "55f0" + heaps + "game.lua\" func=\"[Lua] ???\" line=\"2\"/>\r\n" +
                  "\t</starts>\r\n"
                  "\t<ends>\r\n" +
                  end("1388") + end("1b58") + end("1f40") + end("2328") + end("2ee0") + end("32c8") + end("3a98") +
                  end("4268") + end("4a38") + end("5208") + end("59d8") + end("5dc0") +
                  "\t</ends>\r\n"
                  "</frame>\r\n"
                  "</lua_profiler>\r\n");

    // "%60" is the share of a sixtieth of a second: 1 ms of 16.67 ms is 6.00. "% Tot" is the share
    // of the outermost call, here 1000 of 23000, or 4.35.
    const std::string header = "Lvl Function                                            %60          us   % Tot  Self % "
                               "Filename                                Line\n\n";
    // The chunk runs from tick 1000 to 24000, which is 23000 us. Its direct children take 7000 +
    // 3000 + 5 * 1000 = 15000, leaving 8000 for itself, or 34.78 percent.
    const std::string main_row = "  0 [main] ???                                       138.00    23000.00  100.00   "
                                 "34.78 game.lua                                   1\n";
    // mid runs from 3000 to 8000 and its two leaf calls take 2000 of that, so 60 percent is its
    // own. top spends 2000 of its 7000 outside mid, which gives 28.57.
    const std::string top_rows =
        "  1   top                                             42.00     7000.00   30.43   28.57 game.lua          "
        "                         3\n"
        "  2     mid                                           30.00     5000.00   21.74   60.00 game.lua          "
        "                         2\n";
    const std::string g_row = "  1   g                                               18.00     3000.00   13.04   "
                              "66.67 game.lua                                   5\n";
    const std::string dashes = std::string(128, '-') + "\n";
    // Rows follow call order, and names are indented by two spaces per level. The line column
    // stays blank for the C functions recorded with line -1.
    const std::string full =
        header + main_row + top_rows +
        "  3       leaf                                         6.00     1000.00    4.35  100.00 game.lua            "
        "                       1\n"
        "  3       leaf                                         6.00     1000.00    4.35  100.00 game.lua            "
        "                       1\n" +
        g_row +
        "  2     [C] g                                          6.00     1000.00    4.35  100.00 game.lua            "
        "                       5\n"
        "  1   floor                                            6.00     1000.00    4.35  100.00 {built_in}          "
        "                        \n"
        "  1   loadstring                                       6.00     1000.00    4.35  100.00 {built_in}          "
        "                        \n"
        "  1   [main] ???                                       6.00     1000.00    4.35  100.00 {inline_code}       "
        "                       1\n"
        "  1   h                                                6.00     1000.00    4.35  100.00 {inline_code}       "
        "                       1\n"
        "  1   [Lua] ???                                        6.00     1000.00    4.35  100.00 game.lua            "
        "                       2\n" +
        dashes;
    // The file holds the text of print_stats() plus one closing "\r\n", which the reports taken
    // directly do not have.
    EXPECT_EQ(dumps.read("123456.txt"), full + "\r\n");

    // Children under a threshold are summed into one row below their siblings.
    const std::string hidden = header + main_row + top_rows +
                               "  3       (Hidden)                                    12.00     2000.00    8.70\n" +
                               g_row +
                               "  2     (Hidden)                                       6.00     1000.00    4.35\n"
                               "  1   (Hidden)                                        30.00     5000.00   21.74\n" +
                               dashes;
    // 10 and 10 hide the 1 ms calls, 5.9 and 4.3 hide none; calls from
    // outside every recorded function always show.
    const std::string expected[] = {
        hidden, hidden, full,
        header + main_row + "  1   (Hidden)                                        90.00    15000.00   65.22\n" + dashes};
    for (size_t i = 0; i < reports.size(); ++i) {
        SCOPED_TRACE(::testing::Message() << thresholds[i].first << " " << thresholds[i].second);
        EXPECT_EQ(reports[i], expected[i]);
    }
}

TEST_F(LuaProfilerTest, AnEmptyRecordHasAnEmptyReport)
{
    // Nothing has been allocated or recorded for this profiler, so the report has to cope without
    // any records.
    LuaProfiler profiler(state());
    std::ostringstream report;
    profiler.print_stats(report);
    EXPECT_EQ(report.str(), "Empty profile\n");
}

TEST_F(LuaProfilerTest, TheProfilersOwnTimeAndItsOverheadComeOffLaterTimestamps)
{
    LuaProfiler::set_counter(&FAKE_COUNTER);
    // The fraction is dropped at each event and does not add up: every step shrinks from 1000 to
    // 750 ticks, giving 750, 1500 and 2250 after the first call.
    LuaProfiler::set_timer_overhead(250.75);   // truncated to whole ticks per event
    LuaProfiler profiler(state());
    start_recording(profiler);
    run("leaf()");
    ASSERT_EQ(profiler.calls_recorded(), 2u);
    // Times are compared with the first record, since the shared counter may already have moved in
    // another test. The events are chunk call, leaf call, leaf return and chunk return, so return
    // record 0 belongs to leaf.
    const int64_t first = profiler.call_records()[0].time;
    EXPECT_EQ(profiler.call_records()[1].time - first, 1000 - 250);
    EXPECT_EQ(profiler.return_records()[0].time - first, 2 * (1000 - 250));
    EXPECT_EQ(profiler.return_records()[1].time - first, 3 * (1000 - 250));
}

TEST_F(LuaProfilerTest, DumpNamesTakeTheNextFreeNumber)
{
    // The plain name comes first, then _01 to _99, which makes 100 names in all. With 100 files
    // present none is left, and nothing is written.
    const struct {
        int existing;
        const char *written;
    } cases[] = {{0, "123456.pf"}, {1, "123456_01.pf"}, {2, "123456_02.pf"}, {99, "123456_99.pf"}, {100, nullptr}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.existing);
        std::filesystem::remove_all(dumps.path());
        std::filesystem::create_directories(dumps.path());
        std::vector<std::string> files;
        for (int n = 0; n < c.existing; ++n) {
            char name[32];
            std::snprintf(name, sizeof(name), n == 0 ? "123456.pf" : "123456_%02d.pf", n);
            dumps.write(name, "taken");
            files.push_back(name);
        }
        // The log keeps growing over the cases, so only the increase is compared.
        const size_t writing = ScriptTestEnvironment::count_lines_starting("INF|[LuaProfiler] Writing");
        {
            LuaProfiler profiler(state());
            start_recording(profiler);
            run("leaf()");
            profiler.frame();
        }
        if (c.written)
            files.push_back(c.written);
        std::sort(files.begin(), files.end());
        EXPECT_EQ(dump_files(), files);
        // All names taken: no file and not a word.
        EXPECT_EQ(ScriptTestEnvironment::count_lines_starting("INF|[LuaProfiler] Writing"), writing + (c.written ? 1 : 0));
        // A file that was there before must keep its text: the dump takes a free name and does not
        // overwrite.
        EXPECT_EQ(dumps.read("123456.pf"), c.existing == 0 ? dumps.read("123456.pf") : "taken");
    }

    // The real clock: hour, minute and second.
    LuaProfiler::set_time_text(nullptr);
    std::filesystem::remove_all(dumps.path());
    std::filesystem::create_directories(dumps.path());
    LuaProfiler profiler(state());
    start_recording(profiler);
    run("leaf()");
    profiler.frame();
    const std::vector<std::string> names = dump_files();
    ASSERT_EQ(names.size(), 1u);
    const std::string &name = names[0];
    // The length is tested first, which keeps the iterator range and the substr() calls inside the
    // name. Seconds may read 60, which "%S" allows for a leap second.
    EXPECT_TRUE(name.size() == 9 && ends_with(name, ".pf") &&
                std::all_of(name.begin(), name.begin() + 6, [](char c) { return c >= '0' && c <= '9'; }) &&
                name.substr(0, 2) < "24" && name.substr(2, 2) < "60" && name.substr(4, 2) <= "60")
        << name;
}

TEST_F(LuaProfilerTest, TheCallLimitStopsTheRecordAndLogsItsLine)
{
    // The chunk's own call counts as well: 9998 leaf calls make 9999 and still fit, while 9999
    // make 10000, which already counts as full. A dump therefore needs fewer calls than the buffer
    // has entries.
    const struct {
        int calls;   // of leaf, after the chunk's own call
        bool written;
        const char *line;
    } cases[] = {
        {9998, true, nullptr},
        {9999, false, "ERR|[LuaProfiler] Cannot dump frame, having 10000 calls with a buffer of 10000"},
        {12000, false, "ERR|[LuaProfiler] Cannot dump frame, having 12001 calls with a buffer of 10000"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.calls);
        std::filesystem::remove_all(dumps.path());
        std::filesystem::create_directories(dumps.path());
        LuaProfiler profiler(state());
        start_recording(profiler);
        run(("for i = 1, " + std::to_string(c.calls) + " do leaf() end").c_str());
        // Events are still counted once the arrays are full, which is how the message can report
        // 12001 calls. The number of records stays within the buffer.
        EXPECT_EQ(profiler.call_events(), uint64_t(c.calls) + 1);
        EXPECT_EQ(profiler.buffer_ok(), c.written);
        EXPECT_LE(profiler.calls_recorded(), uint64_t(LuaProfiler::MIN_BUFFER_SIZE));
        profiler.frame();
        EXPECT_EQ(dump_files().size(), c.written ? 1u : 0u);
        if (c.line) {
            EXPECT_EQ(ScriptTestEnvironment::lines().back(), c.line);
        }
    }
}

TEST_F(LuaProfilerTest, AllocationSizes)
{
    LuaProfiler profiler(state());
    const struct {
        uint32_t asked, size;
        bool logged;
    } steps[] = {
        {500, 10000, true},     // at least the minimum
        {10000, 10000, false},  // the size it has
        {0, 10000, false},
        {20000, 20000, true},
        {500, 10000, true},
    };
    for (const auto &s : steps) {
        SCOPED_TRACE(s.asked);
        const size_t lines = ScriptTestEnvironment::count_lines_starting("INF|[LuaProfiler] Allocating");
        profiler.allocate(s.asked);
        EXPECT_EQ(profiler.buffer_size(), s.size);
        // The default size follows the last allocation of any profiler. The final step brings it
        // back to 10000, the size that the call limit test counts on.
        EXPECT_EQ(LuaProfiler::default_buffer_size(), s.size);
        EXPECT_NE(profiler.call_records(), nullptr);
        EXPECT_EQ(ScriptTestEnvironment::count_lines_starting("INF|[LuaProfiler] Allocating"), lines + s.logged);
        if (s.logged) {
            EXPECT_EQ(ScriptTestEnvironment::lines().back(),
                      "INF|[LuaProfiler] Allocating memory for " + std::to_string(s.size) + " entries");
        }
    }
}

// A plain Lua C function carries no captured state, so the profiler reaches start_inside through
// this variable.
LuaProfiler *started_inside = nullptr;

// Starts the recording in the middle of a call. Its own call event is already past, so the first
// event recorded is its return.
int start_inside(lua_State *)
{
    started_inside->set_recording(true);
    started_inside->frame();
    return 0;
}

TEST_F(LuaProfilerTest, AReturnWithoutItsCallIsAnInvalidProfile)
{
    LuaProfiler profiler(state());
    // Raised to the minimum size. The arrays must exist before the script runs, because
    // start_inside only switches recording on.
    profiler.allocate(1);
    started_inside = &profiler;
    lua_pushcfunction(state(), &start_inside);
    lua_setglobal(state(), "start_inside");
    // The return of the function that started the recording has no call.
    try {
        run("start_inside()");
        ADD_FAILURE() << "no error";
    } catch (const vko::ErrorWithCStack &e) {
        // Only the start and the end of the message are compared; what stands between them is left
        // open. One return against no call takes the depth from 0 to -1.
        EXPECT_EQ(std::string(e.what()).rfind("script/luaprofiler:", 0), 0u) << e.what();
        EXPECT_TRUE(ends_with(e.what(),
                              " (_num_returns <= _num_calls) && (_depth >= 0) Invalid profile: Calls: 0 Exits: 1 Depth:-1"))
            << e.what();
    }
}

TEST_F(LuaProfilerTest, FrameSteps)
{
    // A recording still running when a new profiler is made goes on in it.
    LuaProfiler::set_frames_to_profile(1);
    {
        // A positive frame count makes the constructor allocate the arrays and switch on both
        // recording and dumping, with no further call needed.
        LuaProfiler profiler(state());
        EXPECT_TRUE(profiler.recording());
        EXPECT_TRUE(profiler.dump_to_file());
        EXPECT_EQ(profiler.buffer_size(), LuaProfiler::MIN_BUFFER_SIZE);
        EXPECT_EQ(LuaProfiler::frames_to_profile(), 1);   // busy while made: not counted down
        run("leaf()");
        profiler.frame();
        EXPECT_EQ(LuaProfiler::frames_to_profile(), 0);
        EXPECT_TRUE(profiler.recording());
        run("leaf()");
        // Each frame has two calls, the chunk and leaf. The record is not cleared between the
        // frames of one countdown, so they add up to 4.
        EXPECT_EQ(profiler.calls_recorded(), 4u);   // both frames
        profiler.frame();
        EXPECT_FALSE(profiler.recording());
        EXPECT_EQ(dump_files(), std::vector<std::string>{"123456.pf"});
    }

    // A positive peak keeps recording frame after frame without dumps.
    std::filesystem::remove_all(dumps.path());
    std::filesystem::create_directories(dumps.path());
    LuaProfiler::set_frames_to_profile(3);
    {
        LuaProfiler profiler(state());
        profiler.set_peak(5.0f);
        // With a positive peak set, this one step drops the remaining count from 3 to 0 instead of
        // taking off one frame.
        profiler.frame();
        EXPECT_EQ(LuaProfiler::frames_to_profile(), 0);
        for (int frame = 0; frame < 3; ++frame) {
            run("leaf()");
            EXPECT_EQ(profiler.calls_recorded(), 2u);
            profiler.frame();
            // Unlike the countdown above, each step here clears the record, so every frame starts
            // again from zero.
            EXPECT_EQ(profiler.calls_recorded(), 0u);
            EXPECT_TRUE(profiler.recording());
        }
        // Switched off before the profiler goes, since its destructor would otherwise dump the
        // running recording and the folder would not be empty.
        profiler.set_recording(false);
    }
    EXPECT_TRUE(dump_files().empty());

    // Monitoring counts calls and keeps the hook, and records nothing.
    {
        LuaProfiler profiler(state());
        profiler.set_monitoring(true);
        profiler.frame();
        run("leaf() leaf()");
        // The chunk and two leaf calls make 3 events, and the depth reaches 2, although no
        // recording was started.
        EXPECT_EQ(profiler.call_events(), 3u);
        EXPECT_EQ(profiler.calls_recorded(), 0u);
        EXPECT_EQ(profiler.max_depth(), 2);
    }

    // A profiler that goes while recording dumps first.
    {
        LuaProfiler profiler(state());
        start_recording(profiler);
        run("leaf()");
    }
    // No frame() call followed the script here, so the file can only come from the destructor.
    EXPECT_EQ(dump_files(), std::vector<std::string>{"123456.pf"});
}

TEST_F(LuaProfilerTest, FragmentationFiguresJoinTheRecords)
{
    LuaProfiler::set_fragmentation_recording(true);
    LuaProfiler profiler(state());
    start_recording(profiler);
    run("leaf()");
    profiler.frame();
    const std::string pf = dumps.read("123456.pf");
    // Two calls and two returns give four records, and starts and ends both carry the figures. The
    // next count, without lua_frag, shows that default_frag does not turn up anywhere else.
    EXPECT_EQ(vko::testing::count_of(pf, "\" lua_frag=\"0.00\" default_frag=\""), 4u) << pf;
    EXPECT_EQ(vko::testing::count_of(pf, "\" default_frag=\"") , 4u);
    std::string complaint;
    EXPECT_TRUE(xmllint_accepts(dumps / "123456.pf", complaint)) << complaint;
}

} // namespace
