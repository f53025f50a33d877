/*
 * Drives the profiler with a clock made of plain variables, so that the durations, call counts and
 * percentages it should give can be worked out by hand. A typical test opens events or steps,
 * moves the clock with spend(), closes the frame with frame() and then reads the tree report, a
 * counter or a captured log channel. Nothing reaches a report or counter before its frame is
 * closed, and tests of the tree ask for one report before the frames it should cover. The clock
 * variables are shared by the whole file, so the fixture sets them back before it builds each
 * test's profiler. The script tests run the same frames through Lua, and the last test uses the
 * engine's real clock.
 */
#include "veskox/profiling/profiler.h"

#include "platform/signals.h"
#include "tests/support/channelcapture.h"
#include "tests/support/scripttesting.h"
#include "veskox/script/scripthost.h"
#include "veskox/utility/debugstream.h"

#include "lua.h"

#include <gtest/gtest.h>

#include <atomic>
#include <sstream>
#include <thread>
#include <vector>

namespace {

// Microseconds: a frame of 1/60 s is 16666 counts and reads 100 %.
std::atomic<int64_t> now{0};
// Atomic because some tests call the profiler from other threads, which then read these clocks
// too.
std::atomic<uint64_t> cycles{0};
std::atomic<int64_t> frequency{1000000};
// Not set back by the fixture, and building a profiler or closing a frame reads the counter as
// well, so a test that counts readings must zero this just before the part it measures.
std::atomic<int> counter_reads{0};

int64_t fake_counter()
{
    ++counter_reads;
    return now;
}
int64_t fake_frequency() { return frequency; }
uint64_t fake_cycles() { return cycles; }
uint32_t fake_core() { return 0; }

// Only the thread id is real: profiles are found by it, so the tests with several threads need
// true ids while everything else stays under their control.
const vko::Profiler::Clock fake_clock{&fake_counter, &fake_frequency, &fake_cycles, &fake_core,
                                      &vko::platform::current_thread_id};

// Both clocks advance together, so interpolated times are exact.
void spend(int64_t us)
{
    now += us;
    cycles += uint64_t(us);
}

// One report row: the name padded to width, then calls right-aligned in 7 and the percentage in 9.
// Depth plus width must stay 50 for the tree's columns to line up, as in 2 + 48 or 4 + 46. A
// longer calls or pct text would make the unsigned subtraction wrap, so they must fit their
// columns.
std::string line(const std::string &name, int depth, int width, const std::string &calls, const std::string &pct)
{
    std::string s = std::string(depth, ' ') + name;
    s += std::string(size_t(std::max<int>(0, width - int(name.size()))), ' ');
    s += std::string(7 - calls.size(), ' ') + calls + std::string(9 - pct.size(), ' ') + pct + "\n";
    return s;
}

// The name column is 50 wide and one blank follows it: 7 letters and 44 blanks make 51, the same
// as 50 dashes and the blank before the next group.
const std::string TREE_HEADER = "Counter" + std::string(44, ' ') + "Calls   % 60 fps\n" + std::string(50, '-') +
                                " ------  ----------\n";
// Same layout with a name column of 40: 7 + 34 = 41.
const std::string COUNTER_HEADER = "Counter" + std::string(34, ' ') + "Calls   % 60 fps\n" +
                                   std::string(40, '-') + " ------  ----------\n";

// Set before the fixture's profiler reads them.
struct FreshClocks {
    FreshClocks()
    {
        // Must not be zero: an event whose time is 0 counts as not read, so a clock starting at 0
        // would make the first readings look missing.
        now = 1000000;
        cycles = 5000;
        frequency = 1000000;
    }
};

// FreshClocks is a base and not a member because bases are built before members: the profiler
// below reads the frequency and the counter in its constructor.
class ProfilerTest : public ::testing::Test, private FreshClocks {
protected:
    void step(uint32_t key, const char *name) { profiler.step(key, vko::idstring(name)); }

