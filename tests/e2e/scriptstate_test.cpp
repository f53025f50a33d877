// The script state a game's boot program meets in the real server: every
// class, library function and global the Application publishes, each with
// its class's type id, and the value classes through Utility:pack/unpack.

#include "harness.h"
#include "startuptree.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace {

using vko_e2e::ServerRun;
using vko_e2e::StartupTree;

// Used for failure messages, and also searched where a text may come on either stream.
std::string both(const ServerRun &run) { return "stdout:\n" + run.out + "\nstderr:\n" + run.err; }

// A global and what it must hold: a class table, a service object or nil.
struct Global {
    // The key looked up in _G, which need not be the name of the class: ScoreBoard holds a
    // ScoreBoardManager.
    const char *name;
    const char *kind;  // the Lua type
    // Compared with the type_name field of the class itself; empty for a global that must be nil.
    const char *type_name;
    // Compared as eight lower-case hex digits, the form that both hex() and the Lua helper id_text
    // produce.
    uint32_t type_id;
};

// The classes registered in every program's state, by their class tables.
const Global CLASSES[] = {
    {"Vector3", "table", "Vector3", 0x02B4DAB5},
    {"Rotation", "table", "Rotation", 0x80A63668},
    {"Polar", "table", "Polar", 0xE266CFD6},
    {"SlotMask", "table", "SlotMask", 0x362752E8},
    {"XMLNodeIterator", "table", "XMLNodeIterator", 0xD69B029D},
    {"ScriptPolygon2D", "table", "ScriptPolygon2D", 0x274B9294},
    {"OOBB", "table", "OOBB", 0x9A116143},
    {"Color", "table", "Color", 0x9CF6D6B8},
    {"SmoothPopController", "table", "SmoothPopController", 0x8E43368B},
    {"SmootherPopController", "table", "SmootherPopController", 0x8E43368C},
    {"FastSmootherPopController", "table", "FastSmootherPopController", 0x8E43368D},
    {"Node", "table", "Node", 0x6C3A6944},
    {"CutScene", "table", "CutScene", 0x724764AD},
    {"ScriptEvent", "table", "ScriptEvent", 0x93FF37E4},
    {"SoundBase", "table", "SoundBase", 0x9D07E0E0},
    {"Instance", "table", "Instance", 0x1CDA2F08},
    {"SilentInstance", "table", "SilentInstance", 0xF9E09139},
    {"PlayingInstance", "table", "PlayingInstance", 0x8EC52722},
    {"WaveInstance", "table", "WaveInstance", 0x3154BDD9},
    {"SequenceInstance", "table", "SequenceInstance", 0x3D2C635A},
    {"QueueInstance", "table", "QueueInstance", 0xA622A916},
    {"ParametricInstance", "table", "ParametricInstance", 0xE2AD0245},
    {"AmbientInstance", "table", "AmbientInstance", 0xC254C9DD},
    {"SoundObject", "table", "SoundObject", 0x90172CED},
    {"Level", "table", "Level", 0xA0DB49BA},
};

