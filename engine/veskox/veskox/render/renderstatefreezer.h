#pragma once

// Objects the renderer reads keep their state twice, a game copy and a
// render copy, brought together by the object's sync. The freezer decides
// when sync runs: with threading off (the server) never, since the renderer
// reads the game copies; with threading on, changes are queued per object
// and synced by flush, or at once while the freezer is immediate or the
// object synchronous. One thread notifies and flushes a freezer.

#include "veskox/utility/singleton.h"

#include <cstdint>
#include <vector>

namespace vko {

class RenderStateObject {
public:
    RenderStateObject() = default;
    // A copy starts outside every queue.
    RenderStateObject(const RenderStateObject &) {}
    RenderStateObject &operator=(const RenderStateObject &) { return *this; }
    virtual ~RenderStateObject();

    // Copies the game state that the flags select into the render copy.
    virtual void sync_render_state(uint32_t flags) = 0;

    void set_synchronous(bool value);

private:
    friend class RenderStateFreezer;
    bool _synchronous = false;
    int32_t _queue_index = -1;
};

class RenderStateFreezer : public Singleton<RenderStateFreezer> {
public:
    // Flag bits that the scene classes use.
    static constexpr uint32_t GENERAL = 1;
    static constexpr uint32_t TRANSFORM = 2;
    static constexpr uint32_t LIGHT_AND_CAMERA = 4;

    explicit RenderStateFreezer(bool threaded) : _threaded(threaded) { publish_instance(); }
    ~RenderStateFreezer() override = default;

    // Records that the object's game state changed in the flagged ways.
    void notify(RenderStateObject *object, uint32_t flags);
    // Drops the object's pending entry.
    void remove(RenderStateObject *object);
    // Syncs everything queued, once per object with the OR of its flags.
    void flush();

    void set_immediate(bool value) { _immediate = value; }
    bool threaded() const { return _threaded; }

private:
    struct Entry {
        RenderStateObject *object;
        uint32_t flags;
        bool active;
    };

    Entry &entry_of(RenderStateObject *object);

    bool _immediate = false;
    std::vector<Entry> _dynamic_queue;
    bool _threaded;
};

// Notifies the process's freezer, when there is one.
void notify_render_state(RenderStateObject *object, uint32_t flags);

} // namespace vko
