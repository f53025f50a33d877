#include "network/savedgametransfer.h"

#include "veskox/utility/debugstream.h"

#include <algorithm>
#include <random>

namespace vko {

namespace {

// Not the scripts' random source: a transfer must not move their sequence.
uint16_t new_transfer_id()
{
    static std::mt19937 generator{std::random_device{}()};
    return static_cast<uint16_t>(std::uniform_int_distribution<uint32_t>(0, 0xFFFF)(generator));
}

bool refuse(const char *why)
{
    WRN << "[Network] Refused a piece of a saved game: " << why << std::endl;
    return false;
}

} // namespace

std::vector<SavedGameSegment> cut_saved_game(const std::vector<uint8_t> &block)
{
    // At least one: an empty save still travels, so the receiver learns it is complete.
    const size_t count = std::max<size_t>(1, (block.size() + SavedGameSegment::MAX_BYTES - 1) / SavedGameSegment::MAX_BYTES);
    const uint16_t id = new_transfer_id();
    std::vector<SavedGameSegment> segments(count);
    for (size_t i = 0; i < count; ++i) {
        const size_t from = i * SavedGameSegment::MAX_BYTES;
        const size_t to = std::min(block.size(), from + SavedGameSegment::MAX_BYTES);
        segments[i].transfer_id = id;
        segments[i].index = static_cast<uint16_t>(i);
        segments[i].count = static_cast<uint16_t>(count);
        segments[i].bytes.assign(block.begin() + static_cast<ptrdiff_t>(from), block.begin() + static_cast<ptrdiff_t>(to));
    }
    return segments;
}

bool SavedGameAssembly::add(const SavedGameSegment &segment)
{
    if (segment.bytes.size() > SavedGameSegment::MAX_BYTES)
        return refuse("too long");
    if (segment.count == 0 || segment.index >= segment.count)
        return refuse("index outside its count");
    if (_pieces.empty()) { // the first piece to come sets the transfer; pieces of others are refused
        _transfer_id = segment.transfer_id;
        _pieces.resize(segment.count);
        _have.assign(segment.count, false);
    } else if (segment.transfer_id != _transfer_id) {
        return refuse("another transfer");
    } else if (segment.count != _pieces.size()) {
        return refuse("another count");
    }
    if (!_have[segment.index]) { // a piece sent twice is taken once
        _have[segment.index] = true;
        _pieces[segment.index] = segment.bytes;
        ++_received;
    }
    return true;
}

std::vector<uint8_t> SavedGameAssembly::bytes() const
{
    std::vector<uint8_t> out;
    for (const std::vector<uint8_t> &piece : _pieces)
        out.insert(out.end(), piece.begin(), piece.end());
    return out;
}

} // namespace vko
