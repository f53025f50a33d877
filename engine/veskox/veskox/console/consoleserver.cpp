#include "veskox/console/consoleserver.h"

#include "veskox/utility/configfile.h"
#include "veskox/utility/criticalsection.h"
#include "veskox/utility/debugchannel.h"
#include "veskox/utility/debugstream.h"
#include "veskox/utility/error.h"
#include "veskox/utility/text.h"
#include "veskox/threads/threadmanager.h"

#include "platform/clock.h"
#include "platform/signals.h"
#include "platform/thread.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <iomanip>
#include <list>
#include <map>
#include <limits>
#include <sstream>
#include <thread>

namespace vko {

namespace {

constexpr int BACKLOG = 10;
constexpr size_t READ_SIZE = 2048;
// A client that keeps sending cannot hold the frame: the rest waits for the
// next update.
constexpr size_t MAX_READ_PER_UPDATE = 64 * 1024;
constexpr int WAIT_STEP_MILLISECONDS = 100;
constexpr uint32_t LOOPBACK = 0x7F000001u;
// The accept thread empties the kernel's queue of waiting connections as
// they come; an update takes what waits too, within a bound that keeps a
// connection storm from holding the frame.
constexpr int MAX_ACCEPTS_PER_UPDATE = 64;
constexpr long ACCEPT_WAIT_US = 50 * 1000;   // how soon the thread notices the server going
constexpr const char *ACCEPT_THREAD_NAME = "vkoConAccept";
// Between updates a client's output leaves once this much waits (less when
// the output cap is smaller), and all of it once this long has passed: a
// long load still shows its lines, and a reader that keeps up loses none.
constexpr size_t SEND_BATCH = 16 * 1024;
constexpr int64_t SEND_INTERVAL_NS = 50 * 1000 * 1000;
// Refusals of one address are said at most once in this time; a storm of
// connections from a refused account must not flood the log.
constexpr int64_t REFUSAL_LINE_INTERVAL_NS = 1000 * 1000 * 1000;

int64_t now_ns()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The thread that first ran queued commands, and how many runs are under way.
std::atomic<std::thread::id> command_thread{std::thread::id()};
std::atomic<int> command_depth{0};

// Lines written while start-up has no thread manager, and lines written by
// queued commands, are marked for the console tools.
bool marked_line()
{
    return !ThreadManager::instance() ||
           (command_depth.load() >= 1 && command_thread.load() == std::this_thread::get_id());
}

double monotonic_seconds()
{
    return static_cast<double>(platform::monotonic_nanoseconds()) / platform::MONOTONIC_FREQUENCY;
}

void sleep_milliseconds(int milliseconds) { platform::sleep_seconds(milliseconds / 1000.0); }

const ConsoleServer::WaitClock REAL_CLOCK{&monotonic_seconds, &sleep_milliseconds};
std::atomic<const ConsoleServer::WaitClock *> wait_clock{&REAL_CLOCK};

// Decimal digits only, at most max.
bool parse_setting_number(const std::string &text, long long max, long long &out)
{
    if (text.empty() || text.size() > 10)
        return false;
    long long value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return false;
        value = value * 10 + (c - '0');
    }
    if (value > max)
        return false;
    out = value;
    return true;
}

long long setting_number(const char *key, long long fallback, long long min, long long max)
{
    std::string text;
    if (!ConfigFile::try_get_string(key, text))
        return fallback;
    long long value = 0;
    if (parse_setting_number(text, max, value) && value >= min)
        return value;
    WRN << "[ConsoleServer] Invalid " << key << " \"" << text << "\", using " << fallback << std::endl;
    return fallback;
}

// A command line as the log shows it: control bytes as \xNN, so that what a
// client sends cannot drive the terminal of whoever reads the log.
std::string shown(const std::string &text)
{
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        const unsigned char byte = static_cast<unsigned char>(c);
        if (byte >= 0x20 && byte != 0x7F) {
            out += c;
            continue;
        }
        char escaped[5];
        std::snprintf(escaped, sizeof(escaped), "\\x%02x", byte);
        out += escaped;
    }
    return out;
}

} // namespace

struct ConsoleServer::State {
    struct Message {
        std::ostream *channel;
        std::string text;
    };
    // What one pass under the client lock leaves to do after the lock is
    // released: nothing is logged or closed while it is held.
    struct ServicePass {
        std::vector<Message> messages;
        std::vector<std::string> commands;
        // Closed only after the client lock is released: a failing close logs.
        std::vector<std::unique_ptr<ConsoleClient>> dropped;
        std::vector<Socket> refused;
    };
    struct RefusalCount {
        int64_t last_line;   // when the address's last line was said
        uint64_t held;       // refusals since, not said yet
    };
    // A channel's own output; the pieces of a line longer than the channel's
    // buffer follow its first piece without a prefix of their own.
    struct ChannelStream {
        std::unique_ptr<std::ostream> stream;
        bool in_line = false;
    };
    using OwnCommand = void (State::*)(const std::string &name, const std::string &arguments);

