/*
 * Loads small XML files through the virtual file system and checks which templates, methods and
 * declarations the database makes of them, first from C++ and then from Lua scripts. Each fixture
 * class sets the file root before its tests load anything, because a load reads its file at once.
 * The first load of a well-formed file rebuilds the templates, so the order of the load calls
 * decides which definition wins, which index a technique gets and which version is reached.
 * Template references and script handles are therefore fetched after the last load that matters to
 * them. One test passes condition texts straight to the matcher, without files.
 */
#include "veskox/device/rendertemplatedatabase.h"

#include "tests/support/channelcapture.h"
#include "tests/support/mathscripts.h"
#include "tests/support/memoryfilesystem.h"
#include "veskox/device/renderdevice.h"
#include "veskox/device/renderdeviceresourceinterface.h"
#include "veskox/device/renderingenvironment.h"
#include "veskox/files/diskfilesystem.h"
#include "veskox/files/virtualfilesystem.h"
#include "veskox/script/variant.h"
#include "veskox/utility/debugstream.h"
#include "veskox/utility/process.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

using vko::idstring;
using vko::RenderTemplate;
using vko::RenderTemplateDatabase;

const std::string FIXTURES = std::string(VKO_TEST_DATA_DIR) + "/rendertemplates/";

// The fixtures are plain XML, whatever our reader would also take.
TEST(RenderTemplateFixtures, PassXmllint)
{
    // The iterator does not descend into subfolders, and it throws when the folder is missing, so
    // a wrong data path fails the test instead of passing with nothing checked.
    for (const auto &entry : std::filesystem::directory_iterator(FIXTURES)) {
        SCOPED_TRACE(entry.path().string());
        std::ostringstream out;
        // Both output arguments are the same stream, so whatever xmllint prints ends up in the
        // failure message. The path is an argument of its own and needs no quoting.
        EXPECT_EQ(vko::run_process_capture(std::vector<std::string>{"xmllint", "--noout", entry.path().string()},
                                           &out, &out),
                  0)
            << out.str();
    }
}

// The fixture folder as the data tree, with the rendering environment's
// settings that the methods' "required_settings" test.
class RenderTemplateDatabaseTest : public ::testing::Test {
protected:
    // The members are already constructed when this body runs, so the database starts empty and
    // sees the root and the settings only through later loads. Settings must be in place before a
    // load, since methods are chosen while the file is read.
    RenderTemplateDatabaseTest()
    {
        vfs.set_root(new vko::DiskFileSystem(FIXTURES), true);
        // The values differ in type on purpose: a condition treats a boolean, a number and a text
        // differently. The text "true" under "text_flag" must not pass for the boolean under
        // "lit", and 2 is stored once as an integer and once as a float.
        auto &values = environment.settings().values();
        values[idstring("lit")] = vko::Variant::boolean(true);
        values[idstring("quality")] = vko::Variant::integer(2);
        values[idstring("detail")] = vko::Variant(2.0f);
        values[idstring("text_flag")] = vko::Variant(std::string("true"));
        values[idstring("one")] = vko::Variant::integer(1);
        values[idstring("name")] = vko::Variant(std::string("high"));
    }

    void load(const char *file, uint8_t priority = 1) { database.load_config(idstring(file), priority); }

    // The method the template uses for the technique; "(none)" without one.
    std::string method(const char *name, const char *technique = "default")
    {
        // Three outcomes stay apart: no such template, no entry for the technique, and an entry
        // with a name. An unknown technique has index -1, which must be caught before the cast to
        // size_t would turn it into a huge position. An entry left empty by the method choice is
        // still an entry, so it gives its default name and not "(none)".
        const RenderTemplate *found = database.render_template(idstring(name));
        if (found == nullptr)
            return "(no template)";
        const int32_t index = database.technique_index(idstring(technique));
        const RenderTemplate::Method *entry = index < 0 ? nullptr : found->method(static_cast<size_t>(index));
        return entry != nullptr ? entry->name.s() : "(none)";
    }

    vko::VirtualFileSystem vfs;
    vko::RenderingEnvironment environment{false};
    RenderTemplateDatabase database;
};

