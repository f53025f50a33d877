/*
 * Turns an XML font description into one flat blob of tables and answers glyph and kerning queries
 * from it. Compiling counts the glyphs and pairs, refuses a blob that would be too large,
 * allocates the tables, fills them in document order and finally sorts them. Queries are binary
 * searches, so they depend on that last step. The ids are sorted apart from the glyphs, and an
 * order table leads from a sorted id back to its glyph; kerning pairs are sorted together with
 * their amounts.
 */
#include "veskox/fonts/angelcodefont.h"

#include "veskox/files/inplace.h"
#include "veskox/collections/symboltable.h"
#include "veskox/files/archive.h"
#include "veskox/utility/error.h"
#include "veskox/utility/randomsort.h"
#include "veskox/xml/xmldocument.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <string>
#include <utility>

namespace vko {

namespace {

using Record = AngelCodeFont::Record;

// Every child of these elements is one glyph or one pair, whatever its name.
int32_t count_children(const XMLNode &root, const char *name)
{
    const idstring wanted(name);
    // The sum runs over all elements of the wanted name, so two "chars" elements of 10 and 5
    // children give 15. It has to agree with the loops in compile, since the tables are allocated
    // from it.
    int32_t n = 0;
    for (const XMLNode *child : root.children(XMLNode::ELEMENT)) {
        if (child->name() != wanted)
            continue;
        for ([[maybe_unused]] const XMLNode *item : child->children(XMLNode::ELEMENT))
            ++n;
    }
    return n;
}

// A missing attribute leaves the field as it was.
template <class Field> void read_field(const XMLNode &node, const char *key, Field &field)
{
    int value;
    if (node.read_int(value, idstring(key)))
        field = static_cast<Field>(value);
}

// Writes the elements into tables that are already allocated to the counted sizes. The two cursors
// are not reset between elements, so a second "chars" element goes on where the first one stopped.
struct Filler {
    Record &record;
    InplaceBuffer &buffer;
    const std::string &file; // as messages show it
    int32_t glyph = 0;
    int32_t pair = 0;