    State(ConsoleServer &server, bool wait_for_go) : server(server), _waiting_for_go(wait_for_go) {}

    void open_listener();
    void read_allowed_uids();
    void start_accepting();
    // Takes waiting connections, at most the given number; either thread.
    // False when the listener failed for another reason than an empty queue.
    bool accept_waiting(int limit);
    bool admitted(Socket &socket, const SocketAddress &peer, ServicePass &pass);
    void note_refusal(const SocketAddress &peer, const std::string &text, ServicePass &pass);
    void report_held_refusals(ServicePass &pass);
    void stop_accepting();
    static uint32_t accept_thread(void *state);
    void wait_for_clients(float wait_seconds, bool wait_for_go);
    // Everything the destructor does, also after a failed construction;
    // safe to run twice.
    void shut_down();
    void update();
    void register_own_command(const std::string &name, const std::string &description, OwnCommand function);
    void toggle_console_output(const std::string &name, const std::string &arguments);
    void go(const std::string &name, const std::string &arguments);
    // The parts of a service pass run under the client lock.
    // Clients taken since burst_start are the newcomer's company.
    void add_client(Socket &socket, const SocketAddress &peer, int64_t burst_start, ServicePass &pass);
    bool make_room(ServicePass &pass, const SocketAddress &newcomer, int64_t burst_start);
    ConsoleClient *give_way_candidate(int64_t burst_start, bool &wasting);
    void receive(ServicePass &pass);
    void parse_input(ConsoleClient &client, ServicePass &pass, int &chunks, int &commands);
    void send_pending();
    void send_to(ConsoleClient &client);
    void send_output();
    void dispatch_line(const std::string &channel, const std::string &line);
    void end_update();
    bool dropping(ConsoleClient *client) const;
    void drop_client(ConsoleClient *client);
    void finish(ServicePass &pass);
    void execute_command(const std::string &line);
    void register_command(const std::string &name, const std::string &description, ConsoleServer *owner,
                          Command function);
    void register_mapping(const std::string &name, std::unique_ptr<DebugCommandMappingBase> mapping);
    void unregister_command(const std::string &name);
    void run_queued_commands();
    void add_channel_stream(const std::string &channel, std::unique_ptr<std::ostream> stream);
    bool has_channel_stream(const std::string &channel);
    void set_line_observer(LineObserver observer);
    bool listen_address(SocketAddress &out) const;
    bool has_clients();
    size_t client_count();
    size_t buffered_bytes();

    ConsoleServer &server;
    Socket _listener;
    bool _listening = false;
    bool _any_port = false;   // console_server_port = 0
    SocketAddress _bind_address;
    size_t _max_clients = 16;
    uint32_t _max_chunk_length = 64 * 1024;
    size_t _max_output = 1024 * 1024;
    std::vector<uint32_t> _allowed_uids;
    uint32_t _own_uid = 0;
    bool _refusing = false;   // the client cap has been reported
    bool _in_update = false;   // lines wait for the update's own send
    int64_t _update_start = 0;

    // Held while connections are taken, by the accept thread or an update.
    CriticalSection _accept_lock;
    std::map<uint32_t, RefusalCount> _refusals;   // by address, under the accept lock
    std::atomic<bool> _stop_accepting{false};
    bool _accepting = false;
    uint32_t _accept_thread = 0;   // the thread manager's id, 0 while none runs
    int64_t _last_send = 0;

    CriticalSection _client_lock;
    std::list<std::unique_ptr<ConsoleClient>> _clients;
    std::vector<ConsoleClient *> _clients_to_drop;
    std::multimap<std::string, ChannelStream> _channel_streams;
    LineObserver _line_observer = nullptr;

    std::map<std::string, std::unique_ptr<DebugCommandMappingBase>> _commands;
    std::list<std::string> _command_queue;
    CriticalSection _command_queue_lock;
    bool _waiting_for_go;
    bool _output_enabled = true;
    SocketLibrary _socket_library;
    bool _holds_library = true;   // the use taken by _socket_library
};

