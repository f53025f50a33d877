// Saved games through the executable: the files Save writes, byte for byte;
// the loads it refuses and the one it runs at the next frame; and the
// sample level's crates saved, disturbed and brought back where they rested.

#include "harness.h"
#include "startuptree.h"

#include "tests/support/modelfile.h"

#include <gtest/gtest.h>

#include <csignal>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>
#include <string>

namespace {

using vko_e2e::ServerRun;
using vko_e2e::StartupTree;

// Both streams go into one failure message, so an assertion on the exit code or on standard output
// also shows what the server logged.
std::string both(const ServerRun &run) { return "stdout:\n" + run.out + "\nstderr:\n" + run.err; }

// Takes the four bytes as they lie in memory, so the expected files below are written in the
// host's byte order; on a little-endian machine u32(2) is 02 00 00 00.
std::string u32(uint32_t value) { return std::string(reinterpret_cast<const char *>(&value), 4); }

// Copies instead of casting the pointer, because the offset need not be aligned. Nothing is
// checked here: the caller must already know that at + 4 bytes exist, which is why the tests
// assert a size before they call it.
uint32_t u32_at(const std::string &bytes, size_t at)
{
    uint32_t value = 0;
    std::memcpy(&value, bytes.data() + at, 4);
    return value;
}

// These four bytes end each file the tests compare in full. The length is passed explicitly, so
// the string is built from exactly four bytes and not by looking for a terminator.
const std::string MAGIC("\x26\x6B\x84\xF2", 4);
// Eight bytes. The first word also opens the info file written from {level = 3}, so it marks a
// table value whether or not the table has entries.
const std::string EMPTY_TABLE = u32(0xAAB9E1DE) + u32(0);

// The saves folder the run made below the user's data folder.
std::string saves_folder(const StartupTree &server)
{
    // The search is recursive so that the tests need not know how many folders the server puts
    // between the user data folder and its saves. The result ends in a slash, and callers append a
    // bare file name to it.
    for (const auto &entry : std::filesystem::recursive_directory_iterator(server.user_data.path()))
        if (entry.is_directory() && entry.path().filename() == "saves")
            return entry.path().string() + "/";
    // An empty answer means the run made no saves folder. Callers that go on to write files assert
    // on it first, since a bare file name would otherwise land in the test's own working
    // directory.
    return "";
}

// A file that cannot be opened reads as an empty string and raises no error, so an absent save
// shows up as a failed comparison, a failed size check or a false from valid_save.
std::string file_bytes(const std::string &path)
{
    // Binary mode keeps line-end translation away from the bytes, which are compared one by one
    // and addressed by offset.
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Replaces whatever the file held. The stream is a temporary that closes at the end of the
// statement, so the bytes have left its buffer before the next server run opens the file.
void write_file(const std::string &path, const std::string &bytes)
{
    std::ofstream(path, std::ios::binary) << bytes;
}

// The last line tries to overwrite save1.sav and save2.sav with functions as info, which is
// refused. Because it runs after the good saves, the byte comparisons in the test also show that a
// refused save leaves the earlier file alone.
const char *const WRITING_PROGRAM = R"(
function init()
    show('class', class_of(Save))
    show('empty world', Save:save('save1.sav', 'first'))
    show('without info', Save:save('save3.sav'))
    show('info alone', Save:save_info('save2.sav', {level = 3}), Save:load_info('save2.sav').level)
    show('missing', Save:load('save5.sav'), Save:exists('save5.sav'), Save:load_info('save5.sav'))
    show('exists', Save:exists('save1.sav'), Save:exists('bad.sav'))
    show('function info', Save:save('save1.sav', function() end), Save:save_info('save2.sav', print))
end
)";

// Three damaged files are refused at the call itself, while save2.sav, which has a sound trailer
// but no world, is accepted and fails later. The program counts two frames before it quits, to
// show that the failed load does not end the run.
const char *const LOADING_PROGRAM = R"(
function init()
    for _, name in ipairs({'save6.sav', 'save7.sav', 'save8.sav'}) do
        show(name, Save:load(name), Save:load_info(name))
    end
    show('info file', Save:load('save2.sav'))
    show('pending', Save:can_save(), Save:is_saving(), Save:is_loading())
end
frame = 0
function update()
    frame = frame + 1
    show('frame', frame)
    if frame == 2 then Application:quit() end
end
function render() end
)";