    vko::Profiler profiler{fake_clock};
};

// The frame of a script that steps through render and update, with update's
// work on key 2 and physics' phases on key 3. Each key's last step stays
// open and runs to the frame's end.
void scripted_frame(ProfilerTest &, vko::Profiler &p)
{
    // The fixture's own step() is protected and out of reach of a free function, so this goes to
    // the profiler directly.
    auto step = [&](uint32_t key, const char *name) { p.step(key, vko::idstring(name)); };
    // The frame lasts 15000 us: render 3000 and update 12000, of which physics takes 6000. It
    // records 15 events, too few for a second clock reading, so all times between the first event
    // and the last come from the cycle stamps.
    step(1, "render");
    spend(3000);
    step(1, "update");
    spend(2000);
    step(2, "ai");
    spend(2000);
    step(2, "sound");
    spend(1000);
    step(2, "input");
    spend(1000);
    step(2, "physics");
    spend(1000);
    step(3, "broadphase");
    spend(2000);
    step(3, "narrowphase");
    spend(3000);
    // The last event of a frame takes the frame's end as its time; here that
    // is its true time.
    step(3, "sync");
    // Closes render's successor and the other open steps too: update, physics and sync have no end
    // event and are measured up to this point.
    p.frame(false);
}

// The tree report after thirty scripted frames.
std::string thirty_frame_tree()
{
    // Percentages are shares of 16666 us: update's 12000 gives 72.0, physics' 6000 gives 36.0, and
    // render's 3000 gives 18.0. Sound and input, 1000 each, make up the 12.0 of (hidden), and the
    // 2000 spent in update before its first child are the 12.0 of (unreported).
    return TREE_HEADER + line("update", 0, 50, "1.0", "72.0") + line("physics", 2, 48, "1.0", "36.0") +
           line("narrowphase", 4, 46, "1.0", "18.0") + line("broadphase", 4, 46, "1.0", "12.0") +
           line("ai", 2, 48, "1.0", "12.0") + line("(hidden)", 2, 48, "1.0", "12.0") +
           line("(unreported)", 2, 48, "1.0", "12.0") + line("render", 0, 50, "1.0", "18.0");
}

TEST_F(ProfilerTest, NestedStepsOverThirtyFramesGiveTheTreeReport)
{
    // More than a check of the empty tree: frames are accumulated only after a report, so this
    // call opens the window that the following frames fill.
    EXPECT_EQ(profiler.profiler_report(0), TREE_HEADER);
    for (int i = 0; i < 30; ++i)
        scripted_frame(*this, profiler);

    const std::string expected = thirty_frame_tree();
    EXPECT_EQ(profiler.profiler_report(0), expected);
    // Only the ten frames after a report are accumulated; nothing came since.
    EXPECT_EQ(profiler.profiler_report(0), expected);
}

// The same frames, stepped by a script through the profiler's script class.
class ProfilerScriptTest : public ProfilerTest {
protected:
    void SetUp() override
    {
        host = std::make_unique<vko::ScriptHost>(vko::ScriptHost::Settings{});
        host->start_program([this](vko::LuaInterpreter &main) {
            lua_State *L = main.state();
            // The script gets a handle to the fixture's profiler, so what Lua records can be read
            // back from C++ afterwards.
            profiler.push(L);
            main.set_global("profiler");
            lua_pushcfunction(L, [](lua_State *state) -> int {
                spend(int64_t(lua_tonumber(state, 1)));
                return 0;
            });
            main.set_global("spend");
            // A lambda turned into a Lua C function cannot capture, so the profiler travels as an
            // upvalue. The raw pointer stays valid because host belongs to the derived fixture and
            // is destroyed before the base's profiler.
            lua_pushlightuserdata(L, &profiler);
            lua_pushcclosure(L, [](lua_State *state) -> int {
                static_cast<vko::Profiler *>(lua_touserdata(state, lua_upvalueindex(1)))->frame(false);
                return 0;
            }, 1);
            main.set_global("frame");
        });
    }
    // Declared before host, so it is built first and outlives it.
    vko::testing::ScriptTestEnvironment environment;
    std::unique_ptr<vko::ScriptHost> host;
};

TEST_F(ProfilerScriptTest, LuaNestedStepsOverThirtyFramesGiveTheTreeReport)
{
    // The opening line does two jobs: the report, called without an index and answering for thread
    // 0, starts accumulation, and counter_calls('ai') places the request that the first frame
    // fills. first, calls and time are globals so that the later snippets can still read them.
    const std::string report = vko::testing::run(host->main(),
        "first = profiler:profiler_report() .. profiler:counter_calls('ai')\n"
        "for i = 1, 30 do\n"
        "  profiler:step(1, 'render') spend(3000)\n"
        "  profiler:step(1, 'update') spend(2000)\n"
        "  profiler:step(2, 'ai') spend(2000)\n"
        "  profiler:step(2, 'sound') spend(1000)\n"
        "  profiler:step(2, 'input') spend(1000)\n"
        "  profiler:step(2, 'physics') spend(1000)\n"
        "  profiler:step(3, 'broadphase') spend(2000)\n"
        "  profiler:step(3, 'narrowphase') spend(3000)\n"
        "  profiler:step(3, 'sync')\n"
        "  frame()\n"
        "  calls, time = profiler:counter_calls('ai'), profiler:counter_time('ai')\n"
        "end\n"
        "first = first return profiler:profiler_report()");
    // The header is the still empty tree; the 0 is the answer for a counter that has only just
    // been requested.
    EXPECT_EQ(vko::testing::run(host->main(), "return first"), TREE_HEADER + "0");
    const std::string expected = thirty_frame_tree();
    EXPECT_EQ(report, expected);
    // These run in order on the state the loop left. One ai step of 2000 us per frame reads as 1
    // call and 2 ms. The odd step keys, negative, huge and not a number, and the missing name only
    // have to get through without a script error.
    const std::pair<const char *, const char *> cases[] = {
        {"return profiler:start('x') .. profiler:stop(1)", "00"},
        {"return calls .. ' ' .. time * 1000", "1 2"},
        {"return profiler:counter_report()", COUNTER_HEADER.c_str()},
        {"return profiler:profiler_report(5)", ""},
        {"profiler:step(-1, 'odd') profiler:step(1e30) profiler:step(0/0, 'nan') return 1", "1"},
        {"profiler:report_frame('a', 'b') profiler:reset() return 1", "1"},
    };
    for (const auto &[code, expected_text] : cases)
        EXPECT_EQ(vko::testing::run(host->main(), code), expected_text) << code;
    // reset() clears the tree and the report's start node but leaves a requested frame report
    // alone; only the next frame() would take the request away.
    EXPECT_TRUE(profiler.current_profile()->frame_report_requested);
    EXPECT_EQ(profiler.current_profile()->frame_report_texts[1], "b");
}

TEST_F(ProfilerTest, ReportsOfMissingThreadsAndResetTrees)
{
    EXPECT_EQ(profiler.profiler_report(1), "");
    EXPECT_EQ(profiler.profiler_report(0), TREE_HEADER);
    for (int i = 0; i < 3; ++i)
        scripted_frame(*this, profiler);
    EXPECT_NE(profiler.profiler_report(0), TREE_HEADER);
    // Takes effect at once, without waiting for the frame to close, so the next report is already
    // empty.
    profiler.reset();
    EXPECT_EQ(profiler.profiler_report(0), TREE_HEADER);

    // More than 100 frames without a report start the tree afresh.
    for (int i = 0; i < 3; ++i)
        scripted_frame(*this, profiler);
    // These frames hold no events, so it is their number and not their content that empties the
    // tree.
    for (int i = 0; i < 101; ++i)
        profiler.frame(false);
    EXPECT_EQ(profiler.profiler_report(0), TREE_HEADER);
}

TEST_F(ProfilerTest, SameNamesShareANodeOnlyUnderTheSameParent)
{
    profiler.profiler_report(0);
    for (int f = 0; f < 5; ++f) {
        // Each parent holds two x of 2000 us, so parent and child both cost 4000 us, or 24.0 %,
        // and x shows 2.0 calls. Were nodes shared by name alone, there would be a single x with
        // 4.0 calls.
        for (const char *parent : {"a", "b"}) {
            const int32_t outer = profiler.begin_event(vko::idstring(parent));
            for (int i = 0; i < 2; ++i) {
                const int32_t inner = profiler.begin_event(vko::idstring("x"));
                spend(2000);
                profiler.end_event(inner);
            }
            profiler.end_event(outer);
        }
        profiler.frame(false);
    }
    const std::string expected = TREE_HEADER + line("a", 0, 50, "1.0", "24.0") + line("x", 2, 48, "2.0", "24.0") +
                                 line("b", 0, 50, "1.0", "24.0") + line("x", 2, 48, "2.0", "24.0");
    EXPECT_EQ(profiler.profiler_report(0), expected);
}

// With a tree threshold, slow frames go to A and the others to B; the report
// shows what the slow frames cost beyond the others.
TEST_F(ProfilerTest, OtherFramesAccumulateApartAndAreSubtracted)
{
    vko::Profiler::ThreadProfile &p = *profiler.current_profile();
    // Lies between the two frame lengths used below: the 10000 us frames count as slow, the 2000
    // us ones as others.
    p.tree_slow_threshold = 0.005f;
    p.accumulate_other_frames = true;
    profiler.profiler_report(0);
    for (int i = 0; i < 10; ++i) {
        const int32_t e = profiler.begin_event(vko::idstring("x"));
        spend(i % 2 ? 10000 : 2000);
        profiler.end_event(e);
        profiler.frame(false);
    }
    // Each side averages one call per frame, so the calls cancel to 0.0, while 10000 - 2000 = 8000
    // us remain, which is 48.0 % of a 60 fps frame.
    EXPECT_EQ(profiler.profiler_report(0), TREE_HEADER + line("x", 0, 50, "0.0", "48.0"));
}

TEST_F(ProfilerTest, SlowFrameWritesItsEventsToTheLog)
{
    // Builds a frame of 400000 us: load 150000 (parse 120000 of it), two small events of 60000 and
    // 50000, and 140000 of world's own. The capture starts only around frame(), since that is
    // where the report is written.
    auto run = [&](bool slow_report) {
        const int32_t world = profiler.begin_event(vko::idstring("world"), vko::idstring("level1"));
        const int32_t load = profiler.begin_event(vko::idstring("load"));
        const int32_t parse = profiler.begin_event(vko::idstring("parse"));
        spend(120000);
        profiler.end_event(parse);
        spend(30000);
        profiler.end_event(load);
        for (int64_t us : {60000, 50000}) {
            const int32_t e = profiler.begin_event(vko::idstring("small"));
            spend(us);
            profiler.end_event(e);
        }
        spend(140000);
        profiler.end_event(world);
        vko::testing::ChannelCapture inf(vko::INF);
        profiler.frame(slow_report);
        return inf.text();
    };
    profiler.frame(false);
    const std::string blanks(20, ' ');
    // The three lines under world add up to its time: 0.150 + 0.110 + 0.140 = 0.400. Neither small
    // event reaches 0.1 s, so they appear only as the (hidden) sum, and load's own 0.030 s gets no
    // line.
    EXPECT_EQ(run(true), "  0.400 s " + blanks + "world    level1\n" +
                             "      0.150 s " + blanks + "load    \n" +
                             "          0.120 s " + blanks + "parse    \n" +
                             "      0.110 s " + blanks + "(hidden)\n" +
                             "      0.140 s " + blanks + "(unreported)\n");
    EXPECT_EQ(run(false), "");
}

TEST_F(ProfilerTest, FramesThatAreNotSlowOrHoldOneEventWriteNothing)
{
    // Exactly 100 ms is not yet slow, and a frame of half a second is still passed over when it
    // holds one event or none.
    struct Case {
        int events;
        int64_t frame_us;
    } cases[] = {{3, 100000}, {1, 500000}, {0, 500000}, {2, 99999}};
    profiler.frame(false);
    for (const Case &c : cases) {
        for (int i = 0; i < c.events; ++i)
            profiler.begin_event(vko::idstring("e"));
        spend(c.frame_us);
        vko::testing::ChannelCapture inf(vko::INF);
        profiler.frame(true);
        EXPECT_EQ(inf.text(), "") << c.events << " events, " << c.frame_us << " us";
    }
}

TEST_F(ProfilerTest, CountersHoldTheLastFramesTotals)
{
    // Asking is what creates the request; the second question finds the same request and adds no
    // other. The first frame below turns it into a counter and already counts that frame's events.
    EXPECT_EQ(profiler.counter_calls("physics"), 0u);
    EXPECT_EQ(profiler.counter_time("physics"), 0.0);
    for (int frame = 1; frame <= 3; ++frame) {
        for (int i = 0; i < frame; ++i) {
            const int32_t e = profiler.begin_event(vko::idstring("physics"));
            spend(1000);
            profiler.end_event(e);
            // Left open on purpose: the later physics events fall inside it, and the totals must
            // not depend on where an event is nested.
            profiler.begin_event(vko::idstring("other"));
        }
        profiler.frame(false);
        EXPECT_EQ(profiler.counter_calls("physics"), uint32_t(frame));
        EXPECT_NEAR(profiler.counter_time("physics"), 0.001 * frame, 1e-9);
    }
    // A frame without the event leaves zero totals.
    profiler.frame(false);
    // Reading sets the counter's age back to 0, so the eleven frames below bring it to 11, the
    // first value above the limit of 10.
    EXPECT_EQ(profiler.counter_calls("physics"), 0u);

    // Unread for more than ten frames, the counter goes; asking again makes
    // a request that the next occurrence fills.
    for (int i = 0; i < 11; ++i)
        profiler.frame(false);
    ASSERT_TRUE(profiler.current_profile()->counters.empty());
    EXPECT_EQ(profiler.counter_calls("physics"), 0u);
    profiler.begin_event(vko::idstring("physics"));
    profiler.frame(false);
    EXPECT_EQ(profiler.counter_calls("physics"), 1u);
}

TEST_F(ProfilerTest, UnknownCountersAreReportedOnceAndForgotten)
{
    // With one profiled thread the limit is 10 frames, counted twice: since the request was made
    // and since it was last asked for.
    profiler.counter("never");
    vko::testing::ChannelCapture err(vko::ERR);
    for (int i = 0; i < 9; ++i)
        profiler.frame(false);
    // After nine frames this zeroes only the second count. The tenth frame therefore brings the
    // age to 10 and writes the error, while the request itself stays.
    profiler.counter("never");  // still asked: kept, counted from creation
    profiler.frame(false);
    EXPECT_EQ(err.text(), "[Profiler] Counter not found never\n");
    ASSERT_EQ(profiler.counter_requests().size(), 1u);
    for (int i = 0; i < 9; ++i)
        profiler.frame(false);
    // Ten frames since the last question are still within the limit; the eleventh, just below,
    // removes the request.
    EXPECT_EQ(profiler.counter_requests().size(), 1u);
    profiler.frame(false);
    profiler.frame(false);
    EXPECT_TRUE(profiler.counter_requests().empty());
}

TEST_F(ProfilerTest, CounterReportAveragesItsEntries)
{
    EXPECT_EQ(profiler.counter_report(), COUNTER_HEADER);
    profiler.add_counter_report_entry("physics");
    // Requested ahead of the loop, so the counter exists from the first frame and all three frames
    // have the same totals.
    profiler.counter("physics");
    for (int i = 0; i < 3; ++i) {
        for (int k = 0; k < 2; ++k) {
            const int32_t e = profiler.begin_event(vko::idstring("physics"));
            spend(2500);
            profiler.end_event(e);
        }
        profiler.frame(false);
    }
    // Two calls of 2.5 ms: 5 ms per frame reads 30 % of a 60 fps frame.
    std::ostringstream expected;
    // The counter report's name column is 40 wide, hence 7 letters and 33 blanks.
    expected << COUNTER_HEADER << "physics" << std::string(33, ' ') << "    2.0     30.0\n";
    EXPECT_EQ(profiler.counter_report(), expected.str());
}

TEST_F(ProfilerTest, StepsEndTheirKeysPredecessorOrNest)
{
    step(1, "a");
    step(1, "b");
    step(2, "c");
    const auto &ev = profiler.current_profile()->events;
    // Begin a, end a, begin b, begin c: the repeated key 1 closes a before b begins, while the new
    // key 2 closes nothing. The two steps left on the stack are b and c.
    ASSERT_EQ(ev.size(), 4u);
    EXPECT_EQ(ev[0].kind, vko::ProfileEvent::BEGIN);
    EXPECT_EQ(ev[1].kind, vko::ProfileEvent::END);
    EXPECT_EQ(ev[1].link, 0);
    EXPECT_EQ(ev[2].kind, vko::ProfileEvent::BEGIN);
    EXPECT_STREQ(ev[2].name, "b");
    EXPECT_EQ(ev[3].kind, vko::ProfileEvent::BEGIN);
    EXPECT_EQ(profiler.current_profile()->steps.size(), 2u);
}

TEST_F(ProfilerTest, StepSpanningTwoFramesAndDeepNestingDoNotCrash)
{
    // Starts accumulation, so that the deep frames further down are in the report read at the end.
    profiler.profiler_report(0);
    step(1, "first");
    spend(200000);
    profiler.frame(true);
    step(1, "second");  // its predecessor's event went with the last frame
    spend(1000);
    // Becomes index 1, since "second" took 0. The next frame holds only "new" at index 0, so both
    // ends below point past its list and must add no event.
    const int32_t stale = profiler.begin_event(vko::idstring("old"));
    profiler.frame(true);
    profiler.begin_event(vko::idstring("new"));
    profiler.end_event(stale);  // an index this frame does not have
    profiler.end_event(stale + 1000);
    EXPECT_EQ(profiler.current_profile()->events.size(), 1u);

    // Thirty nested events, each slower than the threshold, then a hundred.
    for (int depth : {30, 100}) {
        std::vector<int32_t> open;
        for (int i = 0; i < depth; ++i) {
            open.push_back(profiler.begin_event(vko::idstring("level" + std::to_string(i))));
            // Just above the 100 ms threshold, so even the innermost level, which lasts for only
            // one of these, is slow enough to be written.
            spend(110000);
        }
        while (!open.empty()) {
            profiler.end_event(open.back());
            open.pop_back();
        }
        vko::testing::ChannelCapture inf(vko::INF);
        profiler.frame(true);
        // Each line must contain " s " early enough; one without it fails too, because find() then
        // returns the largest possible position.
        const std::string said = inf.text();
        std::istringstream lines(said);
        int count = 0;
        // The indentation stops growing at 99 blanks; the number follows in 7.
        for (std::string l; std::getline(lines, l); ++count)
            EXPECT_LE(l.find(" s "), 99u + 7u) << l;
        // Each level's own 0.110 s is unreported, except the innermost's.
        EXPECT_EQ(count, 2 * depth - 1);
    }
    const std::string report = profiler.profiler_report(0);
    EXPECT_NE(report.find("level29"), std::string::npos);
    // Of the hundred nested levels the tree report goes down to the 64th, level63, and leaves out
    // the deeper ones.
    EXPECT_NE(report.find("level63"), std::string::npos);
    EXPECT_EQ(report.find("level64"), std::string::npos);
}

TEST_F(ProfilerTest, EventsOnlyOnProfiledThreads)
{
    int32_t index = 0;
    // This thread has never called frame(), so it has no profile and the event is refused. Joining
    // at once makes index readable here without a race.
    std::thread([&] { index = profiler.begin_event(vko::idstring("x")); }).join();
    EXPECT_EQ(index, -1);
    std::thread([&] {
        // A thread's first frame() only adds its profile; the event after it is the first of its
        // list and gets index 0.
        profiler.frame(true);
        index = profiler.begin_event(vko::idstring("x"));
    }).join();
    EXPECT_EQ(index, 0);
    EXPECT_EQ(profiler.thread_count(), 2u);
    EXPECT_EQ(profiler.profile(0)->thread_id, profiler.main_thread_id());
}

TEST_F(ProfilerTest, ThreadsBeyondTheTableAreRefused)
{
    vko::testing::ChannelCapture wrn(vko::WRN);
    // Filled with 7, which is neither of the expected answers, so a thread that failed to store
    // its result would show.
    std::vector<int32_t> indices(vko::Profiler::MAX_THREADS + 2, 7);
    // The main thread holds one of the 20 slots, so threads 1 to 19 fill the table and 20 and 21
    // are turned away.
    for (size_t i = 1; i < indices.size(); ++i)
        std::thread([&, i] {
            profiler.frame(true);
            indices[i] = profiler.begin_event(vko::idstring("x"));
        }).join();
    const std::string said = wrn.text();
    EXPECT_EQ(profiler.thread_count(), vko::Profiler::MAX_THREADS);
    for (size_t i = 1; i < indices.size(); ++i)
        EXPECT_EQ(indices[i], i < vko::Profiler::MAX_THREADS ? 0 : -1) << i;
    EXPECT_NE(said.find("[Profiler] No room for more than 20 profiled threads"), std::string::npos);
    // First and last occurrence coincide, so the two refused threads caused one warning between
    // them.
    EXPECT_EQ(said.find("[Profiler]"), said.rfind("[Profiler]"));
    EXPECT_EQ(profiler.begin_event(vko::idstring("main")), 0);
}

TEST_F(ProfilerTest, FullFrameRefusesEventsAndSaysSoOncePerFrame)
{
    // The second round shows that closing a frame both empties the list and lets the message be
    // written again.
    for (int frame = 0; frame < 2; ++frame) {
        for (size_t i = 0; i < vko::Profiler::MAX_EVENTS; ++i)
            ASSERT_GE(profiler.begin_event(vko::idstring("e")), 0);
        vko::testing::ChannelCapture inf(vko::INF);
        EXPECT_EQ(profiler.begin_event(vko::idstring("e")), -1);
        EXPECT_EQ(profiler.begin_event(vko::idstring("e")), -1);
        EXPECT_EQ(inf.text(),
                  "[Profiler] More than 200000 events -- profiling disabled.\n");
        profiler.frame(false);
    }
}

TEST_F(ProfilerTest, CounterIsReadOnFirstEventAndEveryFiftyOne)
{
    profiler.frame(false);
    // Zeroed after the frame() call, which reads the counter itself.
    counter_reads = 0;
    // The first event reads and leaves the count of events since a reading at 1. It stands at 51,
    // above the interval of 50, when event 51 arrives, and again at event 102, the last of the
    // 103.
    for (int i = 0; i < 103; ++i)
        profiler.begin_event(vko::idstring("e"));
    const auto &ev = profiler.current_profile()->events;
    // The list is inspected before frame() runs, as finalising would fill in the missing times and
    // hide which events were read.
    std::vector<int> read;
    for (size_t i = 0; i < ev.size(); ++i)
        if (ev[i].time != 0) {
            read.push_back(int(i));
            EXPECT_EQ(ev[i].core, 0u);
        } else {
            EXPECT_EQ(ev[i].core, vko::ProfileEvent::NO_CORE);
        }
    EXPECT_EQ(read, (std::vector<int>{0, 51, 102}));
    EXPECT_EQ(counter_reads, 3);
}

// Times between readings follow the cycle stamps when they run in order,
// and are spaced evenly otherwise; equal stamps or times divide nothing by zero.
TEST_F(ProfilerTest, FinalisingInterpolatesBetweenReadings)
{
    struct Case {
        uint64_t inner_begin, inner_end, outer_end;
        int64_t outer_span;
        double inner_seconds;
    } cases[] = {
        {100, 300, 400, 4000, 0.002},        // by cycles: 100..300 of 400 -> 1000..3000 us
        {500, 300, 400, 3000, 0.0},          // out of order: evenly at 1/3 and 2/3
        {0, 0, 0, 3000, 0.0},                // equal stamps: evenly
        {100, 200, 300, 0, 0.0},             // no time passes
    };
    // The frames are closed with slow reports off, so it is the counter that has them finalised
    // and makes inner's duration readable.
    profiler.counter("inner");
    for (const Case &c : cases) {
        profiler.frame(false);
        // Cycle stamps continue from the previous case, so each case is measured from here. In the
        // second case the clock is really turned back, from 500 to 300.
        const uint64_t c0 = cycles;
        const int32_t outer = profiler.begin_event(vko::idstring("outer"));
        cycles = c0 + c.inner_begin;
        const int32_t inner = profiler.begin_event(vko::idstring("inner"));
        cycles = c0 + c.inner_end;
        profiler.end_event(inner);
        cycles = c0 + c.outer_end;
        now += c.outer_span;
        profiler.end_event(outer);
        profiler.frame(false);
        const double expected = c.inner_seconds != 0.0 ? c.inner_seconds : double(c.outer_span / 3) * 1e-6;
        // The tolerance of 2 us leaves room for interpolated times being cut to whole counts.
        EXPECT_NEAR(profiler.counter_time("inner"), expected, 2e-6) << c.inner_begin << " " << c.outer_span;
    }
}

TEST_F(ProfilerTest, ZeroFrequencyDividesNothingByZero)
{
    // The fixture's profiler took its frequency when it was built, so only the one created next
    // sees the zero.
    frequency = 0;
    vko::Profiler p(fake_clock);
    p.profiler_report(0);
    for (int i = 0; i < 3; ++i) {
        p.step(1, vko::idstring("a"));
        spend(500000);
        p.step(1, vko::idstring("b"));
        spend(500000);
        p.counter("a");
        p.frame(true);
    }
    EXPECT_EQ(p.counter_time("a"), 0.0);
    // Calls are counted without the rate, so they stay right while every time reads 0.
    EXPECT_EQ(p.counter_calls("a"), 1u);
    EXPECT_EQ(p.profiler_report(0), TREE_HEADER);
}

TEST_F(ProfilerTest, EventListShrinksAfterTwoHundredQuietFrames)
{
    // Makes the list grow to at least 1000 entries and sets the peak that protects this room
    // during the first check.
    for (int i = 0; i < 1000; ++i)
        profiler.begin_event(vko::idstring("e"));
    profiler.frame(false);
    ASSERT_GE(profiler.current_profile()->events.capacity(), 1000u);
    for (int f = 0; f < 200; ++f) {
        for (int i = 0; i < 10; ++i)
            profiler.begin_event(vko::idstring("e"));
        profiler.frame(false);
    }
    EXPECT_GE(profiler.current_profile()->events.capacity(), 1000u);
    // The 201st frame since the last check; the peak (1000) is not below half
    // the capacity, so only the period restarts.
    for (int f = 0; f < 201; ++f) {
        for (int i = 0; i < 10; ++i)
            profiler.begin_event(vko::idstring("e"));
        profiler.frame(false);
    }
    // The peak is now 10, far below half the room, so the list is replaced by one reserved for 10
    // * 1.2 = 12 events.
    EXPECT_LE(profiler.current_profile()->events.capacity(), 12u);
}

} // namespace

namespace {

// The engine's own clock: events of the constructing thread are recorded,
// timed and counted without any set-up.
TEST(Profiler, RecordsWithTheEngineClock)
{
    // No frame() call is needed before recording, because the constructor gives its own thread a
    // profile.
    vko::Profiler profiler;
    EXPECT_GT(profiler.frequency(), 0);
    profiler.counter("work");
    const int32_t e = profiler.begin_event(vko::idstring("work"), vko::idstring("object"));
    ASSERT_EQ(e, 0);
    profiler.end_event(e);
    profiler.frame(true);
    EXPECT_EQ(profiler.counter_calls("work"), 1u);
    // Zero is allowed: begin and end may fall within one count of the real clock.
    EXPECT_GE(profiler.counter_time("work"), 0.0);
    EXPECT_EQ(profiler.thread_count(), 1u);
}

} // namespace
