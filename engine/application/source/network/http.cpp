/*
 * Runs HTTP GETs as small state machines that a regular update steps forward without blocking.
 * get() builds the request text and then either connects at once, for a numeric address, or starts
 * a name look-up. Each update carries a request through look-up, connect, send and receive as far
 * as its socket allows. Requests that have ended move from the list to a queue, and their
 * callbacks run from there. The second half binds this to Lua: it turns strings and tables into
 * targets and fields, and outcomes into callback arguments.
 */
#include "network/http.h"

#include "veskox/console/socket.h"
#include "veskox/script/protectedcall.h"
#include "veskox/script/scriptref.h"
#include "veskox/utility/debugstream.h"
#include "veskox/utility/error.h"

#include "platform/clock.h"
#include "platform/hostlookup.h"

#include "lua.h"

#include <algorithm>
#include <cmath>
#include <deque>
#include <vector>

namespace vko {

namespace {

// The texts a request ends with, as scripts compare them.
constexpr const char *TIMEOUT = "timeout";
constexpr const char *UNRESOLVED = "unresolved host";
constexpr const char *REFUSED = "connection refused";
constexpr const char *FAILED = "connection failed";
// FAILED covers connect errors other than a refusal, running out of sockets included; LOST is a
// socket error after the connection stood.
constexpr const char *LOST = "connection lost";
constexpr const char *MALFORMED = "malformed answer";
constexpr const char *TOO_LARGE = "answer too large";

// What one receive takes: a frame reads on until the socket has no more.
constexpr size_t READ_SIZE = 16 * 1024;
constexpr int64_t SECOND_NS = 1000000000;

// One GET from start to end. Stages move forward only: a numeric address skips RESOLVING, and a
// connect that completes at once goes straight to SENDING.
struct Request {
    enum Stage { RESOLVING, CONNECTING, SENDING, RECEIVING, ENDED };

