// The GUI drawables' triangle writers against plain loops doing the same
// work: 10,000 rectangles, most of them cut by their clip rectangle, and
// 1,000 polylines of 100 points, each written into one vertex buffer. The
// plain loops read flat arrays of the same numbers and store the same
// vertices (the clip's interpolation of positions and colour bytes, the
// polyline's nearest distinct neighbours and mitres), so the difference
// is what the drawables' records, virtual writers and finite checks cost.
// Dear ImGui's ImDrawList::AddPolyline (no anti-aliasing, square joins)
// strokes the same points for scale.

#include "veskox/device/renderingenvironment.h"
#include "veskox/gui/workspace.h"
#include "veskox/gui/workspacepolyline.h"
#include "veskox/gui/workspacerect.h"

#include <benchmark/benchmark.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

namespace {

using namespace vko_gui;

// Times the same drawing work done in different ways and reports items per second. Two generators
// driven by an index, rect_at and point_at, supply the shapes for the drawables in Gui, for the
// flat arrays and for ImGui's point lists, so the sides stay comparable only while sizes, widths
// and colours agree between them. Set-up runs before the timed loop, which then rewrites one
// buffer from its start, each shape following the last. A rectangle takes six vertices even when
// it is clipped away, while a polyline's share depends on its segment count.
constexpr int RECTS = 10000;
constexpr int POLYLINES = 1000;
constexpr int POINTS = 100;
// Left, top, width and height rather than two corners: the clip ends at x 1100 and y 640.
constexpr float CLIP[4] = {100, 40, 1000, 600};
constexpr float COLOR[4] = {1.0f, 0.5f, 0.25f, 0.75f};

// What the plain loop reads per rectangle: its place, its clip and its
// colour, as each drawable's record holds them.
struct RectData {
    float x, y, w, h;
    float clip[4];
    float color[4];
};

// A grid of 20 x 12 rectangles, 100 a row, overlapping the clip's edges.
RectData rect_at(int i)
{
    // The remainder gives the column and the quotient the row: i = 1234 is column 34, row 12, at
    // (408, 84). Steps of 12 and 7 are smaller than the 20 x 12 size, so neighbours overlap.
    return {float(i % 100) * 12.0f, float(i / 100) * 7.0f, 20.0f, 12.0f,
            {CLIP[0], CLIP[1], CLIP[2], CLIP[3]}, {COLOR[0], COLOR[1], COLOR[2], COLOR[3]}};
}

// A wobbling line across its object, repeated points now and then.
vko::Vector3 point_at(int line, int i)
{
    // Dividing by POINTS - 1 makes the last point land on exactly 1. The y below stays between 0.1
    // and 0.9, so the whole line lies inside the unit square that is later scaled to the object's
    // size.
    const float t = float(i) / float(POINTS - 1);
    const float y = 0.5f + 0.4f * std::sin(t * 12.0f + float(line));
    // Points 3, 20, 37 and so on take the x of the point before them while y still follows t,
    // which makes the segment leading to them vertical.
    return {i % 17 == 3 ? float(i - 1) / float(POINTS - 1) : t, y, 0};
}

// Owns the drawables and what they are built on. Members are constructed in the order they are
// declared and destroyed in reverse, so the environment and the freezer exist before the
// workspace, and the workspace outlives the rectangles and polylines that were given its address.
// Keep that order when adding members.
struct Gui {
    Gui()
    {
        workspace.set_screen(1280, 720, 0, 0, 1280, 720, 1280, 720);
        for (int i = 0; i < RECTS; ++i) {
            auto rect = std::make_unique<WorkspaceRect>(&workspace);
            const RectData r = rect_at(i);
            rect->set_rect(r.x, r.y, r.w, r.h);
            rect->set_color(COLOR[0], COLOR[1], COLOR[2], COLOR[3]);
            WorkspaceObject::Interface &record = rect->record().game();
            // The clip goes straight into the record's fields, as width and height like CLIP
            // itself.
            record.clip_x = CLIP[0], record.clip_y = CLIP[1], record.clip_width = CLIP[2], record.clip_height = CLIP[3];
            rects.push_back(std::move(rect));
        }
        for (int l = 0; l < POLYLINES; ++l) {
            auto line = std::make_unique<WorkspacePolyline>(&workspace);
            // Forty lines a row, 30 apart, and 25 rows, 25 apart. These numbers, the width of 2
            // and the closing of odd lines are repeated in plain_lines and must change together
            // with it.
            line->set_rect(float(l % 40) * 30.0f, float(l / 40) * 25.0f, 300.0f, 100.0f);
            for (int i = 0; i < POINTS; ++i)
                line->kind_record().game().points.push_back(point_at(l, i));
            line->kind_record().game().line_width = 2.0f;
            line->kind_record().game().closed = l % 2 == 1;
            polylines.push_back(std::move(line));
        }
    }

