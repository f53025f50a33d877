#pragma once

// Channels that hand each stretch of time to another channel: every key
// names the channel in force from its time on. The chosen channel is
// evaluated at the caller's own time, not at the time the track wrapped.

#include "veskox/channels/controller.h"
#include "veskox/math/controllerkeys.h"
#include "veskox/persistent/clonemanager.h"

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

template <class Base, uint32_t ID> class CompositeController : public Base {
public:
    using Value = typename Base::Value;
    using Key = CompositeKey<Base>;
    static constexpr uint32_t TYPE_ID = ID;

    bool is_kind_of(uint32_t type_id) const override { return type_id == ID || Base::is_kind_of(type_id); }
    uint32_t type_id() const override { return ID; }

    void load(Archive &archive, ReferenceMap &references) override
    {
        Base::load(archive, references);
        keys.load(archive, references);
    }
    void save(Archive &archive, ReferenceMap &references) const override
    {
        Base::save(archive, references);
        keys.save(archive, references);
    }

    float start_time() const override { return keys.start; }
    float end_time() const override { return keys.end; }
    bool is_looping() const override { return keys.loop; }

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
        return keys.find_interval(time, previous, next) ? previous.channel : nullptr;
    }

    ControllerKeys<Key> keys;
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
