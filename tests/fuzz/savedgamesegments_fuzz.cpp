// The pieces of a saved game as a dropping-in client receives them from the
// server, in any order, some repeated, some of other transfers. The input is
// a run of pieces, each "transfer id, index, count, length" (four 16-bit
// little-endian numbers) and then that many bytes (fewer when the input
// ends). Every piece must be taken or refused by the rules of the transfer
// (the first piece sets its id and count; an index outside the count, a piece
// of more than 1,100 bytes, another id or another count is refused; a piece
// already there is taken once), checked here against a plain record of the
// pieces; a complete transfer must give exactly the pieces taken, in index
// order, and read as a saved game or fail cleanly, after which a new
// transfer begins, as the client's does.

#include "network/savedgametransfer.h"

#include "tests/fuzz/quietlog.h"
#include "tests/fuzz/replaycheck.h"
#include "tests/fuzz/savedgameblock.h"

#include "veskox/files/datastore.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <vector>

namespace {

void check(bool condition)
{
    if (!condition)
        std::abort();
}

struct Reader {
    const uint8_t *data;
    size_t size;
    size_t at = 0;

    bool more() const { return size - at >= 8; }
    uint16_t u16()
    {
        const uint16_t value = static_cast<uint16_t>(data[at] | data[at + 1] << 8);
        at += 2;
        return value;
    }
};

// What the transfer must have taken so far.
struct Expected {
    bool started = false;
    uint16_t id = 0, count = 0;
    std::map<uint16_t, std::vector<uint8_t>> pieces;

    bool takes(const vko::SavedGameSegment &s) const
    {
        if (s.bytes.size() > vko::SavedGameSegment::MAX_BYTES || s.count == 0 || s.index >= s.count)
            return false;
        return !started || (s.transfer_id == id && s.count == count);
    }
    void take(const vko::SavedGameSegment &s)
    {
        if (!started) {
            started = true;
            id = s.transfer_id;
            count = s.count;
        }
        pieces.try_emplace(s.index, s.bytes);
    }
    bool complete() const { return started && pieces.size() == count; }
    std::vector<uint8_t> block() const
    {
        std::vector<uint8_t> out;
        for (const auto &[index, bytes] : pieces)
            out.insert(out.end(), bytes.begin(), bytes.end());
        return out;
    }
};

void read_assembled(const std::vector<uint8_t> &block)
{
    lua_State *L = vko::fuzz::interpreter().state();
    vko::Archive in("drop-in", new vko::ConstMemoryDataStore(block.data(), static_cast<uint32_t>(block.size()), false),
                    0, block.size(), false);
    vko::fuzz::read_block(in, L);
    vko::SavedUnitMap::instance().clear();
    lua_settop(L, 0);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    vko::fuzz::quiet_log({&vko::WRN, &vko::ERR});
    static int runs = 0;
    Reader in{data, size};
    if (!in.more())
        vko::fuzz::missed_reader("not one piece");
    vko::SavedGameAssembly assembly;
    Expected expected;
    while (in.more()) {
        vko::SavedGameSegment piece;
        piece.transfer_id = in.u16();
        piece.index = in.u16();
        piece.count = in.u16();
        const size_t claimed = in.u16();
        const size_t length = std::min(claimed, size - in.at);
        piece.bytes.assign(data + in.at, data + in.at + length);
        in.at += length;
        const bool taken = expected.takes(piece);
        check(assembly.add(piece) == taken);
        if (taken)
            expected.take(piece);
        check(assembly.complete() == expected.complete());
        check(!expected.started || assembly.transfer_id() == expected.id);
        if (!assembly.complete())
            continue;
        const std::vector<uint8_t> block = assembly.bytes();
        check(block == expected.block());
        read_assembled(block);
        assembly = vko::SavedGameAssembly();
        expected = Expected();
    }
    if (++runs % 256 == 0)
        lua_gc(vko::fuzz::interpreter().state(), LUA_GCCOLLECT, 0);
    return 0;
}
