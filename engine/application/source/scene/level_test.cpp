/*
 * Runs Lua chunks against the script class Level in a small physics world and checks what scripts
 * see, what a saved file holds and how a damaged one is refused. The fixture builds the world, the
 * managers, the unit types and two Lua helpers, and the tests share state between chunks through
 * Lua globals such as l and m. Saved files are checked from two sides: loaded again through
 * Level.load, and printed by a separate reader tool whose text is searched. The damage test
 * patches the bytes of one good file at offsets it works out from the layout.
 */
#include "scene/level.h"

#include "network/network.h"
#include "network/worldlevels.h"
#include "scene/levelfile.h"
#include "scene/massunitmanager.h"
#include "veskox/config/database.h"
#include "veskox/files/virtualfilesystem.h"
#include "world/unit.h"
#include "world/unitmanager.h"

#include "tests/support/referencetool.h"
#include "tests/support/unitworld.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace vko {
namespace {

// Low byte first, as level files store their counts and references: u32(5) is the bytes 5, 0, 0,
// 0. The braces build the string from four characters, so zero bytes stay in it.
std::string u32(uint32_t v) { return std::string{char(v), char(v >> 8), char(v >> 16), char(v >> 24)}; }

// A World with the mass-unit manager and unit types of every network mode;
// levels are saved in the data tree. `named(code)` runs a chunk whose
// script error, if any, comes back as its text.
class Levels : public testing::WorldPhysics {
protected:
    void SetUp() override
    {
        ScriptReference<Unit>::record_class();
        // The chunks name Level before any C++ code has made one, so nothing else would have
        // registered the class by then.
        ScriptReference<Level>::record_class();
        ScriptReference<MassUnitManagerInterface>::record_class();
        start();
        publish_world_levels();
        database = std::make_unique<MainDatabase>(false, VirtualFileSystem::instance(), "db");
        manager = std::make_unique<MassUnitManager>();
        // The network types are named after their network_sync value, so a list of made units
        // shows at once which modes got through. Crate and barrel set nothing, and rock is the one
        // type with mass enabled.
        unit_types({{"crate", ""},
                    {"barrel", ""},
                    {"rock", R"(<unit><mass method="enable"/></unit>)"},
                    {"spawn", R"(<unit network_sync="spawn"/>)"},
                    {"bodies", R"(<unit network_sync="bodies"/>)"},
                    {"unit", R"(<unit network_sync="unit"/>)"},
                    {"client", R"(<unit network_sync="client"/>)"},
                    {"husk", R"(<unit network_sync="husk"/>)"},
                    {"save", R"(<unit network_sync="save"/>)"}});
        // place puts a unit at (x, 2x, 3), so x = 10 gives (10, 20, 3) and each expected position
        // follows from one number. It also sets the editor id, which a unit needs before it can be
        // stored inside data.
        run("function names(t) local n = {} for i, v in ipairs(t) do n[i] = tostring(v) end "
            "return table.concat(n, ',') end\n"
            "function place(type, id, x) local u = World:spawn_unit(type, Vector3(x, 2 * x, 3), Rotation()) "
            "u:set_editor_id(id) return u end");
    }
    void TearDown() override
    {
        // Runs while the managers and the world still exist, because collecting the last handle of
        // a level ends that level. Lua frees an object with a finalizer only in the cycle after
        // the one that finalized it, hence two calls.
        run("collectgarbage() collectgarbage()");
        manager.reset();
        database.reset();
        network.reset();
        WorldPhysics::TearDown();
    }
    // Joined without a separator, so the directory's path has to end with one.
    std::string path(const std::string &name) { return physics->dir.path() + name; }
    // Gives the file as text from a reader that shares no code with level_file::read, so an error
    // made alike in writing and reading still shows.
    std::string read_back(const std::string &name)
    {
        return testing::reference_tool_output("level_file.py", {path(name)});
    }
    void write_level(const std::string &name, const std::string &bytes)
    {
        // The bytes go to disk without passing through the virtual file system, which is therefore
        // told to look at the name again.
        physics->dir.write(name, bytes);
        VirtualFileSystem::instance()->refresh(name);
    }
    size_t world_units() const { return world->unit_manager()->units().size(); }

