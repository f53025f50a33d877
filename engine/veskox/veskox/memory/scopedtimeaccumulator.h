#pragma once

// The debug heap's timing of its own calls.

#include <cstdint>

namespace vko {

// Adds the seconds spent in a scope to a float. Reads the counter directly,
// never pinned: the debug heap uses it on every allocation.
class ScopedTimeAccumulator {
public:
    explicit ScopedTimeAccumulator(float &target);
    ~ScopedTimeAccumulator();
    ScopedTimeAccumulator(const ScopedTimeAccumulator &) = delete;
    ScopedTimeAccumulator &operator=(const ScopedTimeAccumulator &) = delete;

private:
    float *_target;
    int64_t _start;
};

} // namespace vko
