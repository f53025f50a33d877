/*
 * Tests QueryResponder by handing it request bytes and checking the reply bytes at their offsets,
 * with read_query_answer as a second check where a whole answer must parse. The fixture holds one
 * responder and one server state, and ask() sends a request at a chosen source and time, so expiry
 * and rate limits are tested without waiting. Rules and players need a challenge first, which
 * challenge_of takes out of a reply. The last test goes through pump and real sockets.
 */
#include "platform/steam/serverquery.h"

#include "platform/sockets.h"
#include "platform/steam/queryanswer.h"
#include "platform/steam/steam_api.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using vko::platform::steam::QueryResponder;
using vko::platform::steam::ServerState;
using Bytes = std::vector<uint8_t>;

constexpr uint32_t SOURCE = 0x7F000001u;
// In nanoseconds, the unit of now_ns, and exactly the length of the responder's budget window.
constexpr int64_t SECOND = 1000000000;

Bytes request(char kind, const std::string &payload = "")
{
    Bytes b = {0xFF, 0xFF, 0xFF, 0xFF, uint8_t(kind)};
    b.insert(b.end(), payload.begin(), payload.end());
    return b;
}

// The length of 20 takes in the literal's own NUL after its 19 characters; the responder compares
// that NUL too.
Bytes info_request() { return request('T', std::string("Source Engine Query", 20)); }

// Lowest byte first, as the responder reads it back.
Bytes with_challenge(char kind, uint32_t c)
{
    return request(kind, std::string{char(c), char(c >> 8), char(c >> 16), char(c >> 24)});
}

uint32_t challenge_of(const Bytes &answer)
{
    // Four header bytes, the kind and four bytes of challenge. EXPECT is used because a function
    // that returns a value cannot hold a fatal assertion.
    EXPECT_EQ(answer.size(), 9u);
    EXPECT_EQ(answer[4], 'A');
    // The casts come before the shifts: a byte promoted to int and shifted by 24 could run into
    // the sign bit.
    return answer.size() < 9 ? 0 : uint32_t(answer[5]) | uint32_t(answer[6]) << 8 | uint32_t(answer[7]) << 16 | uint32_t(answer[8]) << 24;
}

// Reads the NUL-ended texts of an answer from the offset on.
std::vector<std::string> texts(const Bytes &b, size_t from, int count)
{
    std::vector<std::string> out;
    // Stops at the end of the answer as well as at count, so a caller can ask for more texts than
    // it expects and see from the size how many were there.
    for (size_t i = from; i < b.size() && int(out.size()) < count;) {
        const std::string s(reinterpret_cast<const char *>(&b[i]));
        out.push_back(s);
        // Past the text and its NUL.
        i += s.size() + 1;
    }
    return out;
}

// The test framework builds a new fixture for each test, so budgets, drop counts and changes to
// the state do not carry over.
class QueryAnswers : public ::testing::Test {
protected:
    QueryAnswers()
    {
        state.server_name = "t";
        state.map_name = "m";
        state.game_dir = "dir";
        state.game_description = "desc";
        state.version = "1.0.0.0";
        state.players = 1;
        state.max_players = 8;
        state.dedicated = true;
        state.password_protected = true;
        state.rules = {{"mode", "ctf"}};
        state.player_data = {{76561197960265729ull, "bob", 3}};
    }
    // With the default time all asks of a test fall into one second and share its budget of 20
    // answers per address; a test that needs more must move now or the address.
    Bytes ask(const Bytes &r, uint32_t address = SOURCE, uint16_t port = 5000, int64_t now = SECOND)
    {
        return responder.answer(r.data(), r.size(), address, port, state, now);
    }

    QueryResponder responder;
    ServerState state;
};

TEST_F(QueryAnswers, MalformedRequestsGetNothing)
{
    // Apart from the short and wrong headers, these break one rule of their kind. "Source Engine
    // Quer" with two NULs has the right 20 bytes but a wrong one among them, so the comparison
    // refuses it, not the length. "xy" makes a payload of 22, where 20 or 24 is accepted. 'U' and
    // 'V' take exactly four bytes after the kind, 'W' none or four.
    const Bytes cases[] = {
        {},
        {0xFF, 0xFF, 0xFF},
        {0xFF, 0xFF, 0xFF, 0xFE, 'T'},
        request('T'),
        request('T', "Source Engine Query"),   // without its NUL
        request('T', std::string("Source Engine Quer", 19) + '\0'),
        request('T', std::string("Source Engine Query", 20) + "xy"),
        request('U'),
        request('V', "abc"),
        request('V', "abcde"),
        request('W', "ab"),
        request('Z', "abcd"),
    };
    for (const Bytes &r : cases)
        EXPECT_TRUE(ask(r).empty()) << r.size();
    // Malformed requests are turned away before the rate limit, so they are not counted as drops.
    EXPECT_EQ(responder.dropped(), 0u);
}

