/*
 * Turns shape calls into coloured triangle lists, gathered in batches that live for a given time.
 * TriDrawer::atom_for finds or makes a batch; a shape method called on it opens a Shape, adds
 * vertices to the game copy and commits. The render state freezer brings that copy to the render
 * side, which render, fill and the shader parameters read, and a raised version has the device
 * fill its buffers again. TriDrawer::update ages the batches; those that run out pass through a
 * released list and a free list before they are used again.
 */
#include "veskox/render/tridrawer.h"

#include "veskox/device/renderdevice.h"
#include "veskox/device/renderingenvironment.h"
#include "veskox/device/rendertemplatedatabase.h"
#include "veskox/fonts/font.h"
#include "veskox/scene/camera.h"
#include "veskox/time/timermanager.h"
#include "veskox/utility/error.h"
#include "veskox/utility/text.h"
#include "veskox/vesko.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>

namespace vko {

namespace {

// The source the drawer's checks report, and their lines.
constexpr const char *CHECK_SOURCE = "tridrawer";
constexpr int DRAWING_CHECK_LINE = 135;
constexpr int VERTEX_CHECK_LINE = 148;
constexpr int SPHERE_CHECK_LINE = 179;
constexpr int FONT_CHECK_LINE = 348;

constexpr float TWO_PI = 6.2831855f;
constexpr uint32_t TRIANGLE_LIST = 3;
constexpr uint32_t ATOM_TAG = 1;
constexpr uint32_t COLOR_CHANNEL = 5;  // type and semantic of the packed colour

// The drawer's checks, with the texts that callers see.
void check(bool ok, int line, const char *condition, const char *message)
{
    if (!ok)
        raise_assertion(CHECK_SOURCE, line, condition, message);
}
constexpr const char *VERTEX_CHECK = "_if.main().vertices.size() < 0xffff";
constexpr const char *TOO_MANY = "Too many vertrices";

// Queries 2, 3, 4 and 9 follow the settings at every render.
void initial_rasterizer(RasterizerSPConfigurable &r) { r.set_values(0, 2, 2, 4, 5, 0, false, 0, 1.0f, 0); }

// Drops the smallest component and swaps the other two with one sign turned, so the dot product
// with n is 0: (0, 0, 1) gives (0, 1, 0). For a unit n the length before normalizing is at least
// sqrt(2/3). A zero n leaves nothing to normalize.
Vector3 perpendicular_of(const Vector3 &n)
{
    Vector3 u; // from the two largest components, so it never comes out near zero
    if (std::fabs(n.x) > std::fabs(n.y))
        u = std::fabs(n.z) >= std::fabs(n.y) ? Vector3(n.z, 0, -n.x) : Vector3(n.y, -n.x, 0);
    else
        u = std::fabs(n.z) >= std::fabs(n.x) ? Vector3(0, n.z, -n.y) : Vector3(-n.y, n.x, 0);
    return u.normalized();
}

// The points of a circle of segments about a unit normal: point i lies i
// segments round from the normal's first perpendicular.
class Ring {
public:
    // The normal is used as given: another length than 1 would stretch _w and make the circle an
    // ellipse. With 0 segments the step is infinite, but the shapes' loops from 1 to segments then
    // never call at.
    Ring(const Vector3 &centre, const Vector3 &normal, int32_t segments)
        : _centre(centre), _u(perpendicular_of(normal)), _w(cross(normal, _u)),
          _step(TWO_PI / static_cast<float>(segments))
    {
    }
    // With 4 segments a step is a quarter turn: at(0) lies along _u, at(1) along _w, and at(4)
    // meets at(0) again but for rounding, which closes the outline.
    Vector3 at(int32_t i, float radius) const
    {
        const float a = static_cast<float>(i) * _step;
        return _centre + (_u * std::cos(a) + _w * std::sin(a)) * radius;
    }

private:
    // The order matters: members are initialised as declared, and _w is computed from _u.
    Vector3 _centre, _u, _w;
    float _step;
};

// Each level from the one below: a triangle (A, B, C) becomes four.
using SphereMesh = std::vector<Vector3>;

// Eight triangles, four round each z pole. The list has no indices, so shared corners are
// repeated: 24 vertices.
SphereMesh octahedron()
{
    const Vector3 xn(-1, 0, 0), xp(1, 0, 0), yn(0, -1, 0), yp(0, 1, 0), zn(0, 0, -1), zp(0, 0, 1);
    return {zn, xn, yn, zn, yn, xp, zn, xp, yp, zn, yp, xn, xn, zp, yn, yn, zp, xp, xp, zp, yp, yp, zp, xn};
}

// Makes three corner triangles and the middle one, all wound like the coarse triangle. The count
// grows fourfold a level: 24, 96, 384.
SphereMesh subdivided(const SphereMesh &coarse)
{
    SphereMesh fine;
    fine.reserve(coarse.size() * 4);
    for (size_t i = 0; i + 2 < coarse.size(); i += 3) {
        const Vector3 &a = coarse[i], &b = coarse[i + 1], &c = coarse[i + 2];
        // Midpoints pushed back out onto the unit sphere.
        const Vector3 ab = (a + b).normalized(), bc = (b + c).normalized(), ac = (a + c).normalized();
        for (const Vector3 &v : {a, ab, ac, ab, b, bc, ac, ab, bc, c, ac, bc})
            fine.push_back(v);
    }
    return fine;
}

// Built on first use, kept for the process; the main thread draws.
const SphereMesh &sphere_mesh(int32_t level)
{
    static std::array<SphereMesh, TriDrawerAtom::MAX_SPHERE_LEVEL + 1> meshes;
    // The table is a fixed array, so this reference holds while the recursion fills the levels
    // below. The level is not checked here; mesh() has done so.
    SphereMesh &mesh = meshes[static_cast<size_t>(level)];
    if (mesh.empty()) // each level is built once, from the one below
        mesh = level == 0 ? octahedron() : subdivided(sphere_mesh(level - 1));
    return mesh;
}

// Cast straight to size_t, -1 would become a huge count; as 0 it matches the loops, which then do
// not run.
size_t count_of(int32_t segments) { return segments < 0 ? 0 : static_cast<size_t>(segments); }

RenderTemplateDatabase *template_database()
{
    Vesko *root = Vesko::instance();
    return root ? &root->render_template_database() : nullptr;
}

} // namespace

// atom_for lets shapes share a batch when their settings are equal here. A setting left out of
// this comparison would be drawn with the value of the batch's first shape.
bool TriDrawSettings::operator==(const TriDrawSettings &o) const
{
    return texture == o.texture && render_template == o.render_template && reserved == o.reserved &&
           std::equal(std::begin(rasterizer), std::end(rasterizer), std::begin(o.rasterizer)) &&
           screen_space == o.screen_space;
}

// Reads the settings through the render copy, so that they belong to the vertices being drawn. Its
// constructor runs while the owner is still being built and so only keeps the reference.
class TriDrawerAtom::ShaderParameters final : public ShaderParameterSource,
                                              public TransformSP,
                                              public RasterizerSPConfigurable {
public:
    explicit ShaderParameters(TriDrawerAtom &owner) : _owner(owner) { initial_rasterizer(*this); }

    RasterizerSP *rasterizer_sp() override { return this; }
    TransformSP *transform_sp() override { return this; }
    Texture *texture(int) override { return _owner.render_copy().settings.texture; }

    const Matrix4 &object_matrix() override { return IDENTITY; }
    const Matrix4 &view_matrix() override
    {
        const Camera *camera = current_camera();
        return camera ? camera->render_view_matrix() : IDENTITY;
    }
    const Matrix4 &projection_matrix() override
    {
        const Camera *camera = current_camera();
        return camera ? camera->render_projection_matrix() : IDENTITY;
    }

private:
    // None in screen space: its vertices are in output space already.
    const Camera *current_camera() const
    {
        const RenderingEnvironment *environment = RenderingEnvironment::instance();
        if (_owner.render_copy().settings.screen_space || environment == nullptr)
            return nullptr;
        return environment->current().camera;
    }

    // Static, because the matrix methods return references that must outlive the call.
    static inline const Matrix4 IDENTITY{};
    TriDrawerAtom &_owner;
};

// One shape call: checks room for its vertices before any is added, and
// keeps the nesting count right whatever leaves the shape.
class TriDrawerAtom::Shape {
public:
    // The room check comes before the count goes up: when it raises, the constructor has not
    // finished, the destructor does not run, and nothing would bring the count down again.
    Shape(TriDrawerAtom &atom, size_t vertices) : _atom(atom)
    {
        check_room(atom._if.game().vertices.size(), vertices);
        ++_atom._drawing;
    }
    Shape(const Shape &) = delete;
    Shape &operator=(const Shape &) = delete;
    ~Shape() { --_atom._drawing; }

private:
    TriDrawerAtom &_atom;
};

TriDrawerAtom::TriDrawerAtom(const TriDrawSettings &settings, float lifetime)
    : _parameters(std::make_unique<ShaderParameters>(*this))
{
    reset(settings, lifetime);
}

// Defined here, where ShaderParameters is complete, as unique_ptr needs the whole type to delete
// it.
TriDrawerAtom::~TriDrawerAtom() = default;

bool TriDrawerAtom::is_kind_of(uint32_t type_id) const
{
    return GeometryProducer::is_kind_of(type_id) || CanHaveWeakPointer::is_kind_of(type_id);
}

// Serves both the constructor and the reuse of a free batch. _parameters must exist by now, as its
// address goes into the atom; atom_for sets _enabled and _drawn afterwards.
void TriDrawerAtom::reset(const TriDrawSettings &settings, float lifetime)
{
    _atom = RenderAtomRecord{};
    _atom.tag = ATOM_TAG;
    _atom.primitive_kind = TRIANGLE_LIST;
    _atom.name = idstring("TriDrawerAtom");
    _atom.shader_parameters = _parameters.get();
    _atom.geometry_producers = {this};
    Interface &game = _if.game();
    game.settings = settings;
    game.vertices.clear();  // the storage stays for the batch's next use
    game.template_version = 0;
    game.render_template = nullptr;
    if (RenderStateFreezer *freezer = RenderStateFreezer::instance()) // the render copy empties too
        freezer->notify(&_if, 0);
    _lifetime = lifetime;
}

// The bound is strict: a batch holds at most VERTEX_LIMIT - 1 vertices. atom_for tests the same
// sum when it picks a batch.
void TriDrawerAtom::check_room(size_t held, size_t added)
{
    // The count alone first: a huge one would wrap the sum.
    check(added < VERTEX_LIMIT && held + added < VERTEX_LIMIT, VERTEX_CHECK_LINE, VERTEX_CHECK, TOO_MANY);
}

void TriDrawerAtom::add_vertex(const TriVertex &vertex)
{
    // Outside a Shape nothing has checked for room, so a stray vertex raises.
    check(_drawing > 0, DRAWING_CHECK_LINE, "_drawing > 0", "");
    if (_enabled) // switched off, shapes are still checked
        _if.game().vertices.push_back(vertex);
}

// Publishes what a shape has added: notifying _if has the game copy brought to the render side,
// and the raised version has the device fill again. Without a freezer the version goes up at once.
void TriDrawerAtom::commit()
{
    check(_if.game().vertices.size() < VERTEX_LIMIT, VERTEX_CHECK_LINE, VERTEX_CHECK, TOO_MANY);
    RenderStateFreezer *freezer = RenderStateFreezer::instance();
    if (freezer)
        freezer->notify(&_if, 0);
    // A threaded renderer sees the new vertices only when the freezer syncs
    // them; raising the version now would show a half-copied batch.
    if (RenderingEnvironment::deferred_rendering() && freezer)
        freezer->notify(this, 0);
    else
        raise_version();
}

void TriDrawerAtom::sync(uint32_t) { raise_version(); }

void TriDrawerAtom::add(const Vector3 &position, uint32_t color, float u, float v)
{
    add_vertex(TriVertex{position, color, u, v});
}

void TriDrawerAtom::add_triangle(const Vector3 &a, const Vector3 &b, const Vector3 &c, uint32_t color)
{
    add(a, color);
    add(b, color);
    add(c, color);
}

// The two triangles of a face wind opposite ways, so both show only with back-face culling off.
void TriDrawerAtom::box(const OOBB &box, uint32_t color)
{
    // Two triangles a face; each pair of rows holds one bit of the corner index fixed.
    static constexpr int CORNERS[12][3] = {{0, 1, 2}, {1, 2, 3}, {4, 5, 6}, {5, 6, 7}, {0, 1, 4}, {1, 4, 5},
                                           {2, 3, 6}, {3, 6, 7}, {0, 2, 4}, {2, 4, 6}, {1, 3, 5}, {3, 5, 7}};
    {
        Shape shape(*this, 36);
        for (const auto &t : CORNERS)
            add_triangle(box.corner(t[0]), box.corner(t[1]), box.corner(t[2]), color);
    }
    commit();
}

// With width 2, from (0, 0, 0) to (10, 0, 0) and normal (0, 0, 1), o is (0, 1, 0) and the strip
// runs from y = -1 to 1. Equal ends or a normal along the line give a zero cross product and no
// side to widen to.
void TriDrawerAtom::line(const Vector3 &from, const Vector3 &to, float width, const Vector3 &normal, uint32_t color)
{
    // Widened sideways in the plane the normal faces, half the width each way.
    const Vector3 o = cross(normal, to - from).normalized() * (width * 0.5f);
    {
        Shape shape(*this, 6);
        add_triangle(from - o, to - o, to + o, color);
        add_triangle(to + o, from + o, from - o, color);
    }
    commit();
}

void TriDrawerAtom::disc(const Vector3 &centre, float radius, int32_t segments, uint32_t color, const Vector3 &normal)
{
    const Ring ring(centre, normal, segments);
    {
        Shape shape(*this, 3 * count_of(segments));
        for (int32_t i = 1; i <= segments; ++i)
            add_triangle(centre, ring.at(i - 1, radius), ring.at(i, radius), color);
    }
    commit();
}

void TriDrawerAtom::circle(const Vector3 &centre, float radius, float thickness, int32_t segments, uint32_t color,
                           const Vector3 &normal)
{
    const Ring ring(centre, normal, segments);
    auto point = [&](int32_t i, float r) { return ring.at(i, r); };
    // Radius 1 and thickness 0.2 give a band from 0.9 to 1.1.
    const float outer = radius + thickness * 0.5f, inner = radius - thickness * 0.5f; // centred on the radius
    {
        Shape shape(*this, 6 * count_of(segments));
        for (int32_t i = 1; i <= segments; ++i) {
            add_triangle(point(i - 1, inner), point(i - 1, outer), point(i, outer), color);
            add_triangle(point(i, outer), point(i, inner), point(i - 1, inner), color);
        }
    }
    commit();
}

void TriDrawerAtom::triangle(const Vector3 &a, const Vector3 &b, const Vector3 &c, uint32_t color)
{
    {
        Shape shape(*this, 3);
        add_triangle(a, b, c, color);
    }
    commit();
}

void TriDrawerAtom::quad(const Vector3 &p0, const Vector3 &p1, const Vector3 &p2, const Vector3 &p3, uint32_t color)
{
    {
        Shape shape(*this, 6);
        add_triangle(p0, p1, p2, color);
        add_triangle(p2, p3, p0, color);
    }
    commit();
}

void TriDrawerAtom::convex(const std::vector<Vector3> &points, uint32_t color)
{
    const size_t m = points.size();
    {
        // Guarded because m - 2 is unsigned and would wrap for fewer than two points. Five points
        // give three triangles, so 9 vertices.
        Shape shape(*this, m > 2 ? 3 * (m - 2) : 0);
        for (size_t j = 2; j < m; ++j) // a fan from the first point: right for convex outlines only
            add_triangle(points[0], points[j - 1], points[j], color);
    }
    commit();
}

// Scales and moves the unit mesh of the asked level. With a direction, a vertex on that side loses
// its part along it: for (0, 0, 1), the vertex (0.6, 0, 0.8) has f = 0.8 and becomes (0.6, 0, 0).
// This needs a unit direction.
void TriDrawerAtom::mesh(const Vector3 &centre, float radius, const Vector3 *direction, uint32_t color,
                         int32_t subdivisions)
{
    // Both checks come first, as sphere_mesh uses the level as an array index.
    check(subdivisions <= MAX_SPHERE_LEVEL, SPHERE_CHECK_LINE, "n <= 4", "Not more than 4 subdivisions.");
    check(subdivisions >= 0, SPHERE_CHECK_LINE, "n >= 0", "No sphere below 0 subdivisions.");
    const SphereMesh &unit = sphere_mesh(subdivisions);
    {
        Shape shape(*this, unit.size());
        for (Vector3 v : unit) {
            if (direction) {
                const float f = dot(*direction, v);
                if (f > 0)
                    v = v - *direction * f;  // the half towards the direction lies flat
            }
            add(centre + v * radius, color);
        }
    }
    commit();
}

void TriDrawerAtom::sphere(const Vector3 &centre, float radius, uint32_t color, int32_t subdivisions)
{
    mesh(centre, radius, nullptr, color, subdivisions);
}

// The dome bulges away from direction, and its flat side faces it. It takes as many vertices as
// the full sphere.
void TriDrawerAtom::half_sphere(const Vector3 &centre, float radius, const Vector3 &direction, uint32_t color,
                                int32_t subdivisions)
{
    mesh(centre, radius, &direction, color, subdivisions);
}

void TriDrawerAtom::tetrahedron(const Vector3 &a, const Vector3 &b, const Vector3 &c, const Vector3 &d,
                                uint32_t color)
{
    {
        Shape shape(*this, 12);
        add_triangle(a, b, c, color);
        add_triangle(a, c, d, color);
        add_triangle(a, d, b, color);
        add_triangle(b, c, d, color);
    }
    commit();
}

void TriDrawerAtom::pyramid(const Vector3 &apex, const Vector3 &b1, const Vector3 &b2, const Vector3 &b3,
                            const Vector3 &b4, uint32_t color)
{
    {
        Shape shape(*this, 18);
        add_triangle(apex, b1, b2, color);
        add_triangle(apex, b2, b3, color);
        add_triangle(apex, b3, b4, color);
        add_triangle(apex, b4, b1, color);
        add_triangle(b1, b2, b3, color);
        add_triangle(b3, b4, b1, color);
    }
    commit();
}

// Each segment gives two side triangles and one for each cap, 12 vertices, so 10 segments take
// 120. The ends must differ, as the axis between them is normalized for Ring.
void TriDrawerAtom::cylinder(const Vector3 &from, const Vector3 &to, float radius, uint32_t color, int32_t segments)
{
    const Ring ring(from, (to - from).normalized(), segments);
    auto base = [&](int32_t i) { return ring.at(i, radius); };
    const Vector3 height = to - from;
    {
        Shape shape(*this, 12 * count_of(segments));
        for (int32_t i = 1; i <= segments; ++i) {
            const Vector3 b0 = base(i - 1), b1 = base(i), t0 = b0 + height, t1 = b1 + height;
            add_triangle(b0, t0, t1, color);
            add_triangle(t1, b1, b0, color);
            add_triangle(from, b0, b1, color);
            add_triangle(to, t0, t1, color);
        }
    }
    commit();
}

void TriDrawerAtom::cone(const Vector3 &tip, const Vector3 &base, float radius, uint32_t color, int32_t segments)
{
    const Ring ring(base, (base - tip).normalized(), segments);
    auto rim = [&](int32_t i) { return ring.at(i, radius); };
    {
        Shape shape(*this, 6 * count_of(segments));
        for (int32_t i = 1; i <= segments; ++i) {
            const Vector3 r0 = rim(i - 1), r1 = rim(i);
            add_triangle(tip, r1, r0, color);
            add_triangle(base, r1, r0, color);
        }
    }
    commit();
}

// i goes round the axis and j round the tube, whose centre lies major along the outward direction
// r. With major 3 and minor 1, phi 0 lies 4 from the centre, half a turn 2, and a quarter turn 3
// out and 1 along the axis. The axis must be a unit vector.
void TriDrawerAtom::torus(const Vector3 &centre, float major, float minor, uint32_t color, const Vector3 &axis,
                          int32_t minor_segments, int32_t major_segments)
{
    const Vector3 u = perpendicular_of(axis), w = cross(axis, u);
    const int32_t m = minor_segments, n = major_segments;
    auto point = [&](int32_t i, int32_t j) {
        const float theta = static_cast<float>(i) / static_cast<float>(n) * TWO_PI;
        const float phi = static_cast<float>(j) / static_cast<float>(m) * TWO_PI;
        const Vector3 r = u * std::cos(theta) + w * std::sin(theta);
        return centre + r * major + r * (std::cos(phi) * minor) + axis * (std::sin(phi) * minor);
    };
    {
        // Both counts checked before they multiply: 6 n m can pass 32 bits.
        const size_t rows = count_of(n), columns = count_of(m);
        // A count at the limit or above is passed on as VERTEX_LIMIT, which check_room refuses,
        // without multiplying. 24 by 12 segments give 6 * 24 * 12 = 1728.
        Shape shape(*this, rows == 0 || columns == 0 ? 0 : std::max(rows, columns) >= VERTEX_LIMIT ? VERTEX_LIMIT
                                                                                                  : 6 * rows * columns);
        for (int32_t i = 1; i <= n; ++i) {
            for (int32_t j = 1; j <= m; ++j) {
                add_triangle(point(i - 1, j - 1), point(i - 1, j), point(i, j), color);
                add_triangle(point(i, j), point(i, j - 1), point(i - 1, j - 1), color);
            }
        }
    }
    commit();
}

// Sets the characters in one row along x_direction, with no break at a line feed; y_direction
// points from the top of the letters to the bottom. height is that of a font line: 0.5 with a line
// height of 20 pixels makes scale 0.025, and an advance of 10 pixels moves the pen 0.25.
void TriDrawerAtom::text(const Vector3 &origin, const Vector3 &x_direction, const Vector3 &y_direction, float height,
                         const Font &font, const std::string &text, uint32_t color)
{
    check(font.num_textures() == 1, FONT_CHECK_LINE, "font->num_textures() == 1",
          "Does not support multitextured fonts");
    const float scale = height / static_cast<float>(font.line_height());
    const float width = static_cast<float>(font.texture_width(0)), tall = static_cast<float>(font.texture_height(0));
    const std::u32string characters = utf8_to_code_points(text);  // a bad sequence raises before any vertex
    float pen = 0;
    {
        Shape shape(*this, 6 * characters.size());
        for (char32_t character : characters) {
            const Glyph g = font.glyph(character);
            const float left = pen + static_cast<float>(g.xoffset) * scale;
            const float right = left + static_cast<float>(g.width) * scale;
            const float top = static_cast<float>(g.yoffset) * scale;
            const float bottom = top + static_cast<float>(g.height) * scale;
            auto at = [&](float x, float y) { return origin + x_direction * x + y_direction * y; };
            // Pixels on the page become fractions of it: a glyph at x 10, 10 wide, on a page 256
            // wide runs from 10/256 to 20/256.
            const float ul = g.x / width, ur = (g.x + g.width) / width, vt = g.y / tall, vb = (g.y + g.height) / tall;
            add(at(left, top), color, ul, vt);
            add(at(right, top), color, ur, vt);
            add(at(right, bottom), color, ur, vb);
            add(at(right, bottom), color, ur, vb);
            add(at(left, bottom), color, ul, vb);
            add(at(left, top), color, ul, vt);
            pen += static_cast<float>(g.xadvance) * scale;
        }
    }
    commit();
}

void TriDrawerAtom::render(RenderDevice *device)
{
    // The render side resolves the template into the copy it reads.
    Interface &q = const_cast<Interface &>(_if.render());
    RenderTemplateDatabase *database = template_database();
    // Looked up again only when the database changed: templates reload at run time.
    if (database && q.template_version != database->version()) {
        idstring name = q.settings.render_template;
        if (name == idstring()) // no template named: the overlay one that fits the texture
            name = idstring(q.settings.texture ? "OverlayVertexColorTextured" : "OverlayVertexColor");
        q.render_template = database->render_template(name);
        q.template_version = database->version();
    }
    _parameters->value_2 = q.settings.rasterizer[0];
    _parameters->value_3 = q.settings.rasterizer[1];
    _parameters->value_4 = q.settings.rasterizer[2];
    _parameters->value_9 = q.settings.rasterizer[3];
    _atom.render_template = q.render_template;
    // Set before the device is called, because declaration works out its vertex count from it.
    _atom.primitive_count = static_cast<uint32_t>(q.vertices.size() / 3);
    if (_atom.primitive_count != 0 && device) // a batch with nothing in it yet is not drawn
        device->render_geometry(_atom);
}

// The channels stand in the order of TriVertex's fields, as fill copies the structs byte for byte.
void TriDrawerAtom::declaration(std::vector<ChannelDescriptor> &channels, uint32_t &vertex_count)
{
    channels = {{CT_FLOAT3, SEM_POSITION}, {COLOR_CHANNEL, COLOR_CHANNEL}, {CT_FLOAT2, SEM_UV0}};
    vertex_count = 3 * _atom.primitive_count;
}

// Writes the whole batch whatever range is asked for, so the destination needs room for all of it.
void TriDrawerAtom::fill(void *destination, uint32_t, uint32_t)
{
    const std::vector<TriVertex> &vertices = _if.render().vertices;
    // An empty vector may have a null data(), which memcpy must not be given.
    if (!vertices.empty())
        std::memcpy(destination, vertices.data(), vertices.size() * sizeof(TriVertex));
}

TriDrawer::TriDrawer() = default;

TriDrawer::~TriDrawer() = default;

// Takes the first listed batch that matches. lifetime() is what the batch has left, so a shape of
// lifetime 1 joins one with 0.5 to 2 left and then goes with it: joined at 0.6, it lasts 0.6, not
// 1.
TriDrawerAtom *TriDrawer::atom_for(const TriDrawSettings &settings, size_t vertex_count, float lifetime)
{
    for (TriDrawerAtom *atom : game().atoms) {
        const TriDrawerAtom::Interface &held = atom->game();
        // A batch is shared only by shapes that age alike: within a factor two.
        if (held.settings == settings && held.vertices.size() + vertex_count < TriDrawerAtom::VERTEX_LIMIT &&
            0.5f * lifetime <= atom->lifetime() && atom->lifetime() <= 2.0f * lifetime)
            return atom;
    }
    TriDrawerAtom *atom;
    // _batches owns the atoms; the drawn list, _released and _free hold plain pointers to them. A
    // free batch keeps its vertex storage, so it is taken before a new one is made.
    if (_free.empty()) {
        _batches.push_back(std::make_unique<TriDrawerAtom>(settings, lifetime));
        atom = _batches.back().get();
    } else {
        atom = _free.back();
        _free.pop_back();
        atom->reset(settings, lifetime);
    }
    // A batch from the free list has missed any set_enabled since it was retired, as that reaches
    // only listed batches.
    atom->_enabled = _enabled;
    atom->_drawn = true;
    game().atoms.push_back(atom);
    if (RenderStateFreezer *freezer = RenderStateFreezer::instance())
        freezer->notify(this, 0);
    return atom;
}

void TriDrawer::update() { update(TimerManager::instance()->wall().delta_time()); }

// The order makes the wait: batches released earlier become free first, and those that expire now
// go to _released. With steps of 0.25 a lifetime of 1 reaches 0 at the fourth update and goes at
// the fifth.
void TriDrawer::update(float dt)
{
    // Released batches wait one update: the render copy may draw them still.
    _free.insert(_free.end(), _released.begin(), _released.end());
    _released.clear();
    std::vector<TriDrawerAtom *> &atoms = game().atoms;
    size_t kept = 0;
    for (TriDrawerAtom *atom : atoms) {
        atom->_lifetime -= dt;
        if (atom->_lifetime < 0) {  // exactly 0 is drawn once more
            atom->_drawn = false;
            _released.push_back(atom);
        } else {
            atoms[kept++] = atom;
        }
    }
    if (kept == atoms.size()) // nothing aged out: no sync to ask for
        return;
    atoms.resize(kept);
    if (RenderStateFreezer *freezer = RenderStateFreezer::instance())
        freezer->notify(this, 0);
}

void TriDrawer::clear()
{
    std::vector<TriDrawerAtom *> &atoms = game().atoms;
    if (atoms.empty())
        return;
    // They go through _released, not straight to _free, for the same wait as in update.
    for (TriDrawerAtom *atom : atoms) {
        atom->_drawn = false;
        _released.push_back(atom);
    }
    atoms.clear();
    if (RenderStateFreezer *freezer = RenderStateFreezer::instance())
        freezer->notify(this, 0);
}

void TriDrawer::render(RenderDevice *device)
{
    for (TriDrawerAtom *atom : InterfaceHelper<TriDrawerList>::render().atoms)
        atom->render(device);
}

// Affects only vertices added from now on: render does not look at the flag, so shapes already in
// a batch stay until it ages out.
void TriDrawer::set_enabled(bool enabled)
{
    if (enabled == _enabled)
        return;
    _enabled = enabled;
    for (TriDrawerAtom *atom : game().atoms)
        atom->_enabled = enabled;
}

} // namespace vko
