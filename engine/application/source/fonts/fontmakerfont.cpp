#include "fontmakerfont.h"

#include "veskox/files/archive.h"
#include "veskox/files/virtualfilesystem.h"
#include "veskox/math/nice.h"
#include "veskox/utility/debugstream.h"
#include "veskox/utility/error.h"

#include "platform/files.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <initializer_list>
#include <limits>
#include <memory>
#include <string>

namespace vko {

namespace {

constexpr float VERSION_5_TEXTURE = 4096.0f;  // what version 5 measures its fractions against
constexpr size_t VERSION_5_GLYPH_BYTES = 24;
constexpr size_t VERSION_4_GLYPH_BYTES = 22;

// Why a file cannot be used.
struct Refused {
    const char *why;
};

// The file's bytes, read in order; every field is checked against what is
// left before it is read.
class Reader {
public:
    Reader(const char *data, size_t size) : _data(data), _left(size) {}

    template <class T> T next(const char *part)
    {
        T value;
        need(sizeof value, part);
        std::memcpy(&value, _data, sizeof value);
        _data += sizeof value;
        _left -= sizeof value;
        return value;
    }
    // Room for `count` records of `bytes` each, before they are reserved.
    void need_records(uint64_t count, size_t bytes, const char *part)
    {
        if (count > _left / bytes)
            throw Refused{part};
    }
    // Keeps the first group of values that holds one that is not finite:
    // the file gets one warning, however many there are.
    void note(std::initializer_list<float> values)
    {
        if (_not_finite.empty())
            _not_finite = not_finite_text(values);
    }
    const std::string &not_finite() const { return _not_finite; }

private:
    void need(size_t bytes, const char *part)
    {
        if (bytes > _left)
            throw Refused{part};
    }

