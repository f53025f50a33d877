/*
 * Runs script values through ScriptSerializer in both directions and checks the bytes, the Lua
 * stack and the error log on the way. A value starts as a Lua expression: push evaluates it,
 * written turns it into bytes, file_archive makes those bytes readable, read_value pushes the
 * copy, and equals hands it to the script function same() through the global "copy". Malformed or
 * odd streams are instead assembled by hand from the tag constants with u32, f32 and repeat. The
 * fixture's one Lua stack is shared by the steps of a test, so loops put it back between cases,
 * and failing calls are judged by its height as well as by their message.
 */
#include "veskox/xml/scriptserializer.h"

#include "veskox/files/diskfilesystem.h"
#include "veskox/xml/xmlreferencetable.h"
#include "tests/support/mathscripts.h"
#include "tests/support/memoryarchive.h"
#include "tests/support/samevalues.h"
#include "tests/support/scriptobjects.h"
#include "tests/support/tempdir.h"

#include "lua.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>

namespace {

using vko::Archive;
using vko::ScriptSerializer;
using vko::ScriptVar;
using vko::XmlReferenceTable;
using vko::testing::archive_bytes;
using vko::testing::file_archive;
using vko::testing::ScriptTestEnvironment;
using vko::testing::Widget;
using vko::testing::writable_archive;

// A class no serializer here has a writer for; its id reads negative.
class Crate : public vko::ScriptReferenceBase, public vko::ScriptReference<Crate> {
public:
    // With the top bit set, the id printed as a signed 32-bit number is negative: 0xB0C4A7E5 less
    // 2^32 is -1329289243, the number the log of a failed write is expected to show.
    static constexpr uint32_t TYPE_ID = 0xB0C4A7E5;

    uint32_t type_id() const override { return TYPE_ID; }
    bool is_a(uint32_t id) const override { return ScriptReference<Crate>::is_a(id); }
    void push(lua_State *L) override { push_cached_handle(L, this); }
    static void register_script_class(lua_State *L)
    {
        vko::testing::build_test_class_table<Crate>(L, "Crate", nullptr);
    }
};

// Copies the value's bytes in memory order. The expected streams are little-endian, so 0x852438D0
// has to come out as D0 38 24 85, which holds on a little-endian host.
std::string u32(uint32_t value) { return std::string(reinterpret_cast<const char *>(&value), 4); }

std::string f32(float value) { return std::string(reinterpret_cast<const char *>(&value), 4); }

// Answers an empty string for zero times, which nested_tables(1) relies on to yield one empty
// table and no wrapper.
std::string repeat(const std::string &bytes, int times)
{
    std::string out;
    for (int i = 0; i < times; ++i)
        out += bytes;
    return out;
}

std::string hex(const std::string &bytes)
{
    std::string out;
    // Taking the bytes as unsigned matters: a negative char would be widened with its sign, and D0
    // would format as FFFFFFD0, cut to fit the buffer.
    for (unsigned char c : bytes) {
        // Two digits, a space and the closing zero fill the four chars exactly.
        char digits[4];
        std::snprintf(digits, sizeof digits, "%02X ", c);
        out += digits;
    }
    // Drops the space after the last byte; pop_back on an empty string would be undefined.
    if (!out.empty())
        out.pop_back();
    return out;
}

const std::string NIL = u32(ScriptSerializer::NIL_TAG);
const std::string NUMBER = u32(ScriptSerializer::NUMBER_TAG);
const std::string STRING = u32(ScriptSerializer::STRING_TAG);
const std::string TABLE = u32(ScriptSerializer::TABLE_TAG);
const std::string VALUE = u32(ScriptSerializer::VALUE_TAG);
const std::string OBJECT = u32(ScriptSerializer::OBJECT_TAG);

// n tables, each the value of the one before under key 1.
std::string nested_tables(int n) { return repeat(TABLE + u32(1) + NUMBER + f32(1), n - 1) + TABLE + u32(0); }

// Value types and the test classes in a started program, plus same(a, b)
// and Utility:pack / Utility:unpack as the script utility binds them.
class SerializerTest : public vko::testing::MathScriptTest {
protected:
    void SetUp() override
    {
        // Both objects are made before the base SetUp runs and are gone when this function
        // returns. Tests that need a live widget or crate make their own and keep it in scope.
        Widget records_widget;
        Crate records_crate;
        MathScriptTest::SetUp();
        lua_State *L = state();
        lua_newtable(L);
        // Scripts call these with a colon, so slot 1 holds the Utility table itself and the real
        // arguments begin at 2. The lambdas capture nothing, which is what lets them convert to
        // plain C functions for Lua.
        lua_pushcfunction(L, [](lua_State *L) { return vko::script::pack(L, 2); });
        lua_setfield(L, -2, "pack");
        lua_pushcfunction(L, [](lua_State *L) { return vko::script::unpack(L, 2); });
        lua_setfield(L, -2, "unpack");
        lua_setglobal(L, "Utility");
        vko::testing::define_same(host->main());
    }

