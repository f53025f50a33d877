/*
 * Tests read_query_answer from two sides: on answers a real QueryResponder writes, and on
 * datagrams put together by hand from small string helpers. The hand-made ones cover broken
 * lengths and texts longer than their fields, which the responder would not send. A last test pins
 * how printable escapes control bytes.
 */
#include "platform/steam/queryanswer.h"

#include "platform/steam/serverquery.h"
#include "platform/steam/steam_api.h"
#include "platform/steam/steamutils.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using vko::platform::steam::QueryAnswer;
using vko::platform::steam::QueryResponder;
using vko::platform::steam::read_query_answer;
using vko::platform::steam::ServerState;
using Bytes = std::vector<uint8_t>;

// Copies by iterator, so zeros inside the string become bytes of the datagram.
Bytes datagram(const std::string &body) { return Bytes(body.begin(), body.end()); }
// The zero is added as a one-character string, because a "\0" literal appended as a C string would
// add nothing.
std::string z(const std::string &text) { return text + std::string(1, '\0'); }
std::string u16(uint16_t v) { return {char(v), char(v >> 8)}; }
std::string u32(uint32_t v) { return u16(uint16_t(v)) + u16(uint16_t(v >> 16)); }

const std::string H = "\xFF\xFF\xFF\xFF";
// An info answer's fixed part after the kind, up to the version.
std::string info_body(const std::string &name = "srv")
{
    // "dl" stands in a literal of its own: written straight after \x01, the d would be taken as
    // another hex digit of the escape.
    return std::string("\x11") + z(name) + z("map") + z("dir") + z("desc") + u16(7) + "\x03\x08\x01" + "dl" +
           "\x01\x00" + z("1.0.2.3");
}

// The responder's own answers read back as they were written.
TEST(QueryAnswerReading, ReadsTheResponderAnswersBack)
{
    ServerState s;
    s.server_name = "server";
    s.map_name = "map";
    s.game_dir = "dir";
    s.version = "1.0.2.3";
    s.players = 1;
    s.max_players = 8;
    s.game_port = 27015;
    s.server_id = 0x0110000100000005ull;
    // Wider than 16 bits on purpose: the short field carries just 0x3456, so the check below fails
    // unless the game id is read.
    s.app_id = 0x123456;
    s.rules = {{"mode", "ctf"}, {"time", "10"}};
    s.player_data = {{1, "bob", 3}};
    QueryResponder responder;
    // EXPECT rather than ASSERT, since a fatal assertion cannot return from a lambda that returns
    // a value.
    auto ask = [&](const Bytes &request) {
        QueryAnswer answer;
        // Address, port and time stay the same across calls; the challenge is derived from them,
        // so the one handed out below is still accepted by the later requests.
        const Bytes reply = responder.answer(request.data(), request.size(), 0x7F000001u, 5000, s, 1);
        EXPECT_TRUE(read_query_answer(reply.data(), reply.size(), answer));
        return answer;
    };
    const QueryAnswer info = ask(datagram(H + "T" + z("Source Engine Query")));
    ASSERT_EQ(info.kind, QueryAnswer::INFO);
    EXPECT_STREQ(info.item.m_szServerName, "server");
    EXPECT_STREQ(info.item.m_szGameDir, "dir");
    EXPECT_EQ(info.item.m_nAppID, 0x123456u);   // whole from the game id, not the short field
    EXPECT_EQ(info.item.m_steamID, s.server_id);
    EXPECT_EQ(info.item.m_NetAdr.m_usConnectionPort, 27015);
    EXPECT_EQ(info.item.m_nPlayers, 1);
    EXPECT_EQ(info.item.m_nMaxPlayers, 8);
    EXPECT_EQ(info.item.m_nServerVersion, 1023);
    // The responder never hands out 0xFFFFFFFF, so this request for rules gets a challenge
    // instead.
    const QueryAnswer challenge = ask(datagram(H + "V" + u32(0xFFFFFFFFu)));
    ASSERT_EQ(challenge.kind, QueryAnswer::CHALLENGE);
    const QueryAnswer rules = ask(datagram(H + "V" + u32(challenge.challenge)));
    ASSERT_EQ(rules.kind, QueryAnswer::RULES);
    ASSERT_EQ(rules.rules.size(), 2u);
    // The outer parentheses keep the macro from splitting its arguments at the comma in the
    // template list.
    EXPECT_EQ(rules.rules[0], (std::pair<std::string, std::string>("mode", "ctf")));
    const QueryAnswer players = ask(datagram(H + "U" + u32(challenge.challenge)));
    ASSERT_EQ(players.kind, QueryAnswer::PLAYERS);
    ASSERT_EQ(players.players.size(), 1u);
    EXPECT_EQ(players.players[0].name, "bob");
    EXPECT_EQ(players.players[0].score, 3);
}

