#pragma once

// The texts of the scripts' HTTP/1.0 client, apart from any socket: the
// addresses scripts write, form fields, the request a GET sends and the
// reader of its answer. What a script hands in is checked here, so that no
// argument can add a line to the request; what a peer sends is read within
// a cap.

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace vko {

class IPAddress;

namespace http {

// The most an answer may hold, head and body together: scripts read
// settings and short replies, and a peer must not grow the server's memory.
inline constexpr size_t MAX_ANSWER = 1024 * 1024;

using Fields = std::vector<std::pair<std::string, std::string>>;

// Raises ArgumentError with the message unless ok: the script sees the
// message alone, as the call's error.
void refuse_unless(bool ok, const std::string &message);

// Where a GET goes. The path holds its query.
struct Target {
    std::string host;
    uint16_t port = 80;
    std::string path = "/";
};

// "http://host[:port][/path][?query][#fragment]"; the fragment is not
// sent. Anything else raises ArgumentError naming what is wrong.
Target parse_url(const std::string &url);
// A host of the Host line: letters, digits, dots and dashes; else
// ArgumentError.
void check_host(const std::string &host);
// A path of the request line: it starts with "/" and holds no blank or
// control byte (scripts encode them); else ArgumentError.
void check_path(const std::string &path);
// A header a script adds: a name of token characters, other than those
// the client writes itself, and a value without control bytes but the
// tab; else ArgumentError.
void check_header(const std::string &name, const std::string &value);
// The host's address when it needs no name look-up: a numeric address,
// or "localhost" as the loopback address.
bool host_address(const std::string &host, IPAddress &out);

// "a=1&b=x%20y": the fields in their order, every byte but the unreserved
// ones percent-encoded.
std::string build_form(const Fields &fields);
// The fields of such a text in their order: "+" reads as a blank, empty
// pieces are skipped, a piece without "=" has an empty value. A broken
// escape raises ArgumentError.
Fields parse_form(const std::string &text);

// "GET path HTTP/1.0", the Host line, the headers and the empty line.
std::string request_text(const Target &target, const Fields &headers);

struct Answer {
    int status = 0;
    std::string reason;
    Fields headers;   // names in lower case, in their order
    std::string body;
};

// Reads an answer as its bytes come: the head up to its empty line, then
// the body to its Content-Length or to the peer's close.
class AnswerReader {
public:
    enum class State { READING, DONE, MALFORMED, TOO_LARGE };

    // Takes the next bytes; nothing more is taken once the state is not
    // READING.
    State add(const char *data, size_t size);
    // The peer closed its end.
    State close();

    State state() const { return _state; }
    const Answer &answer() const { return _answer; }
    // Why the answer was refused, in our words (never the peer's bytes).
    const std::string &detail() const { return _detail; }

private:
    State refuse(State state, const std::string &detail);
    bool read_head(size_t end);
    State take_body(const char *data, size_t size);

    State _state = State::READING;
    std::string _head;
    bool _head_read = false;
    bool _has_length = false;
    size_t _length = 0;
    Answer _answer;
    std::string _detail;
};

} // namespace http

} // namespace vko