    // The expression's value on top of the stack; answers its slot.
    int push(const std::string &expression)
    {
        vko::ScriptPusher results = host->main().run_string(("return " + expression).c_str());
        // Cuts the stack just above the first result, so an expression with several results still
        // leaves one value, and the slot answered is the top.
        lua_settop(state(), results.first);
        return results.first;
    }

    // The bytes of the expression's value, which must be writable.
    std::string written(const std::string &expression, ScriptSerializer &serializer)
    {
        // Taken before push adds the expression's value, so restoring it leaves the caller's stack
        // unchanged. Each call writes to a fresh archive, but the serializer is the caller's, so a
        // string table set on it keeps growing from call to call.
        const int top = lua_gettop(state());
        Archive out = writable_archive();
        EXPECT_TRUE(serializer.write_value(out, state(), push(expression)));
        lua_settop(state(), top);
        return archive_bytes(out);
    }

    // Whether the value at slot equals the expression's value, as same() sees it.
    bool equals(int slot, const std::string &expression)
    {
        // Works on a duplicate because lua_setglobal pops what it stores; the value at slot stays
        // in place for further checks. The global "copy" is overwritten by each call.
        lua_pushvalue(state(), slot);
        lua_setglobal(state(), "copy");
        return run("return same(copy, " + expression + ")") == "true";
    }