// Three runs share one StartupTree, so files written by the first are still in the user data
// folder for the second. Each run gets its own boot program, written over the previous one.
TEST(Saves, SaveWritesTheBlockTheInfoValueAndTheTrailerAndRefusesWhatItCannotRead)
{
    StartupTree server;
    server.add_application_data();
    // The helpers come before the program that calls them. WRITING_PROGRAM has no update of its
    // own, so the quitting part is appended; LOADING_PROGRAM quits by itself and goes without it.
    server.tree.write(vko_e2e::BOOT_PROGRAM, std::string(vko_e2e::SHOW_ANSWERS) + vko_e2e::CLASS_OF +
                                                 WRITING_PROGRAM + vko_e2e::QUIT_AFTER_FIRST_FRAME);
    const ServerRun written = server.run(VKO_SERVER_BINARY, {});
    ASSERT_EQ(written.exit_code, 0) << both(written);
    vko_e2e::expect_in_order(
        written.out,
        {
            "class = Save, userdata: 0xc9cc8cce, true, can_save exists is_loading is_saving load load_info save save_info\n",
            "empty world = true\n",
            "without info = true\n",
            "info alone = true, 3\n",
            "missing = false, false, nil\n",
            "exists = true, false\n",
            "function info = false, false\n",
        });
    // A save that does not exist is an ordinary false or nil for the script, with this line in the
    // log, and the run still exits with 0.
    EXPECT_NE(written.err.find("[Save] Could not find save5.sav\n"), std::string::npos) << both(written);
    EXPECT_NE(written.err.find("[Save] Serialisation error when writing data in function Save::save\n"),
              std::string::npos)
        << both(written);

    const std::string folder = saves_folder(server);
    ASSERT_FALSE(folder.empty());
    // No units: the 12-byte header, the global table, the string table at
    // 12 plus the table's size; then the info value and the trailer.
    const std::string block = u32(2) + u32(12 + EMPTY_TABLE.size()) + u32(0) + EMPTY_TABLE + u32(0);
    // The count of 6 takes in the literal's closing zero byte, which the file stores after the
    // five letters. With its leading word the info value is 10 bytes long.
    const std::string info = u32(0xB45CFFE0) + std::string("first", 6);
    // The first trailer word is the offset at which the info value starts, equal to the block's
    // size. Here the block is 12 + 8 + 4 = 24 bytes, the string table starts at 20, and the whole
    // file is 24 + 10 + 8 = 42 bytes.
    EXPECT_EQ(file_bytes(folder + "save1.sav"), block + info + u32(block.size()) + MAGIC);
    // Without info the value shrinks to a single word with nothing after it, yet the trailer still
    // points at it, giving 24 + 4 + 8 = 36 bytes.
    EXPECT_EQ(file_bytes(folder + "save3.sav"), block + u32(0x852438D0) + u32(block.size()) + MAGIC);
    const std::string info_file = file_bytes(folder + "save2.sav");
    // Both checks below need eight bytes: on a shorter file size() - 8 would wrap round to a huge
    // offset.
    ASSERT_GE(info_file.size(), 8u);
    EXPECT_EQ(u32_at(info_file, 0), 0xAAB9E1DEu); // the info value from offset 0
    // The info offset in the trailer is 0, as no world block stands in front of the value.
    EXPECT_EQ(info_file.substr(info_file.size() - 8), u32(0) + MAGIC);

    // Each damaged copy starts from the 42-byte save1.sav and breaks one thing, so that each
    // refusal has a single cause.
    const std::string good = file_bytes(folder + "save1.sav");
    // Only the last byte of the closing mark differs, F3 in place of F2; the offsets and the
    // contents stay right.
    write_file(folder + "save6.sav", good.substr(0, good.size() - 1) + "\xF3");
    // The mark is intact, but the info offset becomes 43 in a file of 42 bytes, so it points past
    // the end.
    write_file(folder + "save7.sav", good.substr(0, good.size() - 8) + u32(good.size() + 1) + MAGIC);
    // Five bytes cannot even hold the eight-byte trailer, so a reader has to check the length
    // before it looks for the mark.
    write_file(folder + "save8.sav", good.substr(0, 5));
    server.tree.write(vko_e2e::BOOT_PROGRAM, std::string(vko_e2e::SHOW_ANSWERS) + LOADING_PROGRAM);
    const ServerRun loaded = server.run(VKO_SERVER_BINARY, {});
    ASSERT_EQ(loaded.exit_code, 0) << both(loaded);
    vko_e2e::expect_in_order(loaded.out, {
                                             "save6.sav = false, nil\n",
                                             "save7.sav = false, nil\n",
                                             "save8.sav = false, nil\n",
                                             "info file = true\n",
                                             "pending = true, false, false\n",
                                             "frame = 1\n",
                                             "frame = 2\n",
                                         });
    // Each name is tried by load and by load_info, and each call logs its own line, hence exactly
    // two.
    for (const char *name : {"save6.sav", "save7.sav", "save8.sav"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(vko_e2e::count(loaded.err, std::string("[Save] File is corrupt ") + name + "\n"), 2u)
            << both(loaded);
    }
    // This comes from the load that init was told had been accepted. The file begins with
    // 0xAAB9E1DE where a saved world has 2, so it is turned down when the load runs. The two parts
    // are searched for separately, which leaves the text between them open.
    EXPECT_NE(loaded.err.find("[Save] Could not load save2.sav: "), std::string::npos) << both(loaded);
    EXPECT_NE(loaded.err.find("Unknown save file version."), std::string::npos) << both(loaded);

    // A name the saved-games folder does not take is a script error.
    server.tree.write(vko_e2e::BOOT_PROGRAM, "function init() Save:save('bad.sav') end\n" +
                                                 std::string(vko_e2e::QUIT_AFTER_FIRST_FRAME));
    const ServerRun refused = server.run(VKO_SERVER_BINARY, {"-q"});
    // Unlike a damaged file, a wrong name stops the run. The test asks for a failing exit code
    // without fixing which one.
    EXPECT_NE(refused.exit_code, 0);
    EXPECT_NE(refused.err.find("Saves must be named saveX.sav, with X between 0 and 9 inclusive. Wrong filename: "
                               "bad.sav"),
              std::string::npos)
        << both(refused);
    // The saves folder is still there from the first run, so this shows that the name was refused
    // before a file was created.
    EXPECT_FALSE(std::filesystem::exists(folder + "bad.sav"));
}

// Saves made one after another, each of a hundred crates and an info value
// of its own round; the run is killed at any moment of them.
const char *const SAVING_PROGRAM = R"(
round = 0
function init()
    for i = 1, 100 do World:spawn_unit('crate', Vector3(i * 10, 0, 0), Rotation()) end
end
function update()
    round = round + 1
    Save:save('save0.sav', string.rep('r', round % 7 * 1000))
    print('saved ' .. round)
end
function render() end
)";

