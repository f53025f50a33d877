// Drawable records made of any bytes (clip rectangles, gradient stops,
// polyline points, polygon vertices, rotations, NaNs and huge values
// included) written through every GUI writer: each must write exactly
// 3 x triangle_count vertices, past which a canary stays whole, and no
// position that is not finite.

#include "veskox/device/renderingenvironment.h"
#include "veskox/gui/workspace.h"
#include "veskox/gui/workspacegradient.h"
#include "veskox/gui/workspacepolyline.h"
#include "veskox/gui/workspacerect.h"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

namespace {

using namespace vko_gui;

// Reads the input front to back; past its end every value is 0.
class Bytes {
public:
    // The input is borrowed, not copied, so it must outlive the reader.
    Bytes(const uint8_t *data, size_t size) : _data(data), _size(size) {}
    uint8_t byte() { return _at < _size ? _data[_at++] : 0; }
    // Copies four raw bytes, so NaN and infinity come through as they are. With fewer than four
    // left it gives 0 but still moves on by 4: at offset 4 of 6 bytes the last two are dropped,
    // _at becomes 8 and empty() turns true.
    float number()
    {
        float f = 0;
        if (_at + 4 <= _size)
            std::memcpy(&f, _data + _at, 4);
        _at += 4;
        return f;
    }
    uint32_t word()
    {
        uint32_t w = 0;
        if (_at + 4 <= _size)
            std::memcpy(&w, _data + _at, 4);
        _at += 4;
        return w;
    }
    // Needs >= rather than ==, because number() and word() can step past the end.
    bool empty() const { return _at >= _size; }

private:
    const uint8_t *_data;
    size_t _size;
    size_t _at = 0;
};

// One byte modulo 6 picks the kind, so 9 gives a gradient and 5 falls to the polygon. Counts are
// reduced by a modulo and read once, before their loop, so each loop stays short even when the
// input has run out and the remaining values are zeros.
std::unique_ptr<WorkspaceObject> make(Workspace &workspace, Bytes &in)
{
    switch (in.byte() % 6) {
    case 0:
        return std::make_unique<WorkspaceRect>(&workspace);
    case 1: {
        auto o = std::make_unique<WorkspaceBitmap>(&workspace);
        o->set_texture_rect(in.number(), in.number(), in.number(), in.number());
        return o;
    }
    case 2: {
        auto o = std::make_unique<WorkspaceMultiBitmap>(&workspace);
        // The + 1 lets the full MAX_UV_CHANNELS be reached as well as 0.
        const uint32_t channels = in.byte() % (MAX_UV_CHANNELS + 1);
        for (uint32_t k = 0; k < channels; ++k)
            o->set_channel_rect(k, in.number(), in.number(), in.number(), in.number());
        return o;
    }
    case 3: {
        auto o = std::make_unique<WorkspaceGradient>(&workspace);
        o->kind_record().game().vertical = in.byte() & 1;
        for (uint32_t n = in.byte() % 16; n > 0; --n)
            o->kind_record().game().stops.push_back({in.number(), in.word()});
        return o;
    }
    case 4: {
        auto o = std::make_unique<WorkspacePolyline>(&workspace);
        o->kind_record().game().closed = in.byte() & 1;
        o->kind_record().game().line_width = in.number();
        for (uint32_t n = in.byte() % 64; n > 0; --n) {
            // Repeats now and then, for the neighbour search.
            const bool repeat = !o->kind_record().game().points.empty() && (in.byte() & 1);
            // The first point takes no repeat byte, since && stops at the empty list; back() is
            // therefore called only once a point exists.
            o->kind_record().game().points.push_back(
                repeat ? o->kind_record().game().points.back() : vko::Vector3{in.number(), in.number(), 0});
        }
        return o;
    }
    default: {
        auto o = std::make_unique<WorkspacePolygon>(&workspace);
        // 0 to 31 vertices, so counts too small for a triangle are tried too.
        for (uint32_t n = in.byte() % 32; n > 0; --n)
            o->kind_record().game().vertices.push_back(
                {in.number(), in.number(), in.number(), in.word(), bool(in.byte() & 1)});
        return o;
    }
    }
}

// Asks for the count first, then lets the object write into a buffer sized from it: 2 triangles
// give room for 6 vertices, followed by the canary bytes.
void check(WorkspaceObject &o)
{
    constexpr size_t CANARY = 32;
    const size_t vertex = gui_vertex_size(o.uv_channel_count());
    const int32_t triangles = o.triangle_count(0);
    if (triangles < 0)
        std::abort();
    // Widened before multiplying, so a large count does not overflow int32_t.
    const size_t size = 3 * size_t(triangles) * vertex;
    std::vector<uint8_t> buffer(size + CANARY, 0xA5);
    o.write_vertices(buffer.data(), 0);
    for (size_t i = size; i < buffer.size(); ++i)
        if (buffer[i] != 0xA5)
            std::abort(); // more than the count announced
    // The position is taken as the first three floats of each vertex; the colour and texture
    // coordinates behind it are not looked at.
    for (size_t at = 0; at < size; at += vertex) {
        float p[3];
        std::memcpy(p, buffer.data() + at, sizeof p);
        if (!(std::isfinite(p[0]) && std::isfinite(p[1]) && std::isfinite(p[2])))
            std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // Static, so both are built on the first input and kept for later ones.
    static vko::RenderingEnvironment environment(false);
    static vko::RenderStateFreezer freezer(false);
    Workspace workspace;
    Bytes in(data, size);
    // Ends for every input, since make() takes at least one byte each round. Each object is
    // destroyed at the end of its round, before the workspace it was given.
    while (!in.empty()) {
        std::unique_ptr<WorkspaceObject> o = make(workspace, in);
        o->set_rect(in.number(), in.number(), in.number(), in.number());
        o->set_color(in.number(), in.number(), in.number(), in.number());
        if (in.byte() & 1)
            o->set_rotation(in.number());
        // The clip values go straight into the record; the comma operators fix the order in which
        // they are read.
        WorkspaceObject::Interface &r = o->record().game();
        r.clip_x = in.number(), r.clip_y = in.number(), r.clip_width = in.number(), r.clip_height = in.number();
        check(*o);
    }
    return 0;
}
