#pragma once

// Solid debug drawing: a brush draws triangles in its colour and draw state
// into the Draw service's triangle drawer, keeping a weak handle on the
// batch it drew into last so that consecutive shapes share one. Scripts own
// the brushes Draw:brush makes; the engine's own (overlay, warnings) are
// deleted by their maker.

#include "veskox/render/tridrawer.h"
#include "veskox/script/scriptclass.h"
#include "veskox/script/weakpointer.h"

#include <cstdint>
#include <string>

struct lua_State;

namespace vko {

class Font;
class Brush;
VKO_SCRIPT_CLASS(Brush, "Brush", NoScriptBase);

class Brush final : public ScriptReferenceBase, public ScriptReference<Brush> {
public:
    static constexpr uint32_t TYPE_ID = 0xA2574442;
    VKO_SCRIPT_OBJECT(Brush, push_new_handle)
    // The vertices a shape reserves when it looks for a batch.
    static constexpr size_t SHAPE_RESERVE = 1000;
    static constexpr size_t SPHERE_RESERVE = 7000;
    // Segment counts above this are script errors: a stray number must not
    // make one call draw for minutes.
    static constexpr int MAX_SEGMENTS = 10000;

    Brush(TriDrawer &drawer, uint32_t color, bool script_owned);
    ~Brush() override;
    Brush(const Brush &) = delete;
    Brush &operator=(const Brush &) = delete;

    void on_last_reference() override;

    // Pushes a new script-owned white brush after set(...) with the
    // arguments from first on.
    static int push_new(lua_State *L, int first);

    uint32_t color() const { return _color; }
    void set_color(uint32_t color) { _color = color; }
    // Each part clamped to 0..1, times 255, truncated.
    void set_color(float r, float g, float b, float a);
    // These three drop the batch handle: the next shape takes a fresh batch.
    void set_render_template(idstring name);
    void set_persistence(float seconds);
    void set_screen(bool screen);
    // "opacity", "add", "opacity_add" or "solid"; other names change nothing.
    void set_blend_mode(const std::string &mode);
    // False, changing nothing, when the font cache has no such font. A font
    // of several textures raises "Does not support multitextured fonts"; one
    // without a texture is kept but leaves the draw state as it is.
    bool set_font(idstring name, float height);
    // A font of one texture: what text is drawn with.
    bool can_draw_text() const;
    void set_font_height(float height) { _text_height = height; }

    const TriDrawSettings &draw_state() const { return _state; }
    float persistence() const { return _persistence; }
    Font *font() const { return _font; }
    float text_height() const { return _text_height; }

    // The batch the next shape of that many vertices draws into.
    TriDrawerAtom &atom(size_t vertices);
    // Text needs a font: without one these raise.
    void text(const Vector3 &origin, const std::string &text, const Vector3 &x_direction,
              const Vector3 &y_direction);
    float string_width(const std::string &text) const;

private:
    const Font &checked_font() const;

    TriDrawer &_drawer;
    TriDrawSettings _state;
    float _persistence = 0;
    WeakPointer<TriDrawerAtom> _atom;
    uint32_t _color;
    bool _script_owned;
    Font *_font = nullptr;
    float _text_height = 0;
};

} // namespace vko
