#pragma once

// The saved game that a server hands a client dropping in, in pieces small
// enough for one packet each: every piece of one transfer carries the same
// random 16-bit id, its index and the count. The client puts the pieces
// together in any order; pieces come from a peer, so one that does not fit
// the transfer is refused.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace vko {

struct SavedGameSegment {
    static constexpr size_t MAX_BYTES = 1100;

    uint16_t transfer_id = 0;
    uint16_t index = 0;
    uint16_t count = 0;
    std::vector<uint8_t> bytes;
};

// The block in pieces of at most MAX_BYTES, under one new transfer id; an
// empty block is one empty piece.
std::vector<SavedGameSegment> cut_saved_game(const std::vector<uint8_t> &block);

class SavedGameAssembly {
public:
    // False, with one WRN line, for a piece of another transfer, an index
    // outside the count, a count that differs from the first piece's, or
    // more than MAX_BYTES; a piece already there is taken once.
    bool add(const SavedGameSegment &segment);
    bool complete() const { return _received != 0 && _received == _pieces.size(); }
    // The block, once complete.
    std::vector<uint8_t> bytes() const;
    uint16_t transfer_id() const { return _transfer_id; }

private:
    uint16_t _transfer_id = 0;
    std::vector<std::vector<uint8_t>> _pieces;
    std::vector<bool> _have;
    size_t _received = 0;
};

} // namespace vko
