// Server-query request datagrams: the input is one datagram from a source.
// Nothing crashes; an answer is never larger than one datagram, and only a
// well-formed request kind gets one.

#include "platform/steam/serverquery.h"
#include "platform/steam/steam_api.h"

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static vko::platform::steam::ServerState state = [] {
        vko::platform::steam::ServerState s;
        s.server_name = "fuzz";
        s.rules = {{"mode", "ctf"}};
        s.player_data = {{1, "bob", 3}};
        return s;
    }();
    vko::platform::steam::QueryResponder responder;
    const std::vector<uint8_t> answer = responder.answer(data, size, 0x7F000001u, 5000, state, 1);
    if (answer.size() > vko::platform::steam::QueryResponder::MAX_ANSWER)
        std::abort();
    if (!answer.empty() && (size < 5 || answer[4] == data[4]))
        std::abort();
    return 0;
}
