/*
 * Turns a UTF-8 string into one textured quad per character and hands the device a single atom
 * that draws them all. rebuild() lays the string out into lines; the two producers then read those
 * lines and the character count to declare and fill vertices and indices. The vertices lie in a
 * box from -1 to 1, which placement() scales, turns and moves at render time, so position and
 * rotation need no new vertices. Rasterizer settings, view and projection come from the owning
 * screen, the texture from the font.
 */
#include "veskox/render/text.h"

#include "veskox/device/renderdevice.h"
#include "veskox/device/rendertemplatedatabase.h"
#include "veskox/fonts/font.h"
#include "veskox/render/screen.h"
#include "veskox/utility/error.h"
#include "veskox/utility/text.h"
#include "veskox/vesko.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace vko {

namespace {

// The checks a text reports; readers of the check texts rely on the source
// name, the lines and the spelling of the second ("nut").
constexpr char CHECK_SOURCE[] = "text";
constexpr int FILL_ONE_TEXTURE_LINE = 326;
constexpr int TEXTURE_ONE_TEXTURE_LINE = 438;

constexpr uint32_t PRIMITIVE_TRIANGLES = 3;
constexpr uint32_t NO_TEMPLATE_VERSION = UINT32_MAX;  // looked up at the first render
constexpr char16_t LINE_FEED = 10;
constexpr char16_t SPACE = 32;

// NaN, which scripts can set, reads as 0.
uint32_t channel(float value) { return static_cast<uint32_t>((value >= 0.0f ? std::min(value, 1.0f) : 0.0f) * 255.0f); }

// Null when there is no screen, no parameter source or no transform; callers then do without the
// screen's matrices. The cast is needed because shader_parameter_source() is not const.
TransformSP *screen_transform(const Screen *screen)
{
    if (screen == nullptr)
        return nullptr;
    ShaderParameterSource *source = const_cast<Screen *>(screen)->shader_parameter_source();
    return source != nullptr ? source->transform_sp() : nullptr;
}

} // namespace

bool Text::Geometry::is_kind_of(uint32_t type_id) const
{
    return type_id == TYPE_ID || GeometryProducer::is_kind_of(type_id);
}

// The channels follow the order in which write_quads() fills a Vertex: position, packed colour,
// texture coordinates. Change both together.
void Text::Geometry::declaration(std::vector<ChannelDescriptor> &channels, uint32_t &vertex_count)
{
    channels = {{CT_FLOAT3, SEM_POSITION}, {5, SEM_MORPH}, {CT_FLOAT2, SEM_UV0}};
    vertex_count = 4 * _owner._character_count;
}

void Text::Geometry::fill(void *destination, uint32_t first_vertex, uint32_t vertex_count)
{
    _owner.write_quads(static_cast<Vertex *>(destination), first_vertex, vertex_count);
}

bool Text::Indices::is_kind_of(uint32_t type_id) const
{
    return type_id == TYPE_ID || IndexProducer::is_kind_of(type_id);
}

void Text::Indices::declaration(uint32_t &primitive_kind, uint32_t &index_count)
{
    primitive_kind = PRIMITIVE_TRIANGLES;
    index_count = 6 * _owner._character_count;
}

// Two triangles per quad, sharing corners 0 and 2. first_index is taken to lie on a quad boundary:
// 6 gives corner 4 and the indices 4, 5, 6, 6, 7, 4.
void Text::Indices::fill(uint16_t *destination, uint32_t first_index, uint32_t index_count)
{
    static constexpr uint16_t QUAD[6] = {0, 1, 2, 2, 3, 0};
    uint16_t corner = static_cast<uint16_t>(first_index / 6 * 4);
    // Only the requested count: a count that ends inside a quad must not
    // write the rest of that quad past the caller's buffer.
    for (uint32_t written = 0; written < index_count; corner = static_cast<uint16_t>(corner + 4)) {
        for (uint16_t offset : QUAD) {
            if (written == index_count)
                break;
            destination[written++] = static_cast<uint16_t>(corner + offset);
        }
    }
}

RasterizerSP *Text::ShaderParameters::rasterizer_sp()
{
    Screen *screen = _owner.owner();
    ShaderParameterSource *source = screen != nullptr ? screen->shader_parameter_source() : nullptr;
    return source != nullptr ? source->rasterizer_sp() : nullptr;
}

