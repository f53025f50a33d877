#pragma once

// Change notification of render objects: a publisher hands event codes to
// its subscribers (culling entries, for instance). While rendering is
// deferred the codes wait in the publisher, in publication order, and reach
// the subscribers when the render-state freezer syncs the publisher's
// wrapper, at the flush of the frame; otherwise at once.

#include "veskox/scene/renderstatefreezer.h"
#include "veskox/utility/rtti.h"

#include <cstdint>
#include <vector>

namespace vko {

class EventPublisher;

class EventSubscriber {
public:
    virtual ~EventSubscriber() = default;
    virtual void on_event(EventPublisher *publisher, uint32_t code) = 0;
};

class EventPublisher : public RTTI {
public:
    static constexpr uint32_t TYPE_ID = 0x01392443;

    // The codes the engine publishes.
    enum Event : uint32_t {
        VISIBILITY_CHANGED = 0,
        TRANSFORM_CHANGED = 1,
        BOUNDING_VOLUME_CHANGED = 2,
    };

    // What the freezer queues for the publisher; its sync delivers the
    // waiting codes.
    class RenderStateObjectWrapper : public RenderStateObject {
    public:
        explicit RenderStateObjectWrapper(EventPublisher *owner) : _owner(owner) {}
        void sync(uint32_t flags) override;

    private:
        EventPublisher *_owner;
    };

    EventPublisher() : _wrapper(this) {}
    // Copies the subscribers and the waiting codes; the copy has a wrapper
    // of its own.
    EventPublisher(const EventPublisher &source);
    EventPublisher &operator=(const EventPublisher &) = delete;
    ~EventPublisher() override = default;

    bool is_kind_of(uint32_t type_id) const override { return type_id == TYPE_ID; }
    uint32_t type_id() const override { return TYPE_ID; }

    // A subscriber is listed once: subscribing it again is a program fault,
    // raised.
    void subscribe(EventSubscriber *subscriber);
    // Removes the first entry of the subscriber; nothing when absent.
    void unsubscribe(EventSubscriber *subscriber);
    // The new subscriber takes the old one's place; nothing when the old
    // one is absent.
    void replace_subscriber(EventSubscriber *old_subscriber, EventSubscriber *new_subscriber);
    // Nothing without subscribers.
    void publish(uint32_t code);

    const std::vector<EventSubscriber *> &subscribers() const { return _subscribers; }
    const std::vector<uint32_t> &queued_events() const { return _queued_events; }

private:
    void deliver(uint32_t code);
    void deliver_queued();

    RenderStateObjectWrapper _wrapper;
    std::vector<EventSubscriber *> _subscribers;
    std::vector<uint32_t> _queued_events;
};

} // namespace vko
