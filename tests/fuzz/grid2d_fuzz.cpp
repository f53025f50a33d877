// The grid block as a saved navigation graph holds it: any bytes must give
// a grid whose counts match its cells, or the reader's refusal, or the
// archive's error at the end of the bytes, with the grid read into left as
// it was. A grid let through writes the bytes it was read from, and answers
// a query over its cells.

#include "navigation/grid2d.h"
#include "veskox/files/archive.h"
#include "veskox/files/datastore.h"
#include "veskox/utility/error.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

vko::Archive over(const std::string &bytes)
{
    return vko::Archive("grid", new vko::ConstMemoryDataStore(bytes.data(), uint32_t(bytes.size()), false), 0,
                        bytes.size(), false);
}

// The default grid, as a refusal leaves it.
bool as_made(const vko::Grid2D &grid)
{
    return grid.cells_x() == 1 && grid.cells_y() == 1 && grid.cells().size() == 1 && grid.cells()[0].items.empty();
}

void check_sound(const vko::Grid2D &grid)
{
    if (grid.cells_x() < 1 || grid.cells_y() < 1 ||
        grid.cells().size() != size_t(grid.cells_x()) * size_t(grid.cells_y()))
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string bytes(reinterpret_cast<const char *>(data), size);
    vko::Archive in = over(bytes);
    vko::Grid2D grid; // one empty cell: what a refusal must leave
    try {
        grid.read(in);
    } catch (const vko::ErrorWithCStack &) {
        if (!as_made(grid))
            std::abort();
        return 0;
    } catch (const std::range_error &) { // the bytes ended first
        if (!as_made(grid))
            std::abort();
        return 0;
    }
    check_sound(grid);
    vko::Archive out("copy", new vko::MemoryDataStore(), 0, 0, true);
    grid.write(out);
    std::string written(size_t(out.size()), '\0');
    out.set_position(0, 0);
    out.checked_read(written.data(), uint32_t(written.size()));
    if (written.size() != in.position() || std::memcmp(written.data(), bytes.data(), written.size()) != 0)
        std::abort();
    std::vector<int32_t> found;
    grid.query_sphere(grid.min(), 100.0f, found);
    return 0;
}
