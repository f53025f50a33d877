// Server-query answer datagrams as the browsing client receives them from a
// peer. Nothing crashes; an answer read is whole, its texts cut to their
// fields and zero-terminated.

#include "platform/steam/queryanswer.h"
#include "platform/steam/queryprotocol.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

template <size_t N> void check_field(const char (&field)[N])
{
    if (std::memchr(field, 0, N) == nullptr)
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    using vko::platform::steam::QueryAnswer;
    QueryAnswer answer;
    if (!vko::platform::steam::read_query_answer(data, size, answer)) {
        if (answer.kind != QueryAnswer::NONE)
            std::abort();
        return 0;
    }
    const gameserveritem_t &item = answer.item;
    check_field(item.m_szServerName);
    check_field(item.m_szMap);
    check_field(item.m_szGameDir);
    check_field(item.m_szGameDescription);
    check_field(item.m_szGameTags);
    using namespace vko::platform::steam::query;
    for (const auto &[name, value] : answer.rules)
        if (name.size() >= RULE_FIELD || value.size() >= RULE_FIELD)
            std::abort();
    for (const auto &player : answer.players)
        if (player.name.size() >= PLAYER_NAME_FIELD)
            std::abort();
    return 0;
}