// The file as the trailer and the block's header describe it.
bool valid_save(const std::string &bytes)
{
    // A header of 12 bytes and a trailer of 8 are the least a save can have. The size test must
    // come first: it short-circuits the substr and protects the unchecked reads below.
    if (bytes.size() < 12 + 8 || bytes.substr(bytes.size() - 4) != MAGIC)
        return false;
    const uint32_t info_at = u32_at(bytes, bytes.size() - 8);
    const uint32_t table_at = u32_at(bytes, 4);
    // The info must start no later than the trailer, and the string table must lie inside the
    // block before it. For the 42-byte save1.sav that is 24 <= 34 and 20 < 24. The unit records
    // themselves are not examined.
    return u32_at(bytes, 0) == 2 && info_at <= bytes.size() - 8 && table_at < info_at;
}

// Thirty runs share one user data folder, so each later round starts with the file that the killed
// run before it left behind.
TEST(Saves, AKilledRunLeavesTheOldSaveOrTheNewOneWhole)
{
    StartupTree server;
    server.add_application_data();
    server.tree.write("data/units/crate.xml", R"(<unit network_sync="bodies"/>)");
    server.tree.write(vko_e2e::BOOT_PROGRAM, SAVING_PROGRAM);
    std::string folder;
    for (int round = 0; round < 30; ++round) {
        SCOPED_TRACE(round);
        vko_e2e::RunningServer running(server.launch(VKO_SERVER_BINARY, {"-q"}));
        // By the third line at least three saves have finished, so save0.sav must exist when the
        // kill comes and an absent file counts as a failure.
        ASSERT_TRUE(running.wait_for_output("saved 3\n", 60)) << running.out() << running.err();
        // The delay differs in each round and stays below 20 milliseconds: round 1 waits 997
        // microseconds, round 20 waits 19940, and round 21 wraps round to 937. The kills thus fall
        // at different points of the save loop.
        std::this_thread::sleep_for(std::chrono::microseconds(round * 997 % 20000));
        // SIGKILL cannot be caught, so the server gets no chance to finish or tidy up a write in
        // progress.
        EXPECT_TRUE(running.signal(SIGKILL));
        // The process has to be gone before the file is read, or the check could meet a save still
        // under way.
        running.finish();
        if (folder.empty())
            folder = saves_folder(server);
        ASSERT_FALSE(folder.empty());
        // The info grows with the round, up to 6000 letters, and drops to none at each seventh
        // save. Old and new files therefore differ in length, and a half-replaced file would have
        // its trailer or offsets in the wrong place.
        EXPECT_TRUE(valid_save(file_bytes(folder + "save0.sav")));
    }
}

