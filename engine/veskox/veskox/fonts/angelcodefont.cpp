#include "veskox/fonts/angelcodefont.h"

#include "veskox/collections/inplace.h"
#include "veskox/collections/symboltable.h"
#include "veskox/files/archive.h"
#include "veskox/utility/randomsort.h"
#include "veskox/xml/xmldocument.h"

#include <algorithm>
#include <new>
#include <utility>

namespace vko {

namespace {

using Record = AngelCodeFont::Record;

// Every child of these elements is one glyph or one pair, whatever its name.
int32_t count_children(const XMLNode &root, const char *name)
{
    const idstring wanted(name);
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

struct Filler {
    Record &record;
    InplaceBuffer &buffer;
    int32_t glyph = 0;
    int32_t pair = 0;

    void info(const XMLNode &node)
    {
        if (node.has_parameter(idstring("face")))
            record.face.assign(node.parameter_or(idstring("face"), std::string()), buffer);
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
        read_field(node, "id", record.ids.data(buffer)[glyph]);
        record.order.data(buffer)[glyph] = glyph;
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

void sort_by_id(Record &r, InplaceBuffer &b)
{
    int32_t *ids = r.ids.data(b);
    int32_t *order = r.order.data(b);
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
    const auto key = [&](int32_t i) { return std::pair(pairs[i].first, pairs[i].second); };
    random_quicksort(
        0, r.kernings.size() - 1, [&](int32_t i, int32_t j) { return key(i) < key(j); },
        [&](int32_t i, int32_t j) {
            std::swap(pairs[i], pairs[j]);
            std::swap(amounts[i], amounts[j]);
        });
}

} // namespace

bool AngelCodeFont::Record::valid(const InplaceBlob &blob) const
{
    if (!(glyphs.valid(blob) && ids.valid(blob) && order.valid(blob) && kernings.valid(blob) &&
          amounts.valid(blob) && face.valid(blob)))
        return false;
    if (ids.size() != glyphs.size() || order.size() != glyphs.size() || amounts.size() != kernings.size())
        return false;
    const auto indices = order.span(blob);
    return std::all_of(indices.begin(), indices.end(), [&](int32_t i) { return i >= 0 && i < glyphs.size(); });
}

AngelCodeFont::AngelCodeFont(const std::string &path)
    : _blob(inplace::load_blob<Record>(path, VERSION, &AngelCodeFont::compile))
{
}

InplaceBuffer AngelCodeFont::compile(Archive &source)
{
    XMLDocument document;
    document.set_file_name(source.name());
    document.parse(source);  // what does not parse is compiled as far as it was read
    const int32_t glyphs = count_children(document, "chars");
    const int32_t pairs = count_children(document, "kernings");

    InplaceBuffer buffer(TYPE_TAG, VERSION, BUILD_BUFFER_SIZE);
    Record &r = *new (buffer.allocate(sizeof(Record), 4)) Record{};
    r.line_height = 1;
    for (Glyph &g : std::span(r.glyphs.allocate(glyphs, buffer), static_cast<size_t>(glyphs)))
        g.width = g.height = g.xadvance = 1;
    r.ids.allocate(glyphs, buffer);
    r.order.allocate(glyphs, buffer);
    r.kernings.allocate(pairs, buffer);
    r.amounts.allocate(pairs, buffer);

    Filler fill{r, buffer};
    const idstring info("info"), common("common"), chars("chars"), kernings("kernings");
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
    sort_by_id(r, buffer);
    sort_by_pair(r, buffer);
    return buffer;
}

} // namespace vko