ConsoleServer::ConsoleServer(float wait_seconds, bool wait_for_go, ChannelStreams streams)
    : _state(std::make_unique<State>(*this, wait_for_go))
{
    State &state = *_state;
    for (auto &[channel, stream] : streams)
        state._channel_streams.emplace(channel, State::ChannelStream{std::move(stream)});
    state._max_clients = size_t(setting_number("console_server_max_clients", 16, 1, 100000));
    state._max_chunk_length = uint32_t(setting_number("console_server_max_chunk_kb", 64, 1, 1024 * 1024) * 1024);
    state._max_output = size_t(setting_number("console_server_max_output_kb", 1024, 1, 1024 * 1024) * 1024);
    state._own_uid = platform::process_user_id();
    state.read_allowed_uids();
    state.open_listener();
    state.register_own_command("toggle_console_output", "Holds console output back until toggled again, then sends it",
                               &State::toggle_console_output);
    // Built: from here on lines of every thread reach it, the start-up waits
    // included. Until now they went to standard error (no tool can be
    // attached before the listener exists).
    Singleton<ConsoleServer>::publish_instance();
    CrashConsole::publish_instance();
    set_debug_line_receiver(&ConsoleServer::receive_line);
    // A port the system chose is known to nobody else: tools learn it here.
    SocketAddress bound;
    if (state._any_port && state.listen_address(bound))
        INF << "[ConsoleServer] Listening on " << bound.to_string() << std::endl;
    try {
        state.start_accepting();
        state.accept_waiting(1);
        state.wait_for_clients(wait_seconds, wait_for_go);
    } catch (...) {
        // A failure during the wait: the members go only once no writer can
        // reach them any more, as in the destructor.
        state.shut_down();
        throw;
    }
}

ConsoleServer::~ConsoleServer() { _state->shut_down(); }

void ConsoleServer::State::register_own_command(const std::string &name, const std::string &description,
                                                OwnCommand function)
{
    register_mapping(name, std::make_unique<DebugCommandMapping<State>>(this, function, description));
}

// Numbers separated by commas, blanks around them allowed; a list with
// anything else in it is refused whole, so that a typing error never lets in
// an account nobody named.
void ConsoleServer::State::read_allowed_uids()
{
    std::string text;
    if (!ConfigFile::try_get_text("console_server_allowed_uids", text))
        return;
    std::vector<uint32_t> uids;
    std::istringstream list(text);
    for (std::string item; std::getline(list, item, ',');) {
        long long uid = 0;
        const std::string number = trim(item);
        if (number.empty())
            continue;
        if (!parse_setting_number(number, 0xFFFFFFFELL, uid)) {
            WRN << "[ConsoleServer] Invalid console_server_allowed_uids \"" << text
                << "\", only the server's own account and root may connect" << std::endl;
            return;
        }
        uids.push_back(static_cast<uint32_t>(uid));
    }
    _allowed_uids = std::move(uids);
}

void ConsoleServer::State::start_accepting()
{
    if (!_listening || _accept_thread)
        return;
    // Until a thread manager exists the start-up waits and the updates take
    // the connections, as they do when the thread cannot start.
    ThreadManager *threads = ThreadManager::instance();
    if (!threads)
        return;
    _accept_thread = threads->create_thread(ACCEPT_THREAD_NAME, &State::accept_thread, this,
                                            ThreadManager::PRIORITY_NORMAL, 0);
    if (!_accept_thread)
        WRN << "[ConsoleServer] Cannot start the accept thread" << std::endl;
}

void ConsoleServer::State::stop_accepting()
{
    if (!_accept_thread)
        return;
    _stop_accepting = true;
    // A manager gone first has waited for the thread already.
    if (ThreadManager *threads = ThreadManager::instance())
        threads->wait_for_thread(_accept_thread);
    _accept_thread = 0;
}

uint32_t ConsoleServer::State::accept_thread(void *argument)
{
    State &server = *static_cast<State *>(argument);
    try {
        // Idle, the thread takes no memory: a process that forks meanwhile
        // (tests do) must not find an allocator's lock held by it.
        while (!server._stop_accepting) {
            if (!server._listener.wait_readable(ACCEPT_WAIT_US) || server._stop_accepting)
                continue;
            // Out of descriptors, the queue stays ready: no spinning on it.
            if (!server.accept_waiting(std::numeric_limits<int>::max()))
                platform::sleep_seconds(ACCEPT_WAIT_US / 1e6);
        }
    } catch (...) {
        // Updates still take connections; nothing may leave a thread.
    }
    return 0;
}

bool ConsoleServer::State::accept_waiting(int limit)
{
    if (!_listening)
        return true;
    const int64_t burst_start = now_ns();
    for (int accepted = 0; accepted < limit; ++accepted) {
        ServicePass pass;
        {
            // Held from the kernel's queue to the client list, one connection
            // at a time: an update finds every connection that waited when it
            // began, and never waits for more than one.
            ScopedCriticalSection accepting(_accept_lock);
            SocketAddress peer;
            Socket socket = _listener.accept(peer);
            if (!socket.valid())
                return Socket::would_block();
            if (admitted(socket, peer, pass)) {
                ScopedCriticalSection lock(_client_lock);
                add_client(socket, peer, burst_start, pass);
                // A socket's copies share an unguarded count: this one goes
                // while the lock keeps the updating thread off the client's.
                socket.close();
            }
        }
        finish(pass);
    }
    return true;
}

