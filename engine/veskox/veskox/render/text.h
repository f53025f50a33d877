#pragma once

// A text drawn on a screen with a font: callers set the string and its
// layout, then ask it to rebuild. The rebuild breaks the string into lines
// (at line feeds, and with word wrap where a line grows past the wrap
// width); drawing gives every character a quad in a box from -1 to 1 each
// way, which the render transform places on the screen. On the server
// nothing is drawn, but the lines and the character count are kept.

#include "veskox/device/geometryproducer.h"
#include "veskox/device/shaderparametersource.h"
#include "veskox/math/matrix4.h"
#include "veskox/render/model.h"
#include "veskox/render/screenobject.h"

#include <cstdint>
#include <string>
#include <vector>

namespace vko {

class Font;

class Text : public ScreenObject {
public:
    // Six 16-bit indices a character: more would not be addressable.
    static constexpr uint32_t MAX_CHARACTERS = 10833;

    // Widths in units of the font size; first is a position in the wide text.
    struct Line {
        float width;
        uint32_t first;
        uint32_t count;
    };

    // Position x, y, z; packed ARGB colour; u, v.
    struct Vertex {
        float x, y, z;
        uint32_t color;
        float u, v;
    };
    static_assert(sizeof(Vertex) == 24);

    class Geometry : public GeometryProducer {
    public:
        static constexpr uint32_t TYPE_ID = 0x28C62C02;
        explicit Geometry(Text &owner) : _owner(owner) {}
        bool is_kind_of(uint32_t type_id) const override;
        uint32_t type_id() const override { return TYPE_ID; }
        void declaration(std::vector<ChannelDescriptor> &channels, uint32_t &vertex_count) override;
        void fill(void *destination, uint32_t first_vertex, uint32_t vertex_count) override;
        void changed() { raise_version(); }

    private:
        Text &_owner;
    };

    class Indices : public IndexProducer {
    public:
        static constexpr uint32_t TYPE_ID = 0x314956BB;
        explicit Indices(Text &owner) : _owner(owner) {}
        bool is_kind_of(uint32_t type_id) const override;
        uint32_t type_id() const override { return TYPE_ID; }
        void declaration(uint32_t &primitive_kind, uint32_t &index_count) override;
        // Two triangles a quad, from the quad of the first index on.
        void fill(uint16_t *destination, uint32_t first_index, uint32_t index_count) override;
        void changed() { raise_version(); }

    private:
        Text &_owner;
    };

    // The owner screen's rasterizer, view and projection; the world matrix
    // of the last render; the font's one texture.
    class ShaderParameters : public ShaderParameterSource, public TransformSP {
    public:
        explicit ShaderParameters(Text &owner) : _owner(owner) {}
        RasterizerSP *rasterizer_sp() override;
        TransformSP *transform_sp() override { return this; }
        Texture *texture(int channel) override;
        const Matrix4 &object_matrix() override { return world; }
        const Matrix4 &view_matrix() override;
        const Matrix4 &projection_matrix() override;

        Matrix4 world;

    private:
        Text &_owner;
    };

    Text(Screen *owner, Font *font);
    ~Text() override;

    // Lays the text out, then has the device fill its vertices and indices
    // again. A malformed UTF-8 sequence raises.
    bool rebuild() override;
    // Places the box and hands the atom to the device; nothing for an
    // empty text.
    void render(RenderDevice *device) override;

    Font *font() const { return _font; }
    void set_font(Font *font) { _font = font; }
    const std::string &text() const { return _text; }
    void set_text(const std::string &text) { _text = text; }
    // True: the whole text fits one size unit each way; false: the box
    // grows with the widest line and the number of lines.
    void set_fixed_box(bool fixed) { _fixed_box = fixed; }
    void set_word_wrap(bool wrap) { _word_wrap = wrap; }
    // In screen units.
    void set_wrap_width(float width) { _wrap_width = width; }

    // What the last rebuild made.
    const std::vector<Line> &lines() const { return _lines; }
    const std::u16string &wide_text() const { return _wide_text; }
    float widest_line() const { return _widest_line; }
    uint32_t character_count() const { return _character_count; }

    const RenderAtomRecord &atom() const { return _atom; }
    ShaderParameters &shader_parameters() { return _shader_parameters; }
    Geometry &geometry() { return _geometry; }
    Indices &indices() { return _indices; }

private:
    void lay_out();
    void wrap_line(uint32_t i, float advance, Line &line, int64_t &last_space, float width_before_space);
    float advance(uint32_t position, float inverse_size) const;
    void write_quads(Vertex *destination, uint32_t first_vertex, uint32_t vertex_count) const;
    Matrix4 placement() const;
    void refresh_render_template();

    std::string _text;
    bool _fixed_box = false;
    Font *_font;
    bool _word_wrap = false;
    float _wrap_width = 1.0f;
    idstring _render_template_name;
    uint32_t _template_version = 0;
    std::u16string _wide_text;
    float _widest_line = 0.0f;
    uint32_t _character_count = 0;
    std::vector<Line> _lines;
    ShaderParameters _shader_parameters;
    Geometry _geometry;
    Indices _indices;
    RenderAtomRecord _atom;
};

} // namespace vko
