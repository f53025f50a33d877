#include "platform/steam/matchmakingservers.h"

#include "platform/clock.h"
#include "platform/sockets.h"
#include "platform/steam/queryanswer.h"
#include "platform/steam/queryprotocol.h"
#include "platform/steam/steamutils.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <sstream>
#include <vector>

namespace {

using namespace vko::platform;
using namespace vko::platform::steam;

constexpr uint32_t LOOPBACK = 0x7F000001u;
constexpr const char *DEFAULT_LAN_PORTS = "27015-27020";
// Bounds on what a setting can make one list send.
constexpr size_t MAX_LAN_PORTS = 256;
constexpr size_t MAX_LISTED_ADDRESSES = 1024;
// A server that keeps answering with challenges is not answering.
constexpr int MAX_CHALLENGES = 3;

struct Query {
    enum Kind { PING, RULES, PLAYERS } kind;
    uint32_t ip;
    uint16_t port;
    ISteamMatchmakingPingResponse *ping = nullptr;
    ISteamMatchmakingRulesResponse *rules = nullptr;
    ISteamMatchmakingPlayersResponse *players = nullptr;
    int64_t sent_ns = 0;
    int challenges = 0;
    bool over = false;   // its answer or failure waits for the dispatch
};

struct ListServer {
    enum State { WAITING, LISTED, FAILED, LEFT_OUT } state = WAITING;
    uint32_t ip = 0;
    uint16_t port = 0;
    int64_t sent_ns = 0;
    int challenges = 0;
    gameserveritem_t item{};
};

struct ServerList {
    bool lan = false;
    std::string game_dir;   // the internet list's filter
    std::vector<uint16_t> lan_ports;
    ISteamMatchmakingServerListResponse *response = nullptr;
    std::vector<ListServer> servers;
    int64_t started_ns = 0;
    bool refreshing = true;
    bool cancelled = false;
};

// What the dispatch calls, checked again against the live queries and lists
// when its turn comes: an earlier call may have cancelled it.
struct Delivery {
    enum What { QUERY_ANSWERED, QUERY_FAILED, SERVER_RESPONDED, SERVER_FAILED, LIST_COMPLETE } what;
    Delivery(What w, int h) : what(w), handle(h) {}
    int handle;
    int index = 0;
    gameserveritem_t item{};
    QueryAnswer answer;
};

struct Client {
    int socket = INVALID_SOCKET_HANDLE;
    bool broadcast = false;
    std::map<HServerQuery, Query> queries;
    HServerQuery next_query = 1;
    std::map<HServerListRequest, ServerList> lists;
    HServerListRequest next_list = 1;
    std::vector<Delivery> due;
    bool dispatching = false;
    std::vector<std::function<void()>> after_dispatch;
};

Client &client()
{
    static Client c;
    return c;
}

std::string address_text(uint32_t ip, uint16_t port)
{
    char text[32];
    std::snprintf(text, sizeof text, "%u.%u.%u.%u:%u", ip >> 24, (ip >> 16) & 0xFF, (ip >> 8) & 0xFF, ip & 0xFF,
                  unsigned(port));
    return text;
}

bool open_socket()
{
    Client &c = client();
    if (c.socket != INVALID_SOCKET_HANDLE)
        return true;
    const int s = socket_create(false);
    if (s == INVALID_SOCKET_HANDLE)
        return false;
    if (!socket_set_blocking(s, false) || !socket_bind(s, 0, 0)) {
        socket_close(s);
        return false;
    }
    c.socket = s;
    c.broadcast = false;
    return true;
}

void send_request(uint32_t ip, uint16_t port, uint8_t kind, uint32_t challenge)
{
    std::vector<uint8_t> d(query::HEADER, query::HEADER + sizeof query::HEADER);
    d.push_back(kind);
    if (kind == query::INFO_REQUEST)
        d.insert(d.end(), query::INFO_PAYLOAD, query::INFO_PAYLOAD + sizeof query::INFO_PAYLOAD);
    if (kind != query::INFO_REQUEST || challenge != query::NO_CHALLENGE)
        for (int i = 0; i < 4; ++i)
            d.push_back(uint8_t(challenge >> (8 * i)));
    socket_send_to(client().socket, d.data(), d.size(), ip, port);
}

uint8_t request_kind(Query::Kind kind)
{
    return kind == Query::PING ? query::INFO_REQUEST : kind == Query::RULES ? query::RULES_REQUEST : query::PLAYERS_REQUEST;
}

HServerQuery start_query(Query query)
{
    Client &c = client();
    query.sent_ns = monotonic_nanoseconds();
    if (open_socket())
        send_request(query.ip, query.port, request_kind(query.kind), query::NO_CHALLENGE);
    else
        query.sent_ns -= QUERY_TIMEOUT_NS;   // no socket: it fails at the next pump
    const HServerQuery handle = c.next_query;
    c.next_query = c.next_query == 0x7FFFFFFF ? 1 : c.next_query + 1;
    c.queries[handle] = query;
    return handle;
}

HServerListRequest add_list(ServerList list)
{
    Client &c = client();
    list.started_ns = monotonic_nanoseconds();
    const HServerListRequest handle = c.next_list;
    c.next_list = c.next_list == 0xFFFFFFFFu ? 1 : c.next_list + 1;
    c.lists[handle] = std::move(list);
    return handle;
}

std::vector<std::string> setting_words(const std::string &text)
{
    std::string spaced = text;
    for (char &ch : spaced)
        if (ch == ',' || ch == '\t' || ch == '\r')
            ch = ' ';
    std::istringstream in(spaced);
    std::vector<std::string> words;
    for (std::string word; in >> word;)
        words.push_back(word);
    return words;
}

// A decimal number from 1 to 65535, nothing else.
bool read_port(const std::string &text, uint16_t &port)
{
    if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    const unsigned long value = std::stoul(text);
    if (value == 0 || value > 65535)
        return false;
    port = uint16_t(value);
    return true;
}

// "27015-27020", single ports and ranges separated by commas or blanks.
std::vector<uint16_t> lan_ports()
{
    std::string text;
    if (!read_setting("steam_lan_query_ports", text))
        text = DEFAULT_LAN_PORTS;
    std::vector<uint16_t> ports;
    for (const std::string &word : setting_words(text)) {
        const size_t dash = word.find('-');
        uint16_t low = 0, high = 0;
        const bool ok = dash == std::string::npos ? read_port(word, low) && read_port(word, high)
                                                  : read_port(word.substr(0, dash), low) &&
                                                        read_port(word.substr(dash + 1), high) && low <= high;
        if (!ok) {
            write_log(LogLevel::WARNING, "[SteamMatchmakingServers] steam_lan_query_ports: \"" + printable(word) +
                                             "\" is no port or range of ports");
            continue;
        }
        for (uint32_t p = low; p <= high && ports.size() < MAX_LAN_PORTS; ++p)
            ports.push_back(uint16_t(p));
    }
    return ports;
}

// Numeric "a.b.c.d:port" only: names are never resolved here.
bool read_address(const std::string &text, uint32_t &ip, uint16_t &port)
{
    unsigned a, b, c, d;
    int used = 0;
    char port_text[8] = {};
    if (std::sscanf(text.c_str(), "%3u.%3u.%3u.%3u:%6[0-9]%n", &a, &b, &c, &d, port_text, &used) != 5 ||
        size_t(used) != text.size() || a > 255 || b > 255 || c > 255 || d > 255 || text.find(' ') != std::string::npos)
        return false;
    ip = a << 24 | b << 16 | c << 8 | d;
    return read_port(port_text, port);
}

std::vector<ListServer> listed_addresses()
{
    std::string text;
    std::vector<ListServer> servers;
    if (!read_setting("steam_server_list", text))
        return servers;
    for (const std::string &word : setting_words(text)) {
        ListServer server;
        if (!read_address(word, server.ip, server.port)) {
            write_log(LogLevel::WARNING,
                      "[SteamMatchmakingServers] steam_server_list: \"" + printable(word) + "\" is no a.b.c.d:port");
            continue;
        }
        if (servers.size() < MAX_LISTED_ADDRESSES)
            servers.push_back(server);
    }
    return servers;
}

void fill_item(gameserveritem_t &item, const QueryAnswer &answer, uint32_t ip, uint16_t port, int64_t sent_ns,
               int64_t now_ns)
{
    item = answer.item;
    item.m_NetAdr.m_unIP = ip;
    item.m_NetAdr.m_usQueryPort = port;
    if (item.m_NetAdr.m_usConnectionPort == 0)
        item.m_NetAdr.m_usConnectionPort = port;
    item.m_nPing = int((now_ns - sent_ns) / 1000000);
    item.m_bHadSuccessfulResponse = true;
}

void log_server(const char *what, const gameserveritem_t &item)
{
    write_log(LogLevel::INFO, std::string("[SteamMatchmakingServers] ") + what + " " +
                                  address_text(item.m_NetAdr.m_unIP, item.m_NetAdr.m_usQueryPort) + ": \"" +
                                  printable(item.m_szServerName) + "\", game directory \"" +
                                  printable(item.m_szGameDir) + "\", map \"" + printable(item.m_szMap) + "\"");
}

void list_server(HServerListRequest handle, ServerList &list, size_t index, const QueryAnswer &answer,
                 int64_t now_ns)
{
    ListServer &server = list.servers[index];
    fill_item(server.item, answer, server.ip, server.port, server.sent_ns, now_ns);
    if (!list.lan && list.game_dir != server.item.m_szGameDir) {
        server.state = ListServer::LEFT_OUT;
        write_log(LogLevel::INFO, "[SteamMatchmakingServers] " + address_text(server.ip, server.port) +
                                      " left out: game directory \"" + printable(server.item.m_szGameDir) + "\"");
        return;
    }
    server.state = ListServer::LISTED;
    log_server("listed", server.item);
    Delivery d{Delivery::SERVER_RESPONDED, int(handle)};
    d.index = int(index);
    client().due.push_back(std::move(d));
}

// A LAN list takes any server answering on one of its ports, once; an
// internet list, the addresses it asked.
void answer_lists(const QueryAnswer &answer, uint32_t ip, uint16_t port, int64_t now_ns)
{
    for (auto &[handle, list] : client().lists) {
        if (!list.refreshing)
            continue;
        bool known = false;
        for (size_t i = 0; i < list.servers.size(); ++i) {
            const ListServer &s = list.servers[i];
            if (s.ip != ip || s.port != port)
                continue;
            known = true;
            if (s.state == ListServer::WAITING)
                list_server(handle, list, i, answer, now_ns);
        }
        bool asked = false;
        for (const uint16_t p : list.lan_ports)
            asked = asked || p == port;
        if (!list.lan || known || !asked)
            continue;
        list.servers.push_back(ListServer{ListServer::WAITING, ip, port, list.started_ns, 0, {}});
        list_server(handle, list, list.servers.size() - 1, answer, now_ns);
    }
}

void answer_challenge(uint32_t challenge, uint32_t ip, uint16_t port)
{
    Client &c = client();
    for (auto &[handle, q] : c.queries)
        if (!q.over && q.ip == ip && q.port == port && q.challenges < MAX_CHALLENGES) {
            ++q.challenges;
            send_request(ip, port, request_kind(q.kind), challenge);
        }
    // Info requests of the lists may be challenged too.
    for (auto &[handle, list] : c.lists)
        for (ListServer &s : list.servers)
            if (list.refreshing && s.state == ListServer::WAITING && s.ip == ip && s.port == port &&
                s.challenges < MAX_CHALLENGES) {
                ++s.challenges;
                send_request(ip, port, query::INFO_REQUEST, challenge);
            }
}

void take_answer(const QueryAnswer &answer, uint32_t ip, uint16_t port, int64_t now_ns)
{
    Client &c = client();
    if (answer.kind == QueryAnswer::CHALLENGE) {
        answer_challenge(answer.challenge, ip, port);
        return;
    }
    const Query::Kind kind = answer.kind == QueryAnswer::INFO    ? Query::PING
                             : answer.kind == QueryAnswer::RULES ? Query::RULES
                                                                 : Query::PLAYERS;
    for (auto &[handle, q] : c.queries) {
        if (q.over || q.kind != kind || q.ip != ip || q.port != port)
            continue;
        q.over = true;
        Delivery d{Delivery::QUERY_ANSWERED, handle};
        if (kind == Query::PING)
            fill_item(d.item, answer, ip, port, q.sent_ns, now_ns);
        else
            d.answer = answer;
        c.due.push_back(std::move(d));
    }
    if (answer.kind == QueryAnswer::INFO)
        answer_lists(answer, ip, port, now_ns);
}

void read_answers(int64_t now_ns)
{
    Client &c = client();
    if (c.socket == INVALID_SOCKET_HANDLE)
        return;
    uint8_t buffer[query::MAX_DATAGRAM + 1];   // one byte more tells an oversized datagram
    for (int i = 0; i < MAX_ANSWERS_PER_PUMP; ++i) {
        uint32_t ip = 0;
        uint16_t port = 0;
        const long got = socket_receive_from(c.socket, buffer, sizeof buffer, ip, port);
        if (got < 0)
            break;
        QueryAnswer answer;
        if (read_query_answer(buffer, size_t(got), answer))
            take_answer(answer, ip, port, now_ns);
    }
}

void expire(int64_t now_ns)
{
    Client &c = client();
    for (auto &[handle, q] : c.queries)
        if (!q.over && now_ns - q.sent_ns >= QUERY_TIMEOUT_NS) {
            q.over = true;
            c.due.push_back(Delivery{Delivery::QUERY_FAILED, handle});
        }
    for (auto &[handle, list] : c.lists) {
        if (!list.refreshing)
            continue;
        bool waiting = false;
        for (size_t i = 0; i < list.servers.size(); ++i) {
            ListServer &s = list.servers[i];
            if (list.lan || s.state != ListServer::WAITING)
                continue;
            if (now_ns - s.sent_ns < QUERY_TIMEOUT_NS) {
                waiting = true;
                continue;
            }
            s.state = ListServer::FAILED;
            Delivery d{Delivery::SERVER_FAILED, int(handle)};
            d.index = int(i);
            c.due.push_back(std::move(d));
        }
        if (list.lan ? now_ns - list.started_ns >= LAN_LIST_NS : !waiting) {
            list.refreshing = false;
            c.due.push_back(Delivery{Delivery::LIST_COMPLETE, int(handle)});
        }
    }
}

// Takes the query out before its last call: a cancel from inside finds nothing.
void deliver_query(Delivery &d)
{
    Client &c = client();
    auto it = c.queries.find(d.handle);
    if (it == c.queries.end())
        return;
    const Query q = it->second;
    const bool ok = d.what == Delivery::QUERY_ANSWERED;
    if (q.kind == Query::PING) {
        c.queries.erase(it);
        if (ok)
            q.ping->ServerResponded(d.item);
        else
            q.ping->ServerFailedToRespond();
        return;
    }
    if (ok && q.kind == Query::RULES)
        for (size_t i = 0; i < d.answer.rules.size() && c.queries.count(d.handle); ++i)
            q.rules->RulesResponded(d.answer.rules[i].first.c_str(), d.answer.rules[i].second.c_str());
    if (ok && q.kind == Query::PLAYERS)
        for (size_t i = 0; i < d.answer.players.size() && c.queries.count(d.handle); ++i) {
            const QueryPlayer &p = d.answer.players[i];
            q.players->AddPlayerToList(p.name.c_str(), p.score, p.seconds);
        }
    if (c.queries.erase(d.handle) == 0)
        return;
    if (q.kind == Query::RULES)
        ok ? q.rules->RulesRefreshComplete() : q.rules->RulesFailedToRespond();
    else
        ok ? q.players->PlayersRefreshComplete() : q.players->PlayersFailedToRespond();
}

EMatchMakingServerResponse list_result(const ServerList &list)
{
    if (list.servers.empty())
        return eNoServersListedOnMasterServer;
    for (const ListServer &s : list.servers)
        if (s.state == ListServer::LISTED)
            return eServerResponded;
    return eServerFailedToRespond;
}

void deliver_list(const Delivery &d)
{
    Client &c = client();
    auto it = c.lists.find(HServerListRequest(d.handle));
    if (it == c.lists.end() || it->second.cancelled)
        return;
    ISteamMatchmakingServerListResponse *response = it->second.response;
    const HServerListRequest handle = it->first;
    if (d.what == Delivery::SERVER_RESPONDED)
        response->ServerResponded(handle, d.index);
    else if (d.what == Delivery::SERVER_FAILED)
        response->ServerFailedToRespond(handle, d.index);
    else
        response->RefreshComplete(handle, list_result(it->second));
}

// Ends the dispatch even when a response throws: the tasks it left run.
struct DispatchScope {
    DispatchScope() { client().dispatching = true; }
    ~DispatchScope()
    {
        Client &c = client();
        c.dispatching = false;
        while (!c.after_dispatch.empty()) {
            std::vector<std::function<void()>> tasks;
            tasks.swap(c.after_dispatch);
            for (auto &task : tasks)
                task();
        }
    }
};

void dispatch()
{
    Client &c = client();
    std::vector<Delivery> due;
    due.swap(c.due);
    DispatchScope scope;
    for (Delivery &d : due) {
        if (d.what == Delivery::QUERY_ANSWERED || d.what == Delivery::QUERY_FAILED)
            deliver_query(d);
        else
            deliver_list(d);
    }
}

} // namespace