// TCP tells nothing of the account behind a connection; the kernel's socket
// table of a connection from this machine does.
bool ConsoleServer::State::admitted(Socket &socket, const SocketAddress &peer, ServicePass &pass)
{
    if (!socket.set_blocking(false)) {
        // A blocking client would stall every update that reads from it.
        pass.messages.push_back(
            {&WRN, "[ConsoleServer] Failure setting server socket non blocking mode, server will be unavailable"});
        pass.refused.push_back(socket);
        return false;
    }
    uint32_t uid = 0;
    switch (socket.peer_owner(uid)) {
    case platform::PeerOwner::NOT_LOCAL:
        return true;   // a tool on another machine, where an address was configured for it
    case platform::PeerOwner::GONE:
        pass.refused.push_back(socket);   // it left already: nothing to say
        return false;
    case platform::PeerOwner::UNKNOWN:
        note_refusal(peer, "[ConsoleServer] Refused connection from " + peer.to_string() +
                               ": the account behind it cannot be told", pass);
        pass.refused.push_back(socket);
        return false;
    case platform::PeerOwner::FOUND:
        break;
    }
    if (uid == 0 || uid == _own_uid || std::find(_allowed_uids.begin(), _allowed_uids.end(), uid) != _allowed_uids.end())
        return true;
    note_refusal(peer, "[ConsoleServer] Refused connection from " + peer.to_string() + " of uid " +
                           std::to_string(uid) + " (console_server_allowed_uids)", pass);
    pass.refused.push_back(socket);
    return false;
}

// Under the accept lock. The first refusal of an address is said at once;
// those within the next second are counted into the following line.
void ConsoleServer::State::note_refusal(const SocketAddress &peer, const std::string &text, ServicePass &pass)
{
    const int64_t now = now_ns();
    const auto [it, first] = _refusals.try_emplace(peer.address().value(), RefusalCount{now, 0});
    RefusalCount &count = it->second;
    if (!first && now - count.last_line < REFUSAL_LINE_INTERVAL_NS) {
        ++count.held;
        return;
    }
    pass.messages.push_back(
        {&WRN, count.held == 0 ? text : text + " (" + std::to_string(count.held) + " more refused since the last line)"});
    count = RefusalCount{now, 0};
}

// Counts left when the storm stopped are said once their second is over; an
// address quiet for a second is forgotten.
void ConsoleServer::State::report_held_refusals(ServicePass &pass)
{
    ScopedCriticalSection accepting(_accept_lock);
    const int64_t now = now_ns();
    for (auto it = _refusals.begin(); it != _refusals.end();) {
        RefusalCount &count = it->second;
        if (now - count.last_line < REFUSAL_LINE_INTERVAL_NS) {
            ++it;
        } else if (count.held > 0) {
            pass.messages.push_back({&WRN, "[ConsoleServer] Refused " + std::to_string(count.held) +
                                               " more connections from " + IPAddress(it->first).to_string() +
                                               " since the last line"});
            count = RefusalCount{now, 0};
            ++it;
        } else {
            it = _refusals.erase(it);
        }
    }
}

void ConsoleServer::State::wait_for_clients(float wait_seconds, bool wait_for_go)
{
    const WaitClock &clock = *wait_clock.load();
    if (wait_for_go) {
        register_own_command("go", "internal command that will make the console server stop waiting for clients",
                             &State::go);
        // A quit request ends either wait: nobody attaches to a run that quits.
        do {
            update();
            clock.sleep_milliseconds(WAIT_STEP_MILLISECONDS);
        } while (_waiting_for_go && !platform::quit_signal_received());
        unregister_command("go");
    } else if (wait_seconds > 0 && !has_clients()) {
        const double start = clock.seconds();
        double elapsed = 0;
        do {
            elapsed = clock.seconds() - start;
            if (!(wait_seconds > elapsed) || platform::quit_signal_received())
                break;
            accept_waiting(1);
            clock.sleep_milliseconds(WAIT_STEP_MILLISECONDS);
        } while (!has_clients());
        INF << "Waited " << elapsed << " of " << wait_seconds
            << " seconds for a console connection. Use -wait WAIT to control wait time." << std::endl;
    }
}

