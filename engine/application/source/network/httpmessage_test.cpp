// The texts of the scripts' HTTP client: addresses, form fields, the
// request that goes out (with nothing a script can slip into it) and the
// reading of answers within the cap.

#include "network/httpmessage.h"

#include "tests/support/errortext.h"
#include "veskox/console/socketaddress.h"
#include "veskox/utility/error.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

using vko::http::AnswerReader;
using vko::http::Fields;
using vko::http::MAX_ANSWER;
using vko::http::Target;

std::string refusal(const std::function<void()> &call)
{
    return vko::testing::message_of<vko::ArgumentError>(call);
}

// Built, each text reads back as the same fields.
TEST(HttpForms, FieldsTravelAsTextAndBack)
{
    struct Case {
        Fields fields;
        std::string text;
    } cases[] = {
        {{}, ""},
        {{{"name", "bob"}}, "name=bob"},
        {{{"a", "1"}, {"b", "2"}}, "a=1&b=2"},
        {{{"who", "bob and alice"}}, "who=bob%20and%20alice"},
        {{{"a&b", "c=d"}, {"e+f", "50%"}}, "a%26b=c%3Dd&e%2Bf=50%25"},
        {{{"line", "one\r\ntwo"}}, "line=one%0D%0Atwo"},
        {{{"empty", ""}}, "empty="},
        {{{"city", "K\xC3\xB6ln"}}, "city=K%C3%B6ln"},
        {{{"zero", std::string("a\0b", 3)}}, "zero=a%00b"},
        {{{"kept", "AZaz09-._~"}}, "kept=AZaz09-._~"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(vko::http::build_form(c.fields), c.text);
        EXPECT_EQ(vko::http::parse_form(c.text), c.fields);
    }
}

TEST(HttpForms, ReadingForgivesTheUsualFormsAndRefusesBrokenEscapes)
{
    struct Case {
        std::string text;
        Fields fields;
    } cases[] = {
        {"a+b=c+d", {{"a b", "c d"}}},
        {"a=1&&b=2&", {{"a", "1"}, {"b", "2"}}},
        {"flag", {{"flag", ""}}},
        {"=value", {{"", "value"}}},
        {"a=b=c", {{"a", "b=c"}}},
        {"%41=%7a%7A", {{"A", "zz"}}},
        {"a=1&a=2", {{"a", "1"}, {"a", "2"}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(vko::http::parse_form(c.text), c.fields);
    }
    struct Broken {
        std::string text;
        int byte;
    } broken[] = {{"%", 1}, {"a=%4", 3}, {"a=%zz", 3}, {"a=1&b=%G1", 7}, {"x%2", 2}};
    for (const Broken &b : broken) {
        SCOPED_TRACE(b.text);
        EXPECT_EQ(refusal([&] { vko::http::parse_form(b.text); }),
                  "Http:parse: a broken escape at byte " + std::to_string(b.byte));
    }
}

TEST(HttpAddresses, ReadsHostPortAndPath)
{
    struct Case {
        std::string url;
        std::string host;
        uint16_t port;
        std::string path;
    } cases[] = {
        {"http://127.0.0.1", "127.0.0.1", 80, "/"},
        {"HTTP://localhost:8080/", "localhost", 8080, "/"},
        {"http://10.0.0.2:65535/a/b.txt?x=1&y=2#top", "10.0.0.2", 65535, "/a/b.txt?x=1&y=2"},
        {"http://10.0.0.2?x=1", "10.0.0.2", 80, "/?x=1"},
        {"http://backend-1.local/%20", "backend-1.local", 80, "/%20"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.url);
        const Target target = vko::http::parse_url(c.url);
        EXPECT_EQ(target.host, c.host);
        EXPECT_EQ(target.port, c.port);
        EXPECT_EQ(target.path, c.path);
    }
    struct Refused {
        std::string url;
        std::string message;
    } refused[] = {
        {"https://127.0.0.1/", "Http: the address does not start with http://"},
        {"127.0.0.1/page", "Http: the address does not start with http://"},
        {"http:///page", "Http: the address names no host"},
        {"http://user:secret@127.0.0.1/", "Http: the address holds a user name"},
        {"http://[::1]/", "Http: the address is no IPv4 host"},
        {"http://127.0.0.1:0/", "Http: the port of the address is no number from 1 to 65535"},
        {"http://127.0.0.1:65536/", "Http: the port of the address is no number from 1 to 65535"},
        {"http://127.0.0.1:80a/", "Http: the port of the address is no number from 1 to 65535"},
        {"http://127.0.0.1:/", "Http: the port of the address is no number from 1 to 65535"},
        {"http://127.0.0.1/a b", "Http: the path holds a blank or control byte at byte 3; encode it"},
        {"http://127.0.0.1/a\r\nX-Evil: 1", "Http: the path holds a blank or control byte at byte 3; encode it"},
        {"http://127.0.0.1\r\nX-Evil: 1/", "Http: the host is no name or address"},
        {"http://127.0.0.1 /", "Http: the host is no name or address"},
    };
    for (const Refused &r : refused) {
        SCOPED_TRACE(r.url);
        EXPECT_EQ(refusal([&] { vko::http::parse_url(r.url); }), r.message);
    }
}

// Names are never looked up: that could hold the frame for seconds.
TEST(HttpAddresses, OnlyNumericAddressesAndLocalhostResolve)
{
    struct Case {
        const char *host;
        bool resolves;
        uint32_t address;
    } cases[] = {
        {"127.0.0.1", true, 0x7F000001u},
        {"192.168.1.20", true, 0xC0A80114u},
        {"localhost", true, 0x7F000001u},
        {"LocalHost", true, 0x7F000001u},
        {"10.0.0.300", false, 0},
        {"1.2.3", false, 0},
        {"example.com", false, 0},
        {"", false, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.host);
        vko::IPAddress address;
        EXPECT_EQ(vko::http::host_address(c.host, address), c.resolves);
        if (c.resolves) {
            EXPECT_EQ(address.value(), c.address);
        }
    }
}

TEST(HttpRequests, AGetIsOneRequestLineTheHostAndTheHeaders)
{
    Target target{"127.0.0.1", 80, "/page?x=1"};
    EXPECT_EQ(vko::http::request_text(target, {}), "GET /page?x=1 HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n");
    target.port = 8080;
    EXPECT_EQ(vko::http::request_text(target, {{"Accept", "text/plain"}, {"X-Key", "a\tb"}}),
              "GET /page?x=1 HTTP/1.0\r\nHost: 127.0.0.1:8080\r\nAccept: text/plain\r\nX-Key: a\tb\r\n\r\n");
}

// Whatever a script hands in, the request keeps its lines.
TEST(HttpRequests, NoArgumentAddsALine)
{
    struct Case {
        const char *what;
        Target target;
        Fields headers;
        std::string message;
    } cases[] = {
        {"a line break in the path", {"127.0.0.1", 80, "/a\r\nX: 1"}, {},
         "Http: the path holds a blank or control byte at byte 3; encode it"},
        {"a lone line feed", {"127.0.0.1", 80, "/a\nb"}, {},
         "Http: the path holds a blank or control byte at byte 3; encode it"},
        {"a blank that ends the request line", {"127.0.0.1", 80, "/a HTTP/1.1"}, {},
         "Http: the path holds a blank or control byte at byte 3; encode it"},
        {"a path of its own", {"127.0.0.1", 80, "page"}, {}, "Http: the path does not start with /"},
        {"a line break in the host", {"127.0.0.1\r\nX: 1", 80, "/"}, {}, "Http: the host is no name or address"},
        {"a line break in a value", {"127.0.0.1", 80, "/"}, {{"X-Key", "1\r\nX-Evil: 2"}},
         "Http: the value of the header X-Key holds a control byte"},
        {"a zero byte in a value", {"127.0.0.1", 80, "/"}, {{"X-Key", std::string("1\0", 2)}},
         "Http: the value of the header X-Key holds a control byte"},
        {"a line break in a name", {"127.0.0.1", 80, "/"}, {{"X\r\nEvil", "1"}},
         "Http: \"X\r\nEvil\" is no header name"},
        {"a colon in a name", {"127.0.0.1", 80, "/"}, {{"X: Y", "1"}}, "Http: \"X: Y\" is no header name"},
        {"an empty name", {"127.0.0.1", 80, "/"}, {{"", "1"}}, "Http: \"\" is no header name"},
        {"a second host", {"127.0.0.1", 80, "/"}, {{"HOST", "elsewhere"}},
         "Http: the header HOST is the client's own"},
        {"a length", {"127.0.0.1", 80, "/"}, {{"Content-Length", "5"}},
         "Http: the header Content-Length is the client's own"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(refusal([&] { vko::http::request_text(c.target, c.headers); }), c.message);
    }
}

// An answer given whole, or byte by byte: the same reading.
TEST(HttpAnswers, ReadToTheirLengthOrTheirClose)
{
    struct Case {
        const char *what;
        std::string bytes;
        bool closed;   // the peer closes after the bytes
        AnswerReader::State state;
        int status;
        std::string reason;
        Fields headers;
        std::string body;
    } cases[] = {
        {"a body to the close", "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\nhello", true,
         AnswerReader::State::DONE, 200, "OK", {{"content-type", "text/plain"}}, "hello"},
        {"not yet closed", "HTTP/1.0 200 OK\r\n\r\nhel", false, AnswerReader::State::READING, 200, "OK", {}, "hel"},
        {"a body to its length", "HTTP/1.1 404 Not Found\r\nContent-Length:  4 \r\nX-A: 1\r\nX-A: 2\r\n\r\nnopeEXTRA",
         false, AnswerReader::State::DONE, 404, "Not Found", {{"content-length", "4"}, {"x-a", "1"}, {"x-a", "2"}},
         "nope"},
        {"an empty body of length 0", "HTTP/1.0 204 No Content\r\nContent-Length: 0\r\n\r\n", false,
         AnswerReader::State::DONE, 204, "No Content", {{"content-length", "0"}}, ""},
        {"bare line feeds", "HTTP/1.0 200 Fine\nA:b\n\nbody", true, AnswerReader::State::DONE, 200, "Fine",
         {{"a", "b"}}, "body"},
        {"no reason", "HTTP/1.0 500\r\n\r\n", true, AnswerReader::State::DONE, 500, "", {}, ""},
        {"an empty value", "HTTP/1.0 200 OK\r\nX-Empty:\r\n\r\n", true, AnswerReader::State::DONE, 200, "OK",
         {{"x-empty", ""}}, ""},
    };
    for (const Case &c : cases) {
        for (const bool bytewise : {false, true}) {
            SCOPED_TRACE(std::string(c.what) + (bytewise ? ", byte by byte" : ", whole"));
            AnswerReader reader;
            if (bytewise) {
                for (const char b : c.bytes)
                    reader.add(&b, 1);
            } else {
                reader.add(c.bytes.data(), c.bytes.size());
            }
            if (c.closed)
                reader.close();
            ASSERT_EQ(reader.state(), c.state) << reader.detail();
            EXPECT_EQ(reader.answer().status, c.status);
            EXPECT_EQ(reader.answer().reason, c.reason);
            EXPECT_EQ(reader.answer().headers, c.headers);
            EXPECT_EQ(reader.answer().body, c.body);
        }
    }
}

TEST(HttpAnswers, MalformedOrOversizedAnswersAreRefused)
{
    const std::string big(MAX_ANSWER, 'x');
    struct Case {
        const char *what;
        std::string bytes;
        bool closed;
        AnswerReader::State state;
        std::string detail;
    } cases[] = {
        {"no bytes at all", "", true, AnswerReader::State::MALFORMED, "the peer closed without an answer"},
        {"an unfinished head", "HTTP/1.0 200 OK\r\nA: b\r\n", true, AnswerReader::State::MALFORMED,
         "the peer closed inside the head"},
        {"no status line", "garbage\r\n\r\n", false, AnswerReader::State::MALFORMED, "it has no status line"},
        {"a bare body", "hello world", true, AnswerReader::State::MALFORMED, "the peer closed inside the head"},
        {"a two-digit status", "HTTP/1.0 20 OK\r\n\r\n", false, AnswerReader::State::MALFORMED,
         "it has no status line"},
        {"a status run into its reason", "HTTP/1.0 200OK\r\n\r\n", false, AnswerReader::State::MALFORMED,
         "it has no status line"},
        {"no version", "HTTP/ 200 OK\r\n\r\n", false, AnswerReader::State::MALFORMED, "it has no status line"},
        {"a header without a colon", "HTTP/1.0 200 OK\r\nnonsense\r\n\r\n", false, AnswerReader::State::MALFORMED,
         "a header line has no name"},
        {"a folded header", "HTTP/1.0 200 OK\r\nA: b\r\n c\r\n\r\n", false, AnswerReader::State::MALFORMED,
         "a header line has no name"},
        {"a length that is no number", "HTTP/1.0 200 OK\r\nContent-Length: 12a\r\n\r\n", false,
         AnswerReader::State::MALFORMED, "its Content-Length is no number"},
        {"a negative length", "HTTP/1.0 200 OK\r\nContent-Length: -1\r\n\r\n", false,
         AnswerReader::State::MALFORMED, "its Content-Length is no number"},
        {"two lengths", "HTTP/1.0 200 OK\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab", false,
         AnswerReader::State::MALFORMED, "its Content-Length is no number"},
        {"a chunked body", "HTTP/1.0 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n", false,
         AnswerReader::State::MALFORMED, "it has a transfer coding, which HTTP/1.0 does not know"},
        {"a body cut short", "HTTP/1.0 200 OK\r\nContent-Length: 10\r\n\r\nabc", true,
         AnswerReader::State::MALFORMED, "the peer closed 7 bytes short of its Content-Length"},
        {"a length over the cap", "HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(MAX_ANSWER) + "\r\n\r\n",
         false, AnswerReader::State::TOO_LARGE, "its Content-Length passes the cap"},
        {"a length of eleven digits", "HTTP/1.0 200 OK\r\nContent-Length: 99999999999\r\n\r\n", false,
         AnswerReader::State::MALFORMED, "its Content-Length is no number"},
        {"a body over the cap", "HTTP/1.0 200 OK\r\n\r\n" + big, false, AnswerReader::State::TOO_LARGE,
         "its body passes the cap"},
        {"a head over the cap", "HTTP/1.0 200 OK\r\nX: " + big, false, AnswerReader::State::TOO_LARGE,
         "its head passes the cap"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        AnswerReader reader;
        reader.add(c.bytes.data(), c.bytes.size());
        if (c.closed)
            reader.close();
        EXPECT_EQ(reader.state(), c.state);
        EXPECT_EQ(reader.detail(), c.detail);
        const std::string more = "HTTP/1.0 200 OK\r\n\r\n";
        EXPECT_EQ(reader.add(more.data(), more.size()), c.state) << "nothing is read after the end";
    }
    // The cap itself still fits: head and body of exactly MAX_ANSWER bytes.
    const std::string head = "HTTP/1.0 200 OK\r\n\r\n";
    AnswerReader reader;
    reader.add(head.data(), head.size());
    reader.add(big.data(), big.size() - head.size());
    EXPECT_EQ(reader.close(), AnswerReader::State::DONE);
    EXPECT_EQ(reader.answer().body.size(), MAX_ANSWER - head.size());
}

} // namespace