HServerListRequest ISteamMatchmakingServers::RequestInternetServerList(AppId_t, MatchMakingKeyValuePair_t **filters,
                                                                       uint32 count,
                                                                       ISteamMatchmakingServerListResponse *response)
{
    ServerList list;
    list.response = response;
    for (uint32 i = 0; filters && i < count; ++i)
        if (filters[i] && std::string(filters[i]->m_szKey, strnlen(filters[i]->m_szKey, 256)) == "gamedir")
            list.game_dir.assign(filters[i]->m_szValue, strnlen(filters[i]->m_szValue, 256));
    // The list holds what a directory of servers would answer: the listed
    // addresses; the caller keeps the servers of its own application.
    list.servers = listed_addresses();
    const int64_t now = monotonic_nanoseconds();
    const bool open = open_socket();
    for (ListServer &s : list.servers) {
        s.sent_ns = open ? now : now - QUERY_TIMEOUT_NS;
        if (open)
            send_request(s.ip, s.port, query::INFO_REQUEST, query::NO_CHALLENGE);
    }
    return add_list(std::move(list));
}

HServerListRequest ISteamMatchmakingServers::RequestLANServerList(AppId_t, ISteamMatchmakingServerListResponse *response)
{
    ServerList list;
    list.lan = true;
    list.response = response;
    list.lan_ports = lan_ports();
    Client &c = client();
    if (open_socket()) {
        std::vector<InterfaceAddress> interfaces;
        if (!lan_broadcast_enabled() || !interface_addresses(interfaces))
            interfaces.clear();
        const std::vector<uint32_t> targets = lan_targets(interfaces);
        if (targets.size() > 1 && !c.broadcast)
            c.broadcast = socket_set_broadcast(c.socket);
        for (const uint32_t target : targets)
            for (const uint16_t port : list.lan_ports)
                send_request(target, port, query::INFO_REQUEST, query::NO_CHALLENGE);
    }
    return add_list(std::move(list));
}

