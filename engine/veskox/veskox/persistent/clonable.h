#pragma once

namespace vko {

// Marks the classes that the clone machinery copies; no data, no operations.
class Clonable {
public:
    virtual ~Clonable() = default;
};

} // namespace vko
