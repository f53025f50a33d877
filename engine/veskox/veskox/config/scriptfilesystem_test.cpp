/*
 * Runs small Lua programs against a throwaway data directory and compares the text they return,
 * and the files they leave on disk, with expected values. The script host sees the file system
 * object as the global File, and Lua globals set by one run call stay for later ones, so a test
 * often opens or parses first and then checks a table of expressions. The tests cover parsed
 * documents and configuration nodes, reading, writing, copying and deleting files, and the
 * lifetime of handles whose objects have gone. Tests do not share files or globals, since each has
 * its own fixture object.
 */
#include "veskox/config/scriptfilesystem.h"

#include "tests/support/diskvfs.h"
#include "tests/support/errortext.h"
#include "tests/support/scripttesting.h"
#include "veskox/config/node.h"
#include "veskox/script/luaerror.h"
#include "veskox/utility/error.h"
#include "veskox/script/scripthost.h"
#include "veskox/utility/process.h"
#include "veskox/xml/xmldocument.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

namespace {

// The fixture tree copied into a scratch directory, mounted as the data
// root, and a script host whose programs see it as "File".
class ScriptFilesTest : public vko::testing::ScriptTest {
protected:
    void SetUp() override
    {
        // The copy is recursive because tests rely on nested entries such as notes/old, and it
        // lets them write and delete without touching the fixture tree.
        std::filesystem::copy(VKO_TEST_DATA_DIR "/scriptfiles", disk.dir.path(),
                              std::filesystem::copy_options::recursive);
        host = std::make_unique<vko::ScriptHost>(vko::ScriptHost::Settings{});
        // The push leaves the handle on the Lua stack and set_global then names it, so the two
        // calls must stay in this order.
        host->start_program([this](vko::LuaInterpreter &main) {
            file_system.push(main.state());
            main.set_global("File");
        });
    }
    std::string run(const std::string &code) { return vko::testing::run(host->main(), code.c_str()); }
    // Asks the md5sum program for an independent digest. Its output line starts with the 32 hex
    // digits, followed by the file name, which is cut off.
    std::string md5sum(const std::string &relative)
    {
        std::ostringstream out;
        EXPECT_EQ(vko::run_process_capture({"md5sum", disk.dir / relative}, &out, nullptr), 0);
        return out.str().substr(0, 32);
    }