TEST_F(QueryAnswers, InfoNamesTheServerAndNeverThePassword)
{
    state.rules["password"] = "secret";   // even where a script puts it
    const Bytes a = ask(info_request());
    ASSERT_GT(a.size(), 6u);
    EXPECT_EQ(a[4], 'I');
    // The texts start at 6, after the header, the kind and the protocol version.
    EXPECT_EQ(texts(a, 6, 4), (std::vector<std::string>{"t", "m", "dir", "desc"}));
    // This comes to 19, where the two bytes of the application id stand; the players follow at 21.
    const size_t after = 6 + 2 + 2 + 4 + 5;   // four texts and their NULs
    EXPECT_EQ(a[after + 2], 1);   // players
    EXPECT_EQ(a[after + 3], 8);   // maximum
    EXPECT_EQ(a[after + 4], 0);   // bots
    EXPECT_EQ(a[after + 5], 'd');
    EXPECT_EQ(a[after + 6], 'l');
    EXPECT_EQ(a[after + 7], 1);   // password flag
    // Offset 8 holds the secure flag, so the version begins at 9.
    EXPECT_EQ(texts(a, after + 9, 1), std::vector<std::string>{"1.0.0.0"});
    // The same info request with a challenge appended is answered too.
    Bytes challenged = info_request();
    // Any four bytes will do, since the responder checks just the length of a challenge on an info
    // request.
    challenged.insert(challenged.end(), {1, 2, 3, 4});
    EXPECT_EQ(ask(challenged), a);
}

// Rules and players only for the challenge of that address and port.
TEST_F(QueryAnswers, RulesAndPlayersNeedTheSourcesChallenge)
{
    // 0xFFFFFFFF is never a valid challenge, so it is answered with one.
    const uint32_t c = challenge_of(ask(with_challenge('V', 0xFFFFFFFFu)));
    // Nothing is stored per source: the same address, port and half-lifetime compute the same
    // number again.
    EXPECT_EQ(challenge_of(ask(request('W'))), c);
    EXPECT_EQ(challenge_of(ask(with_challenge('V', c + 1))), c);          // stale
    EXPECT_NE(challenge_of(ask(with_challenge('V', 0xFFFFFFFFu), SOURCE, 5001)), c);   // another port
    const Bytes rules = ask(with_challenge('V', c));
    ASSERT_GE(rules.size(), 7u);
    EXPECT_EQ(rules[4], 'E');
    // The count of rules is two bytes, lowest first, which puts the first key at 7.
    EXPECT_EQ(rules[5] | rules[6] << 8, 1);
    EXPECT_EQ(texts(rules, 7, 2), (std::vector<std::string>{"mode", "ctf"}));
    const Bytes players = ask(with_challenge('U', c));
    ASSERT_GE(players.size(), 6u);
    EXPECT_EQ(players[4], 'D');
    EXPECT_EQ(players[5], 1);
    // The count of players is one byte and the player's index another, so the name also starts at
    // 7.
    EXPECT_EQ(texts(players, 7, 1), std::vector<std::string>{"bob"});
    // "bob" and its NUL take four bytes; this is the lowest byte of the score.
    EXPECT_EQ(players[7 + 4], 3);   // score
    // A challenge given to one address is worth nothing from the next: the reply is that address's
    // own challenge, not the players.
    EXPECT_EQ(challenge_of(ask(with_challenge('U', c), SOURCE + 1)), challenge_of(ask(request('W'), SOURCE + 1)));
}

TEST_F(QueryAnswers, AnswersFitOneDatagramWithWholeEntries)
{
    // Far more than fits: an entry takes up to 28 bytes, 7 for the key with its NUL and 21 for the
    // value.
    for (int i = 0; i < 200; ++i)
        state.rules["key" + std::to_string(i)] = std::string(20, 'v');
    // A player takes at most 19 bytes here: index, nine characters, NUL, score and time. The
    // datagram is full long before the one-byte count reaches its limit of 255.
    for (int i = 0; i < 300; ++i)
        state.player_data.push_back({0, "player" + std::to_string(i), 0});
    state.server_name = std::string(2000, 'n');
    const uint32_t c = challenge_of(ask(request('W')));
    for (char kind : {'V', 'U'}) {
        const Bytes a = ask(with_challenge(kind, c));
        EXPECT_LE(a.size(), QueryResponder::MAX_ANSWER);
        // No entry is as long as 40 bytes, so a list that stopped further from the limit would
        // have left out one that fits.
        EXPECT_GT(a.size(), QueryResponder::MAX_ANSWER - 40);
    }
    const Bytes rules = ask(with_challenge('V', c));
    const int count = rules[5] | rules[6] << 8;
    // The count is written after the entries; finding two texts for each counted rule shows that
    // it matches what was sent.
    EXPECT_EQ(int(texts(rules, 7, 2 * count).size()), 2 * count);
    EXPECT_LE(ask(info_request()).size(), QueryResponder::MAX_ANSWER);
}