Texture *Text::ShaderParameters::texture(int)
{
    // One atom draws the whole text with one texture, so the glyphs cannot be spread over several.
    if (_owner._font->num_textures() != 1)
        raise_assertion(CHECK_SOURCE, TEXTURE_ONE_TEXTURE_LINE, "owner->_font->num_textures()==1",
                        "Multitextured fonts nut supported");
    return _owner._font->texture(0);
}

const Matrix4 &Text::ShaderParameters::view_matrix()
{
    TransformSP *screen = screen_transform(_owner.owner());
    return screen != nullptr ? screen->view_matrix() : Matrix4::identity();
}

const Matrix4 &Text::ShaderParameters::projection_matrix()
{
    TransformSP *screen = screen_transform(_owner.owner());
    return screen != nullptr ? screen->projection_matrix() : Matrix4::identity();
}

// The atom is given the addresses of this object's own members, so a text must stay where it was
// built.
Text::Text(Screen *owner, Font *font)
    : ScreenObject(owner), _font(font), _render_template_name("Text"), _template_version(NO_TEMPLATE_VERSION),
      _shader_parameters(*this), _geometry(*this), _indices(*this)
{
    _geometry.set_owner(this);
    _indices.set_owner(this);
    _atom.tag = owner != nullptr ? static_cast<uint32_t>(owner->atom_tag()) : 0;
    _atom.primitive_kind = PRIMITIVE_TRIANGLES;
    _atom.shader_parameters = &_shader_parameters;
    _atom.geometry_producers = {&_geometry};
    _atom.index_producer = &_indices;
    _atom.name = idstring("Text");
    // Without an engine root this does nothing and the version stays at its marker, so render()
    // looks the template up later.
    refresh_render_template();
}

Text::~Text() = default;

// The layout must come first, since the producers take their counts and quads from it. Colour and
// horizontal alignment are written into the vertices too, so a change to either shows only once
// they are filled again.
bool Text::rebuild()
{
    lay_out();
    _geometry.changed();
    _indices.changed();
    return true;
}

// In units of the font size: an xadvance of 16 in a font of size 32 is 0.5.
float Text::advance(uint32_t position, float inverse_size) const
{
    return static_cast<float>(_font->glyph(_wide_text[position]).xadvance) * inverse_size;
}

// Old results are cleared before the early return, so an empty string or a missing font leaves no
// lines and no characters.
void Text::lay_out()
{
    _lines.clear();
    _widest_line = 0.0f;
    _character_count = 0;
    _wide_text.clear();
    if (_text.empty() || _font == nullptr)
        return;
    for (const char *p = _text.c_str(); *p != '\0';) {
        int32_t character = 0;
        p = utf8_decode_next(p, character);
        _wide_text.push_back(static_cast<char16_t>(character));
    }

    const float inverse_size = 1.0f / static_cast<float>(_font->size());
    Line line{0.0f, 0, 0};
    int64_t last_space = -1;           // none
    float width_before_space = 0.0f;   // of the line, before its last space
    for (uint32_t i = 0; i < _wide_text.size(); ++i) {
        const char16_t c = _wide_text[i];
        if (c == LINE_FEED) {  // belongs to no line
            // Pushed even when empty, so "a\n\nb" has three lines. A trailing line feed adds none,
            // because the last line is kept only if it has characters.
            _lines.push_back(line);
            line = Line{0.0f, i + 1, 0};
            last_space = -1;
            continue;
        }
        const float adv = advance(i, inverse_size);
        // Widths run in font sizes; the wrap width is in the screen's units.
        if (_word_wrap && size_x() * (line.width + adv) > _wrap_width) {
            wrap_line(i, adv, line, last_space, width_before_space);
            continue;
        }
        if (c == SPACE && line.count > 0) {  // a leading space is no place to break
            // Noted before the space's own advance is added, so a cut here leaves the space out of
            // the line's width.
            last_space = i;
            width_before_space = line.width;
        }
        ++line.count;
        line.width += adv;
    }
    if (line.count > 0)
        _lines.push_back(line);

    for (const Line &l : _lines) {
        _widest_line = std::max(_widest_line, l.width);
        _character_count += l.count;
    }
    // Whole lines go from the end until six indices a character fit 16 bits.
    while (_character_count > MAX_CHARACTERS) {
        _character_count -= _lines.back().count;
        _lines.pop_back();
    }
}

