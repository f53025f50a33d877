/*
 * Decodes one server-query datagram into a QueryAnswer. After the header check the fifth byte
 * picks the read function, and a Reader walks the bytes behind it. A failed read yields zeros or
 * empty texts and marks the Reader, so the functions read a run of fields first and ask ok()
 * afterwards. Fields land in the caller's answer as they are read; the kind is set last, and a
 * failure wipes the whole answer.
 */
#include "platform/steam/queryanswer.h"

#include "platform/steam/queryprotocol.h"

#include <cstring>

namespace vko::platform::steam {

namespace {

using namespace query;

// copy_field cuts to the array it fills, Reader::text to the protocol's constant; equal sizes keep
// both cuts at the same byte.
static_assert(sizeof gameserveritem_t::m_szServerName == SERVER_NAME_FIELD &&
                  sizeof gameserveritem_t::m_szMap == MAP_FIELD &&
                  sizeof gameserveritem_t::m_szGameDir == GAME_DIR_FIELD &&
                  sizeof gameserveritem_t::m_szGameDescription == GAME_DESCRIPTION_FIELD,
              "the item keeps the texts in the protocol's fields");

// A cursor that refuses to pass the end: once a read fails, it stays failed.
class Reader {
public:
    Reader(const uint8_t *data, size_t size) : _p(data), _end(data + size) {}

    bool ok() const { return _ok; }
    bool at_end() const { return _p == _end; }
    uint8_t byte() { return uint8_t(take(1)); }
    uint16_t u16() { return uint16_t(take(2)); }
    uint32_t u32() { return uint32_t(take(4)); }
    uint64_t u64() { return take(8); }
    float f32()
    {
        const uint32_t bits = u32();
        float f;
        std::memcpy(&f, &bits, 4);
        return f;
    }
    // A text that must end with its zero inside the datagram, cut to field - 1 bytes.
    std::string text(size_t field)
    {
        // An empty text is valid and also returns an empty string, so ok() alone tells it from a
        // missing zero.
        const void *zero = _ok ? std::memchr(_p, 0, size_t(_end - _p)) : nullptr;
        if (!zero) {
            _ok = false;
            return std::string();
        }
        const auto *stop = static_cast<const uint8_t *>(zero);
        std::string s(reinterpret_cast<const char *>(_p), size_t(stop - _p));
        // The cursor passes the whole text before the cut: of 300 bytes in a 256-byte field 255
        // are kept, yet 301 are consumed, and the next field is read from its true start.
        _p = stop + 1;
        if (s.size() > field - 1)
            s.resize(field - 1);
        return s;
    }

private:
    // Little-endian, for n up to 8: the bytes 87 69 give 0x87 | 0x69 << 8 = 0x6987, or 27015. A
    // read that does not fit consumes nothing.
    uint64_t take(size_t n)
    {
        if (!_ok || size_t(_end - _p) < n) {
            _ok = false;
            return 0;
        }
        uint64_t v = 0;
        for (size_t i = 0; i < n; ++i)
            v |= uint64_t(_p[i]) << (8 * i);
        _p += n;
        return v;
    }

