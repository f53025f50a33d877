#pragma once

// The platform's 64-bit ids of users, lobbies, game servers and clans: the
// published bit layout, the validity rule and the signed decimal text form
// that carries them through scripts (whose numbers cannot hold 64 bits).

#include <cstdint>
#include <string>

namespace vko::network::steam {

enum SteamAccountType : uint32_t {
    ACCOUNT_TYPE_INVALID = 0,
    ACCOUNT_TYPE_INDIVIDUAL = 1,
    ACCOUNT_TYPE_GAME_SERVER = 3,
    ACCOUNT_TYPE_ANON_GAME_SERVER = 4,
    ACCOUNT_TYPE_CONTENT_SERVER = 6,
    ACCOUNT_TYPE_CLAN = 7,
    ACCOUNT_TYPE_CHAT = 8,
    ACCOUNT_TYPE_ANON_USER = 10,
};

// Instance bit that marks a chat id as a lobby.
inline constexpr uint32_t INSTANCE_LOBBY_FLAG = 0x40000;

inline uint32_t steam_id_account(uint64_t id) { return uint32_t(id); }
inline uint32_t steam_id_instance(uint64_t id) { return uint32_t(id >> 32) & 0xFFFFF; }
inline uint32_t steam_id_account_type(uint64_t id) { return uint32_t(id >> 52) & 0xF; }
inline uint32_t steam_id_universe(uint64_t id) { return uint32_t(id >> 56); }

inline uint64_t make_steam_id(uint32_t account, uint32_t instance, uint32_t type, uint32_t universe)
{
    return uint64_t(account) | (uint64_t(instance & 0xFFFFF) << 32) | (uint64_t(type & 0xF) << 52) |
           (uint64_t(universe & 0xFF) << 56);
}

// Exactly one signed decimal value; otherwise false and the nil id.
bool steam_id_from_string(const std::string &text, uint64_t &id);
bool steam_id_is_valid(uint64_t id);
// The id as signed decimal; "invalid_sid" when nothing could be written.
std::string steam_id_to_string(uint64_t id);

} // namespace vko::network::steam