// Character i does not fit the line any more.
void Text::wrap_line(uint32_t i, float adv, Line &line, int64_t &last_space, float width_before_space)
{
    if (_wide_text[i] == SPACE) {  // the space belongs to no line
        _lines.push_back(line);
        line = Line{0.0f, i + 1, 0};
    } else if (line.count == 0) {  // too wide for any line: alone on this one
        _lines.push_back(Line{line.width + adv, line.first, 1});
        line = Line{0.0f, i + 1, 0};
    } else if (last_space < 0) {
        // One word fills the whole line, so it is split just before character i, which opens the
        // next line.
        _lines.push_back(line);
        line = Line{adv, i, 1};
    } else {  // cut at the last space; what follows it moves down
        // Take "ab cd" with advances of 0.5 and room for 2.0: the d, i = 4, does not fit and the
        // space is at 2. The finished line is 1.0 wide with 2 characters from 0; the new one is
        // 1.0 wide with 2 characters from 3. The space is in neither.
        const uint32_t space = static_cast<uint32_t>(last_space);
        _lines.push_back(Line{width_before_space, line.first, space - line.first});
        const float inverse_size = 1.0f / static_cast<float>(_font->size());
        float width = 0.0f;
        for (uint32_t k = space + 1; k <= i; ++k)
            width += advance(k, inverse_size);
        line = Line{width, space + 1, i - space};
    }
    // A space kept from the finished line would lie before the new line's start, and the unsigned
    // count of the next cut would wrap around.
    last_space = -1;
}

// Walks the text from its first character on each call and counts the corners it passes, so a
// range may start or end inside a quad.
void Text::write_quads(Vertex *destination, uint32_t first_vertex, uint32_t vertex_count) const
{
    if (_font->num_textures() != 1)
        raise_assertion(CHECK_SOURCE, FILL_ONE_TEXTURE_LINE, "owner->_font->num_textures() == 1",
                        "Multitextured fonts not supported");
    const float(&rgba)[4] = color();
    // Alpha is in the top byte, then red, green and blue. Opaque half red is 0xFF7F0000, since 0.5
    // * 255 is cut to 127.
    const uint32_t argb = channel(rgba[3]) << 24 | channel(rgba[0]) << 16 | channel(rgba[1]) << 8 | channel(rgba[2]);
    const int32_t size = _font->size();
    const float sz = static_cast<float>(size);
    // A line height below the size still gives each line a whole cell, and
    // a font of no size one as well, instead of dividing by zero.
    const int32_t ratio = size > 0 ? std::max(1, _font->line_height() / size) : 1;
    const float total = static_cast<float>(ratio) * static_cast<float>(_lines.size());
    const float wt = static_cast<float>(_font->texture_width(0));
    const float ht = static_cast<float>(_font->texture_height(0));
    const float widest = _widest_line;
    const int32_t alignment = horizontal_alignment();

    uint32_t vertex = 0;
    uint32_t written = 0;
    for (size_t j = 0; j < _lines.size(); ++j) {
        const Line &line = _lines[j];
        // Spread alignment shares the wrap width equally: a width of 1 at size 0.1 with 5
        // characters gives cells of 2 font sizes. For an empty line the quotient goes unused, as
        // it has no characters to place.
        const float cell = _wrap_width / size_x() / static_cast<float>(line.count);
        float pen = alignment == 0 ? (widest - line.width) * 0.5f
                    : alignment == 2 ? widest - line.width
                    : alignment == 5 ? cell * 0.5f
                                     : 0.0f;
        const float row = static_cast<float>(j);
        for (uint32_t k = 0; k < line.count; ++k) {
            const Glyph g = _font->glyph(_wide_text[line.first + k]);
            float left, right;
            if (alignment == 5) {
                // The glyph is centred on the pen, which stands in the middle of its cell; its own
                // offset and advance play no part.
                left = (pen - g.width / sz * 0.5f) / widest;
                right = (pen + g.width / sz * 0.5f) / widest;
                pen += cell;
            } else {
                left = (g.xoffset / sz + pen) / widest;
                right = ((g.xoffset + g.width) / sz + pen) / widest;
                pen += g.xadvance / sz;
            }
            // Row 0 starts at the top edge, 1. With a total of 2, a glyph as high as the font size
            // and without offset ends at 0, halfway down.
            const float top = 1.0f - (g.yoffset / sz + row) / total * 2.0f;
            const float bottom = 1.0f - ((g.yoffset + g.height) / sz + row) / total * 2.0f;
            const float u0 = g.x / wt, u1 = (g.x + g.width) / wt;
            const float v0 = g.y / ht, v1 = (g.y + g.height) / ht;
            // From 0..1 across the box to the -1..1 the placement matrix scales.
            const Vertex quad[4] = {{2 * right - 1, top, 0, argb, u1, v0},
                                    {2 * left - 1, top, 0, argb, u0, v0},
                                    {2 * left - 1, bottom, 0, argb, u0, v1},
                                    {2 * right - 1, bottom, 0, argb, u1, v1}};
            for (const Vertex &v : quad) {
                if (written == vertex_count)
                    return;
                // The corner is counted whether or not it is written; that is how those before
                // first_vertex are skipped.
                if (vertex++ >= first_vertex)
                    destination[written++] = v;
            }
        }
    }
}

