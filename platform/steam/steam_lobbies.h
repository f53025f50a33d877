#pragma once

// The platform's lobby events and call results: entering, chat, member
// changes, kicks, lists and creation, with the numbers they carry.

#include "platform/steam/steam_api.h"

// Lobby types as the platform numbers them.
enum ELobbyType {
    k_ELobbyTypePrivate = 0,
    k_ELobbyTypeFriendsOnly = 1,
    k_ELobbyTypePublic = 2,
    k_ELobbyTypeInvisible = 3,
};

// Member state changes, as flags.
enum EChatMemberStateChange {
    k_EChatMemberStateChangeEntered = 1,
    k_EChatMemberStateChangeLeft = 2,
    k_EChatMemberStateChangeDisconnected = 4,
    k_EChatMemberStateChangeKicked = 8,
    k_EChatMemberStateChangeBanned = 16,
};

enum EChatRoomEnterResponse {
    k_EChatRoomEnterResponseSuccess = 1,
    k_EChatRoomEnterResponseDoesntExist = 2,
    k_EChatRoomEnterResponseFull = 4,
};

enum EChatEntryType { k_EChatEntryTypeChatMsg = 1 };

enum ELobbyComparison {
    k_ELobbyComparisonEqualToOrLessThan = -2,
    k_ELobbyComparisonLessThan = -1,
    k_ELobbyComparisonEqual = 0,
    k_ELobbyComparisonGreaterThan = 1,
    k_ELobbyComparisonEqualToOrGreaterThan = 2,
    k_ELobbyComparisonNotEqual = 3,
};

struct LobbyEnter_t {
    enum { k_iCallback = k_iLobbyEnter };
    uint64 m_ulSteamIDLobby;
    uint32 m_rgfChatPermissions;
    bool m_bLocked;
    uint32 m_EChatRoomEnterResponse;
};
struct LobbyChatUpdate_t {
    enum { k_iCallback = k_iLobbyChatUpdate };
    uint64 m_ulSteamIDLobby;
    uint64 m_ulSteamIDUserChanged;
    uint64 m_ulSteamIDMakingChange;
    uint32 m_rgfChatMemberStateChange;
};
// The message itself is read with GetLobbyChatEntry.
struct LobbyChatMsg_t {
    enum { k_iCallback = k_iLobbyChatMsg };
    uint64 m_ulSteamIDLobby;
    uint64 m_ulSteamIDUser;
    uint8_t m_eChatEntryType;
    uint32 m_iChatID;
};
struct LobbyMatchList_t {
    enum { k_iCallback = k_iLobbyMatchList };
    uint32 m_nLobbiesMatching;
};
struct LobbyKicked_t {
    enum { k_iCallback = k_iLobbyKicked };
    uint64 m_ulSteamIDLobby;
    uint64 m_ulSteamIDAdmin;
    uint8_t m_bKickedDueToDisconnect;
};
struct LobbyCreated_t {
    enum { k_iCallback = k_iLobbyCreated };
    int m_eResult;
    uint64 m_ulSteamIDLobby;
};
