/*
 * Numbers texts so that other data can refer to them by position. add looks a text up in _index_of
 * and appends to _entries when it is new, while look-ups by number go to _entries alone. write and
 * read carry the table itself; write_index and read_index carry single references in the width
 * given at construction, so both sides need the same width.
 */
#include "veskox/xml/stringpool.h"

#include "veskox/files/archive.h"
#include "veskox/utility/error.h"

namespace vko {

namespace {
constexpr const char XML_SOURCE[] = "engine/veskox/veskox/utility/xml";

// The lines these checks report: handlers match on them, so each is named once.
constexpr int REF_BYTES_LINE = 31;
constexpr int SHORT_INDEX_LINE = 93;

void write_u16(Archive &archive, uint32_t value)
{
    const uint16_t v = static_cast<uint16_t>(value);
    archive.checked_write(&v, 2);
}
} // namespace

void read_terminated(Archive &archive, std::string &out)
{
    const uint64_t before = archive.position();
    archive.read_cstring(out);
    // A found zero moves the position one byte more than the text is long: "ab" with its zero
    // moves it by 3 against a size of 2. Equal values mean the text ran into the end.
    if (archive.position() - before == out.size()) {
        // No zero before the end: reading on gives the archive's error.
        char past;
        archive.checked_read(&past, 1);
    }
}

StringPool::StringPool(int ref_bytes) : _ref_bytes(ref_bytes)
{
    VKO_ASSERT_AT(XML_SOURCE, REF_BYTES_LINE, ref_bytes>=2 && ref_bytes<=4, "");
}

int StringPool::add(const std::string &text)
{
    // The next free position is offered as the index, and emplace ignores it when the text is
    // known: adding a, b, a gives 0, 1, 0.
    const auto [it, inserted] = _index_of.emplace(text, static_cast<int>(_entries.size()));
    if (inserted)
        _entries.push_back(Entry{text, idstring(), false});
    return it->second;
}

int StringPool::add(idstring symbol)
{
    const int index = add(symbol.s());
    // The entry may stem from a plain text add; storing the symbol here spares symbol() the
    // interning.
    Entry &entry = _entries[static_cast<size_t>(index)];
    entry.symbol = symbol;
    entry.interned = true;
    return index;
}

const std::string &StringPool::string_at(size_t index) const
{
    VKO_ASSERT(index < _entries.size(), "string " << index << " of " << _entries.size());
    return _entries[index].text;
}

idstring StringPool::symbol(size_t index)
{
    VKO_ASSERT(index < _entries.size(), "string " << index << " of " << _entries.size());
    Entry &entry = _entries[index];
    if (!entry.interned) {
        entry.symbol = idstring(entry.text);
        entry.interned = true;
    }
    return entry.symbol;
}

void StringPool::write(Archive &archive) const
{
    const uint32_t count = static_cast<uint32_t>(_entries.size());
    archive.checked_write(&count, 4);
    for (const Entry &entry : _entries)
        archive.write_cstring(entry.text);
}

void StringPool::read(Archive &archive)
{
    uint32_t count = 0;
    archive.checked_read(&count, 4);
    // No room is reserved from the count: every text takes at least its
    // zero byte, so a false count ends at the file's end.
    std::string text;
    for (uint32_t i = 0; i < count; ++i) {
        read_terminated(archive, text);
        // Equal texts stay separate entries, so positions in the file hold as indices when the
        // pool started empty. Texts read before an error remain in the pool.
        _entries.push_back(Entry{text, idstring(), false});
    }
}

void StringPool::index_from(size_t first)
{
    for (size_t i = first; i < _entries.size(); ++i)
        _index_of.emplace(_entries[i].text, static_cast<int>(i));
}

void StringPool::write_index(Archive &archive, int index) const
{
    switch (_ref_bytes) {
    case 2:
        // Without this check the cast in write_u16 would turn 70000 into 4464, the index of
        // another text.
        VKO_ASSERT_AT(XML_SOURCE, SHORT_INDEX_LINE, index>=0 && index<=65535, "");
        write_u16(archive, static_cast<uint32_t>(index));
        break;
    case 3: {
        // The top byte goes first, then the low 16 bits: 70000 is 1 * 65536 + 4464, and read_index
        // adds it up the same way.
        const uint8_t high = static_cast<uint8_t>(static_cast<uint32_t>(index) >> 16);
        archive.checked_write(&high, 1);
        write_u16(archive, static_cast<uint32_t>(index));
        break;
    }
    default: {
        const uint32_t v = static_cast<uint32_t>(index);
        archive.checked_write(&v, 4);
    }
    }
}

int StringPool::read_index(Archive &archive) const
{
    switch (_ref_bytes) {
    case 2: {
        uint16_t v = 0;
        archive.checked_read(&v, 2);
        return v;
    }
    case 3: {
        uint8_t high = 0;
        uint16_t low = 0;
        archive.checked_read(&high, 1);
        archive.checked_read(&low, 2);
        return high * 65536 + low;
    }
    case 4: {
        uint32_t v = 0;
        archive.checked_read(&v, 4);
        return static_cast<int>(v);
    }
    default:
        return 0;
    }
}

} // namespace vko
