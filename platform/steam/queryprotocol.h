#pragma once

// The public server-query protocol's bytes, shared by the game server's
// responder and the browsing client. Numbers are little-endian.

#include <cstddef>
#include <cstdint>

namespace vko::platform::steam::query {

// Every single-datagram message starts with four 0xFF bytes.
inline constexpr uint8_t HEADER[4] = {0xFF, 0xFF, 0xFF, 0xFF};
inline constexpr uint8_t INFO_REQUEST = 'T';
inline constexpr uint8_t PLAYERS_REQUEST = 'U';
inline constexpr uint8_t RULES_REQUEST = 'V';
inline constexpr uint8_t CHALLENGE_REQUEST = 'W';
inline constexpr uint8_t CHALLENGE_ANSWER = 'A';
inline constexpr uint8_t INFO_ANSWER = 'I';
inline constexpr uint8_t PLAYERS_ANSWER = 'D';
inline constexpr uint8_t RULES_ANSWER = 'E';
inline constexpr char INFO_PAYLOAD[] = "Source Engine Query";
inline constexpr uint8_t PROTOCOL_VERSION = 17;
// The challenge that asks for one.
inline constexpr uint32_t NO_CHALLENGE = 0xFFFFFFFFu;
// Extra data flags of the info answer, in the order their fields follow.
inline constexpr uint8_t EXTRA_GAME_PORT = 0x80;
inline constexpr uint8_t EXTRA_SERVER_ID = 0x10;
inline constexpr uint8_t EXTRA_SPECTATOR = 0x40;
inline constexpr uint8_t EXTRA_KEYWORDS = 0x20;
inline constexpr uint8_t EXTRA_GAME_ID = 0x01;
// No answer of ours is longer; longer datagrams are not read.
inline constexpr size_t MAX_DATAGRAM = 1400;
// The fields texts travel in, their NUL included: the sizes of the platform's
// server item and of its own game server's limits. The responder cuts its
// texts to them and the browser keeps no more, so an info answer always
// fits one datagram whatever a script names its server.
inline constexpr size_t SERVER_NAME_FIELD = 64;
inline constexpr size_t MAP_FIELD = 32;
inline constexpr size_t GAME_DIR_FIELD = 32;
inline constexpr size_t GAME_DESCRIPTION_FIELD = 64;
inline constexpr size_t VERSION_FIELD = 64;
inline constexpr size_t RULE_FIELD = 256;
inline constexpr size_t PLAYER_NAME_FIELD = 64;

} // namespace vko::platform::steam::query
