#pragma once

// Script calls queued while the engine walks its own lists, run afterwards
// in the order they were queued. A ring buffer: running a call only moves
// the head on, and the call stays in its slot until a later push takes it.
// Main thread only; there is no lock.

#include "veskox/script/scriptref.h"

#include <cstddef>
#include <vector>

namespace vko {

class ScriptCallQueue {
public:
    ScriptCallQueue() = default;
    // Room for that many calls before the first growth.
    explicit ScriptCallQueue(size_t capacity) : _slots(capacity) {}
    ScriptCallQueue(const ScriptCallQueue &) = delete;
    ScriptCallQueue &operator=(const ScriptCallQueue &) = delete;

    void push(ScriptCallback call);
    // Runs every queued call, oldest first, calls queued meanwhile too. A
    // call that raises leaves the rest queued for the next run.
    void run_all();

    size_t capacity() const { return _slots.size(); }
    size_t size() const { return _count; }
    size_t head() const { return _head; }

private:
    void grow();

    std::vector<ScriptCallback> _slots;
    size_t _head = 0;
    size_t _count = 0;
};

} // namespace vko