    void info(const XMLNode &node)
    {
        const idstring face("face");
        if (node.has_parameter(face)) {
            const std::string name = node.parameter_or(face, std::string());
            // The face is stored once: the string's own check, with the file and the value.
            if (record.face.c_str(buffer) != nullptr)
                raise_assertion(inplace::CHECK_SOURCE, inplace::STRING_ASSIGNED_LINE, "_s == 0",
                                "[AngelCodeFont] Font file " + file + " has a second info element, of face \"" +
                                    name + "\"");
            record.face.assign(name, buffer);
        }
        read_field(node, "size", record.size);
    }
    void common(const XMLNode &node)
    {
        read_field(node, "lineHeight", record.line_height);
        read_field(node, "base", record.base);
        read_field(node, "scaleW", record.scale_w);
        read_field(node, "scaleH", record.scale_h);
    }
    void character(const XMLNode &node)
    {
        AngelCodeFont::Glyph &g = record.glyphs.data(buffer)[glyph];
        read_field(node, "x", g.x);
        read_field(node, "y", g.y);
        read_field(node, "width", g.width);
        read_field(node, "height", g.height);
        read_field(node, "xoffset", g.xoffset);
        read_field(node, "yoffset", g.yoffset);
        read_field(node, "xadvance", g.xadvance);
        // The id lands at the same index as its glyph, which is what makes the starting order
        // entry the index itself.
        read_field(node, "id", record.ids.data(buffer)[glyph]);
        record.order.data(buffer)[glyph] = glyph; // the ids are sorted later; this keeps each one's glyph
        ++glyph;
    }
    void kerning(const XMLNode &node)
    {
        AngelCodeFont::Kerning &k = record.kernings.data(buffer)[pair];
        read_field(node, "first", k.first);
        read_field(node, "second", k.second);
        read_field(node, "ammount", record.amounts.data(buffer)[pair]);  // the format's own spelling
        ++pair;
    }
};

// At least what the blob of a description takes: the records, tables and
// faces, with room for each one's alignment.
uint64_t blob_bytes(const XMLNode &root, int32_t glyphs, int32_t pairs)
{
    constexpr uint64_t ALIGNMENT_ROOM = 8 * 7;
    uint64_t bytes = sizeof(InplaceHeader) + sizeof(Record) + ALIGNMENT_ROOM;
    // A glyph takes its record plus one id and one order entry, a pair its record plus one amount.
    // Widening before the multiplication keeps a large count from overflowing 32 bits and slipping
    // under the limit in compile.
    bytes += uint64_t(glyphs) * (sizeof(AngelCodeFont::Glyph) + 2 * sizeof(int32_t));
    bytes += uint64_t(pairs) * (sizeof(AngelCodeFont::Kerning) + sizeof(int32_t));
    const idstring info("info"), face("face");
    // The extra byte is for the terminator of each face.
    for (const XMLNode *child : root.children(XMLNode::ELEMENT))
        if (child->name() == info)
            bytes += child->parameter_or(face, std::string()).size() + 1;
    return bytes;
}

void sort_by_id(Record &r, InplaceBuffer &b)
{
    int32_t *ids = r.ids.data(b);
    int32_t *order = r.order.data(b);
    // The glyphs themselves stay in file order; ids and order must be swapped together. With ids
    // {66, 65} and order {0, 1}, sorting gives {65, 66} and {1, 0}, so id 65 at position 0 still
    // leads to glyph 1.
    random_quicksort(
        0, r.ids.size() - 1, [&](int32_t i, int32_t j) { return ids[i] < ids[j]; },
        [&](int32_t i, int32_t j) {
            std::swap(ids[i], ids[j]);
            std::swap(order[i], order[j]);
        });
}

void sort_by_pair(Record &r, InplaceBuffer &b)
{
    AngelCodeFont::Kerning *pairs = r.kernings.data(b);
    int32_t *amounts = r.amounts.data(b);
    // Pairs compare by first character, then by second: (65, 90) comes before (66, 10). The lookup
    // in kerning compares the same way and would miss entries if the two differed.
    const auto key = [&](int32_t i) { return std::pair(pairs[i].first, pairs[i].second); };
    random_quicksort(
        0, r.kernings.size() - 1, [&](int32_t i, int32_t j) { return key(i) < key(j); },
        [&](int32_t i, int32_t j) {
            // No order table exists for pairs, so each amount has to move with its pair to keep a
            // shared index.
            std::swap(pairs[i], pairs[j]);
            std::swap(amounts[i], amounts[j]);
        });
}

void swap_word(void *word)
{
    uint32_t w;
    // Copying through a local avoids reading memory of another type as a uint32_t. The bytes 11 22
    // 33 44 become 44 33 22 11 in place.
    std::memcpy(&w, word, sizeof w);
    w = __builtin_bswap32(w);
    std::memcpy(word, &w, sizeof w);
}

void swap_half(uint16_t &half) { half = __builtin_bswap16(half); }

// The elements through `each`, then the array's count and offset. The
// offsets of a buffer are from its start already.
template <class T, class Each> void array_to_file_order(InplaceArray<T> &array, InplaceBuffer &buffer, Each each)
{
    // The elements must come first: span needs the count and offset in this machine's order, and
    // once those are swapped the table can no longer be found.
    for (T &element : array.span(buffer))
        each(element);
    swap_word(reinterpret_cast<char *>(&array));
    swap_word(reinterpret_cast<char *>(&array) + sizeof(int32_t));
}

} // namespace

bool AngelCodeFont::Record::valid(const InplaceBlob &blob) const
{
    // The tables' own bounds come first, because the index check below already reads through the
    // order table.
    if (!(glyphs.valid(blob) && ids.valid(blob) && order.valid(blob) && kernings.valid(blob) &&
          amounts.valid(blob) && face.valid(blob)))
        return false;
    // A position found in ids is used in order, and one found in kernings is used in amounts,
    // without a further check. Equal sizes make that sound.
    if (ids.size() != glyphs.size() || order.size() != glyphs.size() || amounts.size() != kernings.size())
        return false;
    const auto indices = order.span(blob);
    // A blob from the disk is checked whole: an index out of the table would read past it.
    return std::all_of(indices.begin(), indices.end(), [&](int32_t i) { return i >= 0 && i < glyphs.size(); });
}

AngelCodeFont::AngelCodeFont(const std::string &path, idstring texture_name)
    : _blob(inplace::load_blob<Record>(path, VERSION, &AngelCodeFont::compile)),
      _texture(_textures.get(texture_name))
{
}

AngelCodeFont::~AngelCodeFont() = default;

int32_t AngelCodeFont::find(uint32_t character) const
{
    if (character > static_cast<uint32_t>(INT32_MAX)) // ids are signed: such a character has none
        return -1;
    const auto ids = record().ids.span(_blob);
    // Yields the first id not below the wanted one, so equality still has to be tested. Among {65,
    // 66, 70}, a search for 67 stops at 70 and gives -1. The result is a position in the sorted
    // ids, not a glyph index.
    const auto at = std::lower_bound(ids.begin(), ids.end(), static_cast<int32_t>(character));
    return at != ids.end() && *at == static_cast<int32_t>(character) ? static_cast<int32_t>(at - ids.begin()) : -1;
}

AngelCodeFont::Glyph AngelCodeFont::glyph(uint32_t character) const
{
    const Record &r = record();
    // An empty table has to be answered here, since the last fallback below takes element 0.
    if (r.glyphs.size() == 0)
        return Glyph{};
    int32_t position = find(character);
    if (position < 0) // missing: the default letter, else the first glyph
        position = find(default_letter());
    // Element 0 is the first glyph in the file, which need not have the lowest id.
    if (position < 0)
        return r.glyphs.span(_blob)[0];
    return r.glyphs.span(_blob)[static_cast<size_t>(r.order.span(_blob)[static_cast<size_t>(position)])];
}

bool AngelCodeFont::has_glyph(uint32_t character) const { return find(character) >= 0; }

int32_t AngelCodeFont::kerning(uint32_t first, uint32_t second) const
{
    const Record &r = record();
    const auto pairs = r.kernings.span(_blob);
    const auto key = std::pair(static_cast<int32_t>(first), static_cast<int32_t>(second));
    const auto at = std::lower_bound(pairs.begin(), pairs.end(), key, [](const Kerning &k, const auto &wanted) {
        return std::pair(k.first, k.second) < wanted;
    });
    // A pair that is not listed has no kerning. The end test must come first, as there is no
    // element to compare there.
    if (at == pairs.end() || std::pair(at->first, at->second) != key)
        return 0;
    return r.amounts.span(_blob)[static_cast<size_t>(at - pairs.begin())];
}

void AngelCodeFont::to_file_order(InplaceBuffer &buffer, bool swap)
{
    if (!swap)
        return;
    // The record is found directly behind the header because compile allocates it before anything
    // else; another allocation ahead of it would break this.
    Record &r = *static_cast<Record *>(buffer.resolve(sizeof(InplaceHeader)));
    const auto word = [](auto &element) { swap_word(&element); };
    array_to_file_order(r.glyphs, buffer, [](Glyph &g) {
        swap_half(g.x);  // the 8-bit fields read the same either way
        swap_half(g.y);
    });
    array_to_file_order(r.ids, buffer, word);
    array_to_file_order(r.order, buffer, word);
    array_to_file_order(r.kernings, buffer, [](Kerning &k) {
        swap_word(&k.first);
        swap_word(&k.second);
    });
    array_to_file_order(r.amounts, buffer, word);
}

InplaceBuffer AngelCodeFont::compile(Archive &source)
{
    XMLDocument document;
    document.set_file_name(source.name());
    document.parse(source);  // what does not parse is compiled as far as it was read
    // Counting happens before anything is allocated, as each table gets its full size at once.
    const int32_t glyphs = count_children(document, "chars");
    const int32_t pairs = count_children(document, "kernings");
    const uint64_t bytes = blob_bytes(document, glyphs, pairs);
    // The estimate is never below the real need, so passing this test means that the allocations
    // below fit in the buffer.
    if (bytes > BUILD_BUFFER_SIZE)
        throw ErrorWithCStack("[AngelCodeFont] Refused font file " + source.shown_name() + ": its blob would take " +
                              std::to_string(bytes) + " bytes, more than " + std::to_string(BUILD_BUFFER_SIZE));

    InplaceBuffer buffer(TYPE_TAG, VERSION, BUILD_BUFFER_SIZE);
    Record &r = *new (buffer.allocate(sizeof(Record), 4)) Record{};
    // Defaults go in before the elements are read, because a missing attribute leaves its field
    // alone. A font without a lineHeight keeps 1, and so do the width, height and advance of a
    // glyph that lacks them.
    r.line_height = 1;
    for (Glyph &g : std::span(r.glyphs.allocate(glyphs, buffer), static_cast<size_t>(glyphs)))
        g.width = g.height = g.xadvance = 1;
    // These sizes must pair up as Record::valid demands: ids and order with the glyphs, amounts
    // with the kernings.
    r.ids.allocate(glyphs, buffer);
    r.order.allocate(glyphs, buffer);
    r.kernings.allocate(pairs, buffer);
    r.amounts.allocate(pairs, buffer);

    const std::string file = source.shown_name();
    Filler fill{r, buffer, file};
    const idstring info("info"), common("common"), chars("chars"), kernings("kernings");
    // The elements may come in any order, as glyphs and pairs have separate cursors and the tables
    // exist already. Elements of other names are skipped, as they were in the count.
    for (const XMLNode *child : document.children(XMLNode::ELEMENT)) {
        if (child->name() == info)
            fill.info(*child);
        else if (child->name() == common)
            fill.common(*child);
        else if (child->name() == chars)
            for (const XMLNode *glyph : child->children(XMLNode::ELEMENT))
                fill.character(*glyph);
        else if (child->name() == kernings)
            for (const XMLNode *pair : child->children(XMLNode::ELEMENT))
                fill.kerning(*pair);
    }
    // Sorting has to wait until all elements are in, since the filler writes by file position and
    // would overwrite entries that had moved.
    sort_by_id(r, buffer);
    sort_by_pair(r, buffer);
    return buffer;
}

} // namespace vko