    std::unique_ptr<MainDatabase> database;
    std::unique_ptr<MassUnitManager> manager;
    // Null except while a test sets it; the create test makes a fresh one for each case.
    std::unique_ptr<Network> network;
};

TEST_F(Levels, ScriptsSeeLayersUnitsAndData)
{
    // c has an editor id and loose has none, so storing loose inside data is what trips the editor
    // id check below.
    run("c = place('crate', 7, 1) loose = World:spawn_unit('crate', Vector3(), Rotation())");
    std::filesystem::create_directories(path("taken.lvl/inside"));  // no file can be moved onto it
    // A chunk without a result is one that raises: its error's text counts.
    struct Case {
        const char *code;
        const char *expected;
    } cases[] = {
        {"return Level.new().type_name .. ' ' .. tostring(Level.type_id)", "Level userdata: 0xa0db49ba"},
        {"return #Level.new():layers()", "0"},
        {"l = Level.new() l:set_layer('a') l:set_layer('b') l:set_layer('a') l:add_unit(c) "
         "return names(l:layers()) .. ' ' .. #l:unit_data('a') .. #l:unit_data('b')",
         "a,b 10"},
        {"Level.new():add_unit(c)", "level:37 _current_layer < _layers.size() must set_layer before add_unit"},
        {"l = Level.new() l:set_layer('a') l:add_unit(c, {friend = loose})", "level:15 unit->editor_id() != -1"},
        {"l = Level.new() l:set_layer('a') l:add_unit(nil)", "[Level] add_unit needs a unit"},
        {"Level.new():save('taken.lvl')", "[Level] Cannot save taken.lvl"},
        {"return tostring(Level.new():data('x'))", "nil"},
        {"l = Level.new() l:add_data('k', 1) l:add_data('k', 'second') return l:data('k')", "second"},
        {"l = Level.new() l:add_data('f', function() end) return tostring(l:data('f'))", "nil"},
        {"l = Level.new() l:set_layer('a') l:add_unit(c, 5) l:destroy() return tostring(l:alive())", "false"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.code);
        // The word "return" anywhere in the chunk picks how it is run, so a row that expects an
        // error must not contain it and a row that expects a value must.
        const bool answers = std::string(c.code).find("return") != std::string::npos;
        const std::string result = answers ? run(c.code) : error_of(c.code);
        // A substring is enough, so an error's text may carry more around the expected part.
        EXPECT_NE(result.find(c.expected), std::string::npos) << result;
    }
}

// The strings of a file as the reader printed them.
std::vector<std::string> strings_of(const std::string &dump)
{
    std::vector<std::string> strings;
    // The first hit starts at the word itself and later ones at the newline before it; searching
    // from at + 2 finds the space after "string" in both. The next field is skipped and the rest
    // of the line is the text: in "string 0 name" the spaces are at 6 and 8, so the text starts at
    // 9.
    for (size_t at = dump.find("string "); at != std::string::npos; at = dump.find("\nstring ", at + 1)) {
        const size_t text = dump.find(' ', dump.find(' ', at + 2) + 1) + 1;
        strings.push_back(dump.substr(text, dump.find('\n', text) - text));
    }
    return strings;
}

TEST_F(Levels, ASavedLevelLoadsTheSameAndIsVersionOneWithFourByteReferences)
{
    // Covers each kind of content: a table holding a string, a number, a vector and a unit, a
    // plain string, a unit without data, and a key that was only asked for. Asking for 'never'
    // enters it with no bytes.
    run("a = place('crate', 11, 10) b = place('barrel', 12, 20) c = place('crate', 13, 30)\n"
        "b:set_local_rotation(Rotation(Vector3(0, 0, 1), 90))\n"
        "l = Level.new()\n"
        "l:set_layer('ground') l:add_unit(a, {name = 'first', mass = 2.5, at = Vector3(1, 2, 3), next = b})\n"
        "l:add_unit(b, 'plain')\n"
        "l:set_layer('sky') l:add_unit(c)\n"
        "l:add_data('weather', 'rain') l:add_data('count', 3)\n"
        "l:data('never')\n"
        "l:save('first.lvl')\n"
        "function describe(l)\n"
        "  local t = {names(l:layers())}\n"
        "  for _, d in ipairs(l:unit_data()) do\n"
        "    local data = d[5]\n"
        "    if type(data) == 'table' then data = data.name .. data.mass .. tostring(data.at) .. tostring(data.next) end\n"
        "    t[#t + 1] = d[1] .. ' ' .. d[4] .. ' ' .. tostring(d[2]) .. ' ' .. tostring(d[3]) .. ' ' .. tostring(data)\n"
        "  end\n"
        "  return table.concat(t, '\\n') .. '\\n' .. l:data('weather') .. l:data('count') .. tostring(l:data('never'))\n"
        "end\n"
        "before = describe(l)");
    const std::string before = run("return before");
    EXPECT_NE(before.find("ground,sky\ncrate 11 "), std::string::npos) << before;
    EXPECT_EQ(run("m = Level.load('first.lvl') return describe(m)"), before);

    const std::string file = read_back("first.lvl");
    EXPECT_EQ(file.substr(0, 10), "version 1\n");
    // In order of first use: the strings of the values as they were added,
    // then the layer names, each followed by its type names, then the data
    // keys in the order of their entries.
    const std::vector<std::string> strings = strings_of(file);
    // Five strings from the table value, then "plain" and "rain", four layer and type names, and
    // three data keys: 5 + 2 + 4 + 3 = 14.
    ASSERT_EQ(strings.size(), 14u) << file;
    const std::vector<std::string> value_strings(strings.begin(), strings.begin() + 5);
    // Looked up in no fixed order, because Lua does not define the order in which a table's keys
    // are walked.
    for (const char *text : {"name", "first", "mass", "at", "next"})
        EXPECT_NE(std::find(value_strings.begin(), value_strings.end(), text), value_strings.end()) << text;
    // The crate in the layer "sky" adds nothing here, since its type name is already in the table.
    EXPECT_EQ(std::vector<std::string>(strings.begin() + 5, strings.begin() + 11),
              (std::vector<std::string>{"plain", "rain", "ground", "crate", "barrel", "sky"}));
    // Data entries are written in idstring order, which need not be the order of their texts. So
    // the test takes the key order from the string table and checks that the entries follow it,
    // each found further into the dump than the one before.
    size_t entry_at = 0;
    for (size_t i = 11; i < 14; ++i) {
        SCOPED_TRACE(strings[i]);
        const size_t at = file.find("data " + strings[i] + " ");
        ASSERT_NE(at, std::string::npos) << file;
        EXPECT_GT(at, entry_at);
        entry_at = at;
    }
    EXPECT_NE(file.find("layer ground 2\nentry crate 11 10 20 3 0 0 0 1 "), std::string::npos) << file;
    EXPECT_NE(file.find("=at:v(1,2,3)"), std::string::npos) << file;
    EXPECT_NE(file.find("=next:unit12"), std::string::npos) << file;
    EXPECT_NE(file.find("=mass:2.5"), std::string::npos) << file;
    // A unit added without data still stores a nil of 4 bytes, while the key 'never' below has a
    // length of 0.
    EXPECT_NE(file.find("layer sky 1\nentry crate 13 30 60 3 0 0 0 1 4 nil\n"), std::string::npos) << file;
    EXPECT_NE(file.find("data never 0 -\n"), std::string::npos) << file;

    // Saved again, the loaded level keeps its table: no string twice.
    run("m:save('second.lvl')");
    EXPECT_EQ(strings_of(read_back("second.lvl")), strings);

    // A unit inside data is the unit of that editor id once one is made.
    run("b:set_editor_id(99)");
    // The entry refers to unit 12, which was b until its id became 99, so no unit answers to it
    // now.
    EXPECT_EQ(run("return tostring(m:unit_data('ground')[1][5].next)"), "nil");
    // Creating the layer makes a new barrel with id 12, and the same loaded level now gives that
    // unit: the reference is looked up when the data is asked for, not at load.
    EXPECT_EQ(run("made = m:create('ground') return #made .. tostring(m:unit_data('ground')[1][5].next == made[2][1])"),
              "2true");
}

TEST_F(Levels, CreateMakesTheSelectedLayersUnitsWithTheirEditorIds)
{
    run("l = Level.new()\n"
        "l:set_layer('a') l:add_unit(place('crate', 1, 10), 'one') l:add_unit(place('rock', 2, 20))\n"
        "l:set_layer('b') for i, t in ipairs({'spawn', 'bodies', 'unit', 'client', 'husk', 'save'}) do "
        "l:add_unit(place(t, 10 + i, 100 * i), t) end");
    struct Case {
        // Pasted as Lua text between the parentheses of create. No argument selects every layer,
        // while an empty table or a number selects none, and the options table after 'b' is not
        // taken for layer names.
        const char *arguments;
        // On a client the spawn, bodies and unit types are left out, while client, husk and save
        // are still made.
        bool client;
        const char *made;  // editor ids and data, in result order
    } cases[] = {
        {"", false, "1=one 2=nil 11=spawn 12=bodies 13=unit 14=client 15=husk 16=save"},
        {"'b', {disable_culling = true}", false, "11=spawn 12=bodies 13=unit 14=client 15=husk 16=save"},
        {"'absent'", false, ""},
        {"{}", false, ""},
        {"5", false, ""},
        {"", true, "1=one 2=nil 14=client 15=husk 16=save"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.arguments) + (c.client ? " on a client" : ""));
        network = std::make_unique<Network>();
        network->set_mode(c.client ? Network::CLIENT : Network::NONE);
        // Taken anew for each case, because the placed units and those made by earlier cases stay
        // in the world.
        const size_t before = world_units();
        const std::string made = run("local t = {} for _, m in ipairs(l:create(" + std::string(c.arguments) +
                                     ")) do t[#t + 1] = m[1]:editor_id() .. '=' .. tostring(m[2]) end "
                                     "return table.concat(t, ' ')");
        EXPECT_EQ(made, c.made);
        // Entries are joined by single spaces, so five spaces mean six units; the empty text is
        // handled apart, as it would otherwise count as one.
        const size_t count = made.empty() ? 0 : std::count(made.begin(), made.end(), ' ') + 1;
        EXPECT_EQ(world_units(), before + count);
        if (made.find("2=") != std::string::npos) {
            EXPECT_TRUE(Unit::find_by_editor_id(2)->mass_unit());  // through the manager
            EXPECT_FALSE(Unit::find_by_editor_id(1)->mass_unit());
            EXPECT_EQ(Unit::find_by_editor_id(1)->local_position(), Vector3(10, 20, 3));
        }
        network.reset();
    }
}

