#pragma once

// Post-processing of a scene's image: the render interface's post-processor
// keeps, per scene layer setup, entries that each name an effect and the
// source that makes it. An effect's render-side handle follows its
// game-side one through the render-state freezer. The server's render
// interface has no post-processor, so scripts never reach an entry there.

#include "veskox/collections/symboltable.h"
#include "veskox/scene/renderstatefreezer.h"

#include <cstdint>

class PostProcessor {
public:
    using Handle = void *;
    // Four words the source fills for the effect it makes.
    using ValueSlot = uint32_t[4];

    // Makes and lets go of the render side's effects.
    class EffectSource {
    public:
        virtual ~EffectSource() = default;
        virtual Handle create(const char *name, ValueSlot &slot) = 0;
        virtual void release(Handle handle) = 0;
    };

    // One post-processing entry: the effect it names and its source.
    struct Entry {
        vko::idstring effect_name;
        EffectSource *source = nullptr;
    };

    class Effect : public vko::RenderStateObject {
    public:
        // The change flag of the handle.
        static constexpr uint32_t HANDLE_FLAG = 1;

        Effect();
        // Gives its handle back to its source.
        ~Effect() override;
        Effect(const Effect &) = delete;
        Effect &operator=(const Effect &) = delete;

        void set_source(EffectSource *source) { _source = source; }
        // Gives back the handle it had, makes the named effect and queues
        // the new handle for the render side.
        void set(vko::idstring name);
        // On the handle flag, render handle = game handle.
        void sync(uint32_t flags) override;

        const char *name() const { return _name.c_str(); }
        Handle handle() const { return _handle; }
        // What the render side reads.
        Handle render_handle() const { return *_handle_source; }
        const ValueSlot &values() const { return _values; }

    private:
        vko::idstring _name;
        ValueSlot _values = {};
        EffectSource *_source = nullptr;
        Handle _handle = nullptr;
        Handle _render_handle = nullptr;
        const Handle *_handle_source;
    };
};
