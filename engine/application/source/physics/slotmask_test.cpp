/*
 * Tests the slot mask first as a plain C++ value, then through Lua scripts and an archive. The
 * plain tests cover the split into two words, the range check, the set operations and the text
 * forms. The script tests share a fixture that starts a script host for each test and runs short
 * chunks in its main interpreter. Both sides expect the same range error text, since the script
 * side passes the engine's message on.
 */
#include "physics/slotmask.h"

#include "veskox/files/archive.h"
#include "veskox/script/scripthost.h"
#include "veskox/script/variant.h"
#include "veskox/utility/error.h"
#include "tests/support/scripttesting.h"

#include "lauxlib.h"
#include "lua.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace {

using vko::SlotMask;

// Returns the message so that a test can compare all of it, or "nothing" if the call raised no
// error. The parameter is a plain function pointer, so the lambdas cannot capture and each builds
// its own mask.
std::string raised_by(void (*call)())
{
    try {
        call();
    } catch (const vko::ErrorWithCStack &error) {
        return error.what();
    }
    return "nothing";
}

TEST(SlotMask, SlotsLiveInTwoWords)
{
    struct Case {
        int slot;
        // The cases sit on both sides of the word boundary: slot 31 is the top bit of word 0 and
        // slot 32 the lowest bit of word 1.
        uint32_t word0, word1;
    } cases[] = {{0, 1, 0}, {31, 0x80000000u, 0}, {32, 0, 1}, {63, 0, 0x80000000u}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.slot);
        SlotMask mask(c.slot);
        EXPECT_EQ(mask.word(0), c.word0);
        EXPECT_EQ(mask.word(1), c.word1);
        EXPECT_TRUE(mask.test(c.slot));
        mask.clear(c.slot);
        EXPECT_EQ(mask, SlotMask());
    }
}

TEST(SlotMask, SlotsOutOfRangeRaiseAndChangeNothing)
{
    const std::string check = "slotmask:29 bit < NUM_SLOTS ";
    EXPECT_EQ(raised_by([] { SlotMask mask; mask.set(64); }), check);
    // As an unsigned number -1 is far above 63, so one comparison catches both ends of the range.
    EXPECT_EQ(raised_by([] { SlotMask mask; mask.set(-1); }), check);
    EXPECT_EQ(raised_by([] { (void)SlotMask().test(64); }), check);
    EXPECT_EQ(raised_by([] { SlotMask(70); }), check);
    // Slot 1 is accepted before 64 raises, but the half-filled mask is local to parse and is never
    // returned.
    EXPECT_EQ(raised_by([] { SlotMask::parse("1 64", SlotMask()); }), check);
    SlotMask mask(5);
    // The check comes before the write, so slot 5 is still set afterwards.
    EXPECT_THROW(mask.clear(100), vko::ErrorWithCStack);
    EXPECT_EQ(mask, SlotMask(5));
}

