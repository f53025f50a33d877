// The ranking boards of the board file: what a board takes from its
// template, the entries that are left out, and the script methods board
// and get_error over them.

#include "network/scoreboardmanager.h"

#include "tests/support/diskvfs.h"
#include "tests/support/scripttesting.h"
#include "veskox/script/scripthost.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using Settings = std::vector<std::pair<std::string, std::string>>;

// The boards cover a template taken unchanged, one with a setting replaced and another added, the
// highest id allowed, and a board with neither template nor settings.
const char *const BOARDS = R"(<scoreboard>
  <template name="fastest" sort="ascending" ranks="100"/>
  <template name="highest" sort="descending"/>
  <scoreboards>
    <board name="track_1" id="1" template="fastest"/>
    <board name="track_2" id="2" template="fastest" ranks="10" laps="3"/>
    <board name="arena" id="16777215" template="highest"/>
    <board name="plain" id="0"/>
  </scoreboards>
</scoreboard>
)";

class RankingBoards : public vko::testing::ScriptTest {
protected:
    // The manager over a board file of that text.
    std::unique_ptr<vko::ScoreBoardManager> load(const std::string &text)
    {
        // The file has to be written before the manager is made, because the constructor loads it.
        // The path here has forward slashes while BOARDS_FILE has backslashes, so each test that
        // loads also relies on load converting them.
        disk.dir.write("data/settings/scoreboards.xml", text);
        return std::make_unique<vko::ScoreBoardManager>();
    }

    vko::testing::DiskVFS disk;
};