    vko::RenderingEnvironment environment{false};
    vko::RenderStateFreezer freezer{false};
    Workspace workspace;
    std::vector<std::unique_ptr<WorkspaceRect>> rects;
    std::vector<std::unique_ptr<WorkspacePolyline>> polylines;
};

// Built on the first call and then shared, so both drawable benchmarks fetch it before their timed
// loop and the cost of filling it stays out of the result.
Gui &gui()
{
    static Gui instance;
    return instance;
}

// ---- the plain loops

struct Vertex {
    // Three floats and a packed colour make 16 bytes, the stride the drawable benchmarks use when
    // they step through their byte buffers.
    float x, y, z;
    uint32_t color;
};

// Clamps to 0..1, then truncates instead of rounding: 0.5 gives 127 and 0.75 gives 191. A NaN
// fails the first comparison and becomes 0.
uint32_t plain_byte(float v) { return uint32_t((v > 0.0f ? (v < 1.0f ? v : 1.0f) : 0.0f) * 255.0f); }
uint32_t plain_pack(float r, float g, float b, float a)
{
    // Alpha sits in the top byte, then red, green and blue, so COLOR packs to 0xBFFF7F3F.
    return plain_byte(a) << 24 | plain_byte(r) << 16 | plain_byte(g) << 8 | plain_byte(b);
}

Vertex plain_lerp(const Vertex &p, const Vertex &q, float t)
{
    float c[4];
    for (int i = 0; i < 4; ++i) {
        // Walks the bytes from the top, so c[0] is alpha and c[1] to c[3] are red, green and blue;
        // the call to plain_pack below therefore passes c[0] last.
        const int shift = 24 - 8 * i;
        c[i] = float((p.color >> shift) & 0xFF) * 0.003921569f * (1 - t) + float((q.color >> shift) & 0xFF) * 0.003921569f * t;
    }
    return {p.x * (1 - t) + q.x * t, p.y * (1 - t) + q.y * t, p.z * (1 - t) + q.z * t, plain_pack(c[1], c[2], c[3], c[0])};
}

// Writes six vertices whatever the clip does and returns the position after them. Corners are kept
// as top left, top right, bottom left, bottom right; a rectangle wholly inside the clip skips the
// interpolation, and one wholly outside collapses to the origin, which keeps the vertex count
// fixed.
Vertex *plain_rect(const RectData &r, uint32_t color, Vertex *out)
{
    Vertex c[4] = {{r.x, r.y, 0, color}, {r.x + r.w, r.y, 0, color}, {r.x, r.y + r.h, 0, color},
                   {r.x + r.w, r.y + r.h, 0, color}};
    const float cx = r.clip[0], cy = r.clip[1], cw = r.clip[2], ch = r.clip[3];
    if (!(cx <= r.x && cx + cw >= r.x + r.w && r.y >= cy && cy + ch >= r.y + r.h)) {
        const float left = std::max(r.x, cx), right = std::min(cx + cw, r.x + r.w);
        const float top = std::max(r.y, cy), bottom = std::min(cy + ch, r.y + r.h);
        if (left >= right || top >= bottom) {
            for (Vertex &v : c)
                v.x = v.y = v.z = 0;
        } else {
            // Turns the cut edges into fractions of the width and height. A rectangle at x 96 is
            // cut at 100, so tl is 4 / 20 = 0.2 and tr is 1. The sizes cannot be zero here, since
            // an empty span has already gone to the branch above.
            const float tl = (left - r.x) * (1 / r.w), tr = (right - r.x) * (1 / r.w);
            const float tt = (top - r.y) * (1 / r.h), tb = (bottom - r.y) * (1 / r.h);
            // Cuts the top and bottom edges at the left and right fractions first, then
            // interpolates between those four results vertically. They are held in a, b, d and e
            // because c is overwritten below.
            const Vertex a = plain_lerp(c[0], c[1], tl), b = plain_lerp(c[0], c[1], tr);
            const Vertex d = plain_lerp(c[2], c[3], tl), e = plain_lerp(c[2], c[3], tr);
            c[0] = plain_lerp(a, d, tt), c[1] = plain_lerp(b, e, tt), c[2] = plain_lerp(a, d, tb), c[3] = plain_lerp(b, e, tb);
        }
    }
    for (int k : {0, 2, 1, 1, 2, 3})
        *out++ = c[k];
    return out;
}

struct P2 {
    float x, y;
};

P2 plain_norm(P2 v)
{
    // A zero-length vector stays zero, so coinciding points give no division by zero.
    const float l = std::sqrt(v.x * v.x + v.y * v.y);
    return l > 0 ? P2{v.x / l, v.y / l} : P2{0, 0};
}

// Finds where the line through p along d crosses the line through q along e. With p (0, 1), d (1,
// 0), q (-1, 0) and e (0, 1), det is 1 and s is -1, giving (-1, 1). Parallel lines have no single
// crossing, so the midpoint of p and q stands in.
P2 plain_meet(P2 p, P2 d, P2 q, P2 e)
{
    const float det = d.x * e.y - d.y * e.x;
    if (det == 0)
        return {(p.x + q.x) * 0.5f, (p.y + q.y) * 0.5f};
    const float s = ((q.x - p.x) * e.y - (q.y - p.y) * e.x) / det;
    return {p.x + d.x * s, p.y + d.y * s};
}

struct PlainLine {
    float x, y, w, h, width;
    bool closed;
    std::vector<P2> relative; // over the object's size
};

// Strokes the line in two passes: first each point gets an outline position on either side, in a
// and b, then each segment becomes two triangles between them. The three vectors belong to the
// caller so that their storage is reused from line to line. The line must have at least one point,
// as n - 1 would wrap round at zero.
Vertex *plain_polyline(const PlainLine &l, uint32_t color, std::vector<P2> &a, std::vector<P2> &b,
                       std::vector<P2> &points, Vertex *out)
{
    const size_t n = l.relative.size();
    const size_t segments = l.closed ? n : n - 1;
    a.resize(n);
    b.resize(n);
    points.resize(n);
    // Scaling comes before any direction is taken: at 300 x 100 the two axes stretch differently,
    // so normals computed on relative points would not be perpendicular on screen.
    for (size_t m = 0; m < n; ++m)
        points[m] = {l.relative[m].x * l.w, l.relative[m].y * l.h};
    const float half = l.width / 2;
    for (size_t m = 0; m < n; ++m) {
        const P2 p = points[m];
        auto neighbour = [&](size_t step) {
            // A step of n - 1 modulo n walks backwards and a step of 1 forwards. Points equal to p
            // are passed over, and the count in taken ends the search when all of them coincide.
            size_t i = (m + step) % n;
            for (size_t taken = 1; points[i].x == p.x && points[i].y == p.y && taken < n - 1; ++taken)
                i = (i + step) % n;
            return points[i];
        };
        const P2 prev = neighbour(n - 1), next = neighbour(1);
        const P2 din = plain_norm({p.x - prev.x, p.y - prev.y}), dout = plain_norm({next.x - p.x, next.y - p.y});
        const bool start = !l.closed && m == 0, end = !l.closed && m + 1 == n;
        const float cosine = din.x * dout.x + din.y * dout.y;
        P2 sa, sb;
        // Ends of an open line have only one real neighbour, the other being wrapped round from
        // the far end, so they use a single direction. Nearly straight joins do too, as both
        // offset lines almost coincide, and so do folds straight back, whose mitre would run off
        // towards infinity.
        if (start || end || cosine < -0.9999f || cosine > 0.9999f) {
            const P2 d = start ? dout : din;
            sa = {p.x - d.y * half, p.y + d.x * half};
            sb = {p.x + d.y * half, p.y - d.x * half};
        } else {
            // Each side of the corner is where the offset line of the incoming segment meets that
            // of the outgoing one.
            const P2 ni{-din.y * half, din.x * half}, no{-dout.y * half, dout.x * half};
            sa = plain_meet({p.x + ni.x, p.y + ni.y}, din, {p.x + no.x, p.y + no.y}, dout);
            sb = plain_meet({p.x - ni.x, p.y - ni.y}, din, {p.x - no.x, p.y - no.y}, dout);
        }
        a[m] = {sa.x + l.x, sa.y + l.y};
        b[m] = {sb.x + l.x, sb.y + l.y};
    }
    for (size_t i = 0; i < segments; ++i) {
        // The wrap matters only for a closed line, whose last segment joins point 99 to point 0.
        const size_t j = (i + 1) % n;
        const P2 c[4] = {a[i], a[j], b[i], b[j]};
        for (int k : {0, 1, 2, 2, 1, 3})
            *out++ = {c[k].x, c[k].y, 0, color};
    }
    return out;
}

std::vector<PlainLine> plain_lines()
{
    std::vector<PlainLine> lines;
    for (int l = 0; l < POLYLINES; ++l) {
        PlainLine line{float(l % 40) * 30.0f, float(l / 40) * 25.0f, 300.0f, 100.0f, 2.0f, l % 2 == 1, {}};
        for (int i = 0; i < POINTS; ++i) {
            const vko::Vector3 p = point_at(l, i);
            line.relative.push_back({p.x, p.y});
        }
        lines.push_back(std::move(line));
    }
    return lines;
}

// Room for every line as if closed, 600 vertices each. An open line has 99 segments and fills only
// 594.
size_t polyline_vertices() { return size_t(POLYLINES) * POINTS * 6; }

// ---- rectangles

void gui_clipped_rects(benchmark::State &state)
{
    Gui &g = gui();
    const size_t count = size_t(state.range(0));
    std::vector<uint8_t> buffer(count * 6 * 16);
    for (auto _ : state) {
        uint8_t *at = buffer.data();
        for (size_t i = 0; i < count; ++i) {
            // The virtual writer is called per rectangle, and the position advances by a fixed 96
            // bytes.
            g.rects[i]->write_vertices(at, 0);
            at += 6 * 16;
        }
        benchmark::DoNotOptimize(buffer.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
// All of them, and a few hundred that stay in the cache.
BENCHMARK(gui_clipped_rects)->Unit(benchmark::kMicrosecond)->Arg(RECTS)->Arg(300);

void plain_clipped_rects(benchmark::State &state)
{
    std::vector<RectData> rects;
    // An argument of 300 covers rows 0 to 2, which end at y 26 at most, above the clip's top of
    // 40, so those rectangles all take the collapsed path.
    for (int i = 0; i < state.range(0); ++i)
        rects.push_back(rect_at(i));
    std::vector<Vertex> buffer(rects.size() * 6);
    for (auto _ : state) {
        Vertex *at = buffer.data();
        for (const RectData &r : rects)
            at = plain_rect(r, plain_pack(r.color[0], r.color[1], r.color[2], r.color[3]), at);
        benchmark::DoNotOptimize(buffer.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(plain_clipped_rects)->Unit(benchmark::kMicrosecond)->Arg(RECTS)->Arg(300);

// ---- polylines

void gui_polylines(benchmark::State &state)
{
    Gui &g = gui();
    std::vector<uint8_t> buffer(polyline_vertices() * 16);
    for (auto _ : state) {
        uint8_t *at = buffer.data();
        for (const auto &line : g.polylines) {
            line->write_vertices(at, 0);
            // Advances by the line's own triangle count, because open and closed lines differ in
            // length.
            at += size_t(line->triangle_count(0)) * 3 * 16;
        }
        benchmark::DoNotOptimize(buffer.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * POLYLINES);
}
BENCHMARK(gui_polylines)->Unit(benchmark::kMicrosecond);

void plain_polylines(benchmark::State &state)
{
    const std::vector<PlainLine> lines = plain_lines();
    std::vector<Vertex> buffer(polyline_vertices());
    // Declared outside the timed loop, so after the first line resizing them needs no new memory.
    std::vector<P2> a, b, points;
    for (auto _ : state) {
        Vertex *at = buffer.data();
        for (const PlainLine &line : lines)
            at = plain_polyline(line, plain_pack(COLOR[0], COLOR[1], COLOR[2], COLOR[3]), a, b, points, at);
        benchmark::DoNotOptimize(buffer.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * POLYLINES);
}
BENCHMARK(plain_polylines)->Unit(benchmark::kMicrosecond);

void imgui_polylines(benchmark::State &state)
{
    std::vector<std::vector<ImVec2>> lines;
    for (const PlainLine &line : plain_lines()) {
        std::vector<ImVec2> &points = lines.emplace_back();
        // Points are moved to their final place here, untimed, whereas plain_polyline scales and
        // offsets them inside its timed loop.
        for (const P2 &p : line.relative)
            points.push_back({p.x * line.w + line.x, p.y * line.h + line.y});
    }
    // The draw list keeps a pointer to this, so it has to be declared first and outlive the list.
    ImDrawListSharedData shared;
    shared.ClipRectFullscreen = ImVec4(-8192, -8192, 8192, 8192);
    shared.InitialFlags = ImDrawListFlags_None;
    ImDrawList list(&shared);
    for (auto _ : state) {
        // Empties the list but keeps its storage; without it the buffers would grow with each
        // iteration. The clip stack is emptied too, hence the push that follows.
        list._ResetForNewFrame();
        list.PushClipRectFullScreen();
        // ImGui's default packing has red in the lowest byte, so this is the same colour as COLOR
        // with red and blue exchanged.
        for (size_t l = 0; l < lines.size(); ++l)
            list.AddPolyline(lines[l].data(), int(lines[l].size()), 0xBF3F7FFF, l % 2 == 1 ? ImDrawFlags_Closed : 0, 2.0f);
        benchmark::DoNotOptimize(list.VtxBuffer.Data);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * POLYLINES);
}
BENCHMARK(imgui_polylines)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