// The globals in the order they are set; the scene globals come from the
// tree's scene configuration.
const Global GLOBALS[] = {
    {"Application", "userdata", "Application", 0xE498749F},
    {"Database", "userdata", "Database", 0xE307DB07},
    {"ScriptOpt", "userdata", "ScriptOpt", 0xFB736D20},
    {"Save", "userdata", "Save", 0xC9CC8CCE},
    {"World", "userdata", "World", 0xF5A7924E},
    {"ScoreBoard", "userdata", "ScoreBoardManager", 0xC8C36ACF},
    {"Backdrop", "userdata", "Underlay", 0xA086C083},
    {"Menu", "userdata", "SceneManager", 0x944A990D},
    // The scene "Input" gives way to the service.
    {"Input", "userdata", "Input", 0x324118A6},
    {"InputRecorder", "userdata", "InputRecorder", 0xBA5379A7},
    {"Search", "userdata", "ScriptSearch", 0xF2FD4145},
    {"File", "userdata", "ScriptFileSystem", 0xCBB1A6DC},
    {"Localizer", "userdata", "Localizer", 0x1D846E00},
    {"Sound", "userdata", "SoundWorld", 0x2B327341},
    {"UnitDatabase", "userdata", "UnitDatabase", 0x7279290B},
    {"MassUnitManager", "userdata", "MassUnitManagerInterface", 0xAD116AFD},
    {"TimerManager", "userdata", "TimerManager", 0x733DEFF4},
    {"Utility", "userdata", "ScriptUtility", 0x70197F45},
    {"Deflection", "userdata", "DeflectionManager", 0x2A46F84D},
    {"ClothManager", "userdata", "ClothManagerQuellan", 0xF8D4734D},
    {"Draw", "userdata", "Draw", 0x2D03C2D5},
    {"RenderSettings", "userdata", "VariantMap", 0xCA580303},
    {"RenderCaps", "userdata", "VariantMap", 0xCA580303},
    {"SystemInfo", "userdata", "SystemInfo", 0x747DBFF7},
    {"SoundSettings", "userdata", "DeviceInfo", 0x8A74F6C5},
    {"Wind", "userdata", "Wind", 0x52258B9E},
    {"Network", "userdata", "Network", 0xEEC89088},
    {"Http", "userdata", "Http", 0x9D4D43DE},
    {"Profiler", "userdata", "Profiler", 0x65B4C742},
    {"LightmapManager", "userdata", "LightmapManager", 0x5E0154AE},
    {"SilhouetteTexturizer", "userdata", "SilhouetteTexturizer", 0x66002C5A},
    {"MeshDumper", "userdata", "MeshDumper", 0x8FD5760C},
    {"RadiosityGenerator", "nil", "", 0},
    {"RenderTemplateDatabase", "userdata", "RenderTemplateDatabase", 0x44FF3E46},
    {"Benchmark", "userdata", "Benchmark", 0x6D61726B},
    {"AnimationManager", "userdata", "AnimationManager", 0x8636D770},
    {"TextureCache", "userdata", "TextureCache", 0xCFB8C84D},
    {"GlobalTextureManager", "userdata", "GlobalTextureManager", 0x34DD9FE1},
    {"LoadingEnvironment", "userdata", "OldLoadingEnvironment", 0xA65782C0},
    {"NewLoadingEnvironment", "userdata", "LoadingEnvironment", 0x2E27888D},
    {"LightIntensityDB", "userdata", "LightIntensityDB", 0x4B3213BF},
    {"Steam", "userdata", "Steam", 0x3BFD0511},
    {"LightFX", "userdata", "LightFX", 0x3BFD0711},
};

// The engine's additions to the libraries.
const char *const LIBRARY_FUNCTIONS[] = {
    "math.acos", "math.asin", "math.atan", "math.atan2", "math.cos", "math.sin", "math.tan", "math.round",
    "math.sign", "math.clamp", "math.random", "math.randomseed", "math.cryptrand", "math.dot", "math.cross",
    "math.step", "math.random_rotation_x", "math.random_rotation_y", "math.random_rotation_z",
    "math.format_float", "math.distance_to_segment", "math.line_intersection", "math.string_is_good_vector",
    "math.string_to_vector", "math.nice",
    "mvector3.set", "mvector3.set_static", "mvector3.x", "mvector3.y", "mvector3.z", "mvector3.set_x",
    "mvector3.set_y", "mvector3.set_z", "mvector3.get_index", "mvector3.set_index", "mvector3.less",
    "mvector3.equal", "mvector3.not_equal", "mvector3.negate", "mvector3.set_zero", "mvector3.is_zero",
    "mvector3.min", "mvector3.max", "mvector3.add", "mvector3.subtract", "mvector3.multiply", "mvector3.divide",
    "mvector3.normalize", "mvector3.length", "mvector3.distance", "mvector3.set_length", "mvector3.dot",
    "mvector3.cross", "mvector3.spread", "mvector3.random_orthogonal", "mvector3.rotate_with", "mvector3.angle",
    "mvector3.lerp", "mvector3.step", "mvector3.copy",
    "mrotation.set_zero", "mrotation.set_yaw_pitch_roll", "mrotation.set_axis_angle", "mrotation.set_xyz",
    "mrotation.set_look_at", "mrotation.set_look_from_to", "mrotation.rotation_difference", "mrotation.multiply",
    "mrotation.equal", "mrotation.invert", "mrotation.yaw", "mrotation.pitch", "mrotation.roll", "mrotation.x",
    "mrotation.y", "mrotation.z", "mrotation.slerp",
    "utf8.byte", "utf8.char", "utf8.len", "utf8.reverse", "utf8.sub", "utf8.characters",
    "utf8.truncate_max_bytes",
    "Utility.split_string", "Utility.pack", "Utility.unpack",
};