// Base is read first and gives "Shared" the sort value 5, then override replaces it with 2. Base
// is requested once more with priority 7 against override's 1: if priority or the latest request
// decided, base would win again, but the order of first reading does.
TEST_F(RenderTemplateDatabaseTest, TheFileReadLastWinsAlsoAfterTheFirstIsLoadedAgain)
{
    load("base.xml");
    EXPECT_EQ(method("Shared"), "base_shared");
    EXPECT_EQ(database.render_template(idstring("Shared"))->sort_value(), 5);
    load("override.xml");
    // Capturing starts only here, so the text compared below holds just what the repeated load
    // writes.
    vko::testing::ChannelCapture info(vko::INF);
    load("base.xml", 7);
    EXPECT_EQ(info.text(), "[RenderTemplateDatabase] Config file: base.xml already loaded. Changing priority.\n");
    EXPECT_EQ(database.version(), 2u) << "a second load reads nothing and does not rebuild";
    EXPECT_EQ(database.config_file(idstring("base.xml"))->priority, 7);
    EXPECT_EQ(database.config_file(idstring("override.xml"))->priority, 1);

    // Taken after the last rebuild. The repeated load above changes only a priority, so the
    // version is still 2 and the reference stays good for the checks that follow.
    const RenderTemplate &shared = *database.render_template(idstring("Shared"));
    EXPECT_EQ(method("Shared"), "override_shared");
    EXPECT_EQ(shared.sort_value(), 2);
    EXPECT_TRUE(shared.bind_shader_parameters());
    ASSERT_NE(shared.declaration(), nullptr);
    EXPECT_EQ(shared.declaration()->variables().size(), 1u);
    // Names only the earlier file defines stay as it defines them.
    EXPECT_EQ(method("OnlyBase"), "base_only");
    EXPECT_TRUE(database.render_template(idstring("OnlyBase"))->bind_shader_parameters());
    EXPECT_EQ(method("OnlyOverride"), "override_only");
    EXPECT_EQ(method("VertexColor", "shadow_caster"), "vertex_color_depth");
    // Any child of the list is a template, a nameless one too; other
    // children of the root hold none.
    EXPECT_NE(database.render_template(idstring()), nullptr);
    EXPECT_EQ(database.render_template(idstring("NotATemplate")), nullptr);
    // The five are Shared, OnlyBase, OnlyOverride, VertexColor and the nameless one. "Shared" is
    // defined in both files but counts once.
    EXPECT_EQ(database.templates().size(), 5u);
}