void ConsoleServer::State::shut_down()
{
    // Writers on other threads find the server through the singleton; once it
    // is withdrawn and their running hand-overs are done, none can reach the
    // parts torn down below.
    server.Singleton<ConsoleServer>::withdraw_instance();
    server.CrashConsole::withdraw_instance();
    wait_for_log_writers();
    stop_accepting();
    try {
        _commands.clear();
        std::list<std::unique_ptr<ConsoleClient>> clients;
        {
            ScopedCriticalSection lock(_client_lock);
            _channel_streams.clear();
            _line_observer = nullptr;
            _clients_to_drop.clear();
            clients.swap(_clients);
        }
        clients.clear();
        _listener.close();
        if (_holds_library)
            Socket::release_library();
        _listening = false;
        _holds_library = false;
    } catch (...) {
        // a failing close only logs; nothing may leave a destructor
    }
}

void ConsoleServer::State::open_listener()
{
    const long long port = setting_number("console_server_port", DEFAULT_PORT, 0, 65535);
    IPAddress address(LOOPBACK);
    std::string text;
    if (ConfigFile::try_get_string("console_server_address", text)) {
        try {
            address = IPAddress::from_string(text);
        } catch (const ErrorWithCStack &) {
            WRN << "[ConsoleServer] Invalid console_server_address \"" << text << "\", server will be unavailable"
                << std::endl;
            return;
        }
    }
    _bind_address = SocketAddress(address, static_cast<int32_t>(port));

    try {
        _listener = Socket(Socket::STREAM);
    } catch (const ErrorWithCStack &e) {
        WRN << e.what() << ", server will be unavailable" << std::endl;
        return;
    }
    // Said while the server is not yet published, so the lines reach
    // standard error: nobody can be attached to a server that cannot listen.
    if (!_listener.set_blocking(false) || !_listener.set_reuse_address() || !_listener.bind(_bind_address)) {
        WRN << "[ConsoleServer] Failure binding server socket, server will be unavailable ("
            << _bind_address.to_string() << ": " << Socket::last_error_text() << ")" << std::endl;
        // An unbound socket put into listening would take a random port on
        // every interface.
        _listener.close();
        return;
    }
    if (!_listener.listen(BACKLOG)) {
        WRN << "[ConsoleServer] Failed to set socket listening state, server will be unavailable ("
            << _bind_address.to_string() << ": " << Socket::last_error_text() << ")" << std::endl;
        _listener.close();
        return;
    }
    _listening = true;
    _any_port = port == 0;
}

void ConsoleServer::State::update()
{
    ServicePass pass;
    {
        ScopedCriticalSection lock(_client_lock);
        _in_update = true;
        _update_start = now_ns();
        for (auto it = _clients.begin(); it != _clients.end();) {
            if (std::find(_clients_to_drop.begin(), _clients_to_drop.end(), it->get()) != _clients_to_drop.end()) {
                pass.dropped.push_back(std::move(*it));
                it = _clients.erase(it);
            } else {
                ++it;
            }
        }
        _clients_to_drop.clear();
    }
    accept_waiting(MAX_ACCEPTS_PER_UPDATE);
    report_held_refusals(pass);
    {
        ScopedCriticalSection lock(_client_lock);
        receive(pass);
    }
    try {
        finish(pass);
        if (!pass.commands.empty()) {
            ScopedCriticalSection lock(_command_queue_lock);
            _command_queue.insert(_command_queue.end(), pass.commands.begin(), pass.commands.end());
        }
        run_queued_commands();
    } catch (...) {
        end_update();
        throw;
    }
    end_update();
}

// Everything the update said, its commands' answers included, leaves in one
// send per client.
void ConsoleServer::State::end_update()
{
    ScopedCriticalSection lock(_client_lock);
    _in_update = false;
    send_pending();
}

void ConsoleServer::State::finish(ServicePass &pass)
{
    pass.dropped.clear();
    pass.refused.clear();
    for (const Message &message : pass.messages)
        *message.channel << message.text << std::endl;
    pass.messages.clear();
}

void ConsoleServer::State::add_client(Socket &socket, const SocketAddress &peer, int64_t burst_start, ServicePass &pass)
{
    if (_clients.size() >= _max_clients && !make_room(pass, peer, burst_start)) {
        // Closed at once rather than left waiting, so that a flood of
        // connections holds nothing of ours.
        if (!_refusing)
            pass.messages.push_back({&WRN, "[ConsoleServer] Client limit reached, refusing connections"});
        _refusing = true;
        pass.refused.push_back(socket);
        return;
    }
    _refusing = false;
    _clients.push_back(std::make_unique<ConsoleClient>(socket, peer, _max_chunk_length, now_ns()));
}

