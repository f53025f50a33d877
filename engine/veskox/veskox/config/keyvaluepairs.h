#pragma once

// The small ordered map of identifiers that tells the variants of one
// database entry apart (platform, language, ...): an entry's properties, a
// lookup's context and a database's globals. Keys and values are idstrings,
// so comparing two lists costs one pointer comparison per pair and never
// reads text.
//
// Lists that the database compares always carry the same keys in the same
// order (its property order); a key mismatch at one position is a broken
// invariant, raised as a failed check, not a difference.

#include "veskox/collections/symboltable.h"

#include <cstddef>
#include <string>
#include <vector>

struct lua_State;

namespace vko {

class KeyValuePairs {
public:
    struct Pair {
        idstring key;
        idstring value;
    };

    KeyValuePairs() = default;

    size_t size() const { return _pairs.size(); }
    bool empty() const { return _pairs.empty(); }
    // Positions count from 0; one outside the list fails the internal check.
    idstring key(size_t i) const;
    idstring value(size_t i) const;
    const std::vector<Pair> &pairs() const { return _pairs; }

    // The position of the first pair with the key, size() when there is none.
    size_t find(idstring key) const;
    // The empty idstring when the key is absent.
    idstring lookup(idstring key) const;
    // Replaces the value of a present key in place, or appends the pair.
    void set(idstring key, idstring value);

    // Readers that fill a list position by position.
    void resize(size_t count) { _pairs.resize(count); }
    void set_at(size_t i, idstring key, idstring value);
    // By key handle, then value handle: the order of lists read from files.
    void sort();

    // One pair per name, in order, every value the lowest (upper false) or
    // the highest bound mark: the search keys that enclose every variant of
    // one type and name.
    static KeyValuePairs bounds(const std::vector<idstring> &names, bool upper);

    // "{key=value, key=value}"; "{}" when empty.
    std::string to_string() const;

    // Both raise the key-mismatch check; values compare as handles.
    bool operator==(const KeyValuePairs &rhs) const;
    bool operator<(const KeyValuePairs &rhs) const;
    // The same pairs in the same order, without the invariant: lists of any
    // keys may be asked.
    bool same_pairs(const KeyValuePairs &rhs) const;
    // A strict total order over lists of any keys, agreeing with < wherever
    // that answers: by size, then pair by pair, key handle before value
    // handle. Equivalent lists are exactly the same_pairs ones.
    bool ordered_before(const KeyValuePairs &rhs) const;

    // New script tables: key text = value text, and the key texts as a list.
    void push_table(lua_State *L) const;
    void push_keys(lua_State *L) const;

private:
    std::vector<Pair> _pairs;
};

} // namespace vko
