#pragma once

// The string table of the binary XML writer and reader as other binary
// writers share it: texts travel as references in the table's width, and
// the table itself is written once, apart from them (saved games keep one
// with 2-byte references, levels one with 4-byte references).

#include "veskox/xml/stringpool.h"

#include <string>

namespace vko {

class Archive;

class XmlReferenceTable : public StringPool {
public:
    // ref_bytes: 2, 3 or 4; "ref_bytes>=2 && ref_bytes<=4" otherwise.
    explicit XmlReferenceTable(int ref_bytes) : StringPool(ref_bytes) {}

    // The text's index, appended when new.
    int index(const std::string &text) { return add(text); }
    // Appends the text when new and writes its index. With 2-byte references
    // a 65537th text fails "index>=0 && index<=65535".
    void write_reference(Archive &archive, const std::string &text);
    // Appends the texts of a written table, which add() and index() then
    // find again: a table read back and written grows only by new texts. A
    // count the bytes left cannot hold raises the archive's past-end error
    // before anything is read for it.
    void read(Archive &archive);
    // Reads an index and answers its text; an index beyond the table is an
    // engine error, never a read outside it.
    const std::string &read_reference(Archive &archive) const;
};

} // namespace vko
