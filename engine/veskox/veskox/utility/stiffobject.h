#pragma once

// A base of objects that stay where they were made: others keep pointers
// into them, so they are neither copied nor moved.

namespace vko {

class StiffObject {
public:
    StiffObject(const StiffObject &) = delete;
    StiffObject &operator=(const StiffObject &) = delete;

protected:
    StiffObject() = default;
    ~StiffObject() = default;
};

} // namespace vko