// Who gives way when every slot is taken: a client already leaving; else one
// that sent nothing useful (empty or unknown chunks, or half a chunk), which
// could otherwise look busy for good; else the one silent longest, so that
// connections that never send cannot lock the tools out either. A tool that
// only listens is silent, and keeps its slot against the first two kinds.
// Clients taken in the same go as the newcomer are never silent, so that a
// burst of newcomers cannot push each other out; nor is anybody silent while
// a client's bytes wait unread, since they may show that one to be wasting.
ConsoleClient *ConsoleServer::State::give_way_candidate(int64_t burst_start, bool &wasting)
{
    ConsoleClient *wasteful = nullptr;
    ConsoleClient *silent = nullptr;
    bool unread = false;
    for (const std::unique_ptr<ConsoleClient> &client : _clients) {
        if (dropping(client.get())) {
            wasting = false;
            return client.get();
        }
        const bool incomplete = !client->input.empty() || !client->reader.waiting_for_header();
        if (client->wasted || incomplete) {
            if (wasteful == nullptr || client->useful_since < wasteful->useful_since)
                wasteful = client.get();
            continue;
        }
        unread = unread || client->socket.has_input();
        if (client->useful_since < burst_start && (silent == nullptr || client->useful_since < silent->useful_since))
            silent = client.get();
    }
    wasting = wasteful != nullptr;
    if (wasting)
        return wasteful;
    return unread ? nullptr : silent;
}

bool ConsoleServer::State::make_room(ServicePass &pass, const SocketAddress &newcomer, int64_t burst_start)
{
    bool wasting = false;
    ConsoleClient *candidate = give_way_candidate(burst_start, wasting);
    if (candidate == nullptr)
        return false;
    auto it = std::find_if(_clients.begin(), _clients.end(),
                           [&](const std::unique_ptr<ConsoleClient> &c) { return c.get() == candidate; });
    if (!dropping(candidate)) {
        const ConsoleClient &client = *candidate;
        const bool incomplete = !client.input.empty() || !client.reader.waiting_for_header();
        const char *reason = incomplete ? " held an incomplete chunk for "
                             : wasting  ? " sent nothing useful for "
                                        : " was silent for ";
        std::ostringstream text;
        text << "[ConsoleServer] Client limit reached, " << client.peer.to_string() << reason << std::fixed
             << std::setprecision(1) << double(now_ns() - client.useful_since) / 1e9 << " s and gives way to "
             << newcomer.to_string();
        pass.messages.push_back({&WRN, text.str()});
    }
    _clients_to_drop.erase(std::remove(_clients_to_drop.begin(), _clients_to_drop.end(), candidate),
                           _clients_to_drop.end());
    pass.dropped.push_back(std::move(*it));
    _clients.erase(it);
    return true;
}

bool ConsoleServer::State::dropping(ConsoleClient *client) const
{
    return std::find(_clients_to_drop.begin(), _clients_to_drop.end(), client) != _clients_to_drop.end();
}

void ConsoleServer::State::drop_client(ConsoleClient *client)
{
    if (!dropping(client))
        _clients_to_drop.push_back(client);
}

void ConsoleServer::State::receive(ServicePass &pass)
{
    char buffer[READ_SIZE];
    for (const std::unique_ptr<ConsoleClient> &client : _clients) {
        int chunks = 0;
        int commands = 0;
        // What an earlier update left unparsed goes first; nothing more is
        // read once the client's share of this update is used.
        parse_input(*client, pass, chunks, commands);
        size_t received = 0;
        while (chunks < MAX_CHUNKS_PER_UPDATE && commands < MAX_COMMANDS_PER_UPDATE && received < MAX_READ_PER_UPDATE &&
               !dropping(client.get())) {
            const long count = client->socket.receive(buffer, sizeof(buffer));
            if (count <= 0) {
                // A read of 0 bytes: the client shut down its writing side.
                // It may still read what its commands produce, so it is kept
                // until a send to it fails.
                if (count < 0 && !Socket::would_block())
                    drop_client(client.get());
                break;
            }
            client->input.append(buffer, static_cast<size_t>(count));
            received += static_cast<size_t>(count);
            parse_input(*client, pass, chunks, commands);
        }
    }
}