    // Answers the ERR lines logged so far with the four characters "ERR|" removed. Tests that care
    // about new lines note the count first and look past it afterwards.
    std::vector<std::string> err_lines()
    {
        std::vector<std::string> out;
        for (const std::string &line : ScriptTestEnvironment::lines())
            if (line.rfind("ERR|", 0) == 0)
                out.push_back(line.substr(4));
        return out;
    }
};

// Spells out the format. {[1] = 2} is the table tag, the count 1, then key and value each as a
// number tag with a 32-bit float: 4 + 4 + 8 + 8 = 24 bytes. Color(0.5, 1, 0, 0) stores its first
// argument last: after the type id come 1, 0, 0 and then 0.5 (00 00 00 3F).
TEST_F(SerializerTest, ValuesHaveTheirTaggedBytesAndReadBackEqual)
{
    const std::pair<const char *, std::string> cases[] = {
        {"true", "4F C6 E2 84 01"},
        {"false", "4F C6 E2 84 00"},
        {"nil", "D0 38 24 85"},
        {"0.1", "8A 24 BC B1 CD CC CC 3D"},
        {"'ab'", "E0 FF 5C B4 61 62 00"},
        {"''", "E0 FF 5C B4 00"},
        {"{[1] = 2}", "DE E1 B9 AA 01 00 00 00 8A 24 BC B1 00 00 80 3F 8A 24 BC B1 00 00 00 40"},
        {"{}", "DE E1 B9 AA 00 00 00 00"},
        {"Vector3(1, 2, 3)", "60 C1 63 20 B5 DA B4 02 00 00 80 3F 00 00 00 40 00 00 40 40"},
        {"Color(0.5, 1, 0, 0)", "60 C1 63 20 B8 D6 F6 9C 00 00 80 3F 00 00 00 00 00 00 00 00 00 00 00 3F"},
    };
    for (const auto &[expression, bytes] : cases) {
        SCOPED_TRACE(expression);
        ScriptSerializer serializer;
        const std::string stream = written(expression, serializer);
        EXPECT_EQ(hex(stream), bytes);
        Archive in = file_archive(stream, "value.bin");
        const ScriptVar read = serializer.read_value(in, state());
        // The value has to be the topmost slot, so a reader that leaves a working value above it
        // fails here.
        EXPECT_EQ(read.index, lua_gettop(state()));
        // Values carry no length, so a reader that stops a byte early or late would take the next
        // value's tag from the wrong place.
        EXPECT_EQ(in.position(), stream.size());
        EXPECT_TRUE(equals(read.index, expression));
        lua_settop(state(), 0);
    }
}

// The third text repeats the first and so reuses reference 0, leaving two strings in the table for
// three values. The reference 1 shows the byte order of each width: 01 00 for two bytes, 00 01 00
// for three, where the low 16 bits follow the extra byte, and 01 00 00 00 for four.
TEST_F(SerializerTest, AStringTableCarriesEachTextOnceAsAReferenceOfItsWidth)
{
    const std::pair<int, std::string> cases[] = {
        {2, "E0 FF 5C B4 00 00 E0 FF 5C B4 01 00 E0 FF 5C B4 00 00"},
        {3, "E0 FF 5C B4 00 00 00 E0 FF 5C B4 00 01 00 E0 FF 5C B4 00 00 00"},
        {4, "E0 FF 5C B4 00 00 00 00 E0 FF 5C B4 01 00 00 00 E0 FF 5C B4 00 00 00 00"},
    };
    for (const auto &[width, bytes] : cases) {
        SCOPED_TRACE(width);
        XmlReferenceTable table(width);
        ScriptSerializer serializer;
        serializer.set_string_table(&table);
        std::string stream;
        for (const char *text : {"'ab'", "'cd'", "'ab'"})
            stream += written(text, serializer);
        EXPECT_EQ(hex(stream), bytes);
        ASSERT_EQ(table.size(), 2u);
        EXPECT_EQ(table.string_at(1), "cd");
        // The stream holds references alone, so it can be read back here because the serializer
        // still has the table that was filled while writing.
        Archive in = file_archive(stream, "strings.bin");
        for (const char *text : {"ab", "cd", "ab"})
            EXPECT_EQ(serializer.read_value(in, state()).to_string(), text);
    }
}

// The Lua text is a, a zero byte, b; the b is dropped. Were it written, the reader would end the
// text at the first zero and take 62 00 E0 FF as the next tag, losing the 'x' that follows.
TEST_F(SerializerTest, TextsEndAtTheirFirstZeroByteInEitherForm)
{
    XmlReferenceTable table(2);
    ScriptSerializer with_table;
    with_table.set_string_table(&table);
    ScriptSerializer inline_form;
    const std::string stream = written("'a\\0b'", inline_form) + written("'x'", inline_form);
    EXPECT_EQ(hex(stream), "E0 FF 5C B4 61 00 E0 FF 5C B4 78 00");
    written("'a\\0b'", with_table);
    EXPECT_EQ(table.string_at(0), "a");
    Archive in = file_archive(stream, "texts.bin");
    EXPECT_EQ(inline_form.read_value(in, state()).to_string(), "a");
    EXPECT_EQ(inline_form.read_value(in, state()).to_string(), "x");
}

TEST_F(SerializerTest, NestedTablesSurviveAFileWithAndWithoutAStringTable)
{
    // Mixes list entries with fractional, negative and boolean keys, value types and nested
    // tables. The text 'a' occurs three times, once of them two levels down, for the check that
    // the string table holds it once.
    const std::string data = "{name = 'crate', 'a', 'b', 'a', true, false, [0.5] = 'half', [-7] = 'minus',"
                             " [true] = 'yes', [false] = 'no', at = Vector3(1, -2, 3.5),"
                             " turn = Rotation(30, 20, 10), aim = Polar(2, 45, 90), tint = Color(0.5, 1, 0, 0.25),"
                             " nested = {deeper = {list = {'a', Vector3(0, 0, 0), n = 0.1}, empty = {}}},"
                             " text = 'line\\nnext'}";
    // Width 0 stands for no string table, with the texts inline; the others are reference widths.
    for (const int width : {0, 2, 3, 4}) {
        SCOPED_TRACE(width);
        vko::testing::TempDir dir;
        vko::DiskFileSystem disk(dir.path());
        {
            // The writing half has a block of its own, so its file archive and table are destroyed
            // before the same file is opened for reading. Nothing but the file's bytes carries
            // over.
            ScriptSerializer serializer;
            std::unique_ptr<XmlReferenceTable> table;
            if (width != 0) {
                table = std::make_unique<XmlReferenceTable>(width);
                serializer.set_string_table(table.get());
            }
            // The values go to memory first because writing them is what fills the string table.
            // The table stands ahead of them in the file, so it can be written only once they are
            // done.
            Archive values = writable_archive();
            ASSERT_TRUE(serializer.write_value(values, state(), push(data)));
            // The table comes first in the file, the values after it.
            Archive file = disk.open("save.bin", "w", "", 0);
            if (table)
                table->write(file);
            const std::string bytes = archive_bytes(values);
            file.checked_write(bytes.data(), static_cast<uint32_t>(bytes.size()));
        }
        lua_settop(state(), 0);
        ScriptSerializer serializer;
        // The table is constructed in the inline case too, where it is neither read nor given to
        // the serializer; 2 merely gives it a width.
        XmlReferenceTable table(width == 0 ? 2 : width);
        Archive file = disk.open("save.bin", "r", "", 0);
        if (width != 0) {
            table.read(file);
            serializer.set_string_table(&table);
            size_t copies_of_a = 0;  // once, however often it occurs
            for (size_t i = 0; i < table.size(); ++i)
                copies_of_a += table.string_at(i) == "a" ? 1 : 0;
            EXPECT_EQ(copies_of_a, 1u);
        }
        const ScriptVar read = serializer.read_value(file, state());
        EXPECT_EQ(file.position(), file.size());
        EXPECT_TRUE(equals(read.index, data));
        // Guards the check above: a same() that answered true for any two tables would be caught
        // here.
        EXPECT_FALSE(equals(read.index, "{}"));
        lua_settop(state(), 0);
    }
}

// The second case wraps the number 1 in 200 tables, exactly the limit. The number inside adds no
// level, or the write would fail.
TEST_F(SerializerTest, ValueKeysAndTwoHundredLevelsOfTablesReadBackAsWritten)
{
    const std::pair<const char *, const char *> cases[] = {
        {"{[Vector3(1, 2, 3)] = 'v'}", "local k, v = next(copy) return k == Vector3(1, 2, 3) and v == 'v'"},
        {"(function() local t = 1 for i = 1, 200 do t = {t} end return t end)()",
         "local t, n = copy, 0 while type(t) == 'table' do t, n = t[1], n + 1 end return n == 200 and t == 1"},
    };
    // One serializer serves both cases on purpose worth keeping: a level still counted after the
    // first read would push the second, which uses all 200, over the limit.
    ScriptSerializer serializer;
    for (const auto &[expression, check] : cases) {
        SCOPED_TRACE(expression);
        const std::string stream = written(expression, serializer);
        Archive in = file_archive(stream, "value.bin");
        serializer.read_value(in, state());
        lua_setglobal(state(), "copy");
        EXPECT_EQ(run(check), "true");
    }
}

// Covers a script function, a C function, a coroutine, a bare userdata as a key, an object without
// a writer, and two kinds of excess depth. The table that contains itself is stopped by the depth
// limit, so it logs the same single line as the deep one.
TEST_F(SerializerTest, AValueThatCannotBeWrittenIsLoggedAndTheWholeWriteLeavesNothing)
{
    struct Case {
        const char *expression;
        std::vector<std::string> log;
    };
    // Starts from an empty table and wraps it 200 times, which makes 201 tables, one more than is
    // allowed. The string is a named local because the case keeps just a pointer into it.
    const std::string too_deep =
        "(function() local t = {} for i = 1, " + std::to_string(ScriptSerializer::MAX_DEPTH) +
        " do t = {t} end return t end)()";
    const std::string deep_log = "Cannot serialize a value nested deeper than 200 levels.";
    const Case cases[] = {
        {"{1, 2, function() end, 4, print}", {"Cannot serialize function.", "Context: "}},
        {"{print}", {"Cannot serialize function.", "Context: "}},
        {"{x = {coroutine.create(function() end)}}", {"Cannot serialize object:", "Context: "}},
        {"{[newproxy()] = 1}", {"Cannot serialize object:", "Context: "}},
        {"{crate}", {"Cannot serialize object of type -1329289243"}},
        {too_deep.c_str(), {deep_log}},
        {"(function() local t = {} t.self = t return t end)()", {deep_log}},
    };
    // Has to stay alive through the loop: a handle whose object is gone is written as nil, and the
    // {crate} case would then succeed.
    Crate crate;
    crate.push(state());
    lua_setglobal(state(), "crate");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.expression);
        const size_t lines_before = err_lines().size();
        ScriptSerializer serializer;
        Archive out = writable_archive();
        // Gives the archive earlier content, so a failed write is shown to take back its own bytes
        // and not the ones before them.
        EXPECT_TRUE(serializer.write_value(out, state(), push("'kept'")));
        const std::string before = archive_bytes(out);
        // The failing write must begin after 'kept', at the position that is expected again once
        // it has failed.
        out.set_position(0, 2);
        const int top = lua_gettop(state());
        EXPECT_FALSE(serializer.write_value(out, state(), push(c.expression)));
        // The one extra slot is the value push left there; the failed write itself adds and
        // removes nothing.
        EXPECT_EQ(lua_gettop(state()), top + 1);
        EXPECT_EQ(out.position(), before.size());
        EXPECT_EQ(archive_bytes(out), before);
        const std::vector<std::string> lines = err_lines();
        // Compares the new lines as a whole list, so a failure logged once more at each enclosing
        // table would not pass.
        EXPECT_EQ(std::vector<std::string>(lines.begin() + static_cast<long>(lines_before), lines.end()), c.log);
        // Through pack the same values raise an error. The unwritable ones sit inside a table
        // here; standing directly in the list they would be packed as nil.
        const std::string error = error_of(std::string("return Utility:pack(1, ") + c.expression + ")");
        EXPECT_NE(error.find("pack failed"), std::string::npos) << error;
        lua_settop(state(), 0);
    }
}

