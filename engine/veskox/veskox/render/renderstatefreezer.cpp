/*
 * Queues changed objects and syncs them in the order they were first notified. An object and its
 * entry point at each other: the object holds its index in the queue, the entry holds the object,
 * and -1 means not queued.
 */
#include "veskox/render/renderstatefreezer.h"

#include "veskox/utility/error.h"

namespace vko {

RenderStateObject::~RenderStateObject()
{
    // A synchronous object has no entry to drop: set_synchronous removed it, and notify syncs such
    // objects directly.
    if (!_synchronous) {
        if (RenderStateFreezer *freezer = RenderStateFreezer::instance())
            freezer->remove(this);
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

RenderStateFreezer::Entry &RenderStateFreezer::entry_of(RenderStateObject *object)
{
    // An unqueued object's -1 becomes a huge size_t here and fails the range check.
    const auto index = static_cast<size_t>(object->_queue_index);
    VKO_ASSERT(index < _dynamic_queue.size() && _dynamic_queue[index].object == object, "Internal consistency error");
    return _dynamic_queue[index];
}

void RenderStateFreezer::notify(RenderStateObject *object, uint32_t flags)
{
    if (!_threaded)
        return;
    if (_immediate || object->_synchronous) {
        object->sync_render_state(flags);
        return;
    }
    if (object->_queue_index == -1) {
        object->_queue_index = static_cast<int32_t>(_dynamic_queue.size());
        _dynamic_queue.push_back({object, flags, true});
        return;
    }
    // Flags 1 and then 4 leave one entry with 5.
    entry_of(object).flags |= flags;
}

void RenderStateFreezer::remove(RenderStateObject *object)
{
    if (!_threaded || object->_queue_index == -1)
        return;
    // The entry stays, inactive, so that later entries keep their indices.
    entry_of(object).active = false;
    object->_queue_index = -1;
}

void RenderStateFreezer::flush()
{
    if (!_threaded)
        return;
    // By index, re-reading the length: a sync may queue further objects,
    // which are synced in the same flush.
    for (size_t i = 0; i < _dynamic_queue.size(); ++i) {
        // Copied, not referenced: a sync that queues another object may reallocate the vector.
        const Entry entry = _dynamic_queue[i];
        if (!entry.active)
            continue;
        VKO_ASSERT(entry.object->_queue_index == static_cast<int32_t>(i), "Internal consistency error");
        entry.object->sync_render_state(entry.flags);
        // Without this reset the next notify would look for an entry in the cleared queue.
        entry.object->_queue_index = -1;
    }
    _dynamic_queue.clear();
}

void notify_render_state(RenderStateObject *object, uint32_t flags)
{
    if (RenderStateFreezer *freezer = RenderStateFreezer::instance())
        freezer->notify(object, flags);
}

} // namespace vko