void ConsoleServer::State::parse_input(ConsoleClient &client, ServicePass &pass, int &chunks, int &commands)
{
    if (dropping(&client))
        return;
    size_t position = 0;
    while (chunks < MAX_CHUNKS_PER_UPDATE && commands < MAX_COMMANDS_PER_UPDATE) {
        size_t consumed = 0;
        std::string command;
        const ConsoleChunkReader::Outcome outcome =
            client.reader.next(client.input.data() + position, client.input.size() - position, consumed, command);
        position += consumed;
        if (outcome == ConsoleChunkReader::NEED_MORE)
            break;
        if (outcome == ConsoleChunkReader::BROKEN) {
            pass.messages.push_back(
                {&WRN, "[ConsoleServer] Invalid chunk from " + client.peer.to_string() + ", client dropped"});
            drop_client(&client);
            client.input.clear();
            return;
        }
        ++chunks;
        if (outcome == ConsoleChunkReader::COMMAND && !command.empty()) {
            ++commands;
            client.useful_since = _update_start;
            client.wasted = false;
            pass.commands.push_back(std::move(command));
            continue;
        }
        client.wasted = true;
        if (outcome == ConsoleChunkReader::UNKNOWN_TYPE)
            pass.messages.push_back({&INF, "[ConsoleServer] Received unknown chunk type"});
    }
    client.input.erase(0, position);
}

void ConsoleServer::State::send_pending()
{
    _last_send = now_ns();
    for (const std::unique_ptr<ConsoleClient> &client : _clients)
        send_to(*client);
}

void ConsoleServer::State::send_to(ConsoleClient &client)
{
    if (!_output_enabled || client.output.empty() || dropping(&client))
        return;
    const long sent = client.socket.send(client.output.data(), client.output.size());
    if (sent > 0)
        client.output.erase(0, static_cast<size_t>(sent));
    else if (sent < 0 && !Socket::would_block())
        drop_client(&client);
    // A client that does not read is not offered every further line.
    client.next_send = client.output.size() + std::min(SEND_BATCH, _max_output / 2);
}

void ConsoleServer::State::send_output()
{
    ScopedCriticalSection lock(_client_lock);
    send_pending();
}

bool ConsoleServer::receive_line(const std::string &channel, const std::string &line)
{
    ConsoleServer *server = instance();
    if (server == nullptr)
        return false;
    server->dispatch_line(channel, line);
    return true;
}

void ConsoleServer::State::dispatch_line(const std::string &channel, const std::string &line)
{
    ScopedCriticalSection lock(_client_lock);
    const std::string tag = marked_line() ? "^" + channel : channel;
    // Streams follow the channel whether or not the line is marked. A flush
    // with nothing buffered hands over an empty piece; writing its tag alone
    // would glue it to the next line of the stream.
    if (!line.empty()) {
        auto streams = _channel_streams.equal_range(channel);
        for (auto it = streams.first; it != streams.second; ++it) {
            ChannelStream &output = it->second;
            if (!output.in_line)
                *output.stream << channel << '\t';
            *output.stream << line;
            output.stream->flush();
            output.in_line = line.back() != '\n';
            // A write that failed (a reader that left) costs this line only.
            output.stream->clear();
        }
    }
    if (_line_observer)
        _line_observer(channel, line);

    const size_t chunk_size = 16 + tag.size() + line.size();
    for (const std::unique_ptr<ConsoleClient> &client : _clients) {
        // A client that does not read loses lines, not the server its memory;
        // whole chunks are left out, so the stream stays in step.
        if (dropping(client.get()) || client->output.size() + chunk_size > _max_output)
            continue;
        append_console_line_chunk(client->output, tag, line);
    }
    if (_in_update || _clients.empty())
        return;
    if (now_ns() - _last_send >= SEND_INTERVAL_NS) {
        send_pending();
        return;
    }
    const size_t batch = std::min(SEND_BATCH, _max_output / 2);
    for (const std::unique_ptr<ConsoleClient> &client : _clients) {
        if (client->output.size() >= std::max(client->next_send, batch))
            send_to(*client);
    }
}

void ConsoleServer::State::execute_command(const std::string &line)
{
    const size_t blank = line.find(' ');
    const std::string name = line.substr(0, blank);
    const std::string arguments = blank == std::string::npos ? std::string() : line.substr(blank + 1);

    if (marked_line())
        ECH << "> " << shown(line) << std::endl;
    if (name == "help")
        return;
    auto it = _commands.find(name);
    if (it == _commands.end()) {
        INF << "No command named " << shown(name) << " registered" << std::endl;
        return;
    }
    it->second->call(name, arguments);
}

void ConsoleServer::State::register_command(const std::string &name, const std::string &description, ConsoleServer *owner,
                                     Command function)
{
    _commands[name] = std::make_unique<DebugCommandMapping<ConsoleServer>>(owner, function, description);
}

void ConsoleServer::State::register_mapping(const std::string &name, std::unique_ptr<DebugCommandMappingBase> mapping)
{
    _commands[name] = std::move(mapping);
}

void ConsoleServer::State::unregister_command(const std::string &name) { _commands.erase(name); }

