// The compiled database index: a pool of every text, the record count and
// one record per indexed entry, little-endian, with no header or padding.
// Shipped databases and downloadable content load from it at start-up
// without parsing XML. The file is untrusted: the reader checks every count
// and index against what the file holds.

#include "veskox/config/database.h"
#include "veskox/config/databasestate.h"
#include "veskox/utility/error.h"
#include "veskox/xml/stringpool.h"

#include <stdexcept>
#include <string>

namespace vko {

namespace {

constexpr const char SOURCE[] = "config/database";
constexpr int SAVE_BINARY_LINE = 778;
constexpr int LOAD_BINARY_LINE = 1160;

// The smallest record: four string indices, the path kind, the property
// count.
constexpr uint64_t MIN_RECORD_BYTES = 4 * 4 + 1 + 4;

} // namespace

void Database::save_binary(Archive &archive) const
{
    const State &s = *_state;
    StringPool string_table(4);
    for (const auto &[key, position] : s.index.records())
        s.entries[position].collect_strings(string_table);
    const size_t before_save = string_table.size();
    string_table.write(archive);
    const uint32_t count = static_cast<uint32_t>(s.index.size());
    archive.checked_write(&count, 4);
    for (const auto &[key, position] : s.index.records())
        s.entries[position].write_binary(archive, string_table);
    // A custom data that writes a text it did not collect would point past
    // the pool already written.
    if (before_save != string_table.size())
        raise_assertion(SOURCE, SAVE_BINARY_LINE, "before_save == string_table.size()", "Added strings during save");
}

void Database::load_binary(Archive &info, Archive &index)
{
    if (_state->use_metadata)
        raise_assertion(SOURCE, LOAD_BINARY_LINE, "!_use_metadata",
                        "Load binary not possible for databases using metadata");
    read_info(info);
    read_binary_index(index);
}

void Database::read_binary_index(Archive &archive)
{
    // Reading past the end means the index was cut short or its counts are
    // garbled: said as a corrupt index, not as the archive's read.
    try {
        State &s = *_state;
        StringPool pool(4);
        pool.read(archive);
        uint32_t count = 0;
        archive.checked_read(&count, 4);
        const uint64_t left = archive.size() > archive.position() ? archive.size() - archive.position() : 0;
        if (count * MIN_RECORD_BYTES > left)
            throw ErrorWithCStack("Corrupt database index " + archive.shown_name() + ": " + std::to_string(count) +
                                  " records in " + std::to_string(left) + " bytes");
        s.entries.reserve(s.entries.size() + count);
        for (uint32_t i = 0; i < count; ++i) {
            s.entries.emplace_back();
            try {
                s.entries.back().read_binary(archive, pool);
            } catch (...) {
                s.entries.pop_back();  // only whole records are kept
                throw;
            }
            s.index.insert(s.index.key_of(s.entries.back()), s.entries.size() - 1);
        }
        s.entries.shrink_to_fit();
    } catch (const std::range_error &) {
        throw ErrorWithCStack("Corrupt database index " + archive.shown_name() + ": the file ends early");
    }
}

} // namespace vko
