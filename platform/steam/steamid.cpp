#include "platform/steam/steamid.h"

#include <cstdio>

namespace vko::network::steam {

bool steam_id_from_string(const std::string &text, uint64_t &id)
{
    long long value = 0;
    if (std::sscanf(text.c_str(), "%lld", &value) != 1) {
        id = 0;
        return false;
    }
    id = uint64_t(value);
    return true;
}

bool steam_id_is_valid(uint64_t id)
{
    const uint32_t type = steam_id_account_type(id);
    if (type < ACCOUNT_TYPE_INDIVIDUAL || type > ACCOUNT_TYPE_ANON_USER)
        return false;
    const uint32_t universe = steam_id_universe(id);
    if (universe < 1 || universe > 5)
        return false;
    if (type == ACCOUNT_TYPE_INDIVIDUAL)
        return steam_id_account(id) != 0 && steam_id_instance(id) == 1;
    if (type == ACCOUNT_TYPE_CLAN)
        return steam_id_account(id) != 0 && steam_id_instance(id) == 0;
    return true;
}

std::string steam_id_to_string(uint64_t id)
{
    char buffer[64];
    const int written = std::snprintf(buffer, sizeof buffer, "%lld", static_cast<long long>(id));
    if (written <= 0)
        return "invalid_sid";
    return buffer;
}

} // namespace vko::network::steam
