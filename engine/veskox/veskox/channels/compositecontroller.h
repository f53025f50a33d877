#pragma once

// Channels that hand each stretch of time to another channel: every key
// names the channel in force from its time on. The chosen channel is
// evaluated at the caller's own time, not at the time the track wrapped.

#include "veskox/channels/keyedcontroller.h"

namespace vko {

// Composites may name composites. A file can make them name each other in a
// ring, so evaluation stops nesting past this depth and keeps the output,
// instead of recursing until the stack ends.
class CompositeNesting {
public:
    static constexpr int LIMIT = 16;

    CompositeNesting() { ++_depth; }
    ~CompositeNesting() { --_depth; }
    CompositeNesting(const CompositeNesting &) = delete;
    CompositeNesting &operator=(const CompositeNesting &) = delete;
    bool too_deep() const { return _depth > LIMIT; }

private:
    static thread_local int _depth;
};

template <class Base, uint32_t ID>
class CompositeController : public TrackController<Base, CompositeKey<Base>, ID> {
public:
    using Value = typename Base::Value;
    using Key = CompositeKey<Base>;

    void evaluate(const float &time, Value &output) override
    {
        const CompositeNesting nesting;
        if (Base *channel = nesting.too_deep() ? nullptr : channel_at(time))
            channel->evaluate(time, output);
    }

    // The channel of the earlier key around the time; null when the track
    // has nothing or that key names no channel (its output is then kept).
    Base *channel_at(float time)
    {
        Key previous;
        Key next;
        return this->keys.find_interval(time, previous, next) ? previous.channel : nullptr;
    }
};

class CompositeVector3Controller final : public CompositeController<Vector3Controller, 0xDD41D329> {};

class CompositeRotationController final : public CompositeController<RotationController, 0x95BB08F7> {
public:
    void evaluate_matrix(const float &time, Matrix4 &output) override
    {
        const CompositeNesting nesting;
        if (RotationController *channel = nesting.too_deep() ? nullptr : channel_at(time))
            channel->evaluate_matrix(time, output);
    }
};

} // namespace vko