void ConsoleServer::State::run_queued_commands()
{
    ScopedCriticalSection lock(_command_queue_lock);
    ++command_depth;
    std::thread::id nobody;
    command_thread.compare_exchange_strong(nobody, std::this_thread::get_id());
    try {
        // Each line leaves the queue before it runs: a failing command is
        // not run again at every update.
        while (!_command_queue.empty()) {
            const std::string line = std::move(_command_queue.front());
            _command_queue.pop_front();
            execute_command(line);
        }
    } catch (...) {
        --command_depth;
        throw;
    }
    --command_depth;
}

void ConsoleServer::State::toggle_console_output(const std::string &, const std::string &)
{
    ScopedCriticalSection lock(_client_lock);
    // What came before the toggle, its echo and the notice included, still
    // leaves; nothing said while held is lost.
    if (_output_enabled) {
        INF << "[ConsoleServer] Console output held until the next toggle_console_output" << std::endl;
        send_pending();
    }
    _output_enabled = !_output_enabled;
    if (_output_enabled)
        INF << "[ConsoleServer] Console output resumed: the lines held come first" << std::endl;
}

void ConsoleServer::State::go(const std::string &, const std::string &) { _waiting_for_go = false; }

void ConsoleServer::State::add_channel_stream(const std::string &channel, std::unique_ptr<std::ostream> stream)
{
    ScopedCriticalSection lock(_client_lock);
    _channel_streams.emplace(channel, ChannelStream{std::move(stream)});
}

bool ConsoleServer::State::has_channel_stream(const std::string &channel)
{
    ScopedCriticalSection lock(_client_lock);
    return _channel_streams.count(channel) != 0;
}

void ConsoleServer::State::set_line_observer(LineObserver observer)
{
    ScopedCriticalSection lock(_client_lock);
    _line_observer = observer;
}

bool ConsoleServer::State::listen_address(SocketAddress &out) const { return _listening && _listener.local_address(out); }

bool ConsoleServer::State::has_clients()
{
    ScopedCriticalSection lock(_client_lock);
    return !_clients.empty();
}

size_t ConsoleServer::State::client_count()
{
    ScopedCriticalSection lock(_client_lock);
    return _clients.size();
}

size_t ConsoleServer::State::buffered_bytes()
{
    ScopedCriticalSection lock(_client_lock);
    size_t total = 0;
    for (const std::unique_ptr<ConsoleClient> &client : _clients)
        total += client->input.size() + client->output.size();
    return total;
}

void ConsoleServer::update() { _state->update(); }
void ConsoleServer::start_accepting() { _state->start_accepting(); }
void ConsoleServer::dispatch_line(const std::string &channel, const std::string &line)
{
    _state->dispatch_line(channel, line);
}
void ConsoleServer::send_output() { _state->send_output(); }
void ConsoleServer::execute_command(const std::string &line) { _state->execute_command(line); }
void ConsoleServer::register_command(const std::string &name, const std::string &description, ConsoleServer *owner,
                                     Command function)
{
    _state->register_command(name, description, owner, function);
}
void ConsoleServer::register_mapping(const std::string &name, std::unique_ptr<DebugCommandMappingBase> mapping)
{
    _state->register_mapping(name, std::move(mapping));
}
void ConsoleServer::unregister_command(const std::string &name) { _state->unregister_command(name); }
void ConsoleServer::add_channel_stream(const std::string &channel, std::unique_ptr<std::ostream> stream)
{
    _state->add_channel_stream(channel, std::move(stream));
}
bool ConsoleServer::has_channel_stream(const std::string &channel) { return _state->has_channel_stream(channel); }
void ConsoleServer::set_line_observer(LineObserver observer) { _state->set_line_observer(observer); }
bool ConsoleServer::listen_address(SocketAddress &out) const { return _state->listen_address(out); }
size_t ConsoleServer::client_count() { return _state->client_count(); }
size_t ConsoleServer::buffered_bytes() { return _state->buffered_bytes(); }

void ConsoleServer::set_wait_clock(const WaitClock *clock) { wait_clock.store(clock ? clock : &REAL_CLOCK); }

void flush_log_channels_and_wait()
{
    try {
        INF.flush();
        WRN.flush();
        ERR.flush();
        // No update runs any more: what waits is sent from here.
        auto send = [] {
            if (ConsoleServer *server = ConsoleServer::instance())
                server->send_output();
        };
        send();
        if (DebugChannel::instance()) {
            const ConsoleServer::WaitClock &clock = *wait_clock.load();
            const double start = clock.seconds();
            do {
                clock.sleep_milliseconds(10);
                send();
            } while (clock.seconds() - start < 2.0);
        }
    } catch (...) {
        // the process is quitting; nothing here may stop it
    }
}

} // namespace vko