    const uint8_t *_p;
    const uint8_t *_end;
    bool _ok = true;
};

template <size_t N> void copy_field(char (&field)[N], const std::string &text)
{
    const size_t n = text.size() < N - 1 ? text.size() : N - 1;
    std::memcpy(field, text.data(), n);
    field[n] = '\0';
}

// "1.0.2.3" counts as 1023, as the platform's item keeps versions.
int version_number(const std::string &version)
{
    int number = 0;
    for (const char c : version) {
        if (c < '0' || c > '9')
            continue;
        if (number > 99999999) // one more digit could overflow: the rest is dropped
            break;
        number = number * 10 + (c - '0');
    }
    return number;
}

bool read_info(Reader &r, QueryAnswer &out)
{
    gameserveritem_t &item = out.item;
    r.byte();   // protocol version
    copy_field(item.m_szServerName, r.text(SERVER_NAME_FIELD));
    copy_field(item.m_szMap, r.text(MAP_FIELD));
    copy_field(item.m_szGameDir, r.text(GAME_DIR_FIELD));
    copy_field(item.m_szGameDescription, r.text(GAME_DESCRIPTION_FIELD));
    item.m_nAppID = r.u16();
    item.m_nPlayers = r.byte();
    item.m_nMaxPlayers = r.byte();
    item.m_nBotPlayers = r.byte();
    r.byte();   // dedicated or not
    r.byte();   // operating system
    item.m_bPassword = r.byte() != 0;
    item.m_bSecure = r.byte() != 0;
    out.version = r.text(VERSION_FIELD);
    item.m_nServerVersion = version_number(out.version);
    // Must come before at_end(): a byte read that fails for want of data leaves the cursor at the
    // end, and a cut answer would pass for one without extra fields.
    if (!r.ok())
        return false;
    if (r.at_end()) // the extra fields are optional
        return true;
    // The fields follow in the order of these tests, not of the flag bits; a reordered test would
    // read another field's bytes.
    const uint8_t extra = r.byte();
    if (extra & EXTRA_GAME_PORT)
        item.m_NetAdr.m_usConnectionPort = r.u16();
    if (extra & EXTRA_SERVER_ID)
        item.m_steamID = r.u64();
    if (extra & EXTRA_SPECTATOR) { // read past: the item has no place for it
        r.u16();
        r.text(64);
    }
    if (extra & EXTRA_KEYWORDS)
        copy_field(item.m_szGameTags, r.text(sizeof item.m_szGameTags));
    if (extra & EXTRA_GAME_ID) // the whole id, where the field above held only its low half
        item.m_nAppID = uint32_t(r.u64() & 0xFFFFFFu);
    return r.ok();
}

bool read_rules(Reader &r, QueryAnswer &out)
{
    const uint16_t count = r.u16();
    for (uint16_t i = 0; i < count && r.ok(); ++i) { // a count past the datagram stops at its end
        // Separate statements fix the order of the two reads; as arguments of one call they could
        // be evaluated in either order.
        std::string name = r.text(RULE_FIELD);
        std::string value = r.text(RULE_FIELD);
        out.rules.emplace_back(std::move(name), std::move(value));
    }
    return r.ok();
}

bool read_players(Reader &r, QueryAnswer &out)
{
    const uint8_t count = r.byte();
    for (uint8_t i = 0; i < count && r.ok(); ++i) {
        r.byte();   // index
        QueryPlayer player;
        player.name = r.text(PLAYER_NAME_FIELD);
        // Through int32_t the sign survives: 0xFFFFFFFC becomes -4.
        player.score = int(int32_t(r.u32()));
        player.seconds = r.f32();
        out.players.push_back(std::move(player));
    }
    return r.ok();
}

} // namespace

bool read_query_answer(const uint8_t *data, size_t size, QueryAnswer &out)
{
    // A reused answer would otherwise keep the last datagram's rules and players, since the
    // readers append.
    out = QueryAnswer();
    // The size test comes first because memcmp and data[4] need those bytes to exist.
    if (size < 5 || size > MAX_DATAGRAM || std::memcmp(data, HEADER, sizeof HEADER) != 0)
        return false;
    Reader r(data + 5, size - 5);
    bool ok = false;
    QueryAnswer::Kind kind = QueryAnswer::NONE;
    switch (data[4]) {
    case CHALLENGE_ANSWER:
        out.challenge = r.u32();
        // A challenge must fill its datagram exactly; the other kinds tolerate bytes after their
        // last field.
        ok = r.ok() && r.at_end();
        kind = QueryAnswer::CHALLENGE;
        break;
    case INFO_ANSWER:
        ok = read_info(r, out);
        kind = QueryAnswer::INFO;
        break;
    case RULES_ANSWER:
        ok = read_rules(r, out);
        kind = QueryAnswer::RULES;
        break;
    case PLAYERS_ANSWER:
        ok = read_players(r, out);
        kind = QueryAnswer::PLAYERS;
        break;
    default:
        break;
    }
    if (!ok) {
        out = QueryAnswer();
        return false;
    }
    out.kind = kind;
    return true;
}

} // namespace vko::platform::steam
