// The scripts' HTTP client in the server: a boot program gets a page of a
// server on loopback and prints its body, while a request to a port
// nobody listens on ends with its error; the frames go on meanwhile.

#include "harness.h"
#include "startuptree.h"

#include "tests/support/httpserver.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Both callbacks count in told, and the program quits only at two, so an unanswered request would
// keep it running until the time limit. The last value shown for the page, frames > 0, tells that
// the callback came after the first update had begun.
const char *const PROGRAM = R"(
local told = 0
local frames = 0
function init()
    show('class', class_of(Http))
    local ports = io.open('ports.txt', 'r')
    local page, closed = ports:read('*n', '*n')
    Http:get('http://127.0.0.1:' .. page .. '/greeting?lang=en', function(body, status, headers)
        show('page', body, status, headers['content-type'], frames > 0)
        told = told + 1
    end)
    Http:request({host = 'localhost', port = closed, path = '/'}, function(body, err)
        show('closed', body, err)
        told = told + 1
    end)
end
function update()
    frames = frames + 1
    if told == 2 then Application:quit() end
end
function render() end
)";

TEST(HttpClient, ABootProgramGetsAPageOnLoopback)
{
    vko::testing::LoopbackHttpServer server("HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\nhello from loopback");
    ASSERT_NE(server.port(), 0);
    // The inner server takes a port and gives it up at the end of the block, which leaves a known
    // port where a connection is refused.
    uint16_t closed = 0;
    {
        vko::testing::LoopbackHttpServer gone("");
        closed = gone.port();
    }
    vko_e2e::StartupTree tree;
    tree.add_application_data();
    // The program reads two numbers in this order, the page's port first and the closed one
    // second.
    tree.tree.write("ports.txt", std::to_string(server.port()) + " " + std::to_string(closed) + "\n");
    tree.tree.write(vko_e2e::BOOT_PROGRAM, std::string(vko_e2e::SHOW_ANSWERS) + vko_e2e::CLASS_OF + PROGRAM);
    const vko_e2e::ServerRun run = tree.run(VKO_SERVER_BINARY, {});
    EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
    vko_e2e::expect_in_order(run.out, {"class = Http, userdata: 0x9d4d43de, true, build get parse request set_timeout "
                                       "timeout\n"});
    EXPECT_NE(run.out.find("page = hello from loopback, 200, text/plain, true\n"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("closed = nil, connection refused\n"), std::string::npos) << run.out;
    // Only the page request reaches this server; the other went to the closed port.
    ASSERT_EQ(server.requests().size(), 1u);
    // Cut at the first line end, so the headers the client sends do not matter here.
    EXPECT_EQ(server.requests()[0].substr(0, server.requests()[0].find("\r\n")),
              "GET /greeting?lang=en HTTP/1.0");
}

} // namespace
