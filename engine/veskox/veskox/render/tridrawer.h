#pragma once

// The immediate-mode triangle drawer of debug and overlay graphics. Callers
// ask for a batch that matches their draw settings and lifetime, then add
// solid shapes and text as plain triangle lists, one colour per shape. Each
// batch is one render atom that lives for its lifetime and is then recycled
// through the drawer's free list; nothing is ever deleted before the drawer.

#include "veskox/device/geometryproducer.h"
#include "veskox/device/shaderparametersource.h"
#include "veskox/math/oobb.h"
#include "veskox/math/vector3.h"
#include "veskox/render/interfacehelper.h"
#include "veskox/render/model.h"
#include "veskox/scene/renderstatefreezer.h"
#include "veskox/script/weakpointer.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace vko {

class Font;
class RenderDevice;
class RenderTemplate;
class Texture;

struct TriVertex {
    Vector3 position;
    uint32_t color;  // 0xAARRGGBB as the caller gives it
    float u = 0, v = 0;
};
static_assert(sizeof(TriVertex) == 24, "vertices go to the device as they are");

// Compared field by field when a batch is looked for.
struct TriDrawSettings {
    Texture *texture = nullptr;
    idstring render_template;  // empty: a default by whether there is a texture
    uint32_t reserved = 0;
    int32_t rasterizer[4] = {};  // the answers of rasterizer queries 2, 3, 4 and 9
    uint8_t screen_space = 0;    // vertices in output space, identity view and projection

    bool operator==(const TriDrawSettings &other) const;
};

class TriDrawerAtom final : public GeometryProducer, public RenderStateObject, public CanHaveWeakPointer {
public:
    // A batch holds fewer vertices than this.
    static constexpr size_t VERTEX_LIMIT = 0xffff;
    static constexpr int MAX_SPHERE_LEVEL = 4;

    struct Interface {
        TriDrawSettings settings;
        std::vector<TriVertex> vertices;
        uint32_t template_version = 0;
        RenderTemplate *render_template = nullptr;  // resolved at render time, not owned
    };
    class ShaderParameters;

    TriDrawerAtom(const TriDrawSettings &settings, float lifetime);
    ~TriDrawerAtom() override;

    // A geometry producer to the persistence side, a weak-pointer target
    // to scripts.
    bool is_kind_of(uint32_t type_id) const override;
    uint32_t type_id() const override { return GeometryProducer::TYPE_ID; }

    // Empties the batch for reuse under new settings.
    void reset(const TriDrawSettings &settings, float lifetime);

    // Every shape checks first that its vertices fit below VERTEX_LIMIT and
    // raises "Too many vertrices" without adding any when they do not.
    void box(const OOBB &box, uint32_t color);
    void line(const Vector3 &from, const Vector3 &to, float width, const Vector3 &normal, uint32_t color);
    void disc(const Vector3 &centre, float radius, int32_t segments, uint32_t color, const Vector3 &normal);
    void circle(const Vector3 &centre, float radius, float thickness, int32_t segments, uint32_t color,
                const Vector3 &normal);
    void triangle(const Vector3 &a, const Vector3 &b, const Vector3 &c, uint32_t color);
    void quad(const Vector3 &p0, const Vector3 &p1, const Vector3 &p2, const Vector3 &p3, uint32_t color);
    void convex(const std::vector<Vector3> &points, uint32_t color);
    // Levels 0 to 4; others raise "Not more than 4 subdivisions.".
    void sphere(const Vector3 &centre, float radius, uint32_t color, int32_t subdivisions);
    void half_sphere(const Vector3 &centre, float radius, const Vector3 &direction, uint32_t color,
                     int32_t subdivisions);
    void tetrahedron(const Vector3 &a, const Vector3 &b, const Vector3 &c, const Vector3 &d, uint32_t color);
    void pyramid(const Vector3 &apex, const Vector3 &b1, const Vector3 &b2, const Vector3 &b3, const Vector3 &b4,
                 uint32_t color);
    void cylinder(const Vector3 &from, const Vector3 &to, float radius, uint32_t color, int32_t segments);
    void cone(const Vector3 &tip, const Vector3 &base, float radius, uint32_t color, int32_t segments);
    void torus(const Vector3 &centre, float major, float minor, uint32_t color, const Vector3 &axis,
               int32_t minor_segments, int32_t major_segments);
    // Glyph quads of the UTF-8 text; the font needs exactly one texture.
    void text(const Vector3 &origin, const Vector3 &x_direction, const Vector3 &y_direction, float height,
              const Font &font, const std::string &text, uint32_t color);

    // Raises "Too many vertrices" unless a batch holding `held` vertices
    // has room for `added` more.
    static void check_room(size_t held, size_t added);

    // Only inside a shape.
    void add_vertex(const TriVertex &vertex);
    // Ends a shape: the vertices go to the render side.
    void commit();

    void render(RenderDevice *device);

    void declaration(std::vector<ChannelDescriptor> &channels, uint32_t &vertex_count) override;
    void fill(void *destination, uint32_t first_vertex, uint32_t vertex_count) override;
    // Any flags: the device refills the vertices.
    void sync(uint32_t flags) override;

    const Interface &game() const { return _if.game(); }
    const Interface &render_copy() const { return _if.render(); }
    const RenderAtomRecord &render_atom() const { return _atom; }
    float lifetime() const { return _lifetime; }
    void set_lifetime(float lifetime) { _lifetime = lifetime; }
    // A disabled batch drops every vertex it is given.
    bool enabled() const { return _enabled; }
    void set_enabled(bool enabled) { _enabled = enabled; }
    // Between being handed out and running out of lifetime.
    bool drawn() const { return _drawn; }

private:
    friend class TriDrawer;
    class Shape;

    void add(const Vector3 &position, uint32_t color, float u = 0, float v = 0);
    void add_triangle(const Vector3 &a, const Vector3 &b, const Vector3 &c, uint32_t color);
    void mesh(const Vector3 &centre, float radius, const Vector3 *direction, uint32_t color, int32_t subdivisions);

    int32_t _drawing = 0;
    RenderAtomRecord _atom;
    float _lifetime = 0;
    bool _enabled = true;
    bool _drawn = false;
    InterfaceHelper<Interface> _if;
    std::unique_ptr<ShaderParameters> _parameters;
};

struct TriDrawerList {
    std::vector<TriDrawerAtom *> atoms;  // owned by the drawer
};

class TriDrawer : public InterfaceHelper<TriDrawerList> {
public:
    TriDrawer();
    ~TriDrawer() override;

    // A drawn batch of equal settings, room for the vertices and a lifetime
    // between half and twice the one asked, else a recycled or new one.
    TriDrawerAtom *atom_for(const TriDrawSettings &settings, size_t vertex_count, float lifetime);
    // Ages the batches by the timer manager's wall step; once per frame.
    void update();
    void update(float dt);
    // Releases every drawn batch at once, as if its lifetime had run out.
    void clear();
    void render(RenderDevice *device);

    // The ageing switch. Copied into every drawn batch when it changes.
    bool enabled() const { return _enabled; }
    void set_enabled(bool enabled);

    const std::vector<TriDrawerAtom *> &drawn() const { return game().atoms; }
    size_t released_count() const { return _released.size(); }
    size_t free_count() const { return _free.size(); }
    size_t batch_count() const { return _batches.size(); }

private:
    std::vector<std::unique_ptr<TriDrawerAtom>> _batches;  // every batch ever made
    std::vector<TriDrawerAtom *> _released;
    std::vector<TriDrawerAtom *> _free;
    bool _enabled = true;
};

} // namespace vko
