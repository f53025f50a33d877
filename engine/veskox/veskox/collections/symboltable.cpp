#include "veskox/collections/symboltable.h"

#include "veskox/utility/error.h"
#include "veskox/utility/text.h"

#include <algorithm>
#include <cstring>

namespace vko {

namespace {

// The source and line the length check reports: error reports and logs have
// always shown these, whatever this file's own lines are.
constexpr char LENGTH_CHECK_SOURCE[] = "collections/symboltable";
constexpr int LENGTH_CHECK_LINE = 44;

} // namespace

idstring::idstring(const char *text) : _text(SymbolTable::instance()->intern(text, false)) {}

idstring::idstring(const std::string &text) : _text(SymbolTable::instance()->intern(text.c_str(), false)) {}

idstring idstring::keep(const char *literal)
{
    return idstring(SymbolTable::instance()->intern(literal, true), Interned{});
}

namespace {

// The hash of no text: magnitudes never pass 2^31, so an empty slot is
// told by its hash alone and a probe reads only the hashes.
constexpr uint32_t NO_HASH = ~uint32_t(0);

std::unique_ptr<uint32_t[]> empty_hashes(int32_t capacity)
{
    const size_t size = capacity > 0 ? static_cast<size_t>(capacity) : 0;
    std::unique_ptr<uint32_t[]> hashes(new uint32_t[size]);
    std::fill(hashes.get(), hashes.get() + size, NO_HASH);
    return hashes;
}

} // namespace

SymbolHashSet::SymbolHashSet(int32_t capacity)
    : _capacity(capacity), _slots(new const char *[capacity > 0 ? capacity : 0]()), _hashes(empty_hashes(capacity))
{
}

uint32_t SymbolHashSet::hash(const char *text)
{
    // Bytes count as signed, so texts beyond ASCII hash as the tables that
    // data was built with expect. Unsigned arithmetic gives the wrap-around.
    uint32_t h = 0;
    for (const char *p = text; *p; ++p)
        h = h * 65599u + static_cast<uint32_t>(static_cast<int32_t>(static_cast<int8_t>(*p)));
    const int32_t s = static_cast<int32_t>(h);
    h += static_cast<uint32_t>(s >> 5);
    // The magnitude as unsigned, so the most negative value stays positive.
    return static_cast<int32_t>(h) < 0 ? 0u - h : h;
}

int32_t SymbolHashSet::find_slot(const char *text, bool for_insert) const
{
    if (_capacity <= 0)
        return -1;
    const uint32_t text_hash = hash(text);
    int32_t i = static_cast<int32_t>(text_hash % static_cast<uint32_t>(_capacity));
    for (;;) {
        const uint32_t h = _hashes[i];
        if (h == NO_HASH)
            return for_insert ? i : -1;
        if (h == text_hash && std::strcmp(_slots[i], text) == 0)
            return i;
        if (++i == _capacity)
            i = 0;
    }
}

void SymbolHashSet::insert(const char *text) { insert_hashed(text, hash(text)); }

void SymbolHashSet::insert_hashed(const char *text, uint32_t text_hash)
{
    if (_used + 1 > _capacity / 2) {
        // Single precision, as the growth sequence 1000, 1211, 1464 ... expects.
        const float grown = static_cast<float>(_capacity) * 1.2f;
        rehash(11 + static_cast<int32_t>(grown));
    }
    int32_t i = static_cast<int32_t>(text_hash % static_cast<uint32_t>(_capacity));
    while (_hashes[i] != NO_HASH && !(_hashes[i] == text_hash && std::strcmp(_slots[i], text) == 0)) {
        if (++i == _capacity)
            i = 0;
    }
    if (_hashes[i] == NO_HASH)
        ++_used;
    _slots[i] = text;
    _hashes[i] = text_hash;
}

void SymbolHashSet::rehash(int32_t new_capacity)
{
    // Allocate before touching anything, so a failed allocation leaves the set whole.
    const size_t size = new_capacity > 0 ? static_cast<size_t>(new_capacity) : 0;
    std::unique_ptr<const char *[]> slots(new const char *[size]());
    std::unique_ptr<uint32_t[]> hashes = empty_hashes(new_capacity);
    std::unique_ptr<const char *[]> old = std::move(_slots);
    std::unique_ptr<uint32_t[]> old_hashes = std::move(_hashes);
    const int32_t old_capacity = _capacity;
    _slots = std::move(slots);
    _hashes = std::move(hashes);
    _capacity = new_capacity;
    _used = 0;
    for (int32_t i = 0; i < old_capacity; ++i)
        if (old[i])
            insert_hashed(old[i], old_hashes[i]);
}

SymbolTable::SymbolTable() : _symbols(1000)
{
    intern(detail::idstring_empty_text, true);
}

SymbolTable::~SymbolTable() = default;

SymbolTable *SymbolTable::instance()
{
    // Deliberately never deleted; see the class comment.
    static SymbolTable *const table = new SymbolTable();
    return table;
}

const char *SymbolTable::intern(const char *text, bool keep)
{
    if (!text)
        return nullptr;
    ScopedCriticalSection guard(_lock);
    const int32_t found = _symbols.find_slot(text, false);
    if (found >= 0)
        return _symbols.slot(found);
    const char *stored = text;
    if (!keep) {
        const size_t len = std::strlen(text);
        // A name that long comes from outside (a file, a script), never from the
        // engine's own state: the call that handed it in fails, the run goes on.
        VKO_CHECK_DATA_AT(LENGTH_CHECK_SOURCE, LENGTH_CHECK_LINE, len < BUFFER_SIZE, "idstring too long");
        stored = store_copy(text, len);
    }
    _symbols.insert(stored);
    return stored;
}

char *SymbolTable::store_copy(const char *text, size_t len)
{
    // Texts are packed without headers; the tail of a full chunk stays unused.
    if (_chunks.empty() || BUFFER_SIZE - _last_chunk_used < len + 1) {
        _chunks.push_back(std::make_unique_for_overwrite<char[]>(BUFFER_SIZE));
        _last_chunk_used = 0;
    }
    char *copy = _chunks.back().get() + _last_chunk_used;
    std::memcpy(copy, text, len + 1);
    _last_chunk_used += len + 1;
    return copy;
}

void split_to_symbols(std::vector<idstring> &out, const std::string &text, const std::string &separator,
                      bool keep_empty)
{
    std::vector<std::string> pieces;
    split_string(pieces, text, separator, keep_empty);
    for (const std::string &piece : pieces)
        out.emplace_back(piece);
}

std::string join_identifiers(const std::vector<idstring> &ids, const std::string &separator)
{
    std::string out;
    for (const idstring &id : ids) {
        if (!out.empty())
            out += separator;
        if (id.c_str())
            out += id.c_str();
    }
    return out;
}

} // namespace vko
