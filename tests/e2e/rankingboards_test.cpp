// The ranking boards of the board file through the server: the global
// ScoreBoard hands out boards by name and keeps the last ranking error.

#include "harness.h"
#include "startuptree.h"

#include <gtest/gtest.h>

#include <string>

namespace {

const char *const BOARDS = R"(<scoreboard>
  <template name="fastest" sort="ascending" ranks="100"/>
  <scoreboards>
    <board name="track" id="7" template="fastest" laps="3"/>
    <board name="broken" id="x"/>
  </scoreboards>
</scoreboard>
)";

// The order of the calls matters, since the last error is what get_error() returns: it is read
// once before the failed lookup, when it still holds the board file's error, and again after it.
// Lua evaluates arguments from left to right, so in the 'unknown' line the lookup of 'nowhere' has
// already replaced the message.
const char *const PROGRAM = R"(
function init()
    show('manager', class_of(ScoreBoard))
    show('error at start', ScoreBoard:get_error())
    local board = ScoreBoard:board('track')
    show('board', class_of(board))
    local settings = board:settings()
    show('track', board:name(), board:id(), board:template(), settings.sort, settings.ranks, settings.laps)
    show('unknown', ScoreBoard:board('nowhere'), ScoreBoard:get_error())
end
)";

TEST(RankingBoards, ScriptsReadTheBoardsOfTheBoardFile)
{
    vko_e2e::StartupTree tree;
    tree.add_application_data();
    tree.tree.write("data/settings/scoreboards.xml", BOARDS);
    tree.tree.write(vko_e2e::BOOT_PROGRAM, std::string(vko_e2e::SHOW_ANSWERS) + vko_e2e::CLASS_OF + PROGRAM +
                                               vko_e2e::QUIT_AFTER_FIRST_FRAME);
    const vko_e2e::ServerRun run = tree.run(VKO_SERVER_BINARY, {});
    ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
    vko_e2e::expect_in_order(
        run.out, {"[NPScoreRanking] Initialized with data\\settings\\scoreboards.xml\n",
                  "manager = ScoreBoardManager, userdata: 0xc8c36acf, true, board get_error\n",
                  "error at start = data\\settings\\scoreboards.xml:5: board broken: the id \"x\" is no number from 0 "
                  "to 16777215\n",
                  "board = ScriptRankingBoard, userdata: 0xc8c48abd, true, id name settings template\n",
                  "track = track, 7, fastest, ascending, 100, 3\n", "unknown = nil, no ranking board nowhere\n"});
    // The error that scripts read is also logged to stderr, while the exit code of 0 shows that
    // one bad board does not stop the run.
    EXPECT_NE(run.err.find("ERR\t[NPScoreRanking] data\\settings\\scoreboards.xml:5: board broken"),
              std::string::npos)
        << run.err;
}

} // namespace
