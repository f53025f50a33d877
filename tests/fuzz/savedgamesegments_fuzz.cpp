// The segments of a saved game as a dropping-in client receives them from the
// server, in any order, some repeated, some of other transfers. The input is
// a run of segments, each "transfer id, index, count, length" (four 16-bit
// little-endian numbers) and then that many bytes (fewer when the input
// ends). Every segment must be taken or refused by the rules of the transfer
// (the first segment sets its id and count; an index outside the count, a segment
// of more than 1,100 bytes, another id or another count is refused; a segment
// already there is taken once), checked here against a plain record of the
// segments; a complete transfer must give exactly the segments taken, in index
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
    std::map<uint16_t, std::vector<uint8_t>> segments;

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
        segments.try_emplace(s.index, s.bytes);
    }
    bool complete() const { return started && segments.size() == count; }
    std::vector<uint8_t> block() const
    {
        std::vector<uint8_t> out;
        for (const auto &[index, bytes] : segments)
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
        vko::fuzz::missed_reader("not one segment");
    vko::SavedGameAssembly assembly;
    Expected expected;
    while (in.more()) {
        vko::SavedGameSegment segment;
        segment.transfer_id = in.u16();
        segment.index = in.u16();
        segment.count = in.u16();
        const size_t claimed = in.u16();
        const size_t length = std::min(claimed, size - in.at);
        segment.bytes.assign(data + in.at, data + in.at + length);
        in.at += length;
        const bool taken = expected.takes(segment);
        check(assembly.add(segment) == taken);
        if (taken)
            expected.take(segment);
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
