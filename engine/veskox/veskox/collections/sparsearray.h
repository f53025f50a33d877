#pragma once

// A small table of 32-bit values by index, each entry present or absent.
// Writing an index beyond the end grows the table to it with absent
// entries; reading an absent or out-of-range entry answers 0.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace vko {

class SparseArray {
public:
    void set_float(size_t index, float value);
    void set_int(size_t index, int32_t value);

    size_t size() const { return _entries.size(); }
    bool present(size_t index) const { return index < _entries.size() && _entries[index].present; }
    float get_float(size_t index) const;
    int32_t get_int(size_t index) const;

private:
    struct Entry {
        bool present = false;
        uint32_t bits = 0;  // a float or an int, as it was written
    };
    void put(size_t index, uint32_t bits);

    std::vector<Entry> _entries;
};

} // namespace vko