TEST_F(Levels, DamagedFilesAreRefusedBeforeALevelIsMade)
{
    run("l = Level.new() l:set_layer('a') l:add_unit(place('crate', 1, 10), 'text') l:add_data('k', 'v') "
        "l:save('good.lvl')");
    const std::string good = physics->dir.read("good.lvl");
    // The length is given because the text holds zero bytes: 5 + 2 + 2 + 6 + 2 = 17. The value
    // strings come first, as they entered the table when added; the layer, type and key names
    // follow at the save.
    const std::string table("text\0v\0a\0crate\0k\0", 17);
    ASSERT_EQ(good.substr(4, 4 + table.size()), u32(5) + table);
    // Version and string count take 8 bytes and the table 17, so the layer count is at 25, the
    // layer's name at 29, its unit count at 33 and its entry at 37.
    const size_t layers_at = 8 + table.size();
    // 25 + 4 + 8 + 4 + 4 + 28 = 73: past the layer count, the layer's name and unit count, then
    // the entry's type, editor id and seven floats.
    const size_t data_length_at = layers_at + 4 + 8 + 4 + 4 + 28;  // the layer's head, then the entry's
    const size_t key_at = good.size() - 16;                     // the last entry: key, length, 8 bytes of value
    const std::string past_end = "Attempt to read past end of archive";
    // Overwrites four bytes and keeps the size, so each row breaks one field and leaves the others
    // as they were.
    const auto patched = [&](size_t at, uint32_t value) { return good.substr(0, at) + u32(value) + good.substr(at + 4); };
    struct Case {
        const char *name;
        // Several rows sit just past a limit. The table has 5 strings, so index 5 is the first one
        // refused. After the unit count 68 bytes are left and an entry takes at least 40, so one
        // fits and a count of 2 is refused.
        std::string bytes;
        std::string error;
    } cases[] = {
        {"version 2", patched(0, 2), "Unknown level file version."},
        {"a string count beyond the bytes", patched(4, 1000), past_end},
        {"a layer count beyond the bytes", patched(layers_at, 0x10000000), past_end},
        {"a layer name beyond the table", patched(layers_at + 4, 5), past_end},
        {"a unit count beyond the bytes", patched(layers_at + 8, 2), past_end},
        {"a data length past the end", patched(data_length_at, 1000), past_end},
        {"a data key beyond the table", patched(key_at, 0xFFFFFFFF), past_end},
        {"cut short", good.substr(0, good.size() - 1), past_end},
        {"no file", "", "[Archive]: null data store"},
    };
    int number = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Each row gets its own name, so the row without bytes asks for a file that was never
        // written.
        const std::string name = "damaged" + std::to_string(++number) + ".lvl";
        if (!c.bytes.empty())
            write_level(name, c.bytes);
        // Cleared first, so that a nil afterwards shows that this load raised before it could
        // assign.
        const std::string error = error_of("made = nil made = Level.load('" + name + "')");
        EXPECT_NE(error.find(c.error), std::string::npos) << error;
        if (c.error == past_end) {
            EXPECT_NE(error.find(name), std::string::npos) << error;  // the file is named
        }
        EXPECT_EQ(run("return tostring(made)"), "nil");
    }
    // The unpatched file still loads, so the refusals above come from the patched bytes.
    EXPECT_EQ(run("return Level.load('good.lvl'):data('k')"), "v");

    // A value is read when a script asks for it: a string inside it that
    // refers past the table is a script error then.
    write_level("value.lvl", patched(good.size() - 4, 77));
    // The last four bytes are the string reference inside the value. Loading checks only that the
    // value's 8 bytes are there, so 77 is first noticed when data decodes them.
    const std::string error = error_of("Level.load('value.lvl'):data('k')");
    EXPECT_NE(error.find("string reference 77 beyond the table's 5 strings"), std::string::npos) << error;
}

TEST_F(Levels, LoadAndDestroyAreLogged)
{
    // l stays alive in its global, so only the loaded level is destroyed and one unloading line is
    // expected.
    run("l = Level.new() l:save('logged.lvl') Level.load('logged.lvl'):destroy()");
    size_t loading = 0, unloading = 0;
    for (const std::string &line : testing::ScriptTestEnvironment::lines()) {
        // Whole lines are compared, so the level tag and the file name must match exactly; each
        // match adds one.
        loading += line == "INF|[Level] script loading file: logged.lvl";
        unloading += line == "INF|[Level] script unloading file: logged.lvl";
    }
    EXPECT_EQ(loading, 1u);
    EXPECT_EQ(unloading, 1u);
}

} // namespace
} // namespace vko
