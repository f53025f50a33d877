// Saved-game blocks as save files and dropping-in peers hand them over. Any
// bytes must read or fail with the archive's, the bit reader's or the
// serializer's error, leaving the script stack as it was; a block that
// reads must write again (unless its saved data holds what cannot be
// written) and read back as the same units.

#include "tests/fuzz/savedgameblock.h"

#include "veskox/files/datastore.h"

#include <cstdint>
#include <cstdlib>

namespace {

using vko::fuzz::interpreter;
using vko::fuzz::read_block;

void check_rewrite(vko::SavedGame &game, lua_State *L)
{
    vko::Archive out("copy", new vko::MemoryDataStore(), 0, 0, true);
    if (!game.save(out))
        return;
    out.set_position(0, 0);
    std::unique_ptr<vko::SavedGame> copy = read_block(out, L);
    if (copy == nullptr || copy->units().size() != game.units().size())
        std::abort();
    for (size_t i = 0; i < game.units().size(); ++i)
        if (copy->units()[i]->id != game.units()[i]->id || !(copy->units()[i]->type == game.units()[i]->type))
            std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static int runs = 0;
    if (size > UINT32_MAX)
        return 0;
    lua_State *L = interpreter().state();
    vko::Archive in("save1.sav", new vko::ConstMemoryDataStore(data, static_cast<uint32_t>(size), false), 0, size,
                    false);
    if (std::unique_ptr<vko::SavedGame> game = read_block(in, L))
        check_rewrite(*game, L);
    vko::SavedUnitMap::instance().clear();
    lua_settop(L, 0);
    if (++runs % 256 == 0)
        lua_gc(L, LUA_GCCOLLECT, 0);
    return 0;
}