TEST_F(SerializerTest, ObjectsTravelThroughTheOwnersWritersAndReaders)
{
    std::map<std::string, Widget *> widgets;
    Widget first("first");
    Widget second("second");
    widgets["first"] = &first;
    widgets["second"] = &second;
    for (Widget *w : {&first, &second}) {
        w->push(state());
        lua_setglobal(state(), w->name.c_str());
    }

    XmlReferenceTable table(2);
    ScriptSerializer serializer;
    serializer.set_string_table(&table);
    // Stores a widget as its name. The name is looked up before anything is pushed, so the index
    // still refers to the widget, and the pop afterwards leaves the stack as the writer found it.
    serializer.object_writers()[Widget::TYPE_ID] = [](ScriptSerializer &s, Archive &out, lua_State *L, int index) {
        lua_pushstring(L, ScriptVar(L, index).to_object<Widget>()->name.c_str());
        s.write_value(out, L, -1);
        lua_pop(L, 1);
    };
    // Copies the name into a std::string before popping it, since Lua may free a string that is no
    // longer on the stack. The pop also keeps to the rule that a reader leaves exactly one value,
    // here the widget's handle.
    serializer.object_readers()[Widget::TYPE_ID] = [&](ScriptSerializer &s, Archive &in, lua_State *L) {
        const std::string name = s.read_value(in, L).to_string();
        lua_pop(L, 1);
        widgets.at(name)->push(L);
        return ScriptVar(L);
    };
    const std::string data = "{a = first, b = {second, first}, n = 3}";
    const std::string stream = written(data, serializer);
    // Shows the order in the stream: object tag, class type id, then directly the tag of the
    // string the writer wrote, with no length between them.
    EXPECT_NE(stream.find(OBJECT + u32(Widget::TYPE_ID) + STRING), std::string::npos);
    Archive in = file_archive(stream, "objects.bin");
    EXPECT_TRUE(equals(serializer.read_value(in, state()).index, data));

    // A writer's own write that fails fails the write it belongs to.
    serializer.object_writers()[Widget::TYPE_ID] = [](ScriptSerializer &s, Archive &out, lua_State *L, int) {
        // The writer returns nothing and ignores the false from write_value, yet the outer write
        // must answer false. It can do so because nested writes join the write in progress, which
        // also takes back what was already appended, leaving a size of 0.
        lua_pushcfunction(L, [](lua_State *) { return 0; });
        s.write_value(out, L, -1);
        lua_pop(L, 1);
    };
    Archive out = writable_archive();
    EXPECT_FALSE(serializer.write_value(out, state(), push(data)));
    EXPECT_EQ(out.size(), 0u);
}

