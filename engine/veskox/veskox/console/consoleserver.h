#pragma once

// Streams the engine's log to remote console tools over TCP and runs the
// command lines they send against a table of named console commands. Created
// at start-up, where it may hold the process until a tool is attached;
// update() runs once per frame on the main thread.
//
// Settings ("veskox.cfg"):
//   console_server_address      address to listen on (default 127.0.0.1)
//   console_server_port         TCP port (default 20249; 0 takes any free port)
//   console_server_max_clients  connections served at once (default 16); when all are taken, a
//                               client that sent nothing useful (empty, unknown or incomplete
//                               chunks) gives way to a new one, else the one silent longest
//   console_server_allowed_uids accounts besides the server's own (and root) whose tools may
//                               connect on this machine, as numbers separated by commas, blanks
//                               around them allowed (default none); one bad entry refuses the list
//   console_server_max_chunk_kb longest chunk a client may send, in KB (default 64); a longer one drops it
//   console_server_max_output_kb output held for one client, in KB (default 1024); lines that do not fit are left out
//
// One update does a bounded amount of work whatever the clients send: a few
// chunks and commands of each client, then one send of each client's output.
// Connections are taken as they arrive by a thread of the server's own, so
// that a storm of them cannot fill the kernel's short queue between frames;
// a connection from another local account is closed there, and said at
// most once a second for each address, with the count of those held back.

#include "veskox/console/consolechunk.h"
#include "veskox/crash/crashconsole.h"
#include "veskox/utility/singleton.h"
#include "veskox/console/socket.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace vko {

class ConsoleServer;

// One console command.
class DebugCommandMappingBase {
public:
    virtual void call(const std::string &name, const std::string &arguments) = 0;
    virtual const std::string &description() const = 0;
    virtual void *owner() const = 0;
    virtual ~DebugCommandMappingBase() = default;
};

template <class Owner> class DebugCommandMapping : public DebugCommandMappingBase {
public:
    using Function = void (Owner::*)(const std::string &name, const std::string &arguments);

    DebugCommandMapping(Owner *owner, Function function, const std::string &description)
        : _owner(owner), _function(function), _description(description)
    {
    }
    void call(const std::string &name, const std::string &arguments) override { (_owner->*_function)(name, arguments); }
    const std::string &description() const override { return _description; }
    void *owner() const override { return _owner; }

private:
    Owner *_owner;
    Function _function;
    std::string _description;
};

// One connection of a console tool.
class ConsoleClient {
public:
    ConsoleClient(const Socket &socket, const SocketAddress &peer, uint32_t max_chunk_length, int64_t now)
        : socket(socket), peer(peer), reader(max_chunk_length), useful_since(now)
    {
    }

    Socket socket;
    SocketAddress peer;
    std::string input;    // received, not yet parsed
    ConsoleChunkReader reader;
    std::string output;   // built, not yet sent
    // When the client connected or last sent a command (steady clock, ns),
    // and whether it sent anything else since: when every slot is taken,
    // sending nothing useful marks the one to give way, not silence.
    int64_t useful_since;
    bool wasted = false;
    // Between updates, the output size at which a send is tried next.
    size_t next_send = 0;
};

class ConsoleServer : public Singleton<ConsoleServer>, public CrashConsole {
public:
    using Singleton<ConsoleServer>::instance;

    using LineObserver = void (*)(const std::string &channel, const std::string &line);
    using Command = void (ConsoleServer::*)(const std::string &name, const std::string &arguments);

    static constexpr int DEFAULT_PORT = 20249;
    // What one update takes of each client at most; the rest waits in the
    // kernel's buffers for the next one.
    static constexpr int MAX_CHUNKS_PER_UPDATE = 16;
    static constexpr int MAX_COMMANDS_PER_UPDATE = 4;

    using ChannelStreams = std::vector<std::pair<std::string, std::unique_ptr<std::ostream>>>;

    // With wait_for_go, returns once a client has sent "go"; otherwise, with
    // wait_seconds above 0, once a client connects or the time has passed.
    // The streams are registered as add_channel_stream does, before the
    // wait, so that what the wait says reaches them too.
    explicit ConsoleServer(float wait_seconds = 0.0f, bool wait_for_go = false, ChannelStreams streams = {});
    ~ConsoleServer() override;

    // One service pass: drop, accept, receive, send, run queued commands.
    void update();
    // Connections are taken between updates by a thread of the thread
    // manager: the constructor starts it when a manager exists; a server
    // made before the manager is told here once it does. Until then the
    // start-up waits and the updates take them. Nothing once it runs.
    void start_accepting();

    // Called by the channel buffers with each piece of text they hand over.
    // The line is queued for every client; it leaves with the update's send,
    // or before when a client has much waiting or a while has passed.
    void dispatch_line(const std::string &channel, const std::string &line) override;
    // The channel buffers' receiver: dispatch_line of the server that exists
    // now; false when there is none.
    static bool receive_line(const std::string &channel, const std::string &line);
    // Offers every client its waiting output now: for the last lines of a
    // process that ends before the next update.
    void send_output() override;

    void execute_command(const std::string &line);
    // A command of the same name is replaced.
    void register_command(const std::string &name, const std::string &description, ConsoleServer *owner,
                          Command function);
    // A command served by another object; a command of the same name is
    // replaced.
    template <class Owner>
    void register_owned_command(const std::string &name, const std::string &description, Owner *owner,
                          typename DebugCommandMapping<Owner>::Function function)
    {
        register_mapping(name, std::make_unique<DebugCommandMapping<Owner>>(owner, function, description));
    }
    void register_mapping(const std::string &name, std::unique_ptr<DebugCommandMappingBase> mapping);
    void unregister_command(const std::string &name);

    // The server owns the stream and writes "channel<TAB>line" to it for
    // every non-empty line of that channel.
    void add_channel_stream(const std::string &channel, std::unique_ptr<std::ostream> stream);
    bool has_channel_stream(const std::string &channel) override;
    void set_line_observer(LineObserver observer);

    // Where the server listens; false when it does not.
    bool listen_address(SocketAddress &out) const;
    size_t client_count() override;
    // Bytes held for all clients, received and to be sent.
    size_t buffered_bytes();

    // The clock of the start-up and quit waits, in seconds, and its sleep.
    // Real time unless one is set: the timer manager sits above the console,
    // so the program hands in its wall clock; tests set one they drive.
    struct WaitClock {
        double (*seconds)();
        void (*sleep_milliseconds)(int);
    };
    // Null restores real time.
    static void set_wait_clock(const WaitClock *clock);

    struct State;

private:
    std::unique_ptr<State> _state;
};

// At the end of a run started with "-exitdetect": hands over what INF, WRN and
// ERR hold, then, when the debug channel exists, gives console tools two
// seconds to read it. Never throws.
void flush_log_channels_and_wait();

} // namespace vko