// A text longer than its field is cut to it, never inside a UTF-8
// sequence, and every later field stays in its place.
TEST_F(QueryAnswers, LongTextsAreCutToTheirFieldsAndTheRestKeepsItsPlace)
{
    const std::string e_acute = "\xC3\xA9";
    const std::string euro = "\xE2\x82\xAC";
    // The field of 64 leaves 63 bytes of text, and the cut steps back while the first byte left
    // out continues a character. With 62 letters and the two-byte letter, byte 63 is its second
    // half, so the cut moves to 62. With 61 letters and the three-byte sign it moves from 63 over
    // 62 to 61. With 60 letters the sign ends at 62, byte 63 is the "b", and the sign stays whole.
    struct Case {
        const char *what;
        // A pointer to member, so that a row can name the text it lengthens and one loop serves
        // them all.
        std::string ServerState::*field;
        std::string text;
        std::string sent;
    } cases[] = {
        {"a 1,500-byte server name", &ServerState::server_name, std::string(1500, 'n'), std::string(63, 'n')},
        {"a name of 63 bytes", &ServerState::server_name, std::string(63, 'n'), std::string(63, 'n')},
        {"a two-byte letter across the end", &ServerState::server_name, std::string(62, 'a') + e_acute,
         std::string(62, 'a')},
        {"a three-byte sign across the end", &ServerState::server_name, std::string(61, 'a') + euro + "b",
         std::string(61, 'a')},
        {"a sign that just fits", &ServerState::server_name, std::string(60, 'a') + euro + "b",
         std::string(60, 'a') + euro},
        {"a long map", &ServerState::map_name, std::string(2000, 'm'), std::string(31, 'm')},
        {"a long game directory", &ServerState::game_dir, std::string(40, 'd'), std::string(31, 'd')},
        {"a long description", &ServerState::game_description, std::string(1400, 'x'), std::string(63, 'x')},
        {"a long version", &ServerState::version, std::string(1400, '1'), std::string(63, '1')},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // A copy, so one row's long text does not reach the next.
        ServerState s = state;
        s.game_port = 27015;
        s.server_id = 0x0110000100000005ull;
        s.app_id = 0x123456;
        s.*c.field = c.text;
        const Bytes r = info_request();
        const Bytes a = responder.answer(r.data(), r.size(), SOURCE, 5000, s, SECOND);
        ASSERT_GT(a.size(), 6u);
        const std::vector<std::string> sent = texts(a, 6, 4);
        // The same state with the tested field as it should arrive; the other fields must come
        // through untouched.
        ServerState shown = s;
        shown.*c.field = c.sent;
        EXPECT_EQ(sent, (std::vector<std::string>{shown.server_name, shown.map_name, shown.game_dir,
                                                  shown.game_description}));
        vko::platform::steam::QueryAnswer read;
        // Parsing the answer proves the places of the fields after the texts: a cut that lost a
        // NUL or left a byte over would shift the numbers compared below.
        ASSERT_TRUE(vko::platform::steam::read_query_answer(a.data(), a.size(), read));
        EXPECT_EQ(read.version, shown.version);
        EXPECT_EQ(read.item.m_nPlayers, 1);
        EXPECT_EQ(read.item.m_nMaxPlayers, 8);
        EXPECT_TRUE(read.item.m_bPassword);
        EXPECT_EQ(read.item.m_NetAdr.m_usConnectionPort, 27015);
        EXPECT_EQ(read.item.m_steamID, s.server_id);
        EXPECT_EQ(read.item.m_nAppID, 0x123456u);
    }
}