// Half sizes, because the quads span 2 units. The shift by alignment is not rotated, so the box
// turns about its own centre and the position marks an edge or corner of the unrotated box.
// Left-aligned with sx = 0.2, the centre is at x + 0.2 and the left edge at x.
Matrix4 Text::placement() const
{
    const float r = rotation();
    float sx = size_x() * 0.5f;
    float sy = size_y() * 0.5f;
    if (!_fixed_box) { // the box fits the text; a fixed one squeezes the text into it
        sx *= _widest_line;
        sy *= static_cast<float>(_lines.size());
    }
    float tx = position_x();
    float ty = -position_y(); // screen positions grow downwards, the quad's y upwards
    const int32_t h = horizontal_alignment();
    const int32_t v = vertical_alignment();
    if (h == 1 || h == 5)
        tx += sx;
    else if (h == 2)
        tx -= sx;
    if (v == 3)
        ty -= sy;
    else if (v == 4)
        ty += sy;
    const float c = std::cos(r), s = std::sin(r);
    // The translation is in the last row, as for row vectors: scale, then rotation, then the move.
    return Matrix4({sx * c, sx * s, 0}, {-sy * s, sy * c, 0}, {0, 0, 1}, {tx, ty, 0});
}

void Text::refresh_render_template()
{
    Vesko *root = Vesko::instance();
    if (root == nullptr)
        return;
    RenderTemplateDatabase &templates = root->render_template_database();
    _atom.render_template = templates.render_template(_render_template_name);
    // Stored with the template, so that render() can tell when the database has changed since.
    _template_version = templates.version();
}

// Draws the most recent layout and makes none itself, so a changed string has to go through
// rebuild() first.
void Text::render(RenderDevice *device)
{
    if (_text.empty())
        return;
    const Matrix4 m = placement();
    TransformSP *screen = screen_transform(owner());
    _shader_parameters.world = screen != nullptr ? m * screen->object_matrix() : m;
    // Five characters make 20 vertices and 10 triangles.
    _atom.vertex_count = 4 * _character_count;
    _atom.primitive_count = 2 * _character_count;
    const float z = owner() != nullptr ? owner()->depth() : 0.0f;
    // Layers order the texts of one depth by a step too small to move them.
    const float a = std::max(std::fabs(z), 0.00001f);
    // At depth 1, layer 3 gives 1.00003. At depth 0 the lower bound on a still leaves a step
    // between layers.
    _atom.view_depth = a * 0.00001f * static_cast<float>(layer()) + z;
    Vesko *root = Vesko::instance();
    // The first render also gets here if the constructor found no engine root, because the marker
    // differs from a real version.
    if (root != nullptr && root->render_template_database().version() != _template_version)
        refresh_render_template();
    device->render_atom(_atom);
}

} // namespace vko