    const char *_data;
    size_t _left;
    std::string _not_finite;
};

// Truncation toward zero as the engine's conversions do, but defined for
// every float: NaN reads as 0, and what lies beyond 32 bits stops at the end.
int32_t whole(float x)
{
    if (!(x == x))
        return 0;
    if (x >= 2147483647.0f)
        return std::numeric_limits<int32_t>::max();
    if (x <= -2147483648.0f)
        return std::numeric_limits<int32_t>::min();
    return static_cast<int32_t>(x);
}

int32_t rounded(float x) { return whole(x + 0.5f); }

uint8_t byte_of(int32_t value) { return static_cast<uint8_t>(static_cast<uint32_t>(value)); }
uint16_t half_of(int32_t value) { return static_cast<uint16_t>(static_cast<uint32_t>(value)); }

struct Rectangle {
    float left, top, right, bottom;
};

// The glyph of a rectangle on a w x h texture; version 5 rounds the pixels,
// version 4 truncates them.
Glyph glyph_of(const Rectangle &r, float w, float h, int32_t advance, int32_t (*pixels)(float))
{
    return Glyph{0, byte_of(pixels(w * (r.right - r.left))), byte_of(pixels(h * (r.bottom - r.top))),
                 byte_of(advance), 0, 0, half_of(pixels(w * r.left)), half_of(pixels(h * r.top))};
}

Rectangle read_rectangle(Reader &in)
{
    Rectangle r;
    r.left = in.next<float>("glyphs");
    r.top = in.next<float>("glyphs");
    r.right = in.next<float>("glyphs");
    r.bottom = in.next<float>("glyphs");
    in.note({r.left, r.top, r.right, r.bottom});
    return r;
}

void read_version_5(Reader &in, FontMakerFont::Contents &font)
{
    font.texture_width = font.texture_height = static_cast<int32_t>(VERSION_5_TEXTURE);
    const float size = in.next<float>("header");
    in.next<float>("header");
    in.next<float>("header");
    const float line_height = in.next<float>("header");
    in.note({size, line_height});
    font.size = whole(size);
    font.line_height = whole(line_height);
    const uint32_t last = in.next<uint16_t>("character table");
    in.need_records(last + 1, sizeof(uint16_t), "character table");
    for (uint32_t c = 0; c <= last; ++c) {  // ascending: no sort needed
        const uint16_t index = in.next<uint16_t>("character table");
        if (index != 0) // 0: the character has no glyph of its own
            font.characters.emplace_back(c, index);
    }
    const uint32_t count = in.next<uint32_t>("glyph count");
    in.need_records(count, VERSION_5_GLYPH_BYTES, "glyphs");
    if (count == 0)
        throw Refused{"no glyphs"};
    if (font.size == 0)
        throw Refused{"size 0"};

    struct Stored {
        Rectangle r;
        int16_t advance;
    };
    std::vector<Stored> stored(count);
    int64_t widths = 0, pixel_widths = 0, heights = 0;
    for (Stored &s : stored) {
        s.r = read_rectangle(in);
        in.next<int16_t>("glyphs");
        const int16_t pixel_width = in.next<int16_t>("glyphs");
        s.advance = in.next<int16_t>("glyphs");
        in.next<int16_t>("glyphs");
        widths += rounded(VERSION_5_TEXTURE * (s.r.right - s.r.left));
        pixel_widths += pixel_width;
        heights += rounded(VERSION_5_TEXTURE * (s.r.bottom - s.r.top));
    }
    if (pixel_widths == 0)
        throw Refused{"glyph widths of 0"};
    const float n = static_cast<float>(count);
    // Version 5 keeps no texture size: the glyphs' fractions against their pixel widths give it back.
    const float width_ratio = (static_cast<float>(widths) / n) / (static_cast<float>(pixel_widths) / n);
    const float height_ratio = (static_cast<float>(heights) / n) / static_cast<float>(font.size);
    font.texture_width = rounded(VERSION_5_TEXTURE / width_ratio);
    font.texture_height = rounded(VERSION_5_TEXTURE / height_ratio);

    const float w = static_cast<float>(font.texture_width);
    const float h = static_cast<float>(font.texture_height);
    font.glyphs.reserve(count);
    for (const Stored &s : stored)
        font.glyphs.push_back(glyph_of(s.r, w, h, s.advance, &rounded));
    // An index past the table names no glyph: the character counts as missing.
    std::erase_if(font.characters, [&](const auto &pair) { return pair.second >= count; });
}

void read_version_4(Reader &in, FontMakerFont::Contents &font)
{
    const uint32_t size = in.next<uint32_t>("header");
    font.size = font.line_height = static_cast<int32_t>(size);
    font.texture_width = static_cast<int32_t>(in.next<uint32_t>("header"));
    font.texture_height = static_cast<int32_t>(in.next<uint32_t>("header"));
    in.next<uint32_t>("header");
    const uint32_t first = in.next<uint16_t>("header");
    in.next<uint16_t>("header");
    const uint32_t count = in.next<uint32_t>("glyph count");
    in.need_records(count, VERSION_4_GLYPH_BYTES, "glyphs");
    if (count == 0)
        throw Refused{"no glyphs"};
    if (font.size == 0)
        throw Refused{"size 0"};

    const float w = static_cast<float>(font.texture_width);
    const float h = static_cast<float>(font.texture_height);
    font.glyphs.reserve(count);
    font.characters.reserve(count);
    for (uint32_t k = 0; k < count; ++k) {
        const Rectangle r = read_rectangle(in);
        in.next<uint16_t>("glyphs");
        in.next<uint16_t>("glyphs");
        const uint16_t advance = in.next<uint16_t>("glyphs");
        font.glyphs.push_back(glyph_of(r, w, h, advance, &whole));
        font.characters.emplace_back(first + k, k); // version 4 holds one run of characters from the first
    }
}

} // namespace

FontMakerFont::FontMakerFont(const std::string &path, idstring name)
{
    Archive file = VirtualFileSystem::instance()->open(path, "r", std::string(), 0);
    if (!Archive::valid(file))
        throw ErrorWithCStack("[FontMakerFont]Cant find abc file (" + platform::shown_path(path) + ")");
    _texture = _textures.get(name);  // kept whatever the file turns out to hold
    _contents = read(file, path);
}

FontMakerFont::~FontMakerFont() = default;

FontMakerFont::Contents FontMakerFont::read(Archive &file, const std::string &path)
{
    size_t size = 0;
    const std::unique_ptr<char[]> bytes = file.read_rest(size);
    Reader in(bytes.get(), size);
    Contents font;
    try {
        const uint32_t version = in.next<uint32_t>("version");
        if (version == 5) {
            read_version_5(in, font);
        } else if (version == 4) {
            read_version_4(in, font);
        } else {
            ERR << "font file " << platform::shown_path(path) << " has unknown version number" << std::endl;
            return Contents();
        }
    } catch (const Refused &refused) {
        ERR << "[FontMakerFont] Refused font file " << platform::shown_path(path) << ": " << refused.why << std::endl;
        return Contents();
    }
    if (!in.not_finite().empty())  // read as 0, or the end of the range
        WRN << "[FontMakerFont] Font file " << platform::shown_path(path) << " holds " << in.not_finite() << std::endl;
    return font;
}

const Glyph *FontMakerFont::find(uint32_t character) const
{
    const auto &map = _contents.characters;
    const auto at = std::lower_bound(map.begin(), map.end(), character,
                                     [](const auto &pair, uint32_t wanted) { return pair.first < wanted; });
    return at != map.end() && at->first == character ? &_contents.glyphs[at->second] : nullptr;
}

Glyph FontMakerFont::glyph(uint32_t character) const
{
    if (_contents.glyphs.empty())
        return Glyph{};
    if (const Glyph *g = find(character))
        return *g;
    if (const Glyph *g = find(default_letter())) // a missing character shows as the default letter
        return *g;
    return _contents.glyphs.front(); // or, without one, as the first glyph: never as nothing
}

bool FontMakerFont::has_glyph(uint32_t character) const { return find(character) != nullptr; }

} // namespace vko