// Objects count as levels just as tables do. The writer hands its own object back to write_value,
// so only the depth limit ends the recursion.
TEST_F(SerializerTest, WritersAndReadersThatRecurseStopAtTheDeepestLevel)
{
    Widget widget("itself");
    widget.push(state());
    lua_setglobal(state(), "itself");
    ScriptSerializer serializer;
    serializer.object_writers()[Widget::TYPE_ID] = [](ScriptSerializer &s, Archive &out, lua_State *L, int index) {
        s.write_value(out, L, index);  // the object again, without end
    };
    serializer.object_readers()[Widget::TYPE_ID] = [](ScriptSerializer &s, Archive &in, lua_State *L) {
        return s.read_value(in, L);
    };
    Archive out = writable_archive();
    EXPECT_FALSE(serializer.write_value(out, state(), push("itself")));
    EXPECT_EQ(out.size(), 0u);
    EXPECT_EQ(err_lines().back(), "Cannot serialize a value nested deeper than 200 levels.");

    const std::string object = OBJECT + u32(Widget::TYPE_ID);
    // Each object is a tag and a type id whose reader reads the next value. 200 of them around the
    // number 7 are accepted and yield 7; one more raises the error. The number at the centre is
    // not a level.
    Archive within = file_archive(repeat(object, 200) + NUMBER + f32(7), "objects.bin");
    EXPECT_EQ(lua_tonumber(state(), serializer.read_value(within, state()).index), 7.0f);
    Archive beyond = file_archive(repeat(object, 201) + NUMBER + f32(7), "objects.bin");
    const std::string message = vko::testing::message_of([&] { serializer.read_value(beyond, state()); });
    EXPECT_EQ(message, "[ScriptSerializer] Values nested deeper than 200 levels");
}

