/*
 * Checks the recorder from both ends: scripts start and stop it, and the tests read the bytes it
 * wrote or hand it bytes they built themselves. The fixture makes the recorder known to the
 * scripts, sets the game clock back to 0 and steps it frame by frame. Recordings come mostly from
 * a hand-driven controller wired into a virtual one, and are played onto virtual controllers whose
 * buttons the scripts then query. Many outcomes show up as log lines, which the tests count before
 * and after a call. The recorder is a singleton shared by the tests, so the teardown stops
 * whatever still runs.
 */
#include "input/inputrecorder.h"

#include "input/input.h"
#include "input/virtualcontroller.h"
#include "tests/support/diskvfs.h"
#include "tests/support/handcontroller.h"
#include "tests/support/inputscripts.h"

#include "veskox/memory/defaultheap.h"
#include "veskox/time/timermanager.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

using vko::InputRecorder;
using vko::testing::HandController;
using vko::testing::ScriptTestEnvironment;

// Bytes of a recording, put together field by field.
class Bytes {
public:
    Bytes &i32(int32_t v) { return raw(&v, 4); }
    Bytes &f32(float v) { return raw(&v, 4); }
    Bytes &u8(uint8_t v) { return raw(&v, 1); }
    // The size plus one takes in the zero byte behind c_str(), so "hand" becomes five bytes, as
    // the header of a recording stores it.
    Bytes &text(const std::string &t) { return raw(t.c_str(), t.size() + 1); }
    // Ten floats, 40 bytes: position 0 0 0, rotation 0 0 0 1 and vector 0 0 0, the pose expected
    // in a recording made without a unit.
    Bytes &pose() { return f32(0).f32(0).f32(0).f32(0).f32(0).f32(0).f32(1).f32(0).f32(0).f32(0); }
    // value, previous value, report edges, threshold, down, previous down, pressed, released
    Bytes &button(int32_t index, float value, uint8_t down, uint8_t pressed)
    {
        // An entry takes 21 bytes: 4 for the index and 17 for the record (4 + 4 + 1 + 4 + four
        // flags). Going field by field keeps struct padding out of the file.
        return i32(index).f32(value).f32(0).u8(1).f32(0.7f).u8(down).u8(0).u8(pressed).u8(0);
    }
    std::string bytes;

private:
    // Copies the bytes as they lie in memory, so the result has the file's little-endian order on
    // a little-endian machine.
    Bytes &raw(const void *p, size_t n)
    {
        bytes.append(static_cast<const char *>(p), n);
        return *this;
    }
};

// Reads a recording back field by field; past the end reads as a failure.
class Reader {
public:
    explicit Reader(std::string bytes) : _bytes(std::move(bytes)) {}
    // Uses memcpy because a field may start at any offset: the one-byte flags push later floats
    // off their alignment. A short read returns zero and does not move the position; the failure
    // is not fatal, so the test goes on to its other checks.
    template <class T> T get()
    {
        T v{};
        if (_at + sizeof(T) > _bytes.size()) {
            ADD_FAILURE() << "read past the end at " << _at;
            return v;
        }
        std::memcpy(&v, _bytes.data() + _at, sizeof(T));
        _at += sizeof(T);
        return v;
    }
    // Returns the text without its zero byte but steps over that byte, so the next get() starts at
    // the following field.
    std::string text()
    {
        const size_t end = _bytes.find('\0', _at);
        if (end == std::string::npos) {
            ADD_FAILURE() << "no zero byte";
            return "";
        }
        std::string t = _bytes.substr(_at, end - _at);
        _at = end + 1;
        return t;
    }
    bool at_end() const { return _at == _bytes.size(); }

private:
    std::string _bytes;
    size_t _at = 0;
};