// A value stream of one script value: its tag, its type id and its bytes,
// as Lua string escapes.
std::string value_stream(uint32_t type_id, const std::vector<uint8_t> &payload)
{
    std::vector<uint8_t> bytes;
    // Both words are written with the lowest byte first. The tag 0x2063C160 gives 96, 193, 99, 32,
    // and the SlotMask id 0x362752E8 gives 232, 82, 39, 54.
    for (uint32_t word : {0x2063C160u, type_id})
        for (int shift = 0; shift < 32; shift += 8)
            bytes.push_back(static_cast<uint8_t>(word >> shift));
    // The payload follows as it stands. It may be empty, as for XMLNodeIterator, whose stream is
    // the eight bytes of tag and id alone.
    bytes.insert(bytes.end(), payload.begin(), payload.end());
    std::string text = "'";
    // Decimal escapes, so a stream starts '\96\193\99\32. Lua reads at most three digits after a
    // backslash, and here the next character is a backslash or the closing quote, so no escape
    // runs into the next. Zero bytes are fine in a Lua string.
    for (uint8_t byte : bytes)
        text += "\\" + std::to_string(byte);
    return text + "'";
}

std::string hex(uint32_t id)
{
    // Eight digits and the terminating zero. Ids are padded on the left, so 0x02B4DAB5 becomes
    // 02b4dab5.
    char text[9];
    std::snprintf(text, sizeof text, "%08x", id);
    return text;
}

// id_text takes the hex digits out of the printed userdata and pads them to eight, so 0x2b4dab5
// becomes 02b4dab5 and equals what hex() gives. show reads the class with rawget, so a name or id
// inherited from a base class does not count. lookup follows a dotted path from _G and ends in nil
// as soon as one part is not there, instead of raising an error.
const char *const HELPERS = R"(
local function id_text(t)
    if type(t) ~= 'userdata' then return tostring(t) end
    local digits = string.match(tostring(t), '0x(%x+)') or '?'
    return string.rep('0', 8 - #digits) .. digits
end
local function show(what, name, v)
    if v == nil or (type(v) ~= 'table' and type(v) ~= 'userdata') then
        print(what .. ' ' .. name .. ' = ' .. type(v))
    else
        -- an object's class is its metatable; a class table is its own
        local class = type(v) == 'userdata' and getmetatable(v) or v
        print(what .. ' ' .. name .. ' = ' .. type(v) .. ' ' .. tostring(rawget(class, 'type_name')) .. ' ' ..
              id_text(rawget(class, 'type_id')))
    end
end
local function lookup(path)
    local value = _G
    for part in string.gmatch(path, '[^.]+') do value = value and value[part] end
    return value
end
)";

// Writes the names as a Lua table, for example {'Vector3', 'Rotation', }. Lua accepts the comma
// after the last entry, so the loop needs no special case.
std::string names_of(const Global *rows, size_t count)
{
    std::string list = "{";
    for (size_t i = 0; i < count; ++i)
        list += std::string("'") + rows[i].name + "', ";
    return list + "}";
}

