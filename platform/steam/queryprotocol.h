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

} // namespace vko::platform::steam::query