TEST_F(RankingBoards, ABoardTakesItsTemplatesSettingsThenItsOwn)
{
    const auto manager = load(BOARDS);
    struct Case {
        const char *name;
        int32_t id;
        const char *layout;
        // Compared as a vector, so the order counts as well: track_2 must keep ranks in second
        // place, with its own 10 instead of the template's 100, and laps after it.
        Settings settings;
    } cases[] = {
        {"track_1", 1, "fastest", {{"sort", "ascending"}, {"ranks", "100"}}},
        {"track_2", 2, "fastest", {{"sort", "ascending"}, {"ranks", "10"}, {"laps", "3"}}},
        {"arena", 16777215, "highest", {{"sort", "descending"}}},
        {"plain", 0, "", {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const vko::RankingBoard *board = manager->board(c.name);
        // A fatal check, since the lines after it dereference the board.
        ASSERT_NE(board, nullptr);
        EXPECT_EQ(board->name, c.name);
        EXPECT_EQ(board->id, c.id);
        EXPECT_EQ(board->layout, c.layout);
        EXPECT_EQ(board->settings, c.settings);
    }
    // Four boards, with the two templates not counted among them.
    EXPECT_EQ(manager->size(), 4u);
    // This has to precede the lookup of "fastest", which sets the error. It also shows that the
    // four successful lookups set none.
    EXPECT_EQ(manager->error(), "");
    EXPECT_EQ(manager->board("fastest"), nullptr) << "a template is no board";
    EXPECT_EQ(manager->error(), "no ranking board fastest");
    // The log names the file with the backslashes of BOARDS_FILE, not the converted path.
    EXPECT_EQ(environment.count_lines_starting("INF|[NPScoreRanking] Initialized with data\\settings\\scoreboards.xml"),
              1u);
}

// An entry that fails its checks is left out with one line naming the file,
// its line and what is wrong; the others load.
TEST_F(RankingBoards, EntriesThatFailTheirChecksAreLeftOut)
{
    // Each entry breaks one rule. The ids cover different ways to fail: an empty text, eight
    // digits that exceed the bound by one, a sign, and a digit followed by a letter.
    struct Case {
        const char *what;
        std::string entry;   // the third line of the file
        std::string error;
    } cases[] = {
        {"a template without a name", "<template sort=\"up\"/>", "a template without a name"},
        {"a template named twice", "<template name=\"t\"/>", "template t named twice"},
        {"a board without a name", "<scoreboards><board id=\"3\"/></scoreboards>", "a board without a name"},
        {"a board named twice", "<scoreboards><board name=\"kept\" id=\"3\"/></scoreboards>",
         "board kept named twice"},
        {"a board without an id", "<scoreboards><board name=\"b\"/></scoreboards>",
         "board b: the id \"\" is no number from 0 to 16777215"},
        {"an id past the bound", "<scoreboards><board name=\"b\" id=\"16777216\"/></scoreboards>",
         "board b: the id \"16777216\" is no number from 0 to 16777215"},
        {"a negative id", "<scoreboards><board name=\"b\" id=\"-1\"/></scoreboards>",
         "board b: the id \"-1\" is no number from 0 to 16777215"},
        {"an id that is no number", "<scoreboards><board name=\"b\" id=\"4x\"/></scoreboards>",
         "board b: the id \"4x\" is no number from 0 to 16777215"},
        {"an unknown template", "<scoreboards><board name=\"b\" id=\"3\" template=\"none\"/></scoreboards>",
         "board b names the unknown template none"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // The logged lines add up over the cases of this test, so the total is compared with its
        // value before the load.
        const size_t before = environment.count_lines_starting("ERR|[NPScoreRanking] ");
        const auto manager = load("<scoreboard>\n<template name=\"t\"/><scoreboards><board name=\"kept\" id=\"1\"/>"
                                  "</scoreboards>\n" +
                                  c.entry + "\n</scoreboard>");
        const std::string expected = "data\\settings\\scoreboards.xml:3: " + c.error;
        // The error is checked before the lookup of "b" below, which replaces it with its own
        // message.
        EXPECT_EQ(manager->error(), expected);
        EXPECT_EQ(environment.count_lines_starting("ERR|[NPScoreRanking] " + expected), 1u);
        // Exactly one more line: a refused entry is reported once and causes no further refusals.
        EXPECT_EQ(environment.count_lines_starting("ERR|[NPScoreRanking] "), before + 1);
        // In the case that names kept twice, this shows that the refusal does not remove the first
        // board.
        EXPECT_NE(manager->board("kept"), nullptr);
        EXPECT_EQ(manager->board("b"), nullptr);
    }
}

TEST_F(RankingBoards, FilesWithoutBoardsLoadNone)
{
    // Where there is a text, it holds a board "a" that would be valid in its proper place, so a
    // size of 0 comes from the surroundings and not from the entry.
    struct Case {
        const char *what;
        // The case without a file has to run first: the cases share one disk, and the first call
        // of load leaves a file on it.
        const char *text;   // null: no file
    } cases[] = {
        {"no file", nullptr},
        {"another root", "<boards><scoreboards><board name=\"a\" id=\"1\"/></scoreboards></boards>"},
        {"boards outside their list", "<scoreboard><board name=\"a\" id=\"1\"/></scoreboard>"},
        {"a file that does not parse", "<scoreboard><scoreboards><board name=\"a\" id=\"1\"/>"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const auto manager = c.text ? load(c.text) : std::make_unique<vko::ScoreBoardManager>();
        EXPECT_EQ(manager->size(), 0u);
        // A lookup in a manager without boards answers null like any other miss.
        EXPECT_EQ(manager->board("a"), nullptr);
    }
}

TEST_F(RankingBoards, ScriptsGetBoardsTheyOwnAndTheLastError)
{
    const auto manager = load(BOARDS);
    auto host = std::make_unique<vko::ScriptHost>(vko::ScriptHost::Settings{});
    host->start_program([&](vko::LuaInterpreter &main) {
        // The manager is made global under the name ScoreBoard, through which the scripts below
        // reach it.
        manager->push(main.state());
        main.set_global("ScoreBoard");
    });
    const auto run = [&](const std::string &code) { return vko::testing::run(host->main(), code.c_str()); };
    // The cases share one manager and run in order. The empty error must be read before the lookup
    // of 'nowhere', and the last case relies on that miss: finding 'arena' does not clear the
    // error. Two lookups of track_1 compare unequal because each makes an object of its own.
    struct Case {
        const char *code;
        const char *answer;
    } cases[] = {
        {"return ScoreBoard:get_error()", ""},
        {"local b = ScoreBoard:board('track_2') return b:name() .. ' ' .. b:id() .. ' ' .. b:template()",
         "track_2 2 fastest"},
        {"local s = ScoreBoard:board('track_2'):settings() return s.sort .. ' ' .. s.ranks .. ' ' .. s.laps",
         "ascending 10 3"},
        {"return ScoreBoard:board('arena'):id()", "16777215"},
        {"return ScoreBoard:board('plain'):template() == '' and next(ScoreBoard:board('plain'):settings()) == nil",
         "true"},
        {"return ScoreBoard:board('track_1').type_name", "ScriptRankingBoard"},
        {"return ScoreBoard:board('track_1') ~= ScoreBoard:board('track_1')", "true"},
        {"return tostring(ScoreBoard:board('nowhere')) .. ' ' .. ScoreBoard:get_error()",
         "nil no ranking board nowhere"},
        {"ScoreBoard:board('arena') return ScoreBoard:get_error()", "no ranking board nowhere"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.code);
        EXPECT_EQ(run(c.code), c.answer);
    }
    host.reset();   // the boards die with their handles; the leak check of the sanitizer build sees the rest
}

} // namespace