void ISteamMatchmakingServers::ReleaseRequest(HServerListRequest request) { client().lists.erase(request); }

gameserveritem_t *ISteamMatchmakingServers::GetServerDetails(HServerListRequest request, int server)
{
    auto it = client().lists.find(request);
    if (it == client().lists.end() || server < 0 || size_t(server) >= it->second.servers.size())
        return nullptr;
    ListServer &s = it->second.servers[size_t(server)];
    return s.state == ListServer::LEFT_OUT ? nullptr : &s.item;
}

void ISteamMatchmakingServers::CancelQuery(HServerListRequest request)
{
    auto it = client().lists.find(request);
    if (it != client().lists.end()) {
        it->second.refreshing = false;
        it->second.cancelled = true;   // answers already due stay unsaid
    }
}

bool ISteamMatchmakingServers::IsRefreshing(HServerListRequest request)
{
    auto it = client().lists.find(request);
    return it != client().lists.end() && it->second.refreshing;
}

int ISteamMatchmakingServers::GetServerCount(HServerListRequest request)
{
    auto it = client().lists.find(request);
    return it == client().lists.end() ? 0 : int(it->second.servers.size());
}

HServerQuery ISteamMatchmakingServers::PingServer(uint32 ip, uint16 port, ISteamMatchmakingPingResponse *response)
{
    Query q{Query::PING, ip, port};
    q.ping = response;
    return start_query(q);
}