// Rules and players that do not fit end the answer at the last whole
// entry: a smaller one after it is not sent in its place. Texts are cut to
// their fields first.
TEST_F(QueryAnswers, ListsEndAtTheFirstEntryThatDoesNotFit)
{
    // Drops the fixture's "mode" rule, which would upset the byte count.
    state.rules.clear();
    for (int i = 0; i < 44; ++i) // 44 rules of 4 + 27 bytes: 1,371 with the answer's first 7
        state.rules["a" + std::to_string(10 + i)] = std::string(26, 'v');
    // The key and its NUL would fit, the 101 bytes of the value do not; the responder then takes
    // the key back out, so no half rule remains. The test counts on the rules being written in key
    // order.
    state.rules["b"] = std::string(100, 'w');   // does not fit the 29 bytes left
    state.rules["c"] = "1";                     // would
    const uint32_t c = challenge_of(ask(request('W')));
    const Bytes rules = ask(with_challenge('V', c));
    ASSERT_GE(rules.size(), 7u);
    EXPECT_EQ(rules[5] | rules[6] << 8, 44);
    // Asks for up to 200 texts, so a stray "c" or a lone "b" would show up beyond the expected 88.
    const std::vector<std::string> sent = texts(rules, 7, 200);
    ASSERT_EQ(sent.size(), 88u) << "nothing after the last whole rule";
    // Text 86 is the key of the 44th rule: 10 + 43 = 53.
    EXPECT_EQ(sent[86], "a53");
    EXPECT_EQ(rules.size(), 7 + 44 * (4 + 27u));

    // Cut to 255 bytes each, both texts fit: 7 + 256 + 256 = 519 bytes. Uncut they would fit as
    // well, so the length checked below comes from the field, not from the datagram's limit.
    state.rules = {{std::string(300, 'k'), std::string(300, 'v')}};
    state.player_data = {{1, std::string(100, 'p'), 7}, {2, "bob", 3}};
    vko::platform::steam::QueryAnswer read;
    const Bytes cut_rules = ask(with_challenge('V', c));
    ASSERT_TRUE(vko::platform::steam::read_query_answer(cut_rules.data(), cut_rules.size(), read));
    ASSERT_EQ(read.rules.size(), 1u);
    EXPECT_EQ(texts(cut_rules, 7, 2), (std::vector<std::string>{std::string(255, 'k'), std::string(255, 'v')}));
    const Bytes players = ask(with_challenge('U', c));
    ASSERT_TRUE(vko::platform::steam::read_query_answer(players.data(), players.size(), read));
    EXPECT_EQ(texts(players, 7, 1), std::vector<std::string>{std::string(63, 'p')});
    ASSERT_EQ(read.players.size(), 2u);
    // The score sits right behind the shortened name, and the second player behind that, so both
    // show that the cut moved nothing out of place.
    EXPECT_EQ(read.players[0].score, 7);
    EXPECT_EQ(read.players[1].name, "bob");
}

// A challenge is taken back for half its lifetime at least, wherever in
// its half-lifetime it was handed out, and refused once the lifetime has
// passed: the source then gets a fresh challenge, which works.
TEST_F(QueryAnswers, ChallengesExpire)
{
    constexpr int64_t LIFETIME = QueryResponder::CHALLENGE_LIFETIME_NS;
    // Half-lifetimes are counted from time 0, so 40 lifetimes is the very start of number 80, and
    // the three rows hand out at its first, middle and last moment.
    struct Case {
        const char *what;
        int64_t handed_out;
    } cases[] = {
        {"at the start of a half-lifetime", 40 * LIFETIME},
        {"in its middle", 40 * LIFETIME + LIFETIME / 4},
        {"at its end", 40 * LIFETIME + LIFETIME / 2 - 1},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        // A row starts earlier than the one before it ended; the responder treats a clock that
        // went back as a new second, so the budget does not get in the way.
        const int64_t t = k.handed_out;
        const uint32_t c = challenge_of(ask(request('W'), SOURCE, 5000, t));
        EXPECT_EQ(ask(with_challenge('V', c), SOURCE, 5000, t)[4], 'E');
        // The last moment of the guaranteed half: the first row is still in half-lifetime 80, the
        // other two are in 81, which accepts the one before it.
        EXPECT_EQ(ask(with_challenge('U', c), SOURCE, 5000, t + LIFETIME / 2 - 1)[4], 'D');
        // A full lifetime later it is number 82, which takes back challenges of 82 and 81 but no
        // longer of 80.
        const Bytes refused = ask(with_challenge('V', c), SOURCE, 5000, t + LIFETIME);
        const uint32_t fresh = challenge_of(refused);
        EXPECT_NE(fresh, c);
        EXPECT_EQ(ask(with_challenge('V', fresh), SOURCE, 5000, t + LIFETIME)[4], 'E');
        const int64_t later = t + 5 * LIFETIME;
        // Long after expiry the old challenge counts for nothing: the reply is the same as to a
        // plain request for one.
        EXPECT_EQ(challenge_of(ask(with_challenge('V', c), SOURCE, 5000, later)),
                  challenge_of(ask(request('W'), SOURCE, 5000, later)));
    }
}