// Each case is one template of the same name in the fixture. The method found under "default"
// tells whether the first candidate passed its tests or the choice moved on to a later one. Names
// that begin with Platform, Settings or Caps say which attribute is tested.
TEST_F(RenderTemplateDatabaseTest, MethodChoiceByPlatformsSettingsAndCapabilities)
{
    load("methods.xml");
    const struct {
        const char *name;
        const char *method;
    } cases[] = {
        {"PlatformEmpty", "first"},
        {"PlatformAbsent", "first"},
        {"PlatformOnly", "first"},
        {"PlatformAmong", "first"},
        {"PlatformSpaces", "first"},
        {"PlatformOthers", "fallback"},
        {"PlatformLowerCase", "fallback"},
        {"PlatformPrefix", "fallback"},
        {"PlatformComma", "fallback"},
        {"SettingsBoth", "first"},
        {"SettingsNumber", "first"},
        {"SettingsQualityThree", "fallback"},
        {"SettingsBareString", "fallback"},
        {"SettingsBareInteger", "fallback"},
        {"SettingsBareMissing", "fallback"},
        {"SettingsLeadingDigits", "first"},
        {"SettingsText", "first"},
        {"SettingsTextCase", "fallback"},
        {"SettingsTextOfNumber", "fallback"},
        {"SettingsMissingMax", "first"}, // a missing key counts as the largest integer
        {"SettingsEmptyPieces", "first"},
        {"SettingsExtraParts", "first"},
        {"Caps", "first"}, // no capability map on the server
        {"CapsButPlatform", "fallback"},
        {"UnnamedMethod", "named"},
        {"UnnamedTechnique", "kept"},
        {"LaterChoiceWins", "two"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(method(c.name), c.method);
    }
    // Two choices for one technique share a single slot, and the later one overwrites the earlier.
    // The table has size 1 because "default" is technique 0 here and the template chose nothing
    // with a higher index.
    const RenderTemplate &later = *database.render_template(idstring("LaterChoiceWins"));
    EXPECT_EQ(later.methods().size(), 1u);
    EXPECT_EQ(later.methods()[0].handle, 0u);
}

// A template's method table is indexed by technique, so it reaches up to the highest technique the
// template chose and has gaps below that. If "default" had index 0 and "glow" index 2, the table
// would have three entries, entry 0 would be empty and position 3 would already be outside.
TEST_F(RenderTemplateDatabaseTest, ATechniqueWithoutAPassingMethodLeavesAnEmptyEntry)
{
    load("base.xml"); // knows "default" first
    load("methods.xml");
    const int32_t plain = database.technique_index(idstring("default"));
    const int32_t glow = database.technique_index(idstring("glow"));
    // The gap can only be seen when the technique without a method has the lower index, so the
    // rest of the test depends on this order.
    ASSERT_LT(plain, glow);
    EXPECT_EQ(database.techniques()[static_cast<size_t>(glow)], idstring("glow"));
    EXPECT_EQ(database.technique_index(idstring("never_met")), -1);
    const RenderTemplate &none = *database.render_template(idstring("NoMethodPasses"));
    ASSERT_EQ(none.methods().size(), static_cast<size_t>(glow) + 1);
    // The gap is a default entry with an empty handle on any name. Code that walks the table has
    // to expect such entries and not take each one for a chosen method.
    EXPECT_EQ(none.methods()[static_cast<size_t>(plain)].name, idstring());
    EXPECT_EQ(method("NoMethodPasses", "glow"), "glow_method");
    // One past the end gives null, so callers can pass an index from the database's list without
    // comparing it with the size of this template's table.
    EXPECT_EQ(none.method(static_cast<size_t>(glow) + 1), nullptr);
    // A template of the first file never chose "glow": beyond its table.
    EXPECT_EQ(method("OnlyBase", "glow"), "(none)");
}

// Tells how often the database said its templates changed.
struct CountingDevice : vko::NilRenderDevice {
    // Counts the notifications and does nothing else, so the count can be compared directly with
    // the database version.
    void render_templates_changed() override { ++changes; }
    uint32_t changes = 0;
};

// Follows version, notifications, index and order through four rebuilds, with a file that must
// cause none before and after them.
TEST_F(RenderTemplateDatabaseTest, VersionGrowsByOnePerRebuildAndTheIndexFollowsTheSort)
{
    // Declared before the device, which registers itself there. Locals are destroyed in reverse
    // order, so the registry also outlives the device.
    vko::RenderDeviceResourceInterface resources;
    CountingDevice device; // registers itself there
    EXPECT_EQ(database.version(), 0u);
    load("wrongroot.xml");
    EXPECT_EQ(database.version(), 0u);
    EXPECT_EQ(database.config_file(idstring("wrongroot.xml")), nullptr);
    const struct {
        const char *file;
        uint32_t version;
    } loads[] = {{"base.xml", 1}, {"methods.xml", 2}, {"override.xml", 3}, {"variables.xml", 4}};
    // The names per sort value as the previous load left them, in template order. It is empty in
    // the first round, so the order check starts with the second file.
    std::map<int32_t, std::vector<idstring>> before;
    for (const auto &l : loads) {
        SCOPED_TRACE(l.file);
        load(l.file);
        EXPECT_EQ(database.version(), l.version);
        EXPECT_EQ(device.changes, l.version);
        const std::vector<RenderTemplate> &templates = database.templates();
        std::map<int32_t, std::vector<idstring>> now;
        for (size_t i = 0; i < templates.size(); ++i) {
            // Compares addresses, not names: the index must lead to the slot the template has
            // after sorting. An index filled before the sort and not renewed would point to
            // another template.
            EXPECT_EQ(database.render_template(templates[i].name()), &templates[i]);
            if (i > 0) {
                EXPECT_LE(templates[i - 1].sort_value(), templates[i].sort_value());
            }
            now[templates[i].sort_value()].push_back(templates[i].name());
        }
        // Templates of equal sort value keep the order the last rebuild gave them.
        for (const auto &[value, names] : before) {
            // A linear search is enough for these short lists. It is used in both directions, to
            // drop names that left a sort value and names that newly joined it.
            const auto in = [](const std::vector<idstring> &list, idstring name) {
                return std::find(list.begin(), list.end(), name) != list.end();
            };
            std::vector<idstring> still, kept;
            // Both lists end up with the names common to the old and the new group, "still" in the
            // old order and "kept" in the new one, so only a change of order can make them differ.
            // Say A, B, C had value 2, then B moves away and D joins: "still" is A, C, and a new
            // group A, D, C passes while C, A, D fails. A value that is gone gets an empty group
            // from the brackets, and both lists are empty.
            for (idstring name : names)
                if (in(now[value], name))
                    still.push_back(name);
            for (idstring name : now[value])
                if (in(names, name))
                    kept.push_back(name);
            EXPECT_EQ(kept, still) << "sort value " << value;
        }
        before = now;
    }
    // A file passed over for its root is read again by a later load.
    vko::testing::ChannelCapture info(vko::INF);
    // No "already loaded" message may appear: the file was never recorded, so this is a fresh read
    // that is passed over again. Reloading base.xml below is the opposite case, and neither moves
    // the version from 4.
    load("wrongroot.xml");
    EXPECT_EQ(info.text(), "");
    EXPECT_EQ(database.render_template(idstring("Stray")), nullptr);
    load("base.xml", 3);
    EXPECT_EQ(database.version(), 4u);
    EXPECT_EQ(device.changes, 4u);
}

TEST_F(RenderTemplateDatabaseTest, DeclarationsGatherVariablesOfEveryKind)
{
    load("variables.xml");
    const RenderTemplate &variables = *database.render_template(idstring("Variables"));
    EXPECT_FALSE(variables.bind_shader_parameters()) << "only the text \"true\" sets the flag";
    const vko::ShaderInputDeclaration &declaration = *variables.declaration();
    // Kind 0 is a texture, 1 a scalar and 2 a vector3. The entries "capital", "untyped" and
    // "other" show the fallback to scalar, and the sequence shows that variables keep the order in
    // which they were read.
    const struct {
        uint32_t kind;
        const char *name;
    } expected[] = {{0, "diffuse"}, {1, "gloss"}, {2, "tint"}, {1, "capital"},
                    {1, "untyped"}, {1, "other"}, {0, "linear"}};
    // An assertion, not an expectation, because the loop below indexes the list by the expected
    // count.
    ASSERT_EQ(declaration.variables().size(), std::size(expected));
    for (size_t i = 0; i < std::size(expected); ++i) {
        SCOPED_TRACE(expected[i].name);
        EXPECT_EQ(declaration.variables()[i].kind, expected[i].kind);
        EXPECT_EQ(declaration.variables()[i].settings->name.s(), expected[i].name);
    }
    EXPECT_EQ(declaration.vertex_channels().size(), 2u);

    // Reading the same name twice in one file merges the two elements.
    const RenderTemplate &merged = *database.render_template(idstring("Merged"));
    EXPECT_EQ(merged.sort_value(), 0) << "each element starts the values over";
    EXPECT_EQ(method("Merged"), "after");
    // Both elements leave their choice in the definition, so there are two. The template above
    // still shows only "after", since the later choice for a technique replaces the earlier one.
    // Variables add up in the same way: one from each element makes two.
    EXPECT_EQ(database.config_file(idstring("variables.xml"))->definitions.at(idstring("Merged"))
                  ->technique_choices.size(),
              2u);
    ASSERT_EQ(merged.declaration()->variables().size(), 2u);
    EXPECT_EQ(merged.declaration()->variables()[1].settings->name.s(), "second");
}

// Covers both ways to fail: "missing.xml" is not in the file system at all, and "broken.xml" ends
// with its elements still open. The version stays 0, so a failed load does not rebuild either.
TEST_F(RenderTemplateDatabaseTest, FilesThatCannotBeReadRaiseAndRecordNothing)
{
    auto *files = new vko::testing::MemoryFileSystem();
    files->add("broken.xml", "<vesko_render_system><render_templates><t name='a'>");
    vfs.set_root(files, true);
    for (const char *file : {"missing.xml", "broken.xml"}) {
        SCOPED_TRACE(file);
        EXPECT_THROW(load(file), std::exception);
        EXPECT_EQ(database.config_file(idstring(file)), nullptr);
    }
    EXPECT_EQ(database.version(), 0u);
}

TEST(RenderTemplateRequirements, TheTextOfAConditionAgainstAMap)
{
    vko::VariantMap map;
    map.values()[idstring("on")] = vko::Variant::boolean(true);
    map.values()[idstring("off")] = vko::Variant::boolean(false);
    map.values()[idstring("two")] = vko::Variant::integer(2);
    // 3e9 is above 2147483647, the largest 32-bit integer. The case "huge=2147483647" holds, so a
    // number too large is compared as that limit.
    map.values()[idstring("huge")] = vko::Variant(3e9f);
    // A text made of digits is not a number: neither "word=12" nor "word=1" holds.
    map.values()[idstring("word")] = vko::Variant(std::string("12"));
    // A bare key needs the boolean true, so "two" fails although its value is 2. All pieces must
    // hold, which is why "two=2|off" fails, while empty pieces as in "||" demand nothing. Numbers
    // are compared by value, so "02" equals 2, but "+2" is not accepted as a number. A missing key
    // is not zero, so "missing=0" fails.
    const struct {
        const char *condition;
        bool holds;
    } cases[] = {
        {"", true},          {"on", true},         {"off", false},      {"two", false},
        {"on|two=2", true},  {"on|two=02", true},  {"two=2|off", false}, {"huge=2147483647", true},
        {"word=12", false},  {"word=1", false},     {"two=", false},     {"=", true},
        {"=2", false},        {"||", true},          {"two=+2", false},   {"missing=0", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.condition);
        EXPECT_EQ(RenderTemplateDatabase::requirements_met(c.condition, &map), c.holds);
    }
    EXPECT_TRUE(RenderTemplateDatabase::requirements_met("anything", nullptr));
}

// Scripts reach the database and its templates.
class RenderTemplateScripts : public vko::testing::MathScriptTest {
protected:
    void SetUp() override
    {
        // Nothing reads this object; constructing it is its whole purpose. It and the database are
        // made before the base class sets up scripting, and that order should be kept.
        RenderTemplate registers_its_class{idstring()};
        database = std::make_unique<RenderTemplateDatabase>();
        MathScriptTest::SetUp();
        vfs.set_root(new vko::DiskFileSystem(FIXTURES), true);
        for (const char *file : {"base.xml", "override.xml", "variables.xml"})
            database->load_config(idstring(file), 1);
        // push leaves the database on the script stack and set_global gives that value its name,
        // so the two calls belong together.
        database->push(state());
        host->main().set_global("db");
    }

    // Declared before the database and so destroyed after it. The database is held by pointer
    // because it has to be made inside SetUp, after the template object there.
    vko::VirtualFileSystem vfs;
    std::unique_ptr<RenderTemplateDatabase> database;
};

TEST_F(RenderTemplateScripts, LookupsNamesAndDefines)
{
    // Splitting a name drops empty parts, so "N:A::B" gives shader N with the defines A and B.
    // Joining sorts the defines by character code, capitals first: B, A, a becomes "N:A:B:a". The
    // same set of defines thus gives one name, whatever its order.
    expect_results({
        {"return db.type_name .. ' ' .. tostring(db.type_id)", "RenderTemplateDatabase userdata: 0x44ff3e46"},
        {"local t = db:render_template('VertexColor') return t.type_name .. ' ' .. t:name()",
         "RenderTemplate VertexColor"},
        {"return tostring(db:render_template('VertexColor').type_id)", "userdata: 0x4e141a80"},
        {"return tostring(db:render_template('Unknown'))", "nil"},
        {"return tostring(db:render_template('Shared'):bind_shader_parameters())", "true"},
        {"local d = db:render_template_name_to_defines('N:A::B') "
         "return d.shader .. '/' .. #d.defines .. '/' .. table.concat(d.defines, ',')",
         "N/2/A,B"},
        {"local d = db:render_template_name_to_defines('::') return '[' .. d.shader .. ']' .. #d.defines", "[]0"},
        {"local d = db:render_template_name_to_defines('') return '[' .. d.shader .. ']' .. #d.defines", "[]0"},
        {"return db:render_template_name_from_defines('N')", "N"},
        {"return db:render_template_name_from_defines('N', {'B', 'A', 'a'})", "N:A:B:a"},
        {"return db:render_template_name_from_defines('N', {})", "N"},
        {"return db:render_template_name_from_defines('N', {2, 'Z'})", "N:2:Z"},
    });
    // A number such as 2 is taken as text, but a boolean is refused. The message counts from 1, as
    // Lua tables do.
    expect_errors({{"return db:render_template_name_from_defines('N', {'A', true})", "define 2 is not a string"}});
}

TEST_F(RenderTemplateScripts, VariablesAsTables)
{
    // Turns each variable into one line of text, so that a whole declaration compares as a single
    // string. The fields read depend on the type: textures have no range, scalars print as plain
    // numbers, and vectors go through near, which gives four decimals.
    host->main().run_string("function describe(name)\n"
                            "  local out = {}\n"
                            "  for i, v in ipairs(db:render_template(name):variables()) do\n"
                            "    local t = v.type .. ' ' .. v.name .. ' [' .. v.ui_name .. '] ' .. v.ui_type\n"
                            "    if v.type == 'texture' then t = t .. ' ' .. tostring(v.expects_gamma_corrected)\n"
                            "    elseif v.type == 'scalar' then\n"
                            "      t = t .. ' ' .. v.min .. ' ' .. v.max .. ' ' .. v.step .. ' ' .. v.default\n"
                            "    else\n"
                            "      t = t .. ' ' .. near(v.min) .. ' / ' .. near(v.max) .. ' / ' .. near(v.step)\n"
                            "            .. ' / ' .. near(v.default)\n"
                            "    end\n"
                            "    out[i] = t\n"
                            "  end\n"
                            "  return table.concat(out, '; ')\n"
                            "end");
    expect_results({
        {"return describe('Variables')",
         "texture diffuse [Diffuse map] color_map true; scalar gloss [] scalar 0.5 64 0.25 8; "
         "vector3 tint [] vector3 0.0000 0.0000 0.0000 / 1.0000 2.0000 3.0000 / 0.5000 0.5000 0.0000 / "
         "0.2500 0.5000 1.0000; scalar capital [] scalar 0 0 0 0; scalar untyped [] scalar 0 0 0 0; "
         "scalar other [] scalar 0 0 0 0; texture linear [] texture false"},
        {"return #db:render_template('VertexColor'):variables()", "0"},
        {"return type(db:render_template('VertexColor'):variables())", "table"},
    });
}

// A rebuild ends the script handles of the templates before it, even when the same name is still
// defined. Scripts that keep a template have to look it up again.
TEST_F(RenderTemplateScripts, HandlesOfTemplatesGoWithTheNextRebuild)
{
    host->main().run_string("kept = db:render_template('VertexColor')");
    EXPECT_EQ(run("return tostring(kept:alive())"), "true");
    auto *files = new vko::testing::MemoryFileSystem();
    // The template has no technique at all, yet reading its file is enough to cause a rebuild.
    files->add("more.xml", "<vesko_render_system><render_templates><t name='More'/></render_templates>"
                           "</vesko_render_system>");
    vfs.set_root(files, true);
    database->load_config(idstring("more.xml"), 1);
    EXPECT_EQ(run("return tostring(kept:alive())"), "false");
    // The new root does not hold the earlier files. The name is still found because the rebuild
    // works from the definitions kept in memory and does not read those files again.
    EXPECT_EQ(run("return db:render_template('VertexColor'):name()"), "VertexColor");
    // A template made by hand was never built from a definition.
    RenderTemplate loose(idstring("Loose"));
    loose.push(state());
    host->main().set_global("loose");
    EXPECT_EQ(run("return #loose:variables() .. ' ' .. tostring(loose:bind_shader_parameters())"), "0 false");
}

} // namespace