// Destroying the widget leaves the script's handle in the global. Inside a table the pair is kept:
// the count stays 1 and the value is a nil tag, so the count agrees with the pairs that follow.
// Nothing is logged, unlike for a value that cannot be written.
TEST_F(SerializerTest, AHandleWhoseObjectIsGoneIsWrittenAsNil)
{
    auto widget = std::make_unique<Widget>("gone");
    widget->push(state());
    lua_setglobal(state(), "gone");
    widget.reset();
    ScriptSerializer serializer;
    const size_t lines_before = err_lines().size();
    EXPECT_EQ(hex(written("gone", serializer)), "D0 38 24 85");
    EXPECT_EQ(hex(written("{gone}", serializer)), "DE E1 B9 AA 01 00 00 00 8A 24 BC B1 00 00 80 3F D0 38 24 85");
    EXPECT_EQ(err_lines().size(), lines_before);
}

TEST_F(SerializerTest, AFixedArchiveTooSmallRaisesItsErrorAndKeepsItsBytes)
{
    ScriptSerializer serializer;
    // The text 'ab' takes 7 bytes, a 4-byte tag, two letters and the zero, against the 6 given
    // here. The tag alone would fit, so the empty store shows that no partial value is left
    // behind. This failure raises the archive's error where an unwritable value answers false.
    Archive fixed("fixed", new vko::MemoryDataStore(), 0, 6, false);
    EXPECT_EQ(vko::testing::message_of([&] { serializer.write_value(fixed, state(), push("'ab'")); }),
              "Archive::checked_write() Attempt to write past end of archive 'fixed'");
    EXPECT_EQ(fixed.position(), 0u);
    EXPECT_EQ(fixed.store()->size(), 0u);
}