HServerQuery ISteamMatchmakingServers::PlayerDetails(uint32 ip, uint16 port, ISteamMatchmakingPlayersResponse *response)
{
    Query q{Query::PLAYERS, ip, port};
    q.players = response;
    return start_query(q);
}

HServerQuery ISteamMatchmakingServers::ServerRules(uint32 ip, uint16 port, ISteamMatchmakingRulesResponse *response)
{
    Query q{Query::RULES, ip, port};
    q.rules = response;
    return start_query(q);
}

void ISteamMatchmakingServers::CancelServerQuery(HServerQuery query) { client().queries.erase(query); }

ISteamMatchmakingServers *SteamMatchmakingServers()
{
    static ISteamMatchmakingServers servers;
    return &servers;
}

namespace vko::platform::steam {

void pump_matchmaking_servers(int64_t now_ns)
{
    read_answers(now_ns);
    expire(now_ns);
    dispatch();
}

void run_after_dispatch(std::function<void()> task)
{
    if (client().dispatching)
        client().after_dispatch.push_back(std::move(task));
    else
        task();
}

std::vector<uint32_t> lan_targets(const std::vector<InterfaceAddress> &interfaces)
{
    std::vector<uint32_t> targets = {LOOPBACK};
    for (const InterfaceAddress &a : interfaces) {
        // Loopback is asked directly; a host route or a point-to-point pair has no broadcast.
        if ((a.address >> 24) == 127 || a.mask == 0 || a.mask >= 0xFFFFFFFEu)
            continue;
        const uint32_t broadcast = a.address | ~a.mask;
        if (std::find(targets.begin(), targets.end(), broadcast) == targets.end())
            targets.push_back(broadcast);
    }
    return targets;
}

bool lan_broadcast_enabled()
{
    std::string text;
    return !read_setting("steam_lan_broadcast", text) || setting_words(text) != std::vector<std::string>{"false"};
}

void reset_matchmaking_servers()
{
    Client &c = client();
    if (c.socket != INVALID_SOCKET_HANDLE)
        socket_close(c.socket);
    c.socket = INVALID_SOCKET_HANDLE;
    c.queries.clear();
    c.lists.clear();
    c.due.clear();
}

} // namespace vko::platform::steam