TEST_F(QueryAnswers, RateLimitsPerAddressAndInAll)
{
    // The first row meets the limit per address. In the second, 200 addresses send 10 requests
    // each, below their own limit of 20, so it is the limit of 1000 in all that stops them.
    struct Case {
        const char *what;
        int sources;        // addresses taking turns
        int requests;       // in one second
        int answers;        // expected
    } cases[] = {
        {"one address", 1, 100, QueryResponder::ANSWERS_PER_ADDRESS_PER_SECOND},
        {"many addresses", 200, 2000, QueryResponder::ANSWERS_PER_SECOND},
    };
    int64_t now = SECOND;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        now += 10 * SECOND;
        QueryResponder fresh;
        int answered = 0;
        for (int i = 0; i < c.requests; ++i) {
            const Bytes r = info_request();
            // The time stands still in this loop, which keeps all the requests in one budget
            // window.
            answered += !fresh.answer(r.data(), r.size(), SOURCE + uint32_t(i % c.sources), 5000, state, now).empty();
        }
        EXPECT_EQ(answered, c.answers);
        EXPECT_EQ(fresh.dropped(), uint64_t(c.requests - c.answers));
        // The next second answers again; drops are reported once a minute.
        const Bytes r = info_request();
        // Exactly one second after the window began is enough to start a new one.
        EXPECT_FALSE(fresh.answer(r.data(), r.size(), SOURCE, 5000, state, now + SECOND).empty());
        // The first report is not held back by the minute, as none has been made yet.
        EXPECT_EQ(fresh.take_drop_report(now + SECOND), uint64_t(c.requests - c.answers));
        // One answer of this second is already spent, so 19 of the 30 are answered and 11 dropped.
        for (int i = 0; i < 30; ++i)
            fresh.answer(r.data(), r.size(), SOURCE, 5000, state, now + SECOND);
        // One second after the last report: nothing is due yet, and the 11 drops stay counted for
        // later.
        EXPECT_EQ(fresh.take_drop_report(now + 2 * SECOND), 0u);
        // 61 seconds after the last report, so the drops held back come out now.
        EXPECT_EQ(fresh.take_drop_report(now + 62 * SECOND), 11u);
    }
}

// Through a socket: the pump reads at most its share of datagrams a call.
TEST_F(QueryAnswers, PumpAnswersOverLoopback)
{
    using namespace vko::platform;
    const int server = socket_create(false);
    const int client = socket_create(false);
    // Port 0 lets the system choose a free one; the server's is read back below.
    ASSERT_TRUE(socket_bind(server, SOURCE, 0) && socket_bind(client, SOURCE, 0));
    // The pump reads until a receive fails, so on a blocking server socket the second call would
    // hang once the queue is empty.
    ASSERT_TRUE(socket_set_blocking(server, false) && socket_set_blocking(client, false));
    uint32_t address = 0;
    uint16_t port = 0;
    ASSERT_TRUE(socket_local_address(server, address, port));
    // Shorter than the five bytes a request needs: it gets no reply but still uses up one of the
    // pump's turns.
    const Bytes junk = {1, 2, 3};
    // Exactly one pump's share, which makes the real request the first datagram of the second
    // call.
    for (int i = 0; i < QueryResponder::MAX_DATAGRAMS_PER_PUMP; ++i)
        socket_send_to(client, junk.data(), junk.size(), SOURCE, port);
    const Bytes r = info_request();
    socket_send_to(client, r.data(), r.size(), SOURCE, port);
    uint8_t buffer[2048];
    uint32_t from = 0;
    uint16_t from_port = 0;
    responder.pump(server, state, SECOND);
    EXPECT_LT(socket_receive_from(client, buffer, sizeof buffer, from, from_port), 0) << "junk filled the first pump";
    responder.pump(server, state, SECOND);
    // The client does not block either, so the test waits for the reply to arrive before reading
    // it.
    ASSERT_TRUE(socket_wait_readable(client, 1000000));
    const long got = socket_receive_from(client, buffer, sizeof buffer, from, from_port);
    ASSERT_GT(got, 5);
    EXPECT_EQ(buffer[4], 'I');
    // The reply leaves through the socket that received the request, so it carries the port the
    // client asked.
    EXPECT_EQ(from_port, port);
    socket_close(server);
    socket_close(client);
}

} // namespace
