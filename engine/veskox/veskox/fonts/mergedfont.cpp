#include "veskox/fonts/mergedfont.h"

#include "veskox/config/node.h"
#include "veskox/fonts/fontcache.h"
#include "veskox/utility/error.h"

#include <algorithm>
#include <cstdio>

namespace vko {

namespace {

// The check the merged fonts' definitions report; readers of the check text
// rely on its source name and line.
constexpr char CHECK_SOURCE[] = "text";
constexpr int NO_FONT_LINE = 65;

uint32_t pack(float red, float green, float blue, float alpha)
{
    const auto part = [](float value) {
        return static_cast<uint32_t>(std::clamp(value != value ? 0.0f : value, 0.0f, 1.0f) * 255.0f);
    };
    return part(alpha) << 24 | part(red) << 16 | part(green) << 8 | part(blue);
}

// Channels of `bits` bits each from the top: alpha, red, green, blue.
uint32_t pack_hex(unsigned value, int bits, bool with_alpha)
{
    const unsigned mask = (1u << bits) - 1;
    const float scale = static_cast<float>(mask);
    const auto channel = [&](int index) { return static_cast<float>((value >> (bits * index)) & mask) / scale; };
    return pack(channel(2), channel(1), channel(0), with_alpha ? channel(3) : 1.0f);
}

uint32_t pack_numbers(const std::string &text, float full)
{
    float n[4] = {full, full, full, full};
    const int read = std::sscanf(text.c_str(), "%f %f %f %f", &n[0], &n[1], &n[2], &n[3]);
    if (read == 4)
        return pack(n[1] / full, n[2] / full, n[3] / full, n[0] / full);
    return pack(n[0] / full, n[1] / full, n[2] / full, 1.0f);
}

// As a "%x" scan reads it: a sign and a 0x prefix are passed over, and
// digits past the eighth shift the first ones out instead of overflowing.
unsigned hex_value(const std::string &text)
{
    size_t at = 0;
    if (at < text.size() && (text[at] == '+' || text[at] == '-'))
        ++at;
    if (at + 1 < text.size() && text[at] == '0' && (text[at + 1] == 'x' || text[at + 1] == 'X'))
        at += 2;
    unsigned value = 0;
    for (; at < text.size(); ++at) {
        const char c = text[at];
        const int digit = c >= '0' && c <= '9' ? c - '0'
                          : c >= 'a' && c <= 'f' ? c - 'a' + 10
                          : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                                 : -1;
        if (digit < 0)
            break;
        value = value << 4 | static_cast<unsigned>(digit);
    }
    return text.size() > 0 && text[0] == '-' ? 0u - value : value;
}

} // namespace

uint32_t packed_color_text(const std::string &text)
{
    if (text.find_first_of(" \t\r\n") == std::string::npos) {
        const unsigned value = hex_value(text);
        const size_t length = text.size();
        if (length >= 8)
            return pack_hex(value, 8, true);
        if (length >= 6)
            return pack_hex(value, 8, false);
        if (length >= 4)
            return pack_hex(value, 4, true);
        return pack_hex(value, 4, false);
    }
    return pack_numbers(text, text.find('.') == std::string::npos ? 255.0f : 1.0f);
}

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
        _size = std::max(_size, font->size());
        _line_height = std::max(_line_height, font->line_height());
        _first_page.push_back(static_cast<uint32_t>(_pages.size()));
        for (int32_t page = 0; page < font->num_textures(); ++page) {
            Page p{font->texture(page), font->texture_width(page), font->texture_height(page), colored, color};
            if (!colored)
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
        if (_fonts[i]->has_glyph(character)) {
            Glyph g = _fonts[i]->glyph(character);
            g.page = static_cast<uint8_t>(g.page + _first_page[i]);
            return g;
        }
    }
    return _fonts.front()->glyph(character);
}

bool MergedFont::has_glyph(uint32_t character) const
{
    return std::any_of(_fonts.begin(), _fonts.end(), [&](const Font *f) { return f->has_glyph(character); });
}

int32_t MergedFont::kerning(uint32_t first, uint32_t second) const { return _fonts.front()->kerning(first, second); }

} // namespace vko