TEST(SlotMask, SetOperationsAndTextForms)
{
    // The masks hold {1, 40} and {40, 2}. They share 40, a - b leaves 1, and the union is listed
    // in ascending order, not in the order of setting.
    const SlotMask a = SlotMask(1) | SlotMask(40);
    const SlotMask b = SlotMask(40) | SlotMask(2);
    EXPECT_EQ(a & b, SlotMask(40));
    EXPECT_EQ(a - b, SlotMask(1));
    EXPECT_EQ((a | b).to_string(), "1 2 40");
    // The empty and the full mask both give the empty text, so the text alone cannot tell them
    // apart. Taking out slot 63 is enough to get a list again.
    struct Case {
        SlotMask mask;
        const char *text;
    } cases[] = {
        {SlotMask(0) | SlotMask(33), "0 33"},
        {SlotMask(), ""},
        {SlotMask::all(), ""},
        {SlotMask::all() - SlotMask(63), "0 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20 21 22 23 24 25 26 27 28 "
                                         "29 30 31 32 33 34 35 36 37 38 39 40 41 42 43 44 45 46 47 48 49 50 51 52 53 "
                                         "54 55 56 57 58 59 60 61 62"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(c.mask.to_string(), c.text);
    }
}

TEST(SlotMask, ParsesTheSettingsForm)
{
    // Slot 7 appears in no other expected value, so a result of 7 can only be the default. It is
    // used when the text holds no words; "wood" is a word and reads as slot 0.
    const SlotMask fallback(7);
    struct Case {
        const char *text;
        SlotMask expected;
    } cases[] = {
        {"", fallback},
        {"    ", fallback},
        {"  1   2 ", SlotMask(1) | SlotMask(2)},
        {"wood", SlotMask(0)},
        {"63", SlotMask(63)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(SlotMask::parse(c.text, fallback), c.expected);
    }
}

class SlotMaskScripts : public vko::testing::ScriptTest {
protected:
    void SetUp() override
    {
        SlotMask registered;
        // Set up anew for each test, so globals left by one test do not reach the next. The script
        // helpers below use this host, so they work only after SetUp.
        host = std::make_unique<vko::ScriptHost>(vko::ScriptHost::Settings{});
        host->start_program([](vko::LuaInterpreter &) {});
    }
    std::string run(const char *code) { return vko::testing::run(host->main(), code); }
    // The error a chunk raised, or "none".
    std::string error_of(const std::string &code) { return vko::testing::error_of(host->main().state(), code); }
    std::unique_ptr<vko::ScriptHost> host;
};

TEST_F(SlotMaskScripts, CallsAddAndSubtractAsScriptsWriteThem)
{
    // Tables are walked to any depth within the limit: {SlotMask(40), {1}} takes 40 and 1 from {1,
    // 2, 40} and leaves 2. The fraction 2.9 is cut to 2, the string '7' is converted by Lua, and m
    // + 5 gives a new mask while m keeps only slot 4.
    struct Case {
        const char *code, *answer;
    } cases[] = {
        {"return tostring(SlotMask(1, 5))", "[SlotMask 1 5]"},
        {"return tostring(SlotMask())", "[SlotMask ]"},
        {"return SlotMask(1, 5):tostring()", "[SlotMask 1 5]"},
        {"return tostring(SlotMask(3) + {1, {2}, SlotMask(40)})", "[SlotMask 1 2 3 40]"},
        {"return tostring(SlotMask(3) - 3)", "[SlotMask ]"},
        {"return tostring(SlotMask(1, 2, 40) - {SlotMask(40), {1}})", "[SlotMask 2]"},
        {"return tostring(SlotMask(2.9))", "[SlotMask 2]"},
        {"return tostring(SlotMask('7'))", "[SlotMask 7]"},
        {"local m = SlotMask(4); local n = m + 5; return tostring(m) .. tostring(n)", "[SlotMask 4][SlotMask 4 5]"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.code);
        EXPECT_EQ(run(c.code), c.answer);
    }
}

TEST_F(SlotMaskScripts, SlotsOutOfRangeAreScriptErrors)
{
    // 0/0 is NaN, which fails every comparison, and 1/0 is infinite, so both are refused before
    // the conversion to int. The 70 is found two tables deep.
    const char *const calls[] = {
        "SlotMask(64)", "SlotMask(-1)", "SlotMask(0/0)", "SlotMask(1/0)", "SlotMask({{70}})", "SlotMask(1) + 64",
        "SlotMask(1) - -2",
        // a table that holds itself ends in an error, not a blown stack
        "local t = {}; t[1] = t; SlotMask(t)",
    };
    for (const char *call : calls) {
        SCOPED_TRACE(call);
        EXPECT_NE(error_of(call), "none");
    }
    // The text is the engine's message exactly, with no script position in front, because it is
    // raised with lua_error and not luaL_error.
    EXPECT_EQ(error_of("SlotMask(64)"), "slotmask:29 bit < NUM_SLOTS ");
}

// Functions with trailing slot arguments read them from the call's stack.
TEST_F(SlotMaskScripts, TrailingArgumentsSelectEverySlotWhenOmitted)
{
    lua_State *L = host->main().state();
    const int top = lua_gettop(L);
    lua_pushstring(L, "self");
    // The only value pushed is at top + 1, so a range from top + 2 to top + 1 is empty, as in a
    // call that names no slots.
    EXPECT_EQ(SlotMask::from_script_args(L, top + 2, top + 1), SlotMask::all());
    lua_pushnumber(L, 3);
    lua_pushnumber(L, 33);
    EXPECT_EQ(SlotMask::from_script_args(L, top + 2, top + 3), SlotMask(3) | SlotMask(33));
    // Negative indices count from the stack top: with three values pushed, -2 and -1 are top + 2
    // and top + 3, the numbers 3 and 33.
    EXPECT_EQ(SlotMask::from_script_args(L, -2, -1), SlotMask(3) | SlotMask(33));
    EXPECT_EQ(SlotMask::from_script_args(L, -1, -1), SlotMask(33));
    lua_settop(L, top);
}

// A script value of two words, read back through a variant as a copy, and
// written to an archive as those words.
TEST_F(SlotMaskScripts, AValueOfTwoWords)
{
    lua_State *L = host->main().state();
    // Each hex digit covers four slots, starting from the right: the 8 of the first word is slot 3
    // and the 7 next to it slots 4 to 6. The second word starts at slot 32, and its last digit 0
    // leaves 32 to 35 unset.
    vko::SlotMask(0x12345678, 0x9ABCDEF0).push(L);
    host->main().set_global("mask");
    EXPECT_EQ(run("return SlotMask.script_value and SlotMask.type_name .. tostring(mask)"),
              "SlotMask[SlotMask 3 4 5 6 9 10 12 14 18 20 21 25 28 36 37 38 39 41 42 43 44 46 47 50 51 52 53 55 57 59 "
              "60 63]");
    // Lua prints the type id as a pointer, so the digits are those of TYPE_ID.
    EXPECT_EQ(run("return tostring(SlotMask.type_id)"), "userdata: 0x362752e8");
    // Read back through a variant, it is an independent copy.
    lua_getglobal(L, "mask");
    const vko::Variant read(L, -1);
    // Popped before the variant is looked at, so what follows cannot lean on the stack slot.
    lua_pop(L, 1);
    // Stops the test here if the kind is wrong, before the pointer below is used.
    ASSERT_EQ(read.kind(), vko::Variant::VALUE);
    const vko::SlotMask *copy = read.as_value<vko::SlotMask>();
    EXPECT_EQ(*copy, vko::SlotMask(0x12345678, 0x9ABCDEF0));
    EXPECT_EQ(copy->type_id(), 0x362752E8u);

    // Its archive form is the two words, first word first.
    vko::Archive archive("mask", new vko::MemoryDataStore(), 0, 0, true);
    copy->write(archive);
    EXPECT_EQ(archive.size(), 8u);
    // Writing left the position at the end, so it has to go back to the start before each read.
    archive.set_position(0, 0);
    uint32_t words[2] = {};
    // Written as two pieces of 4 bytes and read as one of 8, which shows that nothing lies between
    // the words.
    archive.checked_read(words, 8);
    EXPECT_EQ(words[0], 0x12345678u);
    EXPECT_EQ(words[1], 0x9ABCDEF0u);
    archive.set_position(0, 0);
    vko::SlotMask back;
    back.read(archive);
    EXPECT_EQ(back, *copy);
}

} // namespace
