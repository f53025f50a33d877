#include "platform/steam/serverquery.h"

#include "platform/sockets.h"
#include "platform/steam/queryprotocol.h"
#include "platform/steam/steam_api.h"

#include <cstring>
#include <random>
#include <string>

namespace vko::platform::steam {

namespace {

constexpr int64_t SECOND_NS = 1000000000;
constexpr int64_t MINUTE_NS = 60 * SECOND_NS;

using namespace query;

uint64_t mix(uint64_t x)
{
    x += 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

// At most limit bytes of the text, never ending inside a UTF-8 sequence:
// a cut name still reads as text in every browser.
size_t cut_size(const char *text, size_t size, size_t limit)
{
    if (size <= limit)
        return size;
    size_t cut = limit;
    while (cut > 0 && (uint8_t(text[cut]) & 0xC0) == 0x80) // text[cut] continues the character before the cut
        --cut;
    return cut;
}

// Appends to an answer that never passes MAX_ANSWER. The first field that
// does not fit ends the answer there: every later put fails too, so no
// smaller field can take its place and shift the rest.
class Writer {
public:
    explicit Writer(std::vector<uint8_t> &out) : _out(out) { put(HEADER, sizeof HEADER); }
    bool put(const void *data, size_t size)
    {
        if (_full || _out.size() + size > QueryResponder::MAX_ANSWER) {
            _full = true;
            return false;
        }
        const auto *bytes = static_cast<const uint8_t *>(data);
        _out.insert(_out.end(), bytes, bytes + size);
        return true;
    }
    bool byte(uint8_t b) { return put(&b, 1); }
    bool u16(uint16_t v)
    {
        const uint8_t b[2] = {uint8_t(v), uint8_t(v >> 8)};
        return put(b, 2);
    }
    bool u32(uint32_t v)
    {
        const uint8_t b[4] = {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
        return put(b, 4);
    }
    bool u64(uint64_t v)
    {
        uint8_t b[8];
        for (int i = 0; i < 8; ++i)
            b[i] = uint8_t(v >> (8 * i));
        return put(b, 8);
    }
    bool f32(float f)
    {
        uint32_t v;
        std::memcpy(&v, &f, 4);
        return u32(v);
    }
    // Text up to its first NUL, cut to its field, then the NUL.
    bool text(const std::string &s, size_t field)
    {
        const size_t size = cut_size(s.c_str(), std::strlen(s.c_str()), field - 1);
        const size_t before = _out.size();
        if (put(s.c_str(), size) && byte(0))
            return true;
        _out.resize(before);   // no text without its NUL
        return false;
    }

private:
    std::vector<uint8_t> &_out;
    bool _full = false;
};

uint32_t read_u32(const uint8_t *p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }

uint8_t clamp_byte(int n) { return uint8_t(n < 0 ? 0 : n > 255 ? 255 : n); }

void write_info(std::vector<uint8_t> &out, const ServerState &s)
{
    Writer w(out);
    w.byte(INFO_ANSWER);
    w.byte(PROTOCOL_VERSION);
    w.text(s.server_name, SERVER_NAME_FIELD);
    w.text(s.map_name, MAP_FIELD);
    w.text(s.game_dir, GAME_DIR_FIELD);
    w.text(s.game_description, GAME_DESCRIPTION_FIELD);
    w.u16(uint16_t(s.app_id));   // the low half; the game id below holds it whole
    w.byte(clamp_byte(s.players));
    w.byte(clamp_byte(s.max_players));
    w.byte(clamp_byte(s.bots));
    w.byte(s.dedicated ? 'd' : 'l');
    w.byte('l');   // Linux
    w.byte(s.password_protected ? 1 : 0);
    w.byte(0);   // not secure
    w.text(s.version, VERSION_FIELD);
    w.byte(EXTRA_GAME_PORT | EXTRA_SERVER_ID | EXTRA_GAME_ID);
    w.u16(s.game_port);
    w.u64(s.server_id);
    w.u64(s.app_id & 0xFFFFFFu);   // a game id of an application's own kind carries its id in 24 bits
}

void write_players(std::vector<uint8_t> &out, const ServerState &s)
{
    Writer w(out);
    w.byte(PLAYERS_ANSWER);
    const size_t count_at = out.size();
    w.byte(0);
    uint8_t count = 0;
    for (const ServerPlayer &p : s.player_data) {
        if (count == 255) // the count is one byte
            break;
        const size_t before = out.size();
        if (!(w.byte(count) && w.text(p.name, PLAYER_NAME_FIELD) && w.u32(p.score) && w.f32(0.0f))) {
            out.resize(before);   // no half record
            break;
        }
        ++count;
    }
    out[count_at] = count;
}

void write_rules(std::vector<uint8_t> &out, const ServerState &s)
{
    Writer w(out);
    w.byte(RULES_ANSWER);
    const size_t count_at = out.size();
    w.u16(0);
    uint16_t count = 0;
    for (const auto &[key, value] : s.rules) {
        const size_t before = out.size();
        if (!(w.text(key, RULE_FIELD) && w.text(value, RULE_FIELD))) {
            out.resize(before);
            break;
        }
        ++count;
    }
    out[count_at] = uint8_t(count);
    out[count_at + 1] = uint8_t(count >> 8);
}

} // namespace

uint32_t QueryResponder::challenge_for(uint32_t address, uint16_t port, int64_t epoch) const
{
    // Keyed by the asker's address: a spoofed sender never sees the number it must send back.
    // Never -1, which asks for a challenge.
    const uint32_t c = uint32_t(mix(mix(_secret ^ uint64_t(epoch)) ^ (uint64_t(address) << 16 | port)));
    return c == NO_CHALLENGE ? 0x7FFFFFFFu : c;
}

bool QueryResponder::admit(uint32_t address, int64_t now_ns)
{
    // A budget per second, overall and per address, so the server is no amplifier for
    // forged queries; a clock that went back starts a new second.
    if (now_ns - _second_start >= SECOND_NS || now_ns < _second_start) {
        _second_start = now_ns;
        _answers_this_second = 0;
        _per_address.clear();
    }
    int &mine = _per_address[address];
    if (_answers_this_second >= ANSWERS_PER_SECOND || mine >= ANSWERS_PER_ADDRESS_PER_SECOND) {
        ++_dropped;
        return false;
    }
    ++mine;
    ++_answers_this_second;
    return true;
}

std::vector<uint8_t> QueryResponder::answer(const uint8_t *data, size_t size, uint32_t address, uint16_t port,
                                            const ServerState &state, int64_t now_ns)
{
    if (_secret == 0)
        _secret = mix(std::random_device{}() ^ uint64_t(now_ns)) | 1;
    std::vector<uint8_t> out;
    if (size < 5 || std::memcmp(data, HEADER, 4) != 0)
        return out;
    const uint8_t kind = data[4];
    const uint8_t *rest = data + 5;
    const size_t rest_size = size - 5;
    // Handed out for the current half-lifetime, taken back for it and the one before.
    const int64_t epoch = now_ns / (CHALLENGE_LIFETIME_NS / 2);
    const uint32_t challenge = challenge_for(address, port, epoch);
    bool send_challenge = false;
    switch (kind) {
    case INFO_REQUEST:
        // The payload text with its NUL, optionally followed by a challenge.
        if (rest_size < sizeof INFO_PAYLOAD || std::memcmp(rest, INFO_PAYLOAD, sizeof INFO_PAYLOAD) != 0 ||
            (rest_size != sizeof INFO_PAYLOAD && rest_size != sizeof INFO_PAYLOAD + 4))
            return out;
        if (!admit(address, now_ns))
            return out;
        write_info(out, state);
        return out;
    case PLAYERS_REQUEST:
    case RULES_REQUEST:
        if (rest_size != 4)
            return out;
        send_challenge = read_u32(rest) != challenge && read_u32(rest) != challenge_for(address, port, epoch - 1);
        break;
    case CHALLENGE_REQUEST:
        if (rest_size != 0 && rest_size != 4)
            return out;
        send_challenge = true;
        break;
    default:
        return out;
    }
    if (!admit(address, now_ns))
        return out;
    Writer w(out);
    if (send_challenge) {
        w.byte(CHALLENGE_ANSWER);
        w.u32(challenge);
    } else if (kind == PLAYERS_REQUEST) {
        out.clear();
        write_players(out, state);
    } else {
        out.clear();
        write_rules(out, state);
    }
    return out;
}

void QueryResponder::pump(int socket, const ServerState &state, int64_t now_ns)
{
    uint8_t buffer[MAX_ANSWER];
    for (int i = 0; i < MAX_DATAGRAMS_PER_PUMP; ++i) { // a flood cannot hold the frame: the rest wait
        uint32_t address = 0;
        uint16_t port = 0;
        const long got = socket_receive_from(socket, buffer, sizeof buffer, address, port);
        if (got < 0)
            break;
        const std::vector<uint8_t> reply = answer(buffer, size_t(got), address, port, state, now_ns);
        if (!reply.empty())
            socket_send_to(socket, reply.data(), reply.size(), address, port);
    }
}

uint64_t QueryResponder::take_drop_report(int64_t now_ns)
{
    // At most once a minute: a flood must not flood the log too.
    if (_dropped == _reported || (_last_report != 0 && now_ns - _last_report < MINUTE_NS))
        return 0;
    const uint64_t count = _dropped - _reported;
    _reported = _dropped;
    _last_report = now_ns;
    return count;
}

} // namespace vko::platform::steam
