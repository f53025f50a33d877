#include "render/frameoverlay.h"

#include "render/brush.h"

#include "platform/virtualmemory.h"
#include "veskox/fonts/fontcache.h"
#include "veskox/memory/defaultheap.h"
#include "veskox/memory/heapmanager.h"
#include "veskox/render/tridrawer.h"
#include "veskox/utility/bytesize.h"

#include <algorithm>
#include <cmath>

namespace vko {

namespace {

constexpr float LONGEST_FRAME = 0.5f;  // a longer one (a load, a break) starts the windows again
constexpr float WINDOW_LENGTHS[4] = {1, 10, 60, 600};
constexpr float SURVEY_INTERVAL = 1.0f;
constexpr size_t SMALLEST_RING = 16;

const idstring FONT("vesko");
constexpr float TEXT_HEIGHT = 0.03f;
constexpr float LINE_X = -0.9f;
constexpr float FPS_Y = 0.8f, MEMORY_Y = 0.765f, HEAP_STEP = 0.035f;
constexpr float TEXT_DEPTH = 10;
const Vector3 BOX[4] = {{-0.925f, 0.825f, 0}, {-0.375f, 0.825f, 0}, {-0.375f, 0.655f, 0}, {-0.925f, 0.655f, 0}};
const Vector3 TEXT_RIGHT(1, 0, 0), TEXT_DOWN(0, -1, 0);

// Whole bytes up to MB, as the box has room for.
std::string bytes(uint64_t value) { return format_byte_size(static_cast<int64_t>(value), 1, 1000000000); }

const Vector3 WARNING_BOX[4] = {{-0.6f, -0.6f, 0}, {-0.6f, 0.6f, 0}, {0.6f, 0.6f, 0}, {0.6f, -0.6f, 0}};
constexpr float WARNING_TITLE_HEIGHT = 0.1f, WARNING_TEXT_HEIGHT = 0.04f;
constexpr float WARNING_X = -0.5f, WARNING_TITLE_Y = 0.5f, WARNING_TEXT_Y = 0.3f, WARNING_LINE_STEP = 0.1f;

} // namespace

void draw_warning(TriDrawer &drawer, const std::string &text, float seconds)
{
    drawer.clear(); // the warning stands alone on screen, over whatever was drawn
    drawer.set_enabled(true);
    Brush brush(drawer, 0, false);
    brush.set_screen(true);
    brush.set_persistence(seconds);
    brush.set_color(1, 1, 1, 0.7f);
    brush.atom(Brush::SHAPE_RESERVE).quad(WARNING_BOX[0], WARNING_BOX[1], WARNING_BOX[2], WARNING_BOX[3], brush.color());
    brush.set_color(1, 0, 0, 1);
    brush.set_font(FONT, WARNING_TITLE_HEIGHT);
    if (!brush.can_draw_text())
        return;  // without the font the box alone says it
    brush.text(Vector3(WARNING_X, WARNING_TITLE_Y, TEXT_DEPTH), "WARNING!", TEXT_RIGHT, TEXT_DOWN);
    brush.set_color(0, 0, 0, 1);
    brush.set_font(FONT, WARNING_TEXT_HEIGHT);
    float y = WARNING_TEXT_Y;
    size_t start = 0;
    for (;;) {
        const size_t end = text.find('\n', start);
        brush.text(Vector3(WARNING_X, y, TEXT_DEPTH), text.substr(start, end - start), TEXT_RIGHT, TEXT_DOWN);
        if (end == std::string::npos)
            break;
        start = end + 1;
        y -= WARNING_LINE_STEP;
    }
}

void FrameRateWindow::add(float duration)
{
    if (duration > LONGEST_FRAME) {
        _ring.clear();
        _head = _count = 0;
        _sum = 0;
        return;
    }
    _sum += duration;
    push(duration);
    while (_sum > _length && _count > 0) // the window holds the latest frames that fit its length
        drop_oldest();
}

void FrameRateWindow::push(float duration)
{
    if (_count == _ring.size()) {
        // The values that wrapped past the old end move to their places
        // modulo the new capacity, so reading from the head is unchanged.
        const size_t old = _ring.size();
        std::vector<float> grown(std::max(SMALLEST_RING, old * 2), 0.0f); // doubling: a ten-minute window grows a few times only
        for (size_t i = 0; i < _count; ++i)
            grown[(_head + i) % grown.size()] = _ring[(_head + i) % old];
        _ring.swap(grown);
    }
    _ring[(_head + _count) % _ring.size()] = duration;
    ++_count;
}

void FrameRateWindow::drop_oldest()
{
    _sum -= _ring[_head];
    _head = (_head + 1) % _ring.size();
    --_count;
}

FrameOverlay::FrameOverlay(HeapFinder find_heap)
    : _find_heap(find_heap ? std::move(find_heap) : HeapFinder(&HeapManager::find_heap)),
      _windows{FrameRateWindow(WINDOW_LENGTHS[0]), FrameRateWindow(WINDOW_LENGTHS[1]),
               FrameRateWindow(WINDOW_LENGTHS[2]), FrameRateWindow(WINDOW_LENGTHS[3])}
{
}

FrameOverlay::~FrameOverlay()
{
    if (_font != nullptr)
        if (FontCache *cache = FontCache::existing_instance())
            cache->release(_font);
}

FrameOverlay &FrameOverlay::instance()
{
    static FrameOverlay overlay;
    return overlay;
}

// Each heap once: the default heap is registered under its name too.
void FrameOverlay::find_heaps()
{
    auto add = [this](HeapBase *heap, const char *name) {
        const bool known = std::any_of(_heaps.begin(), _heaps.end(), [heap](const HeapLine &l) { return l.heap == heap; });
        if (heap != nullptr && !known)
            _heaps.push_back(HeapLine{heap, name, HeapAnalysis{}});
    };
    add(default_heap(), "DefaultHeap");
    add(_find_heap("DefaultHeap"), "DefaultHeap");
    add(_find_heap("LuaHeap"), "LuaHeap");
}

std::string FrameOverlay::fps_line() const
{
    std::string line = "FPS:";
    for (const FrameRateWindow &window : _windows)
        line += " " + std::to_string(static_cast<int64_t>(window.rate() + 0.5f));
    return line;
}

void FrameOverlay::draw(TriDrawer &drawer, bool paused, float frame_duration, float wall_time)
{
    if (!_started) {
        _font = FontCache::instance()->get(FONT);
        find_heaps();
        _started = true;
    }
    Brush box(drawer, 0, false);
    box.set_color(1, 1, 1, 0.5f);
    box.set_screen(true);
    Brush text(drawer, 0, false);
    text.set_color(0, 0, 0, 1);
    text.set_screen(true);
    text.set_font(FONT, TEXT_HEIGHT);
    const bool has_font = text.can_draw_text();
    text.set_render_template(idstring("OverlayVertexColorTextured"));
    // Paused, the frame does not age the drawer; the overlay does, or its
    // own boxes would pile up frame after frame.
    if (paused) {
        drawer.update();
        drawer.set_enabled(true);
    }
    for (FrameRateWindow &window : _windows)
        window.add(frame_duration);

    _lines.clear();
    auto write = [&](std::string line, float y) {
        if (has_font)
            text.text(Vector3(LINE_X, y, TEXT_DEPTH), line, TEXT_RIGHT, TEXT_DOWN);
        _lines.push_back(std::move(line));
    };
    box.atom(Brush::SHAPE_RESERVE).quad(BOX[0], BOX[1], BOX[2], BOX[3], box.color());
    write(fps_line(), FPS_Y);
    write("Used Memory: " + bytes(platform::memory_status().process_resident), MEMORY_Y);

    // A clock that went backwards forces a survey.
    const bool refresh = wall_time - _last_refresh > SURVEY_INTERVAL || wall_time < _last_refresh;
    if (refresh) {
        _last_refresh = wall_time;
        ++_surveys;
    }
    float y = MEMORY_Y;
    for (HeapLine &heap : _heaps) {
        y -= HEAP_STEP;
        if (refresh) {
            heap.figures = HeapAnalysis{}; // a walk over the heap is slow: once a second at most
            heap.figures.free_only = 1;
            heap.heap->analyze(heap.figures);
        }
        write(heap.name + ": " + bytes(heap.figures.free_bytes) + " " + bytes(heap.figures.free_largest), y);
    }
}

} // namespace vko