    // Members are destroyed in reverse order, so the host and its Lua handles go first, while the
    // file system object and the disk still exist. Keep the host last.
    vko::testing::DiskVFS disk;
    vko::ScriptFileSystem file_system;
    std::unique_ptr<vko::ScriptHost> host;
};

TEST_F(ScriptFilesTest, ScriptWalksAParsedDocument)
{
    // The document is a global, so it outlives this run call and the cases below can share it.
    run("doc = File:parse_xml('/units.xml')");
    // Child indices start at 0, while the table from child_vector starts at 1 and leaves out text:
    // child(0):child(0) is #text, yet child_vector()[1] of the same node is weapon. An index out
    // of range gives nil, an absent parameter gives an empty string, and a missing file gives a
    // living document with no children instead of an error.
    const std::pair<const char *, const char *> cases[] = {
        {"return doc:name() .. doc:parameter('version')", "units2"},
        {"local t = {} for i, c in ipairs(doc:child_vector()) do t[i] = c:name() .. ':' .. c:parameter('name') end "
         "return table.concat(t, ' ')",
         "unit:scout squad:alpha unit:tank"},
        {"local t = {} doc:for_each('unit', function(u) t[#t + 1] = u:parameter('name') end) "
         "return table.concat(t, ' ')",
         "scout tank"},
        {"local t = {} doc:child(1):for_each('unit', function(u) t[#t + 1] = u:parameter('name') end) "
         "return table.concat(t, ' ')",
         "grunt medic"},
        {"local t = {} for c in doc:child(0):children() do t[#t + 1] = c:name() end return table.concat(t, ' ')",
         "#text weapon"},
        {"local n = 0 doc:child(0):for_each('#text', function(c) n = n + 1 end) return n", "1"},
        {"return doc:child(0):child_vector()[1]:name()", "weapon"},
        {"return doc:num_children()", "3"},
        {"return doc:child(3) == nil and doc:child(-1) == nil", "true"},
        {"return doc:child(0):data()", "fast\n    "},
        {"return doc:child(0):child(0):name()", "#text"},
        {"return tostring(doc:child(2):has_parameter('speed')) .. tostring(doc:child(2):has_parameter('x')) .. "
         "'[' .. doc:child(2):parameter('x') .. ']' .. tostring(doc:has_parameter(nil))",
         "truefalse[]false"},
        {"local m = doc:child(2):parameter_map() return m.name .. m.speed .. doc:child(0):parameters().speed",
         "tank39"},
        {"return doc:child(1):line() .. ' ' .. doc:child(1):file()", "5 /units.xml"},
        {"return doc:child(0) == doc:child(0) and doc:child(0) ~= doc:child(1)", "true"},
        {"local missing = File:parse_xml('/none.xml') return missing:num_children() .. tostring(missing:alive())",
         "0true"},
    };
    for (const auto &[code, expected] : cases)
        EXPECT_EQ(run(code), expected) << code;
}

// Handles to child nodes do not keep their document alive; only handles to the document itself do.
TEST_F(ScriptFilesTest, NodesOfACollectedDocumentAreNotAlive)
{
    // The iterator is stepped once while the document lives, which proves that it worked before
    // the collection. The squad handle and the walk state are still held when doc is dropped.
    run("doc = File:force_parse_xml('/units.xml')\n"
        "squad = doc:child(1)\n"
        "step, state = squad:children()\n"
        "first = step(state):name()\n"
        "doc = nil collectgarbage('collect') collectgarbage('collect')");
    EXPECT_EQ(run("return first"), "unit");
    // Asking alive is allowed on a dead handle and gives false, while a call such as name raises a
    // script error.
    EXPECT_EQ(run("return squad:alive()"), "false");
    EXPECT_THROW(run("return squad:name()"), vko::LuaError);
    // The loop kept after its document went ends in a script error.
    try {
        run("return step(state)");
        ADD_FAILURE() << "no error";
    } catch (const vko::LuaError &error) {
        // The message is checked as well, since another script error would also land in this
        // handler.
        EXPECT_NE(std::string(error.what()).find("the node it walks is gone"), std::string::npos) << error.what();
    }
    run("doc = File:parse_xml('/units.xml')");
    // A step function accepts only the state of its own walk: here it is given the state of a walk
    // over another node, and below a plain table.
    EXPECT_THROW(run("local f = doc:child(0):children() local _, other = doc:children() return f(other)"),
                 vko::LuaError);
    EXPECT_THROW(run("local f = doc:children() return f({})"), vko::LuaError);
    // A document the engine owns stays when scripts let go of it.
    {
        // This document lives on the C++ stack and set_document is not called on it, unlike in
        // push_parsed, so losing the last script handle must not delete it.
        vko::XMLDocument owned;
        ASSERT_TRUE(owned.parse_from_file("/units.xml", 0));
        owned.push(host->main().state());
        host->main().set_global("owned");
        run("held = owned:child(0) owned = nil collectgarbage('collect') collectgarbage('collect')");
        EXPECT_EQ(run("return held:parameter('name')"), "scout");
        EXPECT_EQ(owned.num_children(), 3);
    }
    // The document was destroyed at the end of the block above, which kills the child handle the
    // script still holds.
    EXPECT_EQ(run("return held:alive()"), "false");
    // A loop function letting its own document go mid-walk.
    run("doc = File:parse_xml('/units.xml') squad = doc:child(1)");
    try {
        // The callback drops the last document handle, so the node being walked is gone when
        // for_each gets control back. The loop has to notice this before it goes on to the next
        // child.
        run("squad:for_each('unit', function() doc = nil collectgarbage('collect') end)");
        ADD_FAILURE() << "no error";
    } catch (const vko::LuaError &error) {
        EXPECT_NE(std::string(error.what()).find("deleted during the loop"), std::string::npos) << error.what();
    }
}

TEST_F(ScriptFilesTest, FailedOpenGivesANullFileAndOneErrorLine)
{
    EXPECT_EQ(run("f = File:open('/missing.txt', 'r') return f:is_open()"), "false");
    // Closing a null file leaves its handle usable, so the reads after close still answer. A real
    // file is deleted by close.
    EXPECT_EQ(run("f:puts('x') f:print(1) f:printf('%d', 2) f:write('y') f:close() "
                  "return '[' .. f:gets() .. f:read() .. ']' .. tostring(f:at_end())"),
              "[]true");
    // The single line comes from the failed open; the calls on the null file add none.
    EXPECT_EQ(environment.count_lines_starting("ERR|File open error - /missing.txt, flags: r"), 1u);
    // Paths that climb out of the data root are refused, inside ones resolved.
    EXPECT_EQ(run("return File:open('/../escape.txt', 'w'):is_open()"), "false");
    // The leading .. has no component to remove, so checked_path raises and nothing is created
    // beside the scratch directory.
    EXPECT_FALSE(std::filesystem::exists(disk.dir / "../escape.txt"));
    // In the first path, notes is added, the first .. removes it and the second finds nothing
    // left, which exists reports as false. The second path resolves to /lines.txt.
    EXPECT_EQ(run("return tostring(File:exists('/notes/../../etc/passwd')) .. tostring(File:exists('/notes/../lines.txt'))"),
              "falsetrue");
    // checksum calls exists first, and that turns the refused path into false, so the script gets
    // this text and not an error.
    EXPECT_EQ(run("return File:checksum('/notes/../../x')"), "does not exist");
}

TEST_F(ScriptFilesTest, ReadingLinesAndWholeFiles)
{
    // The file has four lines, the second empty and the last without a line end. The fifth gets is
    // past the end and returns an empty string.
    EXPECT_EQ(run("f = File:open('/lines.txt', 'r') local t = {} for i = 1, 5 do t[i] = '<' .. f:gets() .. '>' end "
                  "return table.concat(t) .. tostring(f:at_end()) .. tostring(f:is_open())"),
              "<first line><><third line><last without end><>truetrue");
    // The result is two lengths joined: 41 bytes from the first read, then 0 because nothing is
    // left.
    EXPECT_EQ(run("f = File:open('/lines.txt', 'r') local a = f:read() return #a .. #f:read()"), "410");
    EXPECT_EQ(run("g = File:open('/lines.txt', 'r') return tostring(f == f) .. tostring(f == g)"), "truefalse");
    // File:close ignores a string, nil and a null file. Only f is deleted; g is a separate object,
    // though it has the same path open.
    EXPECT_EQ(run("File:close('f') File:close(nil) File:close(File:open('/none', 'r')) File:close(f) "
                  "return tostring(f:alive()) .. tostring(g:alive())"),
              "falsetrue");
    EXPECT_THROW(run("return f:read()"), vko::LuaError);
}

TEST_F(ScriptFilesTest, WritingLeavesTheBytesOnDisk)
{
    // puts ends its line with CR LF, while print puts nothing between or after values and skips
    // nil and the table. The close matters because writes may be held back until then.
    run("f = File:open('/new.txt', 'w') f:puts('line') f:print(1, 'a', nil, {}) f:printf('%d-%s', 5, 'x') "
        "f:write('z') f:close()");
    EXPECT_EQ(disk.dir.read("new.txt"), "line\r\n1a5-xz");
    // The bad argument fails inside string.format, and the error passes through printf to the
    // caller.
    EXPECT_THROW(run("File:open('/new.txt', 'w'):printf('%d', 'not a number')"), vko::LuaError);
}

TEST_F(ScriptFilesTest, CopyIntoADirectoryAndInPieces)
{
    // The destination is a directory, so the source's file name is appended and the copy lands in
    // /notes/lines.txt.
    EXPECT_EQ(run("return File:copy_file('/lines.txt', '/notes')"), "true");
    EXPECT_EQ(disk.dir.read("notes/lines.txt"), disk.dir.read("lines.txt"));
    run("local f = File:open('/big.bin', 'w') f:write(string.rep('0123456789', 20000)) f:close()");
    EXPECT_EQ(run("return File:copy_file('/big.bin', '/big copy.bin')"), "true");
    EXPECT_EQ(disk.dir.read("big copy.bin"), std::string(disk.dir.read("big.bin")));
    EXPECT_EQ(disk.dir.read("big.bin").size(), 200000u);
    EXPECT_EQ(run("return File:copy_file('/none.txt', '/x.txt')"), "false");
    // The source is checked before the destination is opened, so a failed copy leaves no empty
    // file.
    EXPECT_FALSE(disk.dir.exists("x.txt"));
}

TEST_F(ScriptFilesTest, RecursiveDeleteRemovesTheTreeButNotWhatLinksPointTo)
{
    vko::testing::TempDir outside;
    outside.write("precious/keep.txt", "keep");
    // One link points to a directory and sits deep in the tree, the other points to a file.
    // Walking through the first would delete keep.txt outside the data root.
    std::filesystem::create_directory_symlink(outside / "precious", disk.dir / "notes/old/link");
    std::filesystem::create_symlink(outside / "precious/keep.txt", disk.dir / "notes/file_link");
    EXPECT_EQ(run("return File:delete_file('/notes')"), "true");
    EXPECT_FALSE(disk.dir.exists("notes"));
    EXPECT_EQ(outside.read("precious/keep.txt"), "keep");
    EXPECT_TRUE(disk.dir.exists("lines.txt"));
}

TEST_F(ScriptFilesTest, WriteTestsLeaveNothingBehind)
{
    const std::string before = disk.dir.read("lines.txt");
    // The three cases are an existing file, opened for append so that its bytes stay, a new file,
    // which is removed again, and a directory, tested with a temporary file inside it.
    EXPECT_EQ(run("return tostring(File:can_write_to('/lines.txt')) .. tostring(File:can_write_to('/nothing.txt')) .. "
                  "tostring(File:can_write_to('/notes'))"),
              "truetruetrue");
    EXPECT_EQ(disk.dir.read("lines.txt"), before);
    EXPECT_FALSE(disk.dir.exists("nothing.txt"));
    EXPECT_FALSE(disk.dir.exists("notes/__quellan_test_file.txt"));
    // Opening the file makes its missing directories. The first one missing is /no, so deleting
    // that tree removes everything the test made.
    EXPECT_EQ(run("return File:can_write_to('/no/such/dir/x.txt')"), "true");
    EXPECT_FALSE(disk.dir.exists("no"));
    EXPECT_EQ(run("return File:can_write_to('/../outside.txt')"), "false");
}

TEST_F(ScriptFilesTest, ChecksumsAgreeWithMd5sum)
{
    for (const char *file : {"lines.txt", "units.xml", "notes/old/empty.txt"})
        EXPECT_EQ(run(std::string("return File:checksum('/") + file + "')"), md5sum(file)) << file;
    // A whole file passed through one Lua string must come back byte for byte, line ends included.
    run("local f = File:open('/copy.xml', 'w') f:write(File:open('/units.xml', 'r'):read()) f:close()");
    EXPECT_EQ(run("return File:checksum('/copy.xml') == File:checksum('/units.xml')"), "true");
    // This is the MD5 of zero bytes: the read loop never runs and the digest is finished at once.
    EXPECT_EQ(run("return File:checksum('/notes/old/empty.txt')"), "d41d8cd98f00b204e9800998ecf8427e");
    EXPECT_EQ(run("return File:checksum('/none') .. '|' .. File:checksum('/notes')"), "does not exist|is a directory");
}

TEST_F(ScriptFilesTest, DirectoriesListsAndConfigFiles)
{
    // List results join the count and the first name, so 1a.txt means one entry called a.txt.
    // Leaving out the second argument of list asks for files, and true asks for directories.
    // config_exists adds .xml to a name without a dot.
    const std::pair<const char *, const char *> cases[] = {
        {"return tostring(File:is_dir('/notes')) .. tostring(File:is_dir('/lines.txt'))", "truefalse"},
        {"local t = File:list('/notes') return #t .. t[1]", "1a.txt"},
        {"local t = File:list('/notes', true) return #t .. t[1]", "1old"},
        {"return File:make_dir('/made') and File:is_dir('/made')", "true"},
        {"return tostring(File:config_exists('config/game')) .. tostring(File:config_exists('config/none'))",
         "truefalse"},
        {"return table.concat(File:list_config_files('config'), ',')", "game.xml"},
        {"return File:system_path('/lines.txt') == File:full_path('/lines.txt')", "false"},
    };
    for (const auto &[code, expected] : cases)
        EXPECT_EQ(run(code), expected) << code;
    EXPECT_EQ(run("return File:system_path('/lines.txt')"), disk.dir / "lines.txt");
}

} // namespace