class InputRecorderTest : public vko::testing::InputScriptTest {
protected:
    void SetUp() override
    {
        InputScriptTest::SetUp();
        set_global("InputRecorder", InputRecorder::instance());
        // From 0, so every time stamp here is exact in a float.
        vko::TimerManager::instance()->game().reset();
    }
    // A test may end with the recorder still running, as the allocation test does while playing.
    // Left like that, the next test's start would be refused with "Already recording or playing."
    void TearDown() override
    {
        InputRecorder *recorder = InputRecorder::instance();
        if (recorder->recording())
            recorder->stop_recording();
        if (recorder->playing())
            recorder->stop_playback();
        InputScriptTest::TearDown();
    }
    // One updating frame after the game clock moved by dt.
    void step(float dt)
    {
        // The clock has to move before the frame runs, so that the frame sees the new time: with a
        // recording started at 0, step(0.5f) and then step(0.25f) are stamped 0.5 and 0.75.
        vko::TimerManager::instance()->game().advance(dt);
        frame();
    }
    std::string file(const std::string &name)
    {
        // A file that does not exist gives an empty string, because the failed stream has nothing
        // to iterate over.
        std::ifstream in(disk.dir / name, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    void write(const std::string &name, const std::string &bytes)
    {
        // The temporary stream is destroyed at the end of this statement, which flushes and closes
        // the file before a script opens it.
        std::ofstream(disk.dir / name, std::ios::binary) << bytes;
    }
    size_t lines(const std::string &prefix) { return ScriptTestEnvironment::count_lines_starting(prefix); }
    InputRecorder &recorder() { return *InputRecorder::instance(); }

    vko::testing::DiskVFS disk;
};

TEST_F(InputRecorderTest, WritesTheHeaderAFullFirstFrameOnlyChangesAndTheEndMarker)
{
    HandController &hand = add_hand("hand", 1);
    // 'a' takes button index 0, so the 'b' that the connection adds becomes button 1, the index
    // the third frame has to name.
    run("vc = Input:create_virtual_controller('pad') vc:add_button('a') vc:add_axis('stick')"
        "vc:connect(hand, 'button', 0, 'button', 'b')");
    // Starting writes the first frame itself, at time 0; the two steps below add the second and
    // third. The unit is nil, so the pose fields hold the neutral pose although an extension and a
    // function are named.
    run("InputRecorder:start_recording('rec.bin', nil, 'ext', 'fn', {vc})");
    EXPECT_TRUE(recorder().recording());
    step(0.5f);  // nothing changed
    hand.hold(0, 1.0f);
    step(0.25f);  // b went down
    run("InputRecorder:stop_recording()");
    EXPECT_FALSE(recorder().recording());
    EXPECT_TRUE(recorder().controller_states().empty());

    Reader r(file("rec.bin"));
    EXPECT_EQ(r.get<int32_t>(), 1);
    EXPECT_EQ(r.text(), "virtual");
    // The first frame: every axis and button.
    EXPECT_EQ(r.get<float>(), 0.0f);
    // The single axis: its index 0, three floats of value and three of previous value, then the -1
    // that ends the axes.
    EXPECT_EQ(r.get<int32_t>(), 0);
    for (int i = 0; i < 6; ++i)
        EXPECT_EQ(r.get<float>(), 0.0f);
    EXPECT_EQ(r.get<int32_t>(), -1);
    for (int32_t button = 0; button < 2; ++button) {
        SCOPED_TRACE(button);
        EXPECT_EQ(r.get<int32_t>(), button);
        EXPECT_EQ(r.get<float>(), 0.0f);
        EXPECT_EQ(r.get<float>(), 0.0f);
        EXPECT_EQ(r.get<uint8_t>(), 1);
        EXPECT_EQ(r.get<float>(), 0.7f);
        for (int flag = 0; flag < 4; ++flag)
            EXPECT_EQ(r.get<uint8_t>(), 0);
    }
    EXPECT_EQ(r.get<int32_t>(), -1);
    const float pose[10] = {0, 0, 0, 0, 0, 0, 1, 0, 0, 0};
    for (float v : pose)
        EXPECT_EQ(r.get<float>(), v);
    // The second: terminators only.
    EXPECT_EQ(r.get<float>(), 0.5f);
    EXPECT_EQ(r.get<int32_t>(), -1);
    EXPECT_EQ(r.get<int32_t>(), -1);
    for (float v : pose)
        EXPECT_EQ(r.get<float>(), v);
    // The third: button 1 went down.
    EXPECT_EQ(r.get<float>(), 0.75f);
    EXPECT_EQ(r.get<int32_t>(), -1);
    // Button 0 did not change and is left out. For button 1 the value went from 0 to 1, so
    // previous value and previous down are still 0 while down and pressed are set.
    EXPECT_EQ(r.get<int32_t>(), 1);
    EXPECT_EQ(r.get<float>(), 1.0f);
    EXPECT_EQ(r.get<float>(), 0.0f);
    EXPECT_EQ(r.get<uint8_t>(), 1);
    EXPECT_EQ(r.get<float>(), 0.7f);
    EXPECT_EQ(r.get<uint8_t>(), 1);  // down
    EXPECT_EQ(r.get<uint8_t>(), 0);
    EXPECT_EQ(r.get<uint8_t>(), 1);  // pressed
    EXPECT_EQ(r.get<uint8_t>(), 0);
    EXPECT_EQ(r.get<int32_t>(), -1);
    for (float v : pose)
        EXPECT_EQ(r.get<float>(), v);
    EXPECT_EQ(r.get<float>(), -1.0f);
    EXPECT_TRUE(r.at_end());
}

// The cases run in order on one recorder, and a case starts from the state the one before it left.
// Reordering them or dropping one changes what the later ones expect.
TEST_F(InputRecorderTest, StartsAndStopsOnlyFromTheRightState)
{
    run("vc = Input:create_virtual_controller('pad') vc:add_button('a') other = Input:create_virtual_controller('o')");
    // The smallest recording that starts cleanly: a header for one controller and the end marker,
    // with no frame between. hand.bin differs in its type text alone, so the type check is what
    // refuses it.
    write("one.bin", Bytes().i32(1).text("virtual").f32(-1.0f).bytes);
    write("hand.bin", Bytes().i32(1).text("hand").f32(-1.0f).bytes);
    const struct {
        const char *name;
        const char *code;
        const char *line;
        bool recording, playing;
    } cases[] = {
        {"stopping a recording when idle", "InputRecorder:stop_recording()", "ERR|[InputRecorder] Not recording.",
         false, false},
        {"stopping playback when idle", "InputRecorder:stop_playback()", "ERR|[InputRecorder] Not playing", false,
         false},
        {"more controllers than the file has", "InputRecorder:start_playback('one.bin', nil, '', '', {vc, other})",
         "ERR|[InputRecorder] Input file has different number of controllers than supplied", false, false},
        {"another type", "InputRecorder:start_playback('hand.bin', nil, '', '', {vc})",
         "ERR|[InputRecorder] Input file has different controller types than supplied", false, false},
        {"recording twice",
         "InputRecorder:start_recording('a.bin', nil, '', '', {vc}) InputRecorder:start_recording('b.bin', nil, '', '', {vc})",
         "ERR|[InputRecorder] Already recording or playing.", true, false},
        {"playing while recording", "InputRecorder:start_playback('one.bin', nil, '', '', {vc})",
         "ERR|[InputRecorder] Already recording or playing.", true, false},
        {"stopping", "InputRecorder:stop_recording()", "INF|[InputRecorder] Stopping recording.", false, false},
        {"a recording after a refused start", "InputRecorder:start_recording('c.bin', nil, '', '', {vc})",
         "INF|[InputRecorder] Recording input to c.bin", true, false},
        {"stopped", "InputRecorder:stop_recording()", "INF|[InputRecorder] Stopping recording.", false, false},
        {"playing", "InputRecorder:start_playback('one.bin', nil, '', '', {other})",
         "INF|[InputRecorder] Starting playback from one.bin", false, true},
        {"recording while playing", "InputRecorder:start_recording('d.bin', nil, '', '', {vc})",
         "ERR|[InputRecorder] Already recording or playing.", false, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Compared as a difference because cases share their lines: "Already recording or
        // playing." is expected three times, "Stopping recording." twice.
        const size_t before = lines(c.line);
        // The refusals here are logged and not raised, so the script sees no error in any of these
        // cases.
        EXPECT_EQ(error_of(c.code), "none");
        EXPECT_EQ(lines(c.line) - before, 1u);
        EXPECT_EQ(recorder().recording(), c.recording);
        EXPECT_EQ(recorder().playing(), c.playing);
        // The cases that leave the recorder running gave it one controller, so one state is held
        // then. After a refused start from idle there must be none.
        EXPECT_EQ(recorder().controller_states().size(), c.recording || c.playing ? 1u : 0u);
    }
    step(0.1f);  // the end marker is read at once
    EXPECT_EQ(lines("INF|[InputRecorder] Stopping playback"), 1u);
    EXPECT_FALSE(recorder().playing());
    // The second start in "recording twice" was refused, so b.bin must hold nothing; a file that
    // was not made reads as empty too.
    EXPECT_TRUE(std::string(file("b.bin")).empty());
}

// Refusals come in two forms. Bad controller arguments and a playback file that does not open
// raise a script error, while a recording that cannot be created logs a line. After either one the
// recorder must be idle and hold no controllers.
TEST_F(InputRecorderTest, RefusedArgumentsAndFilesLeaveTheRecorderIdle)
{
    // The global dead still refers to a controller that has been destroyed, which the start has to
    // tell from a live one.
    run("vc = Input:create_virtual_controller('pad') dead = Input:create_virtual_controller('dead')"
        "Input:destroy_virtual_controller(dead)");
    // "controller 2" counts from 1, as script tables do, and names the second entry of the list.
    // The backslashes go through two escapes: four in this source are two in the script and one in
    // the file name.
    const struct {
        const char *code;
        const char *error;  // "" for none
        const char *line;
    } cases[] = {
        {"InputRecorder:start_playback('nosuch.rec', nil, '', '', {vc})",
         "engine/application/source/blobs/../input/controller:142 _play_in could not open file nosuch.rec", nullptr},
        {"InputRecorder:start_recording('../x.rec', nil, '', '', {vc})", "", "ERR|[InputRecorder] Could not create ../x.rec"},
        {"InputRecorder:start_recording('sub/../../x.rec', nil, '', '', {vc})", "",
         "ERR|[InputRecorder] Could not create sub/../../x.rec"},
        {"InputRecorder:start_recording('sub\\\\..\\\\x.rec', nil, '', '', {vc})", "",
         "ERR|[InputRecorder] Could not create sub\\..\\x.rec"},
        {"InputRecorder:start_recording('x.rec', nil, '', '', {vc, dead})", "controller 2 is no live controller", nullptr},
        {"InputRecorder:start_recording('x.rec', nil, '', '', {vc, 42})", "controller 2 is no live controller", nullptr},
        {"InputRecorder:start_playback('x.rec', nil, '', '', 'vc')", "the controllers must be a table", nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.code);
        const size_t before = c.line != nullptr ? lines(c.line) : 0;
        const std::string error = error_of(c.code);
        if (*c.error == '\0') {
            EXPECT_EQ(error, "none");
        } else {
            // A search and not a comparison, since the message may carry more text around the
            // expected part.
            EXPECT_NE(error.find(c.error), std::string::npos) << error;
        }
        if (c.line != nullptr) {
            EXPECT_EQ(lines(c.line) - before, 1u);
        }
        EXPECT_FALSE(recorder().recording());
        EXPECT_FALSE(recorder().playing());
        EXPECT_TRUE(recorder().controller_states().empty());
    }
    // Raised inside a coroutine, the error has to stay there: resume returns false and the script
    // around it goes on.
    EXPECT_EQ(run("return tostring((coroutine.resume(coroutine.create(function()"
                  " InputRecorder:start_playback('nosuch.rec', nil, '', '', {vc}) end))))"),
              "false");
}

TEST_F(InputRecorderTest, AHeldButtonPlaysBackPressedUntilItsNextEntry)
{
    HandController &hand = add_hand("hand", 1);
    run("vc = Input:create_virtual_controller('pad') vc:connect(hand, 'button', 0, 'button', 'a')");
    run("InputRecorder:start_recording('held.bin', nil, '', '', {vc})");
    // One value per step of 0.125, so the entries fall at 0.125 to 0.75, after the frame at 0 that
    // the start wrote. 0.125 is a power of two, so the sums are exact and the playback steps meet
    // the time stamps exactly.
    const float held[] = {0, 1, 1, 1, 0, 0};
    for (float v : held) {
        hand.hold(0, v);
        step(0.125f);
    }
    run("InputRecorder:stop_recording()");

    run("played = Input:create_virtual_controller('played') played:add_button('a')"
        "calls = {} played:add_trigger('a', function(...) calls[#calls + 1] = table.concat({...}, ' ', 1, 3) end)");
    run("InputRecorder:start_playback('held.bin', nil, '', '', {played})");
    // The press is stored at 0.25. The frames at 0.375 and 0.5 bring no new entry for the held
    // button, so the one from 0.25 stays in force with its pressed flag until the release at
    // 0.625. A live controller would report pressed for one frame.
    const char *expected[] = {"0 false false", "1 true true", "1 true true", "1 true true", "0 false false",
                              "0 false false"};
    step(0.0f);  // the first frame, time 0
    for (const char *answer : expected) {
        SCOPED_TRACE(answer);
        step(0.125f);
        EXPECT_EQ(run("return played:button('a') .. ' ' .. tostring(played:down('a')) .. ' ' .."
                      "tostring(played:pressed('a'))"),
                  answer);
    }
    // The trigger fires every played frame the entry's pressed flag is set.
    EXPECT_EQ(run("return table.concat(calls, ', ')"), "0 a 4, 0 a 4, 0 a 4");
    // This moves to 0.875, past the last frame at 0.75, so the end marker has been reached.
    step(0.125f);
    EXPECT_FALSE(recorder().playing());
}

TEST_F(InputRecorderTest, ATwiceFasterClockReadsTwoFramesPerFrame)
{
    HandController &hand = add_hand("hand", 1);
    run("vc = Input:create_virtual_controller('pad') vc:connect(hand, 'button', 0, 'button', 'a')");
    run("InputRecorder:start_recording('fast.bin', nil, '', '', {vc})");
    // The four values are stamped 0.125, 0.25, 0.375 and 0.5, behind a frame at 0 with the button
    // at 0.
    for (float v : {0.1f, 0.2f, 0.3f, 0.4f}) {
        hand.hold(0, v);
        step(0.125f);
    }
    run("InputRecorder:stop_recording()");
    run("played = Input:create_virtual_controller('played') played:add_button('a')");
    run("InputRecorder:start_playback('fast.bin', nil, '', '', {played})");
    std::string values;
    for (int i = 0; i < 3; ++i) {
        // The first step plays the frame at 0. A step of 0.25 then makes two frames due, and the
        // later one wins: 0.125 and 0.25 leave 0.2, 0.375 and 0.5 leave 0.4. The values 0.1 and
        // 0.3 are read but not seen by the script.
        step(i == 0 ? 0.0f : 0.25f);
        values += run("return string.format('%.1f ', played:button('a'))");
    }
    EXPECT_EQ(values, "0.0 0.2 0.4 ");
}

TEST_F(InputRecorderTest, ARecordedControllerThatGoesStopsTheRecording)
{
    run("vc = Input:create_virtual_controller('pad') vc:add_button('a')");
    run("InputRecorder:start_recording('gone.bin', nil, '', '', {vc})");
    step(0.125f);
    // The recorder holds the controller weakly, so destroying it is allowed during a recording;
    // the loss is noticed in the next frame.
    run("Input:destroy_virtual_controller(vc)");
    const size_t before = lines("ERR|[InputRecorder] A recorded unit or controller is gone.");
    step(0.125f);
    EXPECT_EQ(lines("ERR|[InputRecorder] A recorded unit or controller is gone.") - before, 1u);
    EXPECT_FALSE(recorder().recording());
    const std::string bytes = file("gone.bin");
    // Keeps the copy below from starting before the buffer when the file is shorter than a float.
    // The last four bytes must be the end marker, so a recording cut short this way still ends
    // properly.
    ASSERT_GE(bytes.size(), 4u);
    float last = 0;
    std::memcpy(&last, bytes.data() + bytes.size() - 4, 4);
    EXPECT_EQ(last, -1.0f);
}

// The controller has one button and one axis, so index 0 is the sole valid index for both. An
// entry with a bad index is refused on the index itself: the axis case has no values behind it and
// is still reported as out of range, not as truncated.
TEST_F(InputRecorderTest, ADamagedFileStopsPlaybackWithItsReason)
{
    run("vc = Input:create_virtual_controller('pad') vc:add_button('a') vc:add_axis('s')");
    const std::string header = Bytes().i32(1).text("virtual").bytes;
    // Of the negative indices -1 alone ends a list, so -7 counts as damage. In the case without a
    // zero byte the text is appended as a plain string, which leaves its terminator out.
    const struct {
        const char *name;
        std::string bytes;
        const char *reason;
    } cases[] = {
        {"truncated", header + Bytes().f32(0).i32(-1).i32(0).bytes, "it ends before its end marker"},
        {"no end marker", header + Bytes().f32(0).i32(-1).i32(-1).pose().bytes, "it ends before its end marker"},
        {"a button past the buttons", header + Bytes().f32(0).i32(-1).button(999, 1, 1, 1).bytes,
         "button index 999 is beyond the controller's buttons"},
        {"an axis past the axes", header + Bytes().f32(0).i32(1).bytes, "axis index 1 is beyond the controller's axes"},
        {"a negative index", header + Bytes().f32(0).i32(-1).i32(-7).bytes,
         "button index -7 is beyond the controller's buttons"},
        {"a type without its zero byte", Bytes().i32(1).bytes + "virtual", "it ends before its end marker"},
        {"a type text too long", Bytes().i32(1).text(std::string(300, 'v')).bytes,
         "a type text is longer than 256 bytes"},
        {"a header only", header, "it ends before its end marker"},
        {"too many controllers", Bytes().i32(300).bytes, "controller count 300 is above 256"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        write("bad.bin", c.bytes);
        const std::string line = std::string("ERR|[InputRecorder] Damaged input file bad.bin: ") + c.reason;
        const size_t before = lines(line);
        // Damage in the header can show at the start and damage in a frame once a frame is read,
        // so both are run before looking. The damage must be logged once and must not raise a
        // script error.
        EXPECT_EQ(error_of("InputRecorder:start_playback('bad.bin', nil, '', '', {vc})"), "none");
        step(0.125f);
        EXPECT_EQ(lines(line) - before, 1u);
        EXPECT_FALSE(recorder().playing());
        EXPECT_TRUE(recorder().controller_states().empty());
    }
}

// A frame sizes what the next ones need: the sets of the buttons, the
// store's buffer by the header and the full first frame, the read-ahead
// window at the start of playback.
TEST_F(InputRecorderTest, RecordingAndPlayingAFrameAllocateNothingAfterTheFirst)
{
    HandController &hand = add_hand("hand", 2, 1);
    run("a = Input:create_virtual_controller('a') a:connect(hand, 'button', 0, 'button', 'x')"
        "b = Input:create_virtual_controller('b') b:connect(hand, 'button', 1, 'button', 'y')");
    // Returns how many allocations the default heap counted over the given number of frames,
    // recorder and input update together.
    const auto frames = [&](int count) {
        const size_t before = vko::default_heap()->allocation_count();
        for (int i = 0; i < count; ++i) {
            // The pattern repeats every six frames: button 0 gets 0, 2, 1 and button 1 gets 1, 0,
            // 2, so both are pressed, held and released within the count.
            hand.hold(i % 2, static_cast<float>(i % 3));  // every button goes down, up and down again
            step(0.125f);
        }
        return vko::default_heap()->allocation_count() - before;
    };
    hand.hold(0, 0.0f);
    hand.hold(1, 0.0f);
    step(0.125f);
    // The baseline: the input update alone must allocate nothing after one warm-up frame, or the
    // counts below could not be blamed on the recorder.
    EXPECT_EQ(frames(50), 0u) << "without the recorder";
    run("InputRecorder:start_recording('alloc.bin', nil, '', '', {a, b})");  // the first frame
    EXPECT_EQ(frames(50), 0u) << "recording";
    run("InputRecorder:stop_recording()");

    run("InputRecorder:start_playback('alloc.bin', nil, '', '', {a, b})");
    step(0.0f);  // the first frame
    // 40 of the 50 recorded steps, so playback is at 5.0 of 6.25 and the end is not reached; the
    // check below confirms it was still playing while being counted.
    EXPECT_EQ(frames(40), 0u) << "playing";
    EXPECT_TRUE(recorder().playing());
}

} // namespace