// Builds the program from the same tables the test checks against, so a row added to CLASSES,
// GLOBALS or LIBRARY_FUNCTIONS is both printed and expected. The names go between single quotes
// and must not contain one.
std::string boot_program()
{
    std::string functions = "{";
    for (const char *name : LIBRARY_FUNCTIONS)
        functions += std::string("'") + name + "', ";
    functions += "}";
    // rawget reads each global from _G itself, past any metatable, so a global that is not set
    // prints as nil. The SlotMask and XMLNodeIterator values are unpacked from streams written by
    // value_stream(), while the others come from their constructors. A round trip is judged by
    // packing the unpacked value again and comparing the two streams byte for byte, so it does not
    // depend on how a class compares its values.
    return std::string(HELPERS) + "function init()\n" +
           "    for _, name in ipairs(" + names_of(CLASSES, std::size(CLASSES)) + ") do\n" +
           "        show('class', name, rawget(_G, name))\n" +
           "    end\n" +
           "    for _, name in ipairs(" + names_of(GLOBALS, std::size(GLOBALS)) + ") do\n" +
           "        show('global', name, rawget(_G, name))\n" +
           "    end\n" +
           "    for _, name in ipairs(" + functions + ") do\n" +
           "        print('function ' .. name .. ' = ' .. type(lookup(name)))\n" +
           "    end\n" +
           R"(
    print('print is print_cmd = ' .. tostring(print == print_cmd))
    print('cos 90 = ' .. string.format('%.5f', math.abs(math.cos(90))))
    print('atan2 1 0 = ' .. math.atan2(1, 0))
    print('round 2.5 = ' .. math.round(2.5))
    print('utf8 len = ' .. utf8.len('A\195\169\226\130\172'))
    local v = Vector3(1, 2, 3)
    mvector3.set_x(v, 7)
    print('mvector3 in place = ' .. tostring(v))
    Profiler:reset()
    print('profiler reset = done')
    print('split = ' .. table.concat(Utility:split_string('a,b,,c', ','), '|'))
    local values = {
        {'Vector3', Vector3(1, 2, 3)},
        {'Rotation', Rotation(10, 20, 30)},
        {'Polar', Polar(2, 30, 40)},
        {'Color', Color(0.5, 0.25, 0.125, 1)},
        {'SlotMask', Utility:unpack()" +
           value_stream(0x362752E8, {5, 0, 0, 0, 0, 0, 0, 0x80}) + R"()},
        {'XMLNodeIterator', Utility:unpack()" +
           value_stream(0xD69B029D, {}) + R"()},
    }
    for _, entry in ipairs(values) do
        local name, value = entry[1], entry[2]
        local stream = Utility:pack(value)
        local back = Utility:unpack(stream)
        print('pack ' .. name .. ' = ' .. tostring(back.type_name) .. ' ' .. tostring(Utility:pack(back) == stream))
    end
    -- Objects scripts own travel only through writers of their owners.
    local box = OOBB(Vector3(), Vector3(1, 0, 0), Vector3(0, 1, 0), Vector3(0, 0, 1))
    print('pack OOBB = ' .. tostring(Utility:unpack(Utility:pack(box))))
    local polygon = ScriptPolygon2D(Vector3(), Vector3(1, 0, 0))
    print('pack ScriptPolygon2D = ' .. tostring(Utility:unpack(Utility:pack(polygon))))
    local a, b, c = Utility:unpack(Utility:pack(1, print, 'x'))
    print('pack function = ' .. tostring(a) .. ' ' .. tostring(b) .. ' ' .. tostring(c))
end
)";
}

// A startup tree with three scenes whose names, Backdrop, Input and Menu, are also rows of
// GLOBALS. The scene called Input claims the same global as the input service, which puts the rule
// noted in that table to the test.
struct ScriptStateTree : StartupTree {
    // main must define init but needs no quit of its own, as one is added behind it.
    explicit ScriptStateTree(const std::string &main)
    {
        add_application_data();
        // Written after the application data, so that this scene configuration is the one the
        // server reads.
        tree.write("data/settings/scenes.xml",
                   "<scenes>\n"
                   "    <world layer_setup=\"world\"/>\n"
                   "    <scene name=\"Backdrop\" type=\"underlay\" layer_setup=\"world\"/>\n"
                   "    <scene name=\"Input\" type=\"scene\" layer_setup=\"world\"/>\n"
                   "    <scene name=\"Menu\" type=\"scene\" layer_setup=\"world\"/>\n"
                   "</scenes>\n");
        tree.write(vko_e2e::BOOT_PROGRAM, main + vko_e2e::QUIT_AFTER_FIRST_FRAME);
    }

    // This run hides the one of the base class, so the call has to name StartupTree; unqualified,
    // it would find only this function, which takes no arguments, and not compile.
    ServerRun run() const { return StartupTree::run(VKO_SERVER_BINARY, {}); }
};

// Has to follow the print calls of the Lua show helper exactly. The ScoreBoard row gives 'global
// ScoreBoard = userdata ScoreBoardManager c8c36acf'.
std::string expected_line(const char *what, const Global &row)
{
    std::string line = std::string(what) + " " + row.name + " = " + row.kind;
    // For nil the helper prints the type alone, so RadiosityGenerator gives 'global
    // RadiosityGenerator = nil', without name or id.
    if (std::string(row.kind) != "nil")
        line += std::string(" ") + row.type_name + " " + hex(row.type_id);
    return line + "\n";
}

TEST(ScriptState, TheBootProgramFindsEveryClassLibraryAndGlobalWithItsTypeId)
{
    ScriptStateTree tree(boot_program());
    const ServerRun run = tree.run();
    // A failed run would make each of the many searches below fail as well, so the test stops here
    // and shows both streams once.
    ASSERT_EQ(run.exit_code, 0) << both(run);
    for (const Global &row : CLASSES) {
        SCOPED_TRACE(row.name);
        // Lines are matched whole up to the newline, in any order, so a changed type, name or id
        // fails the row that SCOPED_TRACE names.
        EXPECT_NE(run.out.find(expected_line("class", row)), std::string::npos) << run.out;
    }
    for (const Global &row : GLOBALS) {
        SCOPED_TRACE(row.name);
        EXPECT_NE(run.out.find(expected_line("global", row)), std::string::npos) << run.out;
    }
    for (const char *name : LIBRARY_FUNCTIONS) {
        SCOPED_TRACE(name);
        // lookup answers nil for a function that is not there, which prints as 'function utf8.len
        // = nil' and does not match.
        EXPECT_NE(run.out.find(std::string("function ") + name + " = function\n"), std::string::npos) << run.out;
    }
    // The angles are in degrees: cos of 90 is 0 and atan2(1, 0) is 90. The utf8 text has one, two
    // and three bytes for its characters, six bytes but length 3. Splitting 'a,b,,c' drops the
    // empty part between the commas. set_x changes the vector it is given, so 1 becomes 7 in v
    // itself. A function among the packed arguments comes back as nil in its own place, with 1 and
    // x intact around it.
    const char *const answers[] = {
        "print is print_cmd = true\n",
        "cos 90 = 0.00000\n",
        "atan2 1 0 = 90\n",
        "round 2.5 = 3\n",
        "utf8 len = 3\n",
        "mvector3 in place = Vector3(7, 2, 3)\n",
        "profiler reset = done\n",
        "split = a|b|c\n",
        "pack Vector3 = Vector3 true\n",
        "pack Rotation = Rotation true\n",
        "pack Polar = Polar true\n",
        "pack Color = Color true\n",
        "pack SlotMask = SlotMask true\n",
        "pack XMLNodeIterator = XMLNodeIterator true\n",
        "pack OOBB = nil\n",
        "pack ScriptPolygon2D = nil\n",
        "pack function = 1 nil x\n",
    };
    for (const char *answer : answers) {
        SCOPED_TRACE(answer);
        EXPECT_NE(run.out.find(answer), std::string::npos) << both(run);
    }
    // The function packed at the top level is reported on the error output, yet the run above
    // still ended with exit code 0.
    EXPECT_NE(run.err.find("Cannot serialize function."), std::string::npos) << run.err;
}

// A function inside a table would leave the table's count wrong: that stays
// the script's error.
TEST(ScriptState, PackingAFunctionInsideATableIsTheScriptsError)
{
    // The call is not wrapped in a coroutine, so the error reaches the server and the run must end
    // with a code other than 0, unlike the function packed as a plain argument in the test above.
    ScriptStateTree tree("function init() Utility:pack({1, print}) end\n");
    const ServerRun run = tree.run();
    EXPECT_NE(run.exit_code, 0) << both(run);
    EXPECT_NE(both(run).find("pack failed"), std::string::npos) << both(run);
}

} // namespace
