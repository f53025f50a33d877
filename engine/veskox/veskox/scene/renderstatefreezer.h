#pragma once

// Objects the renderer reads keep their state twice, a game copy and a
// render copy, brought together by the object's sync. The freezer decides
// when sync runs. With threading off (the server) never: the renderer reads
// the game copies. With threading on, a change is synced at once while the
// freezer is immediate or the object synchronous, otherwise queued and
// synced by the next flush, once per object with the OR of its flags.
//
// Each thread that changes objects has its own queue: the loading thread
// its loading-thread queue, every other thread the dynamic queue. Neither
// is locked; each is touched only by its own thread, and flushed by it at a
// point where the renderer does not read. Static entries belong to the
// main thread and are synced again on every flush with statics.
//
// Entries are never erased by remove, only made inactive, so that the
// queue index an object keeps names its own entry until the next flush.

#include "veskox/utility/singleton.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace vko {

template <class C> class BasicDebugStream;

class RenderStateObject {
public:
    RenderStateObject() = default;
    // A copy starts outside every queue.
    RenderStateObject(const RenderStateObject &) {}
    RenderStateObject &operator=(const RenderStateObject &) { return *this; }
    // Drops the object's pending entries.
    virtual ~RenderStateObject();

    // Copies the game state that the flags select into the render copy.
    virtual void sync(uint32_t flags) = 0;

    // A synchronous object is synced on every notification and never queued.
    void set_synchronous(bool value);
    // A static object is synced whole on every flush with statics, changed
    // or not; made dynamic again it is synced on notifications alone.
    void set_static(bool value);
    bool synchronous() const { return _synchronous; }
    // The position of its entry in its thread's queue, -1 without one.
    int32_t queue_index() const { return _queue_index; }
    bool in_static_queue() const { return _in_static_queue; }

private:
    friend class RenderStateFreezer;
    bool _synchronous = false;
    bool _in_static_queue = false;
    int32_t _queue_index = -1;
};

class RenderStateFreezer : public Singleton<RenderStateFreezer> {
public:
    // Flag bits that the scene classes use.
    static constexpr uint32_t GENERAL = 1;
    static constexpr uint32_t TRANSFORM = 2;
    static constexpr uint32_t LIGHT_AND_CAMERA = 4;
    static constexpr uint32_t EVERYTHING = GENERAL | TRANSFORM | LIGHT_AND_CAMERA;

    // The freezer is threaded exactly when the rendering environment is
    // deferred: both are made from one flag.
    explicit RenderStateFreezer(bool threaded) : _threaded(threaded) { publish_instance(); }
    ~RenderStateFreezer() override = default;

    // Records that the object's game state changed in the flagged ways.
    void notify(RenderStateObject *object, uint32_t flags);
    // Drops the object's pending entries (its static one too, except on
    // the loading thread).
    void remove(RenderStateObject *object);
    // Registers the object for every flush with statics, or adds flags to
    // its static entry.
    void add_static(RenderStateObject *object, uint32_t flags);
    // Makes the object static with every flag, or takes it off the static
    // queue again; a later static turn gives it a new entry.
    void set_static(RenderStateObject *object, bool value);
    // Syncs what this thread's dynamic queue holds, and first every static
    // entry when asked.
    void flush(bool with_statics);
    // Syncs what the loading thread queued; run by the loading thread.
    void flush_loading_thread();

    // Scene building sets the flag for its duration and puts the saved
    // value back with this.
    void set_immediate(bool value) { _immediate = value; }
    bool immediate() const { return _immediate; }
    bool threaded() const { return _threaded; }

    // Entries in each queue, inactive ones included.
    size_t dynamic_count() const { return _dynamic_queue.size(); }
    size_t static_count() const { return _static_queue.size(); }
    size_t loading_thread_count() const { return _loading_thread_dynamic_queue.size(); }

    // Where a threaded flush writes its counts: the stream of a named
    // on-screen text while that text is shown, null otherwise. The render
    // side's statistics texts install it; until then the counts go nowhere.
    using StatsStream = BasicDebugStream<char> *(*)(const std::string &name, float size, float x, float y);
    static void set_stats_stream(StatsStream source);

private:
    struct Entry {
        RenderStateObject *rso;
        uint32_t flags;
        bool active;
    };
    using Queue = std::vector<Entry>;

    static Entry &checked_entry(Queue &queue, RenderStateObject *object, bool loading_thread);
    static void sync_queue(Queue &queue);
    Queue::iterator static_entry(RenderStateObject *object, const char *text);

    bool _immediate = false;
    Queue _dynamic_queue;
    Queue _static_queue;
    bool _threaded;
    Queue _loading_thread_dynamic_queue;
};

// The process's freezer, when there is one, in immediate mode for a scope:
// changes made meanwhile reach the render side at once.
class ImmediateRenderState {
public:
    ImmediateRenderState() : _freezer(RenderStateFreezer::instance())
    {
        if (_freezer != nullptr) {
            _previous = _freezer->immediate();
            _freezer->set_immediate(true);
        }
    }
    ~ImmediateRenderState()
    {
        if (_freezer != nullptr)
            _freezer->set_immediate(_previous);
    }
    ImmediateRenderState(const ImmediateRenderState &) = delete;
    ImmediateRenderState &operator=(const ImmediateRenderState &) = delete;

private:
    RenderStateFreezer *_freezer;
    bool _previous = false;
};

// Notifies the process's freezer, when there is one.
void notify_render_state(RenderStateObject *object, uint32_t flags);

// Whether objects made now keep render copies: only while the current
// rendering environment is deferred. The environment sets it as it comes
// and goes; scene objects ask here, below the render folder.
bool deferred_rendering();
void set_deferred_rendering(bool value);

} // namespace vko
