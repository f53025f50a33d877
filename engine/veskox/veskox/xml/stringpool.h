#pragma once

// A table of texts written once and referred to by index: binary XML keeps
// every name and text in one, and other binary writers use it with
// narrower references.

#include "veskox/collections/symboltable.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace vko {

class Archive;

class StringPool {
public:
    // ref_bytes: the width write_index uses, 2, 3 or 4.
    explicit StringPool(int ref_bytes);

    int ref_bytes() const { return _ref_bytes; }
    size_t size() const { return _entries.size(); }

    // The index of an equal text; a new entry when there is none.
    int add(const std::string &text);
    int add(idstring symbol);

    const std::string &string_at(size_t index) const;
    // Interned on first use, then kept.
    idstring symbol(size_t index);

    // The count, then each text with its zero byte.
    void write(Archive &archive) const;
    // Appends the texts of a written pool. Only look-ups by index work on
    // what was read. A file that ends early raises the archive's error.
    void read(Archive &archive);

    void write_index(Archive &archive, int index) const;
    int read_index(Archive &archive) const;

protected:
    // Lets add() find the texts from index `first` on; of equal texts the
    // first keeps the index.
    void index_from(size_t first);

private:
    struct Entry {
        std::string text;
        idstring symbol;
        bool interned = false;
    };

    int _ref_bytes;
    std::vector<Entry> _entries;
    std::map<std::string, int> _index_of;
};

// A zero-terminated text; an archive that ends before the zero raises its
// own past-end error instead of answering what was there.
void read_terminated(Archive &archive, std::string &out);

} // namespace vko