TEST_F(SerializerTest, OddButValidStreamsReadAsTheFormatDefines)
{
    struct Case {
        const char *name;
        std::string bytes;
        const char *expected;  // compared with same()
        // Bytes the read must use up. 0 means the whole stream, and then the result is only
        // checked to be a table.
        size_t consumed;
    };
    // An unknown tag yields nil after its own 4 bytes, and an object without a reader after 8, so
    // what follows is left unread. A pair with a nil or NaN key, which a Lua table cannot hold, is
    // read in full and dropped: in "nil key" the first pair goes and the second gives {2}, after 4
    // + 4 + 12 + 16 = 36 bytes.
    const Case cases[] = {
        {"unknown tag", u32(0x12345678) + NUMBER + f32(2), "nil", 4},
        {"object without a reader", OBJECT + u32(0x7E570001) + NUMBER + f32(2), "nil", 8},
        {"boolean byte 2", u32(ScriptSerializer::BOOLEAN_TAG) + "\x02", "true", 5},
        {"negative count", TABLE + u32(0xFFFFFFFF), "{}", 8},
        {"nil key", TABLE + u32(2) + NIL + NUMBER + f32(1) + NUMBER + f32(1) + NUMBER + f32(2), "{2}", 36},
        {"NaN key", TABLE + u32(2) + NUMBER + u32(0x7FC00000) + NIL + NUMBER + f32(1) + NIL, "{}", 32},
        {"200 tables", nested_tables(200), "nil", 0},
    };
    ScriptSerializer serializer;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Archive in = file_archive(c.bytes, "odd.bin");
        const ScriptVar read = serializer.read_value(in, state());
        EXPECT_EQ(in.position(), c.consumed != 0 ? c.consumed : c.bytes.size());
        if (c.consumed == 0)
            EXPECT_TRUE(read.is_table());
        else
            EXPECT_TRUE(equals(read.index, c.expected));
        lua_settop(state(), 0);
    }
}

// A pair needs at least 8 bytes, two tags, so 3 pairs need 24 and are refused when 16 remain,
// before any pair is read. "pair cut short" passes that check with 14 bytes for one pair and fails
// later, inside the second number, when a table and a key are already on the stack.
TEST_F(SerializerTest, BadStreamsFailCleanlyWithTheStackAsItWas)
{
    struct Case {
        const char *name;
        std::string bytes;
        std::string error;
    };
    const Case cases[] = {
        {"huge count", TABLE + u32(0x7FFFFFFF), "[ScriptSerializer] A table of 2147483647 pairs in 0 bytes"},
        {"count beyond the bytes", TABLE + u32(3) + repeat(NIL, 4), "[ScriptSerializer] A table of 3 pairs in 16 bytes"},
        {"201 tables", nested_tables(201), "[ScriptSerializer] Values nested deeper than 200 levels"},
        {"unknown value type", VALUE + u32(0x12345678) + repeat(f32(0), 3),
         "[ScriptSerializer] Unknown value type id 0x12345678"},
        {"value cut short", VALUE + u32(0x02B4DAB5) + f32(1) + f32(2), "Attempt to read past end of archive"},
        {"text without its end", STRING + "abc", "Attempt to read past end of archive"},
        {"number cut short", NUMBER + std::string("\0\0", 2), "Attempt to read past end of archive"},
        {"tag cut short", std::string("\xD0\x38", 2), "Attempt to read past end of archive"},
        {"pair cut short", TABLE + u32(1) + NUMBER + f32(1) + NUMBER + std::string("\0\0", 2),
         "Attempt to read past end of archive"},
        {"string reference", TABLE + u32(1) + STRING + std::string("\5\0", 2) + NIL, "beyond the table's 2 strings"},
    };
    // Two strings make 0 and 1 the valid references; the stream asks for 5.
    XmlReferenceTable table(2);
    table.index("x");
    table.index("y");
    // A value already on the stack before each read: a height of 1 afterwards means the failed
    // read neither left something behind nor removed what was not its own.
    lua_pushstring(state(), "below");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ScriptSerializer serializer;
        if (std::string(c.name) == "string reference")
            serializer.set_string_table(&table);
        Archive in = file_archive(c.bytes, "bad.bin");
        const std::string message = vko::testing::message_of([&] { serializer.read_value(in, state()); });
        EXPECT_NE(message.find(c.error), std::string::npos) << message;
        EXPECT_EQ(lua_gettop(state()), 1);
        // The same bytes through unpack: a script error, nothing pushed.
        lua_pushlstring(state(), c.bytes.data(), c.bytes.size());
        lua_setglobal(state(), "bytes");
        // Unpack works without a string table, so the reference case would be read there as inline
        // text and prove nothing about references.
        if (serializer.string_table() == nullptr) {
            const std::string error = error_of("return Utility:unpack(bytes)");
            EXPECT_NE(error.find("unpack failed"), std::string::npos) << error;
        }
    }
}

