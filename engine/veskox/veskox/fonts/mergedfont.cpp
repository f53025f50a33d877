#include "veskox/fonts/mergedfont.h"

#include "veskox/config/node.h"
#include "veskox/fonts/fontcache.h"
#include "veskox/math/dicolor.h"
#include "veskox/utility/error.h"

#include <algorithm>

namespace vko {

namespace {

// The check the merged fonts' definitions report; readers of the check text
// rely on its source name and line.
constexpr char CHECK_SOURCE[] = "text";
constexpr int NO_FONT_LINE = 65;

} // namespace

uint32_t packed_color_text(const std::string &text) { return parse_color(text, false).to_argb(); }

MergedFont::MergedFont(const Node &definition)
{
    try {
        add_parts(definition);
    } catch (...) {
        release_parts();  // no destructor runs for a construction that failed
        throw;
    }
}

void MergedFont::add_parts(const Node &definition)
{
    const idstring name_key("name"), color_key("color");
    FontCache &cache = *FontCache::instance();
    for (const Node &part : definition.children()) {
        const idstring name = part.parameter_idstring(name_key);
        const bool colored = part.has_parameter(color_key);
        const uint32_t color = colored ? packed_color_text(part.parameter_ref(color_key)) : 0;
        Font *font = cache.get(name);
        if (font == nullptr)
            throw ErrorWithCStack("[MergedFont] No font " + name.s() + " to merge");
        _fonts.push_back(font);
        _size = std::max(_size, font->size()); // the biggest part sets the lines' measure
        _line_height = std::max(_line_height, font->line_height());
        _first_page.push_back(static_cast<uint32_t>(_pages.size())); // its pages follow the parts before it
        for (int32_t page = 0; page < font->num_textures(); ++page) {
            Page p{font->texture(page), font->texture_width(page), font->texture_height(page), colored, color};
            if (!colored) // the part's own colour, when it has one, stands unless the definition names one
                p.has_color = font->page_value(page, p.color);
            _pages.push_back(p);
        }
    }
    if (_fonts.empty())
        raise_assertion(CHECK_SOURCE, NO_FONT_LINE, "_fonts.size() > 0", "Must have at least one font.");
}

MergedFont::~MergedFont() { release_parts(); }

void MergedFont::release_parts()
{
    FontCache &cache = *FontCache::instance();
    for (Font *font : _fonts)
        cache.release(font);
    _fonts.clear();
}

bool MergedFont::page_value(int32_t page, uint32_t &value) const
{
    const Page &p = _pages.at(static_cast<size_t>(page));
    if (p.has_color)
        value = p.color;
    return p.has_color;
}

Glyph MergedFont::glyph(uint32_t character) const
{
    for (size_t i = 0; i < _fonts.size(); ++i) {
        if (_fonts[i]->has_glyph(character)) { // the first part in the definition's order that has it
            Glyph g = _fonts[i]->glyph(character);
            g.page = static_cast<uint8_t>(g.page + _first_page[i]);
            return g;
        }
    }
    return _fonts.front()->glyph(character); // none has it: the first part's fallback glyph
}

bool MergedFont::has_glyph(uint32_t character) const
{
    return std::any_of(_fonts.begin(), _fonts.end(), [&](const Font *f) { return f->has_glyph(character); });
}

int32_t MergedFont::kerning(uint32_t first, uint32_t second) const { return _fonts.front()->kerning(first, second); }

} // namespace vko