    std::string label;   // host, port and path without the query, which may carry a key
    // Set only for a host name, and dropped once its address has been used.
    std::shared_ptr<platform::HostLookup> lookup;
    uint16_t port = 0;
    Socket socket;
    Stage stage = CONNECTING;
    std::string out;
    // Bytes of out the socket has taken so far, so also the offset of the next one to send.
    size_t sent = 0;
    http::AnswerReader reader;
    // Clock reading at get(), so look-up and connect count towards the time-out too.
    int64_t started = 0;
    Http::Done done;
    Http::Outcome outcome;
};

std::string label_of(const http::Target &target)
{
    return target.host + ":" + std::to_string(target.port) + target.path.substr(0, target.path.find('?'));
}

// Ends a request with an error. The callback gets only the fixed text, which scripts can compare;
// the detail, which varies by system, goes to the log.
void finish(Request &request, const char *error, const std::string &detail = std::string())
{
    request.stage = Request::ENDED;
    request.socket.close();
    request.outcome.error = error;
    INF << "[Http] GET " << request.label << ": " << error << (detail.empty() ? "" : " (") << detail
        << (detail.empty() ? "" : ")") << std::endl;
}

// Moves the reader's verdict into the request. While the reader is still READING nothing changes,
// and the loop in receive() goes on.
void end_with_answer(Request &request)
{
    switch (request.reader.state()) {
    case http::AnswerReader::State::DONE:
        request.stage = Request::ENDED;
        request.socket.close();
        request.outcome.answer = request.reader.answer();
        break;
    case http::AnswerReader::State::MALFORMED:
        finish(request, MALFORMED, request.reader.detail());
        break;
    case http::AnswerReader::State::TOO_LARGE:
        finish(request, TOO_LARGE, request.reader.detail());
        break;
    case http::AnswerReader::State::READING:
        break;
    }
}

// The reason comes from the socket layer's last error, not from the request, so call this right
// after the failing call, before another socket call can replace it.
void connect_failed(Request &request)
{
    if (Socket::refused())
        finish(request, REFUSED);
    else
        finish(request, FAILED, Socket::last_error_text());
}

void send_some(Request &request)
{
    // The socket may take less than it is offered. With 200 bytes to send and 150 taken, sent
    // becomes 150 and the next update offers the last 50.
    const long sent = request.socket.send(request.out.data() + request.sent, request.out.size() - request.sent);
    if (sent < 0) {
        // A full send buffer is no failure: the request stays in SENDING and tries again at the
        // next update.
        if (!Socket::would_block())
            finish(request, LOST, Socket::last_error_text());
        return;
    }
    request.sent += size_t(sent);
    if (request.sent == request.out.size())
        request.stage = Request::RECEIVING;
}

void receive(Request &request)
{
    char buffer[READ_SIZE];
    while (request.stage == Request::RECEIVING) { // the reader's cap ends a peer that never stops
        const long got = request.socket.receive(buffer, sizeof buffer);
        // Would-block means that nothing more has arrived yet; the stage stays RECEIVING for the
        // next update.
        if (got < 0) {
            if (!Socket::would_block())
                finish(request, LOST, Socket::last_error_text());
            return;
        }
        // Zero bytes is the peer's close. An answer without a Content-Length ends there, so the
        // reader has to be told; it then decides whether what came is whole or malformed.
        if (got == 0)
            request.reader.close();
        else
            request.reader.add(buffer, size_t(got));
        end_with_answer(request);
    }
}

// Leaves the request in SENDING, CONNECTING or ENDED. Failures are kept in the request and not
// raised, so get() and advance() need no handling of their own.
void connect(Request &request, const IPAddress &address)
{
    try {
        request.socket = Socket(Socket::STREAM);
    } catch (const ErrorWithCStack &error) { // out of sockets: this request fails, the server goes on
        finish(request, FAILED, error.what());
        return;
    }
    // This has to come before connect(), which would otherwise hold the frame until the peer
    // answers.
    if (!request.socket.set_blocking(false))
        finish(request, FAILED, Socket::last_error_text());
    else if (request.socket.connect(SocketAddress(address, request.port)))
        request.stage = Request::SENDING;
    else if (!Socket::connect_in_progress())
        connect_failed(request);
    else
        request.stage = Request::CONNECTING;
}

// A chain of ifs and not a switch, so that one update can take a request through several stages,
// for example from a finished connect through the send to the first read. A failure sets ENDED,
// which none of the later tests match.
void advance(Request &request)
{
    if (request.stage == Request::RESOLVING) {
        switch (request.lookup->state()) {
        case platform::HostLookup::State::PENDING:
            return;
        case platform::HostLookup::State::NOT_FOUND:
            finish(request, UNRESOLVED, request.lookup->error());
            return;
        case platform::HostLookup::State::FOUND:
            connect(request, IPAddress(request.lookup->address()));
            break;
        }
        // Reached only after FOUND, since the other two states return above.
        request.lookup.reset();
    }
    if (request.stage == Request::CONNECTING) {
        // A connect still in progress matches neither branch below and is asked again at the next
        // update.
        const Socket::Connect result = request.socket.connect_result();
        if (result == Socket::Connect::FAILED)
            connect_failed(request);
        else if (result == Socket::Connect::CONNECTED)
            request.stage = Request::SENDING;
    }
    if (request.stage == Request::SENDING)
        send_some(request);
    if (request.stage == Request::RECEIVING)
        receive(request);
}

} // namespace

struct Http::State {
    // In seconds, and read at each update, so a change also applies to requests already under way.
    float timeout = 600.0f;
    Clock clock = [] { return platform::monotonic_nanoseconds(); };
    Lookup lookup = [](const std::string &host) { return platform::HostLookup::start(host); };
    // Held by pointer so that a request can move to the ended queue without being copied; the null
    // left behind marks the entry for removal.
    std::vector<std::unique_ptr<Request>> requests;
    std::deque<std::unique_ptr<Request>> ended;   // told in this order
};

Http::Http() : _state(std::make_unique<State>()) {}

// Defined here because State is incomplete in the header, and unique_ptr needs the whole type to
// delete it.
Http::~Http() = default;

void Http::get(const http::Target &target, const http::Fields &headers, Done done)
{
    http::refuse_unless(pending() < MAX_REQUESTS,
                        "Http: " + std::to_string(MAX_REQUESTS) + " requests are under way already");
    auto request = std::make_unique<Request>();
    // Built before a socket or look-up is started: a header or path that request_text() refuses
    // raises here and leaves nothing under way.
    request->out = http::request_text(target, headers);
    request->label = label_of(target);
    request->started = _state->clock();
    request->done = std::move(done);
    request->port = target.port;
    IPAddress address;
    if (http::host_address(target.host, address)) {
        // connect() sets the stage itself, and that may already be ENDED.
        connect(*request, address);
    } else {
        request->lookup = _state->lookup(target.host);
        request->stage = Request::RESOLVING;
    }
    // Even a request that failed at once is told from the update, never
    // inside the caller's own call.
    _state->requests.push_back(std::move(request));
}

void Http::update()
{
    // Read once, so that every request in this update is measured against the same moment.
    const int64_t now = _state->clock();
    const double timeout_ns = double(_state->timeout) * double(SECOND_NS);
    auto &requests = _state->requests;
    for (std::unique_ptr<Request> &request : requests) {
        if (request->stage != Request::ENDED)
            advance(*request);
        // Tested after advance(), so an answer that has just been completed wins over the
        // time-out. At 5 seconds, 4999999999 ns goes on and 5000000000 ns ends. The negated
        // comparison also ends requests when the time-out is NaN, where a plain >= would keep them
        // forever.
        if (request->stage != Request::ENDED && !(double(now - request->started) < timeout_ns))
            finish(*request, TIMEOUT);
        if (request->stage == Request::ENDED)
            _state->ended.push_back(std::move(request));
    }
    // Done before the callbacks run: ended requests no longer count against MAX_REQUESTS, and a
    // callback's get() may grow the list because no loop is walking it. What it starts waits there
    // for the next update.
    requests.erase(std::remove(requests.begin(), requests.end(), nullptr), requests.end());
    // One at a time off the queue: a callback may start requests, and one
    // that raises leaves the others to the next update.
    while (!_state->ended.empty()) {
        // Taken off the queue before the call, so a callback that raises is not told a second
        // time.
        const std::unique_ptr<Request> request = std::move(_state->ended.front());
        _state->ended.pop_front();
        if (request->done)
            request->done(request->outcome);
    }
}

// Requests that have ended but are not yet told are not counted.
size_t Http::pending() const { return _state->requests.size(); }

float Http::timeout() const { return _state->timeout; }

void Http::set_timeout(float seconds) { _state->timeout = seconds; }

void Http::set_clock(Clock clock) { _state->clock = std::move(clock); }

void Http::set_lookup(Lookup lookup) { _state->lookup = std::move(lookup); }

namespace {

// A string argument (a number as its text); anything else is refused.
std::string text_argument(lua_State *L, int index, const char *what)
{
    http::refuse_unless(lua_type(L, index) == LUA_TSTRING || lua_type(L, index) == LUA_TNUMBER,
                        "Http: " + std::string(what) + " is no string");
    size_t size = 0;
    lua_pushvalue(L, index);   // a number is converted on a copy, never in a caller's table
    // The length is asked for so that zero bytes survive: 'a\0b' stays three bytes.
    const char *text = lua_tolstring(L, -1, &size);
    // Copied before the pop, since Lua may free the string once it is off the stack.
    std::string out(text, size);
    lua_pop(L, 1);
    return out;
}

// The string fields of the table at index, ordered by name, so that a text
// built from them is the same on every run.
http::Fields table_fields(lua_State *L, int index, const char *what)
{
    http::refuse_unless(lua_istable(L, index), "Http: " + std::string(what) + " must be a table");
    http::Fields fields;
    lua_pushnil(L);
    // index has to be absolute, because the key and value pushed here would shift a relative one.
    // lua_next() also needs the key unchanged to find the following one.
    while (lua_next(L, index) != 0) {
        std::string name = text_argument(L, -2, "a name");
        std::string value = text_argument(L, -1, "the value of a field");
        fields.emplace_back(std::move(name), std::move(value));
        // Takes off the value and leaves the key for the next lua_next().
        lua_pop(L, 1);
    }
    // Pairs sort by name, then by value. The keys 1 and '1' both become the name "1", and their
    // values then decide the order.
    std::sort(fields.begin(), fields.end());
    return fields;
}

// Leaves one new table on the stack. If a name occurs twice, the later value replaces the earlier
// one.
void push_fields(lua_State *L, const http::Fields &fields)
{
    lua_createtable(L, 0, int(fields.size()));
    for (const auto &[name, value] : fields) {
        lua_pushlstring(L, name.data(), name.size());
        lua_pushlstring(L, value.data(), value.size());
        lua_rawset(L, -3);
    }
}

// The headers of an answer: one field per name, repeated ones joined as
// HTTP joins them.
http::Fields joined_headers(const http::Fields &headers)
{
    http::Fields joined;
    for (const auto &header : headers) {
        // Names are compared exactly, so joining relies on the reader giving them in one case:
        // "X-A: 1" and "x-a: 2" reach a script as x-a = "1, 2".
        const auto same =
            std::find_if(joined.begin(), joined.end(), [&](const auto &f) { return f.first == header.first; });
        if (same == joined.end())
            joined.push_back(header);
        else
            same->second += ", " + header.second;
    }
    return joined;
}

// callback(body, status, headers) after an answer, callback(nil, error)
// after a failure.
int push_outcome(lua_State *L, const Http::Outcome &outcome)
{
    // The return value is the number of arguments pushed, which lua_call() needs.
    if (!outcome.error.empty()) {
        lua_pushnil(L);
        lua_pushstring(L, outcome.error.c_str());
        return 2;
    }
    lua_pushlstring(L, outcome.answer.body.data(), outcome.answer.body.size());
    lua_pushnumber(L, lua_Number(outcome.answer.status));
    push_fields(L, joined_headers(outcome.answer.headers));
    return 3;
}

Http::Done script_callback(lua_State *L, int index)
{
    // An empty Done is what update() skips, so a script may leave the callback out.
    if (lua_isnoneornil(L, index))
        return {};
    http::refuse_unless(lua_isfunction(L, index), "Http: the callback is no function");
    // Shared because std::function copies what it holds; the copies then use one reference to the
    // Lua function.
    auto function = std::make_shared<ScriptRef>(L, index);
    return [function](const Http::Outcome &outcome) {
        if (!function->valid()) // its program has ended
            return;
        // A script error of the callback is the frame's, as one of update's.
        script::protected_call(function->main_state(), [&](lua_State *state) {
            // lua_call() expects the function below its arguments, so it is pushed first.
            function->push(state);
            const int arguments = push_outcome(state, outcome);
            lua_call(state, arguments, 0);
        });
    };
}

int script_get(lua_State *L, Http &self)
{
    const http::Target target = http::parse_url(text_argument(L, 2, "the address"));
    // The object itself is at index 1, so the callback is the third value. It is checked before
    // get() runs, and a wrong one starts nothing.
    self.get(target, {}, script_callback(L, 3));
    return 0;
}

// The field of the options table, when it is there; the table is at index 2.
bool option(lua_State *L, const char *name)
{
    lua_getfield(L, 2, name);
    // When true, the value stays on top of the stack and the caller pops it; when false, the stack
    // is as before.
    if (!lua_isnil(L, -1))
        return true;
    lua_pop(L, 1);
    return false;
}

int script_request(lua_State *L, Http &self)
{
    http::refuse_unless(lua_istable(L, 2), "Http:request: the options are no table");
    // Without a port or path option the target keeps its own defaults.
    http::Target target;
    http::refuse_unless(option(L, "host"), "Http:request: the options name no host");
    target.host = text_argument(L, -1, "the host");
    lua_pop(L, 1);
    if (option(L, "port")) {
        const lua_Number port = lua_tonumber(L, -1);
        // The type is checked as well because lua_tonumber() would take the string '80'. NaN fails
        // the range, 80.5 the floor() test. All of this precedes the cast, which is undefined for
        // values that do not fit.
        http::refuse_unless(lua_type(L, -1) == LUA_TNUMBER && port >= 1 && port <= 65535 && port == std::floor(port),
                            "Http:request: the port is no number from 1 to 65535");
        target.port = uint16_t(port);
        lua_pop(L, 1);
    }
    if (option(L, "path")) {
        target.path = text_argument(L, -1, "the path");
        lua_pop(L, 1);
    }
    if (option(L, "query")) {
        // A table is encoded, a text is taken as it stands. {b = '2 3', a = 1} on the path /p
        // gives "/p?a=1&b=2%203".
        const std::string query = lua_istable(L, -1) ? http::build_form(table_fields(L, lua_gettop(L), "the query"))
                                                     : text_argument(L, -1, "the query");
        target.path += "?" + query;
        lua_pop(L, 1);
    }
    http::Fields headers;
    if (option(L, "headers")) {
        headers = table_fields(L, lua_gettop(L), "the headers");
        lua_pop(L, 1);
    }
    self.get(target, headers, script_callback(L, 3));
    return 0;
}

int script_build(lua_State *L, Http &)
{
    const std::string text = http::build_form(table_fields(L, 2, "the fields"));
    lua_pushlstring(L, text.data(), text.size());
    return 1;
}

int script_parse(lua_State *L, Http &)
{
    push_fields(L, http::parse_form(text_argument(L, 2, "the text")));
    return 1;
}

} // namespace

// Custom entries read their arguments from the Lua stack and push their own results; the two
// method entries bind plain member functions.
void ScriptBinding<Http>::methods(ScriptMethods<Http> &m)
{
    m.custom<&script_build>("build");               // build({name = value, ...}) -> "name=value&..."
    m.custom<&script_parse>("parse");               // parse("name=value&...") -> {name = value, ...}
    m.custom<&script_request>("request");           // request({host, port, path, query, headers}[, callback])
    m.custom<&script_get>("get");                   // get("http://host[:port]/path"[, callback(body, status, headers)])
    m.method<&Http::timeout>("timeout");            // timeout() -> seconds
    m.method<&Http::set_timeout>("set_timeout");    // set_timeout(seconds)
}

} // namespace vko