// Fifty crates come to rest on the sample floor; a save of them survives
// their disturbance: after the load's frame they are back, asleep, where
// they rested. The global save keeps the list of crates, which the load
// hands back as the new crates.
const char *const SAMPLE_PROGRAM = R"(
local COUNT = 50
crates = {}
local rest = {}
frame = 0
stage = 'settling'

function save(t) t.crates = crates t.note = 'fifty' end
function load(t) crates = t.crates note = t.note end

local function hit_of(i)
    local p = rest[i].position
    local hit = World:raycast('ray', p + Vector3(0, 0, 500), p - Vector3(0, 0, 500))
    if hit == nil then return 'nothing' end
    -- The crate's top, a metre above its body's place, within the shapes' skin.
    local top = math.abs(hit.position.z - rest[i].position.z - 100) < 5
    return tostring(hit.unit == crates[i]) .. ' ' .. tostring(top)
end

local function turn(a, b)
    return math.max(a:x():angle(b:x()), a:y():angle(b:y()), a:z():angle(b:z())) * math.pi / 180
end

function init()
    World:load('data/levels/sample.xml')
    Application:set_forced_timestep(1 / 60)
    floor = World:spawn_unit('floor', Vector3(0, 0, 0), Rotation())
    for i = 0, COUNT - 1 do
        local place = Vector3((i % 10) * 200 - 900, math.floor(i / 10) * 200 - 400, 20 + (i % 3) * 10)
        crates[#crates + 1] = World:spawn_unit('crate', place, Rotation())
    end
    show('spawned', #crates, crates[1]:num_bodies(), floor:num_bodies())
end

local function settled()
    for _, crate in ipairs(crates) do
        if crate:moving() or crate:body(0):active() then return false end
    end
    return true
end

function update()
    frame = frame + 1
    if stage == 'settling' and frame > 30 and settled() then
        local on_floor = true
        for i, crate in ipairs(crates) do
            local body = crate:body(0)
            rest[i] = {position = body:position(), rotation = body:rotation()}
            on_floor = on_floor and rest[i].position.z > 0 and rest[i].position.z < 6 -- the skin
        end
        show('at rest', on_floor, hit_of(7))
        show('save', Save:save('save1.sav', {frame = frame}))
        crates[2]:body(0):set_velocity(Vector3(0, 0, 600))
        World:delete_unit(crates[3])
        World:delete_unit(crates[4])
        stage = 'disturbed'
    elseif stage == 'disturbed' then
        local moved = crates[2]:body(0):position().z > rest[2].position.z + 1
        show('load', Save:load('save1.sav'))
        show('until the next frame', crates[3]:alive(), moved, crates[2]:body(0):position().z > rest[2].position.z + 1, note)
        stage = 'loaded'
    elseif stage == 'loaded' then
        local placed, still, asleep = true, true, true
        for i, crate in ipairs(crates) do
            local body = crate:body(0)
            placed = placed and (body:position() - rest[i].position):length() < 1
                and turn(body:rotation(), rest[i].rotation) < 0.02
            still = still and body:velocity():length() < 10 and body:angular_velocity():length() < 0.1
            asleep = asleep and not body:active()
        end
        show('restored', #crates, note, crates[3]:alive(), placed, still, asleep, hit_of(7))
        stage = 'done'
    elseif stage == 'settling' and frame == 1200 then
        show('still moving')
        stage = 'done'
    end
end
function render() end
)";

// The program has three stages: it saves once the crates are asleep, then disturbs them and asks
// for the load, and a frame later compares the units handed back with the places recorded in rest.
TEST(Saves, TheSampleLevelsCratesComeBackWhereTheyRested)
{
    StartupTree server(nullptr);
    server.add_sample();
    server.tree.write(vko_e2e::BOOT_PROGRAM, std::string(vko_e2e::SHOW_ANSWERS) + SAMPLE_PROGRAM);
    // The copy is the working directory: the harness finds the server by it,
    // and a run in the checkout's sample tree may be another test's.
    vko_e2e::Launch launch;
    launch.binary = VKO_SERVER_BINARY;
    launch.args = {"-d", server.tree.path(), "-wait", "0", "-q"};
    launch.working_directory = server.tree.path();
    // XDG_DATA_HOME decides where per-user data goes, so the saves land in this test's own folder
    // and not in the home of whoever runs it.
    launch.environment = {"XDG_DATA_HOME=" + server.user_data.path()};
    launch.timeout_seconds = 120;
    vko_e2e::RunningServer running(launch);
    // Waiting for the spawn first separates a level that does not start from crates that do not
    // settle or come back.
    ASSERT_TRUE(running.wait_for_output("spawned = ", 60)) << running.out() << running.err();
    // The answer is kept and asserted later, so that a failing run is still stopped and its full
    // output can be printed. If the crates are still moving at frame 1200, 20 simulated seconds
    // in, the program gives up and this line never appears.
    const bool restored = running.wait_for_output("restored = ", 100);
    // The script does not quit by itself. The test ends it with SIGTERM, and the exit code of 0
    // below requires an orderly shutdown.
    EXPECT_TRUE(running.signal(SIGTERM));
    const ServerRun run = running.finish();
    ASSERT_TRUE(restored) << both(run);
    EXPECT_EQ(run.exit_code, 0) << both(run);
    // The fifth line is printed right after load has answered true: crate 3 is still deleted,
    // crate 2 is still raised and note is still nil. So the call only schedules the load. One
    // frame later all 50 crates are there, crate 3 included, and the ray finds the new crate 7.
    vko_e2e::expect_in_order(run.out, {
                                          "spawned = 50, 1, 1\n",
                                          "at rest = true, true true\n",
                                          "save = true\n",
                                          "load = true\n",
                                          "until the next frame = false, true, true, nil\n",
                                          "[Save] 'save1.sav' loaded.",
                                          "restored = 50, fifty, true, true, true, true, true true\n",
                                      });
}

// The sample tree, whose crates are synchronised and carry an extension.
void add_sample_with_crate_extension(const StartupTree &server, const std::string &name, const std::string &class_name)
{
    // The sample goes in first, so that the unit file written next is the one that stands at this
    // path.
    server.add_sample();
    // In each raw literal the quote before the closing bracket or after the opening one belongs to
    // the XML. With "doomer" and "Doomer" the pieces join to <extension name="doomer"
    // class="Doomer"/></unit>. Backslashes need no doubling here.
    server.tree.write("data/units/crate.xml", R"(<unit model="units\sample\crate.xml" network_sync="bodies">)"
                                              R"(<extension name=")" + name + R"(" class=")" + class_name +
                                              R"("/></unit>)");
}

// Save and load callbacks that delete other crates, ahead of them and
// behind them. Saving: the first deletes the second, the fourth the third.
// Loading: the first deletes the fourth, the fifth the first. A crate
// deleted before its callback is skipped, and the save keeps only the
// crates left when it ends.
const char *const DELETING_CALLBACKS = R"(
Doomer = {}
function Doomer:save(t)
    saved[#saved + 1] = self.tag
    t.tag = self.tag
    if self.tag == 1 then World:delete_unit(crates[2]) t.doomed = crates[4] t.friend = crates[2] end
    if self.tag == 4 then World:delete_unit(crates[3]) end
    if self.tag == 5 then t.doomed = crates[1] end
end
function Doomer:load(t)
    loaded[#loaded + 1] = t.tag .. (t.friend and ' friend' or '')
    if t.doomed then World:delete_unit(t.doomed) end
    back[t.tag] = self.unit
end
saved, loaded, back, crates = {}, {}, {}, {}
frame = 0
function save(g) g.crates = crates end
function load(g) global_crates = g.crates end
local function tags(list)
    local out = {}
    for i = 1, 5 do if list[i] ~= nil and list[i]:alive() then out[#out + 1] = i end end
    return table.concat(out, ' ')
end
function init()
    World:load('data/levels/sample.xml')
    for i = 1, 5 do
        crates[i] = World:spawn_unit('crate', Vector3(i * 300, 0, 100), Rotation())
        crates[i]:push_extension('doomer').tag = i
    end
    show('save', Save:save('save1.sav'), table.concat(saved, ' '), tags(crates))
    show('load', Save:load('save1.sav'))
end
function update()
    frame = frame + 1
    if frame == 2 then
        show('loaded', table.concat(loaded, ' '), tags(back), tags(global_crates), tags(crates))
        show('where', string.format('%.0f', back[5]:position().x))
        Application:quit()
    end
end
function render() end
)";

TEST(Saves, CallbacksThatDeleteOtherUnitsSkipThemAndTheSaveKeepsWhatRemains)
{
    StartupTree server(nullptr);
    add_sample_with_crate_extension(server, "doomer", "Doomer");
    server.tree.write(vko_e2e::BOOT_PROGRAM, std::string(vko_e2e::SHOW_ANSWERS) + DELETING_CALLBACKS);
    const ServerRun run = server.run(VKO_SERVER_BINARY, {});
    ASSERT_EQ(run.exit_code, 0) << both(run);
    // Crate 1 deletes 2 before its turn, and 4 deletes 3 after its turn, so 1 3 4 5 are called and
    // 1 4 5 are kept. On loading, 1 deletes 4 and 5 deletes 1, which leaves crate 5 at 5 * 300 =
    // 1500. No "friend" appears, because crate 2 was gone when the save ended. The empty last
    // field shows that the old crates are gone.
    vko_e2e::expect_in_order(run.out, {
                                          "save = true, 1 3 4 5, 1 4 5\n",
                                          "load = true\n",
                                          "[Save] 'save1.sav' loaded.",
                                          "loaded = 1 5, 5, 5, \n",
                                          "where = 1500\n",
                                      });
}

// Crates whose extension keeps a tag; the third stands at a place the test
// then makes not finite in the file.
const char *const TAGGED_UNITS = R"(
Tagged = {}
function Tagged:save(t) t.tag = self.tag end
function Tagged:load(t) restored[#restored + 1] = t.tag end
restored = {}
function save(g) g.count = 5 end
function load(g) loaded_count = g.count end
)";

// Crate 3 stands at x = 12345.5 and the others at 300, 600, 1200 and 1500, so its coordinate can
// be found in the file by value. The number has an exact float form, which the byte search depends
// on.
const char *const SAVING_FIVE = R"(
function init()
    World:load('data/levels/sample.xml')
    for i = 1, 5 do
        local crate = World:spawn_unit('crate', Vector3(i == 3 and 12345.5 or i * 300, 0, 100), Rotation())
        crate:push_extension('tagged').tag = i
    end
    show('saved', Save:save('save1.sav'))
end
)";

// The two crates in old are not part of the save. They are spawned before the load to show that
// loading removes the units already in the world, even when one saved record fails.
const char *const LOADING_FIVE = R"(
frame = 0
function init()
    World:load('data/levels/sample.xml')
    old = {World:spawn_unit('crate', Vector3(0, 0, 100), Rotation()), World:spawn_unit('crate', Vector3(0, 300, 100), Rotation())}
    show('load', Save:load('save1.sav'))
end
function update()
    frame = frame + 1
    if frame == 2 then
        show('restored', table.concat(restored, ' '), loaded_count, old[1]:alive(), old[2]:alive())
        Application:quit()
    end
end
function render() end
)";

// A record that cannot be restored costs only its unit: the others come
// back, their load callbacks and the global one run, and one line names
// the record.
TEST(Saves, ARecordThatCannotBeRestoredCostsOnlyItsOwnUnit)
{
    StartupTree server(nullptr);
    add_sample_with_crate_extension(server, "tagged", "Tagged");
    // Both runs include TAGGED_UNITS, so the extension's class and the global callbacks exist when
    // saving and when loading.
    server.tree.write(vko_e2e::BOOT_PROGRAM, std::string(vko_e2e::SHOW_ANSWERS) + TAGGED_UNITS + SAVING_FIVE +
                                                 vko_e2e::QUIT_AFTER_FIRST_FRAME);
    const ServerRun saved = server.run(VKO_SERVER_BINARY, {});
    ASSERT_EQ(saved.exit_code, 0) << both(saved);
    vko_e2e::expect_in_order(saved.out, {"saved = true\n"});

    const std::string folder = saves_folder(server);
    ASSERT_FALSE(folder.empty());
    std::string bytes = file_bytes(folder + "save1.sav");
    const float marker = 12345.5f;
    // The bit pattern of a quiet NaN in a 32-bit IEEE 754 float.
    const uint32_t not_a_number = 0x7FC00000u;
    const std::string marked(reinterpret_cast<const char *>(&marker), 4);
    // Searching for the value avoids working out where the third record lies. It relies on the
    // coordinate occupying whole bytes of the file, which the next check confirms.
    const size_t at = bytes.find(marked);
    ASSERT_NE(at, std::string::npos);
    // A second match would leave it open which value is the crate's place, so the test stops
    // before it patches the wrong one.
    ASSERT_EQ(bytes.find(marked, at + 1), std::string::npos);
    // Four bytes replace four, so the offsets in the header and the trailer stay true and nothing
    // but the coordinate is wrong.
    bytes.replace(at, 4, u32(not_a_number));
    write_file(folder + "save1.sav", bytes);

    server.tree.write(vko_e2e::BOOT_PROGRAM, std::string(vko_e2e::SHOW_ANSWERS) + TAGGED_UNITS + LOADING_FIVE);
    const ServerRun loaded = server.run(VKO_SERVER_BINARY, {});
    ASSERT_EQ(loaded.exit_code, 0) << both(loaded);
    // Tag 3 is absent from the list while the units after it are restored. The 5 is the constant
    // that the global save stored, not a count of units, and shows that the global load still ran.
    vko_e2e::expect_in_order(loaded.out, {
                                             "load = true\n",
                                             "[Save] 'save1.sav' loaded.",
                                             "restored = 1 2 4 5, 5, false, false\n",
                                         });
    // The count is taken on the shared start of the message, so a complaint about any other record
    // would also fail the test.
    EXPECT_EQ(vko_e2e::count(loaded.err, "[Save] Could not restore saved unit "), 1u) << both(loaded);
    EXPECT_NE(loaded.err.find("[Save] Could not restore saved unit 3 (crate): its place is not finite\n"),
              std::string::npos)
        << both(loaded);
}

// The value of count bits (at most 32) of a packed state, from its bit `bit`
// on, least significant bit first.
uint32_t packed_bits(const std::string &bytes, size_t packed_at, size_t bit, int count)
{
    uint32_t value = 0;
    for (int i = 0; i < count; ++i, ++bit) {
        // at() throws beyond the end, so a file that is too short fails the test instead of
        // reading foreign memory. Bit 261, for example, is bit 5 of the byte 32 places after
        // packed_at.
        const auto byte = static_cast<uint8_t>(bytes.at(packed_at + bit / 8));
        // The bit is widened to 32 bits before the shift, which keeps i up to 31 within range.
        value |= uint32_t((byte >> (bit % 8)) & 1u) << i;
    }
    return value;
}

// A post with one body and one phantom: its record holds one body state, of
// the post's body (switched off here, so its bit tells it from the phantom's).
const char *const PHANTOM_PROGRAM = R"(
function init()
    World:load('data/levels/none.xml')
    local u = World:spawn_unit('post', Vector3(0, 0, 100), Rotation())
    show('post', u:num_bodies(), u:num_phantoms(), u:body(0):name(), u:phantom_by_index(0):name())
    u:body(0):set_enabled(false)
    show('save', Save:save('save4.sav'))
end
)";

