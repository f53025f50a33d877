#pragma once

// Interned identifiers. Every name the engine compares often is stored once;
// an idstring is a pointer to that one copy, so names compare and order by
// pointer and their text is read without a lock.

#include "veskox/utility/criticalsection.h"

#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace vko {

namespace detail {
// The text of the empty idstring; every table interns this very text first,
// so that emptiness is a pointer test.
inline constexpr char idstring_empty_text[1] = {};
} // namespace detail

class idstring {
public:
    // The empty idstring: no name.
    constexpr idstring() : _text(detail::idstring_empty_text) {}
    // Interns a copy of the text (up to its first NUL). A null text gives the
    // null idstring, which differs from the empty one.
    explicit idstring(const char *text);
    explicit idstring(const std::string &text);

    // For keywords of static initialisers: the literal itself is stored, so
    // it must live, unchanged, for the rest of the process.
    static idstring keep(const char *literal);

    // The bound marks of search keys: below and above every interned name.
    // Neither has a text to read; they only delimit ranges of ordered keys.
    static idstring lowest() { return idstring(nullptr, Interned{}); }
    static idstring highest() { return idstring(reinterpret_cast<const char *>(~uintptr_t(0)), Interned{}); }
    bool is_bound_mark() const { return _text == nullptr || _text == highest()._text; }

    const char *c_str() const { return _text; }
    std::string s() const { return _text ? std::string(_text) : std::string(); }

    friend bool operator==(idstring a, idstring b) { return a._text == b._text; }
    // Pointer order: stable within a run, neither alphabetical nor repeatable.
    friend std::strong_ordering operator<=>(idstring a, idstring b)
    {
        return std::compare_three_way{}(a._text, b._text);
    }

private:
    struct Interned {};
    idstring(const char *interned, Interned) : _text(interned) {}

    const char *_text;
};

// Open-addressing set of text pointers: linear probing, never more than half
// full, no removal. Holds the pointers only; the texts belong to its owner.
class SymbolHashSet {
public:
    explicit SymbolHashSet(int32_t capacity);
    SymbolHashSet(const SymbolHashSet &) = delete;
    SymbolHashSet &operator=(const SymbolHashSet &) = delete;

    // The magnitude of the text's hash; the home slot is it modulo capacity.
    static uint32_t hash(const char *text);

    // The slot holding an equal text; otherwise -1, or with for_insert the
    // empty slot where the text belongs.
    int32_t find_slot(const char *text, bool for_insert) const;
    // Grows first when the set would pass half full.
    void insert(const char *text);
    void rehash(int32_t new_capacity);

    int32_t capacity() const { return _capacity; }
    int32_t used() const { return _used; }
    const char *slot(int32_t index) const { return _slots[index]; }

private:
    void insert_hashed(const char *text, uint32_t text_hash);

    int32_t _capacity;
    int32_t _used = 0;
    std::unique_ptr<const char *[]> _slots;
    // Each slot's hash, compared before its text: names that differ in their
    // last characters (a0, a1, ...) home next to each other, and a probe
    // passes many of them on its way.
    std::unique_ptr<uint32_t[]> _hashes;
};

class SymbolTable {
public:
    // Pool chunk size; the longest text that can be copied is one byte less.
    static constexpr size_t BUFFER_SIZE = 65536;

    // A table of its own. The process-wide one is reached through instance()
    // only, and is never destroyed: static objects may hold identifiers until
    // the process is gone.
    SymbolTable();
    ~SymbolTable();
    SymbolTable(const SymbolTable &) = delete;
    SymbolTable &operator=(const SymbolTable &) = delete;

    static SymbolTable *instance();

    // The stored pointer for the text; the same text always gives the same
    // pointer, whichever mode stored it first. With keep the caller's text is
    // stored instead of a copy. A null text gives null and stores nothing.
    const char *intern(const char *text, bool keep);

    // For inspection by tests; read them only while no other thread interns.
    const SymbolHashSet &symbols() const { return _symbols; }
    size_t chunk_count() const { return _chunks.size(); }

private:
    char *store_copy(const char *text, size_t len);

    CriticalSection _lock;
    std::vector<std::unique_ptr<char[]>> _chunks;
    size_t _last_chunk_used = 0;
    SymbolHashSet _symbols;
};

// The pieces between separators as identifiers, as split_string cuts
// them; and identifiers joined with the separator between them.
void split_to_symbols(std::vector<idstring> &out, const std::string &text, const std::string &separator,
                      bool keep_empty);
std::string join_identifiers(const std::vector<idstring> &ids, const std::string &separator);

} // namespace vko

template <> struct std::hash<vko::idstring> {
    size_t operator()(vko::idstring id) const noexcept { return std::hash<const char *>()(id.c_str()); }
};