TEST(QueryAnswerReading, RefusesWhatBreaksItsLengths)
{
    // The cut rows aim at one boundary each: eight bytes of info_body end right after "map",
    // before its zero, and taking eight off the end removes the version with its zero. The server
    // id row brings four bytes of eight. The oversized row is 4 + 1 + 2 + 1400 = 1407 bytes; since
    // rules may have padding after them, its size alone gets it refused.
    struct Case {
        const char *what;
        std::string body;
        bool ok;
    } cases[] = {
        {"empty", "", false},
        {"header only", H, false},
        {"another header", "\xFE\xFF\xFF\xFFI" + info_body(), false},
        {"unknown kind", H + "Q" + info_body(), false},
        {"info without extra data", H + "I" + info_body(), true},
        {"info cut in a text", H + "I" + info_body().substr(0, 8), false},
        {"info cut before the version", H + "I" + info_body().substr(0, info_body().size() - 8), false},
        {"info whose extra data is missing", H + "I" + info_body() + "\x80", false},
        {"info whose server id is short", H + "I" + info_body() + "\x10" + "1234", false},
        {"challenge", H + "A" + u32(5), true},
        {"challenge too short", H + "A" + "\x01\x02", false},
        {"challenge too long", H + "A" + u32(5) + "x", false},
        {"rules", H + "E" + u16(1) + z("a") + z("b"), true},
        {"rules with padding after them", H + "E" + u16(1) + z("a") + z("b") + "\0\0", true},
        {"rules fewer than counted", H + "E" + u16(3) + z("a") + z("b"), false},
        {"rule value unterminated", H + "E" + u16(1) + z("a") + "b", false},
        {"players", H + "D\x01\x00" + z("bob") + u32(3) + u32(0), true},
        {"players fewer than counted", H + "D\x02\x00" + z("bob") + u32(3) + u32(0), false},
        {"player without its time", H + "D\x01\x00" + z("bob") + u32(3), false},
        {"oversized", H + "E" + u16(0) + std::string(1400, 'x'), false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const Bytes d = datagram(c.body);
        QueryAnswer answer;
        // The empty row passes size 0, which is refused before the data pointer is used.
        EXPECT_EQ(read_query_answer(d.data(), d.size(), answer), c.ok);
        if (!c.ok) {
            EXPECT_EQ(answer.kind, QueryAnswer::NONE);
        }
    }
}

// Long texts are cut to their fields and stay zero-terminated; control
// bytes pass as they are, for the log to show them escaped.
TEST(QueryAnswerReading, CutsTextsToTheirFields)
{
    const std::string long_name(100, 'n');
    QueryAnswer answer;
    // 101 bytes of name in a 64-byte field; the answer reads on to its end because the cursor
    // skips the part cut off.
    Bytes d = datagram(H + "I" + info_body(long_name + "\x01"));
    ASSERT_TRUE(read_query_answer(d.data(), d.size(), answer));
    EXPECT_EQ(std::string(answer.item.m_szServerName), std::string(63, 'n'));
    d = datagram(H + "E" + u16(1) + z(std::string(300, 'k')) + z("v\x1b"));
    // The same answer object is used again, so index 0 below also shows that it is reset on entry.
    ASSERT_TRUE(read_query_answer(d.data(), d.size(), answer));
    EXPECT_EQ(answer.rules[0].first.size(), 255u);
    EXPECT_EQ(answer.rules[0].second, "v\x1b");
    // The score travels as 0xFFFFFFFC and must come back signed.
    d = datagram(H + "D\x01\x00" + z(std::string(80, 'p')) + u32(uint32_t(-4)) + u32(0));
    ASSERT_TRUE(read_query_answer(d.data(), d.size(), answer));
    EXPECT_EQ(answer.players[0].name.size(), 63u);
    EXPECT_EQ(answer.players[0].score, -4);
}

TEST(QueryAnswerReading, PrintableEscapesControlBytes)
{
    // The backslash is doubled, so a text that spells out \x01 cannot be mistaken for an escaped
    // byte, while the two UTF-8 bytes of the last letter pass unchanged. The length of 9 counts
    // the input's bytes.
    EXPECT_EQ(vko::platform::steam::printable(std::string("a\nb\x01\x7f\\c\xc3\xa9", 9)), "a\\x0Ab\\x01\\x7F\\\\c\xc3\xa9");
}

} // namespace