// Includes length 0: an empty stream is an error and not nil. The cuts fall inside tags, counts,
// texts and floats as well as between values, where the missing pairs must still be noticed.
TEST_F(SerializerTest, EveryTruncationOfAStreamFails)
{
    ScriptSerializer serializer;
    const std::string stream =
        written("{1, 'two', {three = Vector3(3, 3, 3), [true] = false}, Rotation(1, 2, 3)}", serializer);
    for (size_t length = 0; length < stream.size(); ++length) {
        SCOPED_TRACE(length);
        Archive in = file_archive(stream.substr(0, length), "cut.bin");
        // Caught by the common base because a cut may surface as a SerializerError, for a count
        // that no longer fits, or as the archive's own error.
        EXPECT_THROW(serializer.read_value(in, state()), std::exception);
        EXPECT_EQ(lua_gettop(state()), 0);
    }
}

// The packed values follow one another with no count: 1, nil and 'x' take 8 + 4 + 6 = 18 bytes,
// and packing nothing gives the empty string, which unpacks to no values. A nil still counts as a
// value, hence the checks with select('#').
TEST_F(SerializerTest, PackAndUnpackCarryAListOfValuesAsOneString)
{
    const std::pair<const char *, const char *> cases[] = {
        {"return select('#', Utility:unpack(Utility:pack()))", "0"},
        {"return Utility:pack()", ""},
        {"return #Utility:pack(1, nil, 'x')", "18"},
        {"local a, b, c, d = Utility:unpack(Utility:pack(1, nil, 'x', {y = true}))\n"
         "return a == 1 and b == nil and c == 'x' and d.y == true",
         "true"},
        {"local t = {p = Vector3(1, 2, 3), list = {'a', 'b'}}\n"
         "return same(t, Utility:unpack(Utility:pack(t)))",
         "true"},
        // A value of its own that cannot be written stands as nil; the rest
        // of the list reads back.
        {"local a, b, c = Utility:unpack(Utility:pack(1, function() end, 'x'))\n"
         "return a == 1 and b == nil and c == 'x'",
         "true"},
        {"return select('#', Utility:unpack(Utility:pack(print, coroutine.create(function() end), newproxy())))", "3"},
        {"return Utility:pack(print) == Utility:pack(nil)", "true"},
    };
    expect_results(cases);
    // The 3000 nil tags are each valid on their own; the list fails for its length. In the last
    // case the function is inside a table, so the whole pack fails, while a function standing
    // directly in the list becomes nil.
    const std::pair<const char *, const char *> failures[] = {
        {"return Utility:unpack({})", "unpack failed"},
        {"return Utility:unpack(string.rep(Utility:pack(nil), 3000))", "unpack failed"},
        {"return Utility:pack(1, {function() end})", "pack failed"},
    };
    expect_errors(failures);
}

// Becoming nil does not make the loss silent: the log gets the same two lines as a write that
// fails.
TEST_F(SerializerTest, PackLogsAFunctionItWritesAsNil)
{
    const size_t lines_before = err_lines().size();
    run("return Utility:pack(function() end)");
    const std::vector<std::string> lines = err_lines();
    const std::vector<std::string> expected = {"Cannot serialize function.", "Context: "};
    EXPECT_EQ(std::vector<std::string>(lines.begin() + static_cast<long>(lines_before), lines.end()), expected);
}

} // namespace
