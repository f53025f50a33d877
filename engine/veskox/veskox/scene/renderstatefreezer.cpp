#include "veskox/scene/renderstatefreezer.h"

#include "veskox/threads/threadregistry.h"
#include "veskox/utility/debugstream.h"
#include "veskox/utility/error.h"

#include <atomic>
#include <exception>

namespace vko {

namespace {

// The consistency checks name this source and these expressions; the
// texts differ in their full stop on purpose, as the logs have them.
constexpr const char *SOURCE = "threaded_renderer";
constexpr const char *INCONSISTENT = "Internal consistency error";
constexpr const char *INCONSISTENT_STATIC_REMOVE = "Internal consistency error.";
constexpr const char *LOADING_ENTRY_CHECK = "rso == _loading_thread_dynamic_queue[index].rso";
constexpr const char *DYNAMIC_ENTRY_CHECK = "rso == _dynamic_queue[index].rso";
constexpr const char *STATIC_ENTRY_CHECK = "it != _static_queue.end()";
constexpr const char *FLUSH_INDEX_CHECK = "i == e.rso->_queue_index";

// The lines these checks report: handlers match on them, so each is named once.
constexpr int QUEUE_ENTRY_LINE = 64;
constexpr int STATIC_ENTRY_LINE = 113;
constexpr int FLUSH_INDEX_LINE = 169;

// The on-screen statistics text of the flushes.
constexpr const char *STATS_NAME = "render_state_freezer";
constexpr float STATS_SIZE = 0.04f;
constexpr float STATS_X = -0.9f;
constexpr float STATS_Y = -0.9f;

std::atomic<RenderStateFreezer::StatsStream> stats_stream{nullptr};
std::atomic<bool> deferred{false};

bool on_loading_thread() { return ThreadRegistry::in_thread(LOADING_THREAD); }

} // namespace

RenderStateObject::~RenderStateObject()
{
    if (_synchronous)
        return;
    RenderStateFreezer *freezer = RenderStateFreezer::instance();
    if (freezer == nullptr)
        return;
    try {
        freezer->remove(this);
    } catch (const std::exception &error) {
        ERR << error.what() << std::endl;
    }
}

void RenderStateObject::set_synchronous(bool value)
{
    if (value == _synchronous)
        return;
    if (value) {
        if (RenderStateFreezer *freezer = RenderStateFreezer::instance())
            freezer->remove(this);
    }
    _synchronous = value;
}

void RenderStateObject::set_static(bool value)
{
    if (RenderStateFreezer *freezer = RenderStateFreezer::instance())
        freezer->set_static(this, value);
}

RenderStateFreezer::Entry &RenderStateFreezer::checked_entry(Queue &queue, RenderStateObject *object,
                                                              bool loading_thread)
{
    const auto index = static_cast<size_t>(object->_queue_index);
    if (index >= queue.size() || queue[index].rso != object)
        raise_assertion(SOURCE, QUEUE_ENTRY_LINE, loading_thread ? LOADING_ENTRY_CHECK : DYNAMIC_ENTRY_CHECK, INCONSISTENT);
    return queue[index];
}

void RenderStateFreezer::notify(RenderStateObject *object, uint32_t flags)
{
    if (!_threaded)
        return;
    // The loading thread always queues: its changes must wait for its own
    // flush, whatever the main thread's immediate flag says.
    const bool loading_thread = on_loading_thread();
    if (!loading_thread && (_immediate || object->_synchronous)) {
        object->sync(flags);
        return;
    }
    Queue &queue = loading_thread ? _loading_thread_dynamic_queue : _dynamic_queue;
    if (object->_queue_index == -1) {
        object->_queue_index = static_cast<int32_t>(queue.size());
        queue.push_back({object, flags, true});
        return;
    }
    checked_entry(queue, object, loading_thread).flags |= flags;
}

void RenderStateFreezer::remove(RenderStateObject *object)
{
    if (!_threaded)
        return;
    const bool loading_thread = on_loading_thread();
    if (object->_queue_index != -1) {
        Queue &queue = loading_thread ? _loading_thread_dynamic_queue : _dynamic_queue;
        checked_entry(queue, object, loading_thread).active = false;
        object->_queue_index = -1;
    }
    if (!loading_thread && object->_in_static_queue)
        static_entry(object, INCONSISTENT_STATIC_REMOVE)->active = false;
}

// The object's own entry is the last one holding its address: earlier ones
// belong to objects that lived there before, all made inactive when they
// died. The first one could be such a dead entry, which would leave the
// live object's entry active after it is gone.
RenderStateFreezer::Queue::iterator RenderStateFreezer::static_entry(RenderStateObject *object, const char *text)
{
    for (auto it = _static_queue.end(); it != _static_queue.begin();) {
        --it;
        if (it->rso == object)
            return it;
    }
    raise_assertion(SOURCE, STATIC_ENTRY_LINE, STATIC_ENTRY_CHECK, text);
}

void RenderStateFreezer::add_static(RenderStateObject *object, uint32_t flags)
{
    if (!_threaded || object->_synchronous)
        return;
    if (!object->_in_static_queue) {
        object->_in_static_queue = true;
        _static_queue.push_back({object, flags, true});
        return;
    }
    static_entry(object, INCONSISTENT)->flags |= flags;  // an inactive entry stays inactive
}

void RenderStateFreezer::set_static(RenderStateObject *object, bool value)
{
    if (!_threaded || on_loading_thread()) // the static queue is the main thread's
        return;
    if (value) {
        add_static(object, EVERYTHING);
    } else if (object->_in_static_queue) {
        static_entry(object, INCONSISTENT)->active = false;
        object->_in_static_queue = false;
    }
}

void RenderStateFreezer::flush(bool with_statics)
{
    if (!_threaded)
        return;
    BasicDebugStream<char> *stats = nullptr;
    if (const StatsStream source = stats_stream.load(std::memory_order_acquire))
        stats = source(STATS_NAME, STATS_SIZE, STATS_X, STATS_Y);
    if (with_statics) {
        if (stats != nullptr)
            *stats << "static: " << _static_queue.size() << std::endl;
        // Static entries keep their flags and their place.
        for (size_t i = 0; i < _static_queue.size(); ++i) {
            const Entry entry = _static_queue[i];
            if (entry.active)
                entry.rso->sync(entry.flags);
        }
    }
    if (stats != nullptr)
        *stats << "dynamic total: " << _dynamic_queue.size() << std::endl;
    sync_queue(_dynamic_queue);
}

void RenderStateFreezer::flush_loading_thread()
{
    if (!_threaded)
        return;
    sync_queue(_loading_thread_dynamic_queue);
}

void RenderStateFreezer::sync_queue(Queue &queue)
{
    // By index, re-reading the length: a sync may queue further objects,
    // which are synced in the same flush.
    for (size_t i = 0; i < queue.size(); ++i) {
        const Entry entry = queue[i];
        if (!entry.active)
            continue;
        if (entry.rso->_queue_index != static_cast<int32_t>(i))
            raise_assertion(SOURCE, FLUSH_INDEX_LINE, FLUSH_INDEX_CHECK, INCONSISTENT);
        entry.rso->_queue_index = -1;
        entry.rso->sync(entry.flags);  // last: a sync may delete its object (a finished texture request)
    }
    queue.clear();
}

void RenderStateFreezer::set_stats_stream(StatsStream source) { stats_stream.store(source, std::memory_order_release); }

void notify_render_state(RenderStateObject *object, uint32_t flags)
{
    if (RenderStateFreezer *freezer = RenderStateFreezer::instance())
        freezer->notify(object, flags);
}

bool deferred_rendering() { return deferred.load(std::memory_order_acquire); }

void set_deferred_rendering(bool value) { deferred.store(value, std::memory_order_release); }

} // namespace vko