TEST(Saves, AUnitWithABodyAndAPhantomSavesOneBodyState)
{
    StartupTree server;
    server.add_application_data();
    server.tree.write("data/units/post.xml", R"(<unit model="post.xml" network_sync="bodies"/>)");
    // One static body and one phantom, each with a box of its own, so a record that counted both
    // kinds would hold 2 where the test expects 1.
    server.tree.write("data/objects/post.xml", R"(<dynamic_object>
        <vesko file="models\crate.vesko" orientation_object="root"/>
        <body name="pole" template="static"><object name="box" collision_type="box"/></body>
        <phantom name="zone"><object name="g_a" collision_type="box"/></phantom>
    </dynamic_object>)");
    server.tree.write("models/crate.vesko", vko::testing::crate_file().bytes());
    server.tree.write(vko_e2e::BOOT_PROGRAM,
                      std::string(vko_e2e::SHOW_ANSWERS) + PHANTOM_PROGRAM + vko_e2e::QUIT_AFTER_FIRST_FRAME);
    const ServerRun run = server.run(VKO_SERVER_BINARY, {});
    ASSERT_EQ(run.exit_code, 0) << both(run);
    vko_e2e::expect_in_order(run.out, {"post = 1, 1, pole, zone\n", "save = true\n"});
    const std::string bytes = file_bytes(saves_folder(server) + "save4.sav");
    // The last bit read below lies in byte 51 of the file, so this size also covers the unchecked
    // read of the header.
    ASSERT_GE(bytes.size(), 60u) << "one unit record at least";
    // The third header word counts the unit records; it is 0 in the empty world's block in the
    // first test.
    ASSERT_EQ(u32_at(bytes, 8), 1u) << "one unit";
    // After the id, the type's reference, the position and the rotation:
    // enabled, mass unit, network id, editor id, the constraint count, then
    // the body count and the body's enabled bit.
    const size_t packed_at = 12 + 4 + 2;
    // Counted in bits from packed_at: 224 for the fields up to the rotation, then 1 + 1 + 12 + 16
    // and the 7 of the constraint count. That makes 261, so the constraint count itself starts at
    // 254.
    const size_t bodies_at = 224 + 1 + 1 + 12 + 16 + 7;
    EXPECT_EQ(packed_bits(bytes, packed_at, bodies_at - 7, 7), 0u) << "no constraint";
    EXPECT_EQ(packed_bits(bytes, packed_at, bodies_at, 7), 1u) << "the body alone";
    EXPECT_EQ(packed_bits(bytes, packed_at, bodies_at + 7, 1), 0u) << "the body's state: switched off";
}

