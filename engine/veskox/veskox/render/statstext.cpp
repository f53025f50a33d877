#include "veskox/render/statstext.h"

#include "veskox/render/screen.h"
#include "veskox/render/text.h"
#include "veskox/scene/renderstatefreezer.h"

namespace vko {

struct StatsText::Entry {
    Entry(Screen2D *screen, Font *font) : stream("dummy", &buffer), text(screen, font) {}

    bool first = false;
    bool display = false;
    std::ostringstream buffer;
    BasicDebugStream<char> stream;
    std::string label;
    Text text;
};

// The freezer is the scene objects' sync and knows nothing of these texts:
// it is handed the way in, which finds whichever registry is current.
StatsText::StatsText() : _screen(std::make_unique<Screen2D>())
{
    RenderStateFreezer::set_stats_stream(&StatsText::shown_stream);
    publish_instance();
}

StatsText::~StatsText()
{
    ScopedCriticalSection lock(_lock);
    _entries.clear();
}

BasicDebugStream<char> &StatsText::stream(const std::string &name, float size, float x, float y)
{
    ScopedCriticalSection lock(_lock);
    auto it = _entries.find(name);
    if (it == _entries.end()) {
        auto entry = std::make_unique<Entry>(_screen.get(), _font);
        entry->text.set_horizontal_alignment(1); // anchored at (x, y) by its top left corner
        entry->text.set_vertical_alignment(3);
        entry->text.set_position(x, y);
        entry->text.set_size(size, size);
        it = _entries.emplace(name, std::move(entry)).first;
    }
    return it->second->stream;
}

bool StatsText::flag(const std::string &name)
{
    ScopedCriticalSection lock(_lock);
    const auto it = _entries.find(name);
    return it != _entries.end() && it->second->display;
}

BasicDebugStream<char> *StatsText::shown_stream(const std::string &name, float size, float x, float y)
{
    StatsText *texts = instance();
    if (texts == nullptr)
        return nullptr;
    BasicDebugStream<char> &stream = texts->stream(name, size, x, y);
    return texts->flag(name) ? &stream : nullptr; // none for a hidden text: nothing is formatted for it
}

void StatsText::set_font(Font *font)
{
    ScopedCriticalSection lock(_lock);
    _font = font;
    for (auto &[name, entry] : _entries) {
        if (entry->text.font() != font) { // a layout costs: only texts whose font changed
            entry->text.set_font(font);
            entry->text.rebuild();
        }
    }
}

const Text *StatsText::text(const std::string &name)
{
    ScopedCriticalSection lock(_lock);
    const auto it = _entries.find(name);
    return it == _entries.end() ? nullptr : &it->second->text;
}

} // namespace vko