namespace {

TEST_F(ScriptFilesTest, NewParseXmlGivesAConfigurationNode)
{
    run("cfg = File:new_parse_xml('/units.xml')");
    // The tank has three parameters, name and speed twice, with values 2 and 3: parameter returns
    // the first speed, while the parameters table ends up with the last. Unlike parse_xml, an
    // absent parameter is nil. Child indices are converted, so '1' selects the squad and 1.9 is
    // cut to 1, its second child.
    const std::pair<const char *, const char *> cases[] = {
        {"return cfg:name() .. cfg:parameter('version') .. cfg:num_children()", "units23"},
        {"local t = {} for c in cfg:children() do t[#t + 1] = c:name() .. ':' .. c:parameter('name') end "
         "return table.concat(t, ' ')",
         "unit:scout squad:alpha unit:tank"},
        // Character data outside CDATA is not kept.
        {"return '[' .. cfg:child(0):data() .. ']' .. cfg:child(0):child(0):name()", "[]weapon"},
        {"local tank = cfg:child(2) local k = tank:keys() "
         "return tank:parameter('speed') .. tank:parameters().speed .. #k .. k[2] .. k[3] .. tank:num_parameters()",
         "233speedspeed3"},
        {"local u = cfg:child(2) return u:parameter_key(1) .. u:parameter_value(2) .. tostring(u:parameter('x'))",
         "speed3nil"},
        {"return tostring(cfg:has_parameter('version')) .. tostring(cfg:has_parameter('nothing'))", "truefalse"},
        {"return cfg:child('1'):child(1.9):parameter('name') .. cfg:line_number()", "medic0"},
        {"return cfg:index_of_child(cfg:child(2)) .. tostring(cfg:child(1) == cfg:child(1))", "2true"},
    };
    for (const auto &[code, expected] : cases)
        EXPECT_EQ(run(code), expected) << code;

    // Here a child index out of range is an error, where a parsed document gives nil. With three
    // children, 3 is the first bad index.
    for (const char *bad : {"return cfg:child(3)", "return cfg:child(-1)", "return cfg:parameter_key(1)",
                            "return cfg:index_of_child(cfg)", "return cfg:add_child(nil)"})
        EXPECT_THROW(run(bad), vko::LuaError) << bad;
}

TEST_F(ScriptFilesTest, NewParseXmlErrors)
{
    // A missing file raises an error here, while parse_xml gives an empty document.
    const std::string missing = vko::testing::message_of<vko::ErrorWithCStack>([&] { run("File:new_parse_xml('/none.xml')"); });
    EXPECT_NE(missing.find("config/xmlparse:444 a could not open file /none.xml"), std::string::npos) << missing;
    {
        // The outer element is never closed, so the parser runs out of input. The block ends the
        // stream's life, which flushes the bytes before the script opens the file.
        std::ofstream out(disk.dir / "broken.xml", std::ios::binary);
        out << "<a><b/>";
    }
    const std::string broken = vko::testing::message_of<vko::ErrorWithCStack>([&] { run("File:new_parse_xml('/broken.xml')"); });
    EXPECT_NE(broken.find("p < e Error parsing XML file -- reading past end of file."), std::string::npos) << broken;
    EXPECT_ANY_THROW(run("File:new_parse_xml('/../units.xml')"));
}

TEST_F(ScriptFilesTest, ScriptOwnedNodesGoWithTheirLastHandle)
{
    // The first node made on the main thread gives scripts the class.
    const vko::Node first;
    // The copy is taken from a child of cfg but belongs to the script, so it can outlive the
    // document it came from.
    run("cfg = File:new_parse_xml('/units.xml') squad = cfg:child(1) made = Node('cfg') "
        "copied = squad:copy() parsed = Node.from_xml('<a><![CDATA[x]]></a>')");
    EXPECT_EQ(run("return made:name() .. Node():name() .. copied:child(1):parameter('name') .. parsed:data()"),
              "cfgmedicx");
    EXPECT_EQ(run("return tostring(parsed) .. parsed:to_xml()"),
              "<a><![CDATA[x]]></a>\n<a><![CDATA[x]]></a>\n");
    // Dropping cfg destroys the tree that squad belongs to. The copy stays alive, and tostring on
    // the dead handle gives a placeholder text instead of an error.
    run("cfg = nil collectgarbage('collect') collectgarbage('collect')");
    EXPECT_EQ(run("return tostring(squad:alive()) .. tostring(copied:alive()) .. tostring(squad)"),
              "falsetrue[Node NULL]");
}

TEST_F(ScriptFilesTest, NodeEditsFromScripts)
{
    const vko::Node first;
    // Inserting b at 1 turns a, c into a, b, c, and d then goes in at the end, index 3. The number
    // key 5 becomes the string '5', and the data is five bytes long with a zero byte inside.
    run("n = Node('root') a = n:make_child('a') n:make_child('c') n:make_child_at('b', 1) "
        "n:make_child_at('d', n:num_children()) n:set_parameter('k', 'v') n:set_parameter(5, 'five') "
        "n:set_data('d\\0ata') n:set_name('top')");
    // The cases run in order on the same node, so each depends on the edits before it. add_child
    // stores a copy, so renaming s leaves the stored child alone. After the first child is
    // removed, the handle taken at index 1 reads c, and the one for the old last index is dead. A
    // child added during a walk is visited too, hence 6. read_xml replaces name, children and
    // parameters.
    const std::pair<const char *, const char *> cases[] = {
        {"local t = {} for c in n:children() do t[#t + 1] = c:name() end return table.concat(t)", "abcd"},
        {"return n:name() .. n:parameter('k') .. n:parameter('5') .. #n:data()", "topvfive5"},
        {"local s = Node('s') local stored = n:add_child(s) s:set_name('changed') "
         "return stored:name() .. '|' .. n:child(4):name() .. n:num_children()",
         "s|s5"},
        {"n:clear_parameter('k') return tostring(n:parameter('k'))", "nil"},
        {"local second, last = n:child(1), n:child(4) n:remove_child_at(0) "
         "return second:name() .. tostring(last:alive()) .. n:num_children()",
         "cfalse4"},
        {"local c = n:insert_child_at(n:child(0), 0) return c:name() .. n:child(1):name() .. n:num_children()",
         "bb5"},
        {"local seen = 0 for c in n:children() do seen = seen + 1 if seen == 1 then n:make_child('z') end end "
         "return seen",
         "6"},
        {"n:read_xml('<r x=\"1\"/>') return n:name() .. n:num_children() .. n:parameter('x')", "r01"},
    };
    for (const auto &[code, expected] : cases)
        EXPECT_EQ(run(code), expected) << code;
    // Empty text is an error and does not give an empty node.
    EXPECT_THROW(run("Node.from_xml('')"), vko::ErrorWithCStack);
}

} // namespace
