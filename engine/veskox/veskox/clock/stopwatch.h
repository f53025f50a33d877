#pragma once

// Measuring how long work takes, on the performance counter.

#include <cstdint>

namespace vko {

class Stopwatch {
public:
    Stopwatch();

    // Reads the counter into the caller's slot; callers keep their samples
    // and compare them with seconds_between.
    int64_t *sample(int64_t &slot) const;
    // (a - b) in seconds: negative when a is the earlier sample.
    double seconds_between(int64_t a, int64_t b) const;

    int64_t start_sample() const { return _start_sample; }
    int64_t last_sample() const { return _last_sample; }
    int64_t frequency() const { return _frequency; }

private:
    int64_t _start_sample = 0;
    int64_t _last_sample = 0;
    int64_t _frequency = 0;
};

} // namespace vko
