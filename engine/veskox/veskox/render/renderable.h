#pragma once

// Anything the render device can be asked to draw: an event publisher with
// a visibility kept twice, a game copy and a render copy. Render code reads
// the visibility through a pointer chosen once, at construction: the render
// copy under a threaded freezer, which refreshes it from the game copy,
// otherwise the game copy itself.

#include "veskox/render/eventpublisher.h"
#include "veskox/scene/renderstatefreezer.h"

#include <cstdint>

namespace vko {

class RenderDevice;

class Renderable : public EventPublisher {
public:
    static constexpr uint32_t TYPE_ID = 0x22E21827;
    // The change flag of the visibility.
    static constexpr uint32_t VISIBILITY_FLAG = 2;

    class VisibilityInterface : public RenderStateObject {
    public:
        explicit VisibilityInterface(Renderable *owner) : _owner(owner) {}
        // On the visibility flag, render copy = game copy.
        void sync(uint32_t flags) override;

    private:
        Renderable *_owner;
    };

    Renderable();
    // Takes both visibility copies; starts without subscribers and codes,
    // and chooses its own read pointer.
    Renderable(const Renderable &source);
    Renderable &operator=(const Renderable &) = delete;
    ~Renderable() override = default;

    bool is_kind_of(uint32_t type_id) const override;
    uint32_t type_id() const override { return TYPE_ID; }

    virtual void render(RenderDevice *device) = 0;

    // The game copy.
    bool visible() const { return _visible; }
    // What render code reads.
    bool render_visible() const { return *_visible_source; }
    VisibilityInterface &visibility_interface() { return _visibility; }

protected:
    // Stores a changed game copy and queues the visibility interface;
    // false when the value did not change.
    bool store_visibility(bool visible);

private:
    void choose_visibility_source();

    VisibilityInterface _visibility;
    bool _visible = true;
    bool _render_visible = true;
    const bool *_visible_source;
};

} // namespace vko
