#include "network/httpmessage.h"

#include "veskox/console/socketaddress.h"
#include "veskox/utility/error.h"

#include <cstring>
#include <exception>

namespace vko::http {

namespace {

constexpr const char *SCHEME = "http://";
constexpr uint16_t DEFAULT_PORT = 80;
// Content-Length digits beyond these pass the cap whatever they say.
constexpr size_t MAX_LENGTH_DIGITS = 10;

char lower(char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }

std::string lower(std::string text)
{
    for (char &c : text)
        c = lower(c);
    return text;
}

bool starts_with_nocase(const std::string &text, const char *prefix)
{
    const size_t n = std::strlen(prefix);
    return text.size() >= n && lower(text.substr(0, n)) == prefix;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_unreserved(char c) { return is_alpha(c) || is_digit(c) || c == '-' || c == '.' || c == '_' || c == '~'; }
bool is_token(char c) { return is_alpha(c) || is_digit(c) || (c != '\0' && std::strchr("!#$%&'*+-.^_`|~", c)); }
bool is_control(char c) { return uint8_t(c) < 0x20 || uint8_t(c) == 0x7F; }

bool is_token(const std::string &text)
{
    for (const char c : text)
        if (!is_token(c))
            return false;
    return !text.empty();
}

// The value of one hexadecimal digit, -1 for anything else.
int hex_value(char c)
{
    if (is_digit(c))
        return c - '0';
    c = lower(c);
    return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
}

std::string encode(const std::string &text)
{
    static const char DIGITS[] = "0123456789ABCDEF";
    std::string out;
    for (const char c : text) {
        if (is_unreserved(c)) {
            out += c;
        } else {
            out += '%';
            out += DIGITS[uint8_t(c) >> 4];
            out += DIGITS[uint8_t(c) & 15];
        }
    }
    return out;
}

// Decodes text[from, to) into out; errors name the byte in the whole text.
void decode(const std::string &text, size_t from, size_t to, std::string &out)
{
    for (size_t i = from; i < to; ++i) {
        const char c = text[i];
        if (c == '+') {
            out += ' ';
        } else if (c != '%') {
            out += c;
        } else {
            const int high = i + 2 < to ? hex_value(text[i + 1]) : -1;
            const int low = high >= 0 ? hex_value(text[i + 2]) : -1;
            if (low < 0)
                throw ArgumentError("Http:parse: a broken escape at byte " + std::to_string(i + 1));
            out += char(high << 4 | low);
            i += 2;
        }
    }
}

uint16_t read_port(const std::string &text)
{
    refuse_unless(!text.empty() && text.size() <= 5, "Http: the port of the address is no number from 1 to 65535");
    long port = 0;
    for (const char c : text) {
        refuse_unless(is_digit(c), "Http: the port of the address is no number from 1 to 65535");
        port = port * 10 + (c - '0');
    }
    refuse_unless(port >= 1 && port <= 65535, "Http: the port of the address is no number from 1 to 65535");
    return uint16_t(port);
}

} // namespace

void refuse_unless(bool ok, const std::string &message)
{
    if (!ok)
        throw ArgumentError(message);
}

Target parse_url(const std::string &url)
{
    // The address itself stays out of the messages: its query may carry a key.
    refuse_unless(starts_with_nocase(url, SCHEME), "Http: the address does not start with http://");
    const size_t from = std::strlen(SCHEME);
    const size_t host_end = std::min(url.find_first_of("/?#", from), url.size());
    const std::string authority = url.substr(from, host_end - from);
    refuse_unless(authority.find('@') == std::string::npos, "Http: the address holds a user name");
    refuse_unless(authority.find('[') == std::string::npos, "Http: the address is no IPv4 host");
    Target target;
    const size_t colon = authority.rfind(':');
    target.host = authority.substr(0, colon);
    check_host(target.host);
    target.port = colon == std::string::npos ? DEFAULT_PORT : read_port(authority.substr(colon + 1));
    const size_t fragment = std::min(url.find('#', host_end), url.size());
    target.path = url.substr(host_end, fragment - host_end);
    if (target.path.empty() || target.path[0] == '?')
        target.path.insert(0, "/");
    check_path(target.path);
    return target;
}

void check_host(const std::string &host)
{
    refuse_unless(!host.empty(), "Http: the address names no host");
    for (const char c : host) // nothing that could end the Host line
        refuse_unless(is_alpha(c) || is_digit(c) || c == '.' || c == '-', "Http: the host is no name or address");
}

void check_path(const std::string &path)
{
    refuse_unless(!path.empty() && path[0] == '/', "Http: the path does not start with /");
    for (size_t i = 0; i < path.size(); ++i) // a blank or line break would end the request line
        if (is_control(path[i]) || path[i] == ' ')
            throw ArgumentError("Http: the path holds a blank or control byte at byte " + std::to_string(i + 1) +
                                "; encode it");
}

void check_header(const std::string &name, const std::string &value)
{
    refuse_unless(is_token(name), "Http: \"" + name + "\" is no header name");
    const std::string key = lower(name);
    refuse_unless(key != "host" && key != "content-length", "Http: the header " + name + " is the client's own");
    for (const char c : value) // a line break would start a header of its own
        if (c != '\t' && is_control(c))
            throw ArgumentError("Http: the value of the header " + name + " holds a control byte");
}

bool host_address(const std::string &host, IPAddress &out)
{
    if (lower(host) == "localhost") {
        out = IPAddress(0x7F000001u);
        return true;
    }
    if (host.empty() || !is_digit(host[0]))
        return false;
    try {
        out = IPAddress::from_string(host);
        return true;
    } catch (const std::exception &) {
        return false;
    }
}

std::string build_form(const Fields &fields)
{
    std::string out;
    for (const auto &[name, value] : fields) {
        if (!out.empty())
            out += '&';
        out += encode(name) + '=' + encode(value);
    }
    return out;
}

Fields parse_form(const std::string &text)
{
    Fields fields;
    size_t from = 0;
    while (from <= text.size()) {
        const size_t end = std::min(text.find('&', from), text.size());
        if (end > from) {
            const size_t equals = std::min(text.find('=', from), end);
            std::pair<std::string, std::string> field;
            decode(text, from, equals, field.first);
            if (equals < end)
                decode(text, equals + 1, end, field.second);
            fields.push_back(std::move(field));
        }
        from = end + 1;
    }
    return fields;
}

std::string request_text(const Target &target, const Fields &headers)
{
    check_host(target.host);
    check_path(target.path);
    std::string text = "GET " + target.path + " HTTP/1.0\r\nHost: " + target.host;
    if (target.port != DEFAULT_PORT)
        text += ':' + std::to_string(target.port);
    text += "\r\n";
    for (const auto &[name, value] : headers) {
        check_header(name, value);
        text += name + ": " + value + "\r\n";
    }
    return text + "\r\n";
}

AnswerReader::State AnswerReader::refuse(State state, const std::string &detail)
{
    _state = state;
    _detail = detail;
    return state;
}

AnswerReader::State AnswerReader::add(const char *data, size_t size)
{
    if (_state != State::READING)
        return _state;
    if (_head_read)
        return take_body(data, size);
    const size_t scanned = _head.size() >= 2 ? _head.size() - 2 : 0;   // an end may straddle two reads
    _head.append(data, size);
    for (size_t i = scanned; i + 1 < _head.size(); ++i) {
        if (_head[i] != '\n')
            continue;
        size_t end = 0;
        if (_head[i + 1] == '\n')
            end = i + 2;
        else if (_head[i + 1] == '\r' && i + 2 < _head.size() && _head[i + 2] == '\n')
            end = i + 3;
        if (end == 0)
            continue;
        const std::string rest = _head.substr(end);
        _head.resize(end);
        if (!read_head(end))
            return _state;
        _head_read = true;
        return take_body(rest.data(), rest.size());
    }
    if (_head.size() > MAX_ANSWER)
        return refuse(State::TOO_LARGE, "its head passes the cap");
    return _state;
}

AnswerReader::State AnswerReader::close()
{
    if (_state != State::READING)
        return _state;
    if (!_head_read)
        return refuse(State::MALFORMED, _head.empty() ? "the peer closed without an answer"
                                                      : "the peer closed inside the head");
    if (_has_length && _answer.body.size() < _length)
        return refuse(State::MALFORMED, "the peer closed " + std::to_string(_length - _answer.body.size()) +
                                            " bytes short of its Content-Length");
    _state = State::DONE;
    return _state;
}

bool AnswerReader::read_head(size_t end)
{
    std::vector<std::string> lines;
    for (size_t from = 0; from < end;) {
        size_t stop = _head.find('\n', from);
        std::string line = _head.substr(from, stop - from);
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        lines.push_back(std::move(line));
        from = stop + 1;
    }
    lines.pop_back();   // the empty line that ends the head
    const std::string &status = lines.empty() ? std::string() : lines[0];
    // "HTTP/1.0 200 OK": a version, three digits, an optional reason.
    size_t at = 5;
    bool ok = status.compare(0, 5, "HTTP/") == 0;
    const auto digits = [&] {
        const size_t first = at;
        while (at < status.size() && is_digit(status[at]))
            ++at;
        return at > first;
    };
    ok = ok && digits() && at < status.size() && status[at++] == '.' && digits() && at + 4 <= status.size() &&
         status[at] == ' ' && is_digit(status[at + 1]) && is_digit(status[at + 2]) && is_digit(status[at + 3]) &&
         (at + 4 == status.size() || status[at + 4] == ' ');
    if (!ok) {
        refuse(State::MALFORMED, "it has no status line");
        return false;
    }
    _answer.status = std::stoi(status.substr(at + 1, 3));
    _answer.reason = at + 5 <= status.size() ? status.substr(at + 5) : std::string();
    for (size_t i = 1; i < lines.size(); ++i) {
        const std::string &line = lines[i];
        const size_t colon = line.find(':');
        if (colon == std::string::npos || !is_token(line.substr(0, colon))) {
            refuse(State::MALFORMED, "a header line has no name");
            return false;
        }
        const size_t first = line.find_first_not_of(" \t", colon + 1);
        const size_t last = line.find_last_not_of(" \t");
        std::string value = first == std::string::npos ? std::string() : line.substr(first, last + 1 - first);
        std::string name = lower(line.substr(0, colon));
        if (name == "transfer-encoding") {
            refuse(State::MALFORMED, "it has a transfer coding, which HTTP/1.0 does not know");
            return false;
        }
        if (name == "content-length") {
            bool number = !value.empty() && value.size() <= MAX_LENGTH_DIGITS;
            size_t length = 0;
            for (const char c : value) {
                number = number && is_digit(c);
                length = length * 10 + size_t(c - '0');
            }
            if (!number || (_has_length && length != _length)) {
                refuse(State::MALFORMED, "its Content-Length is no number");
                return false;
            }
            if (length > MAX_ANSWER - end) {
                refuse(State::TOO_LARGE, "its Content-Length passes the cap");
                return false;
            }
            _has_length = true;
            _length = length;
        }
        _answer.headers.emplace_back(std::move(name), std::move(value));
    }
    return true;
}

AnswerReader::State AnswerReader::take_body(const char *data, size_t size)
{
    std::string &body = _answer.body;
    if (_has_length) {
        body.append(data, std::min(size, _length - body.size()));   // bytes past the length are not the answer's
        if (body.size() == _length)
            _state = State::DONE;
        return _state;
    }
    if (_head.size() + body.size() + size > MAX_ANSWER)
        return refuse(State::TOO_LARGE, "its body passes the cap");
    body.append(data, size);
    return _state;
}

} // namespace vko::http