// A script callback of the save that fails is logged; the save answers
// false and the game saved before stays as it was.
TEST(Saves, ASaveWhoseCallbackFailsAnswersFalseAndKeepsTheOldFile)
{
    // Each failing text is Lua placed inside init between the two saves. The first save succeeds
    // because the unit has not been spawned, or the global save not defined, until after it.
    const struct {
        const char *what;
        const char *failing;
    } cases[] = {
        {"an extension's save", "World:spawn_unit('hold', Vector3(), Rotation())"},
        {"the global save", "function save(t) error('no room in the hold') end"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // A new tree for each case keeps the save1.sav of the first from answering for the second.
        StartupTree server;
        server.add_application_data();
        server.tree.write("data/units/hold.xml", R"(<unit network_sync="bodies"><extension name="hold" class="Hold"/></unit>)");
        server.tree.write(vko_e2e::BOOT_PROGRAM, std::string(vko_e2e::SHOW_ANSWERS) + R"(
Hold = {}
function Hold:save(t) error('no room in the hold') end
function init()
    World:load('data/levels/none.xml')
    show('first', Save:save('save1.sav', 'kept'))
    )" + c.failing + R"(
    show('failing', Save:save('save1.sav', 'lost'))
    show('info', Save:load_info('save1.sav'))
end
)" + vko_e2e::QUIT_AFTER_FIRST_FRAME);
        const ServerRun run = server.run(VKO_SERVER_BINARY, {});
        ASSERT_EQ(run.exit_code, 0) << both(run);
        // The info read back is the first save's, so the failed attempt did not touch the file.
        vko_e2e::expect_in_order(run.out, {"first = true\n", "failing = false\n", "info = kept\n"});
        // Lua puts the script position in front of an error's text, so the search starts at the
        // colon after it. One match means that the failure is logged once.
        EXPECT_EQ(vko_e2e::count(run.err, ": no room in the hold\n"), 1u) << both(run);
    }
}

} // namespace
