#pragma once

// Curves of the particle operators: a keys element of an effect definition
// read into a controller of at most four keys, evaluated piecewise-linearly
// per particle, and the stepped texture offsets of flip-book animations.

#include "veskox/channels/keyedcontroller.h"
#include "veskox/collections/symboltable.h"
#include "veskox/math/vector2.h"
#include "veskox/math/vector3.h"
#include "veskox/xml/xmlnode.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace effects_tng {

// Raise the engine's internal error for an empty list and for more than
// four keys.
[[noreturn]] void raise_no_keys();
[[noreturn]] void raise_too_many_keys();

// The keys are stored inline, so that evaluating per particle allocates
// nothing and compares at most S times.
template <class T, size_t S = 4> class SimpleLinearController {
public:
    struct Key {
        float time = 0.0f;
        T value{};
    };

    // Sorts the keys; places after the last given key repeat it.
    void set_keys(std::vector<Key> list)
    {
        if (list.size() == 0)
            raise_no_keys();
        if (!(list.size() <= S))
            raise_too_many_keys();
        std::stable_sort(list.begin(), list.end(), [](const Key &a, const Key &b) { return a.time < b.time; });
        for (size_t i = 0; i < S; ++i)
            keys[i] = list[std::min(i, list.size() - 1)];
    }

    // Outside the keys' range the first or last value holds; with loop x
    // wraps into the range first.
    T value(float x) const
    {
        const float first = keys[0].time;
        const float last = keys[S - 1].time;
        const float period = last - first;
        if (loop && period > 0.0f) {
            if (x < first)
                x += (std::trunc((first - x) / period) + 1.0f) * period;
            else if (x > last)
                x -= (std::trunc((x - last) / period) + 1.0f) * period;
        }
        size_t i = 0;
        while (i < S && !(x < keys[i].time))
            ++i;
        if (i == S)
            return keys[S - 1].value;
        if (i == 0)
            return keys[0].value;
        // Only reached with keys[i - 1].time <= x < keys[i].time: no zero span.
        const Key &a = keys[i - 1];
        const Key &b = keys[i];
        return a.value + (b.value - a.value) * ((x - a.time) / (b.time - a.time));
    }

    std::array<Key, S> keys{};
    bool loop = false;
};

// Reads the first child of node named name: its loop attribute ("true"
// only) and one key per child element with the attributes t and v.
void read_keys(const vko::XMLNode &node, vko::idstring name, SimpleLinearController<float> &controller);
void read_keys(const vko::XMLNode &node, vko::idstring name, SimpleLinearController<vko::Vector2> &controller);
void read_keys(const vko::XMLNode &node, vko::idstring name, SimpleLinearController<vko::Vector3> &controller);

// Adds one key per frame to target, stepping the offset by primary tiles
// and changing row by secondary when it leaves the texture; sets target's
// loop flag, also without frames.
void build_flipbook_keys(vko::Vector2 tile_size, vko::Vector2 start, vko::Vector2 primary, vko::Vector2 secondary,
                         int32_t frames, float frames_per_second, bool loop, vko::StepVector2Controller &target);

} // namespace effects_tng
