/*
 * Sends pieces of text through a console server and checks what reaches its streams and its
 * observer. The server registers itself as the single instance while it lives, so the checks sit
 * in a block with a null instance before and after it.
 */
#include "veskox/utility/consoleserver.h"

#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Global because the observer is a plain function pointer and cannot carry state.
std::vector<std::string> observed;

void observe(const std::string &channel, const std::string &line) { observed.push_back(channel + "|" + line); }

TEST(ConsoleServer, LinesGoToEveryStreamOfTheirChannel)
{
    observed.clear();
    EXPECT_EQ(vko::ConsoleServer::instance(), nullptr);
    {
        vko::ConsoleServer server(0.0f, false);
        EXPECT_EQ(vko::ConsoleServer::instance(), &server);

        // The server takes ownership below; these raw pointers serve for reading the text and are
        // valid only until the block ends.
        auto *first = new std::ostringstream;
        auto *second = new std::ostringstream;
        auto *warnings = new std::ostringstream;
        server.add_channel_stream("INF", std::unique_ptr<std::ostream>(first));
        server.add_channel_stream("INF", std::unique_ptr<std::ostream>(second));
        server.add_channel_stream("WRN", std::unique_ptr<std::ostream>(warnings));
        server.set_line_observer(&observe);

        server.dispatch_line("INF", "hello\n");
        server.dispatch_line("INF", "");  // an empty piece adds nothing to a stream
        server.dispatch_line("INF", "piece without end");
        server.dispatch_line("ERR", "nobody listens\n");

        EXPECT_EQ(first->str(), "INF\thello\nINF\tpiece without end");
        EXPECT_EQ(second->str(), first->str());
        EXPECT_EQ(warnings->str(), "");
        // The observer also gets the empty piece and the channel without a stream.
        EXPECT_EQ(observed, (std::vector<std::string>{"INF|hello\n", "INF|", "INF|piece without end",
                                                      "ERR|nobody listens\n"}));
    }
    EXPECT_EQ(vko::ConsoleServer::instance(), nullptr);
}

} // namespace
