#include "veskox/render/eventpublisher.h"

#include "veskox/device/renderingenvironment.h"
#include "veskox/utility/error.h"

#include <algorithm>

namespace vko {

void EventPublisher::RenderStateObjectWrapper::sync(uint32_t) { _owner->deliver_queued(); }

EventPublisher::EventPublisher(const EventPublisher &source)
    : RTTI(source), _wrapper(this), _subscribers(source._subscribers), _queued_events(source._queued_events)
{
    // The copied codes need a wrapper in the queue like the source's, or
    // they would never be delivered and no later publish would queue it.
    if (!_queued_events.empty())
        notify_render_state(&_wrapper, 0);
}

namespace {

// The check of a second subscription reports this source and line, as the
// logs have it.
constexpr const char *SUBSCRIBE_SOURCE = "engine/veskox/veskox/renderableobject";
constexpr int SUBSCRIBE_LINE = 71;

} // namespace

void EventPublisher::subscribe(EventSubscriber *subscriber)
{
    if (std::find(_subscribers.begin(), _subscribers.end(), subscriber) != _subscribers.end())
        raise_assertion(SUBSCRIBE_SOURCE, SUBSCRIBE_LINE,
                        "std::find(_subscribers.begin(), _subscribers.end(), subscriber) == _subscribers.end()",
                        "Subscriber already in list!");
    _subscribers.push_back(subscriber);
}

void EventPublisher::replace_subscriber(EventSubscriber *old_subscriber, EventSubscriber *new_subscriber)
{
    const auto found = std::find(_subscribers.begin(), _subscribers.end(), old_subscriber);
    if (found != _subscribers.end())
        *found = new_subscriber;
}

void EventPublisher::unsubscribe(EventSubscriber *subscriber)
{
    const auto found = std::find(_subscribers.begin(), _subscribers.end(), subscriber);
    if (found != _subscribers.end())
        _subscribers.erase(found);
}

void EventPublisher::publish(uint32_t code)
{
    if (_subscribers.empty())
        return;
    if (!RenderingEnvironment::deferred_rendering()) { // rendering on this thread: tell at once
        deliver(code);
        return;
    }
    if (_queued_events.empty()) // one sync delivers them all: only the first asks for it
        notify_render_state(&_wrapper, 0);
    _queued_events.push_back(code);
}

// By index, re-reading the length: a subscriber may subscribe, unsubscribe
// or publish again while it is told.
void EventPublisher::deliver(uint32_t code)
{
    for (size_t i = 0; i < _subscribers.size(); ++i)
        _subscribers[i]->on_event(this, code);
}

void EventPublisher::deliver_queued()
{
    for (size_t i = 0; i < _queued_events.size(); ++i)
        deliver(_queued_events[i]);
    _queued_events.clear();
}

} // namespace vko
