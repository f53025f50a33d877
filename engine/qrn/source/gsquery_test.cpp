/*
 * Exercises the three query kinds, partly against a loopback game server or a closed port and
 * partly by calling the Steam callbacks directly. The fixture's listener records each finished
 * query in order, so the tests can check both how many answers came and from which query. Answers
 * arrive while the test pumps, so a test starts its queries, pumps, and then looks at the record.
 */
#include "qrn/gsquery.h"

#include "tests/support/loopbackgameserver.h"
#include "tests/support/scripttesting.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using vko::testing::LOOPBACK;
using vko::testing::pump_later;
using vko::testing::pump_until;

// Keeps bare pointers in order of completion; a query told twice would appear twice, which is how
// the tests notice a surplus answer.
struct Finished : qrn::GSQuery::Listener {
    std::vector<qrn::GSQuery *> queries;
    void on_query_done(qrn::GSQuery *query) override { queries.push_back(query); }
};

class GameServerQueries : public vko::testing::ScriptTest {
protected:
    vko::testing::PlatformSettings settings;
    vko::testing::LoopbackGameServer server;
    Finished finished;
};

// The three kinds against the loopback server: each tells its listener once,
// with what it asked.
TEST_F(GameServerQueries, EachKindAnswersWhatItAsks)
{
    ASSERT_TRUE(server.started);
    qrn::GSQueryPing ping(7, &finished);
    qrn::GSQueryServerData rules(7, &finished);
    qrn::GSQueryPlayers players(7, &finished);
    EXPECT_EQ(ping.kind(), qrn::GSQuery::PING);
    EXPECT_EQ(rules.kind(), qrn::GSQuery::SERVER_DATA);
    EXPECT_EQ(players.kind(), qrn::GSQuery::PLAYERS);
    for (qrn::GSQuery *q : std::vector<qrn::GSQuery *>{&ping, &rules, &players}) {
        // Nothing has been pumped yet, so the query must still be pending with a live handle.
        q->run(LOOPBACK, server.port);
        EXPECT_NE(q->handle(), HSERVERQUERY_INVALID);
        EXPECT_FALSE(q->done());
    }
    // Waits for the count alone, as the three answers may come in a different order from the
    // starts.
    ASSERT_TRUE(pump_until([&] { return finished.queries.size() == 3; }));
    for (qrn::GSQuery *q : std::vector<qrn::GSQuery *>{&ping, &rules, &players}) {
        EXPECT_TRUE(q->done());
        EXPECT_FALSE(q->failed());
        // finish() gives up the handle before it tells the listener.
        EXPECT_EQ(q->handle(), HSERVERQUERY_INVALID);
        EXPECT_EQ(q->owner(), 7u);
    }
    EXPECT_EQ(ping.item().m_steamID, server.id);
    EXPECT_EQ(rules.rules(), (std::map<std::string, std::string>{{"mode", "ctf"}}));
    EXPECT_EQ(players.players(), (std::vector<std::string>{"bob"}));
    EXPECT_EQ(vko::testing::ScriptTestEnvironment::count_lines_starting("INF|qrn::GSQueryPing::ServerResponded"), 1u);
}

TEST_F(GameServerQueries, AFailedPingKeepsAZeroedItem)
{
    vko::testing::ClosedPort closed;
    qrn::GSQueryPing ping(0, &finished);
    ping.run(LOOPBACK, closed.port);
    pump_later(vko::platform::steam::QUERY_TIMEOUT_NS);
    ASSERT_EQ(finished.queries.size(), 1u);
    EXPECT_TRUE(ping.failed());
    // start() zeroes the item and a failure never writes it, so the id stays 0.
    EXPECT_EQ(ping.item().m_steamID, 0u);
    EXPECT_EQ(vko::testing::ScriptTestEnvironment::count_lines_starting("ERR|qrn::GSQueryPing::ServerFailedToRespond"),
              1u);
}

// A later value of a rule replaces the earlier; a new start empties the
// rules and players of the last.
TEST_F(GameServerQueries, ARepeatedRuleKeepsItsLastValue)
{
    qrn::GSQueryServerData rules(0, &finished);
    // The callbacks are called by hand, with no query running, to fix the exact order in which the
    // values arrive.
    rules.RulesResponded("mode", "ctf");
    rules.RulesResponded("mode", "dm");
    rules.RulesResponded("time", "10");
    rules.RulesRefreshComplete();
    EXPECT_EQ(rules.rules(), (std::map<std::string, std::string>{{"mode", "dm"}, {"time", "10"}}));
    qrn::GSQueryPlayers players(0, &finished);
    players.AddPlayerToList("bob", 1, 2.0f);
    players.AddPlayerToList("bob", 1, 2.0f);
    players.PlayersFailedToRespond();
    // Players are a list, not a map: two of the same name are both kept, and a failure after them
    // doesn't remove them.
    EXPECT_EQ(players.players().size(), 2u);
    EXPECT_TRUE(players.failed());
    vko::testing::ClosedPort closed;
    // The results must be empty straight after run(), before any answer, because start() clears
    // them.
    rules.run(LOOPBACK, closed.port);
    players.run(LOOPBACK, closed.port);
    EXPECT_TRUE(rules.rules().empty());
    EXPECT_TRUE(players.players().empty());
    // The query had finished above; run() cancels first, which takes the done flag back.
    EXPECT_FALSE(rules.done());
}

// Starting a running query cancels the first run: one answer comes, and a
// destroyed query's answer goes nowhere.
TEST_F(GameServerQueries, StartingARunningQueryCancelsItFirst)
{
    ASSERT_TRUE(server.started);
    qrn::GSQueryPing ping(0, &finished);
    ping.run(LOOPBACK, server.port);
    // Kept to show that the second run got a handle of its own rather than going on with the
    // first.
    const HServerQuery first = ping.handle();
    ping.run(LOOPBACK, server.port);
    EXPECT_NE(ping.handle(), first);
    {
        // Leaves scope while its query is pending, so its destructor has to cancel it; otherwise
        // the answer would go to a dead object.
        qrn::GSQueryPing gone(0, &finished);
        gone.run(LOOPBACK, server.port);
    }
    ASSERT_TRUE(pump_until([&] { return !finished.queries.empty(); }));
    vko::testing::pump_briefly();
    // Goes on pumping well past the first answer, so that one from the cancelled or the destroyed
    // query would have time to show.
    pump_later(3 * vko::platform::steam::QUERY_TIMEOUT_NS);
    EXPECT_EQ(finished.queries, (std::vector<qrn::GSQuery *>{&ping}));
}

} // namespace
