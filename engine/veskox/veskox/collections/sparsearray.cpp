/*
 * Keeps floats and ints as plain 32-bit patterns behind one writer, so reading an entry as the
 * other type reinterprets its bits.
 */
#include "veskox/collections/sparsearray.h"

#include <bit>

namespace vko {

void SparseArray::put(size_t index, uint32_t bits)
{
    // Writing index 8 to an empty table makes 9 entries, 0 to 7 absent.
    if (index >= _entries.size())
        _entries.resize(index + 1);
    _entries[index] = {true, bits};
}

void SparseArray::set_float(size_t index, float value) { put(index, std::bit_cast<uint32_t>(value)); }

void SparseArray::set_int(size_t index, int32_t value) { put(index, std::bit_cast<uint32_t>(value)); }

float SparseArray::get_float(size_t index) const
{
    return present(index) ? std::bit_cast<float>(_entries[index].bits) : 0.0f;
}

int32_t SparseArray::get_int(size_t index) const
{
    return present(index) ? std::bit_cast<int32_t>(_entries[index].bits) : 0;
}

} // namespace vko
