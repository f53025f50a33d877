#include "navigation/grid2d.h"

#include "veskox/files/archive.h"
#include "veskox/utility/error.h"

#include <algorithm>
#include <bit>
#include <cfloat>
#include <cmath>
#include <limits>

namespace vko {

namespace {

// The version check reports this place: saved navigation graphs name it.
constexpr const char GRID_SOURCE[] = "engine/application/source/grid2d";
constexpr int VERSION_LINE = 53;

constexpr int32_t BLOCK_VERSION = 1;
// What a sized grid aims at when its items are spread evenly.
constexpr double ITEMS_PER_CELL = 20.0;
// A box that is long and very thin would get a cell per few units of its
// length; the cells are held to the items' count (or this many for a few
// items), so that the grid's memory follows what it holds.
constexpr int64_t LEAST_CELL_LIMIT = 4096;

static_assert(sizeof(Grid2D::Item) == 16, "an item is its block record: three floats and the value");
static_assert(std::endian::native == std::endian::little, "the block's numbers are written as they lie in memory");

int32_t read_int(Archive &archive)
{
    int32_t value = 0;
    archive.checked_read(&value, sizeof(value));
    return value;
}

Vector3 read_vector(Archive &archive)
{
    Vector3 value;
    archive.checked_read(&value, sizeof(value));
    return value;
}

void write_int(Archive &archive, int32_t value) { archive.checked_write(&value, sizeof(value)); }

// Transfers are counted in 32 bits; a cell's items may need several.
constexpr uint64_t LARGEST_TRANSFER = uint64_t(1) << 30;

// Moves size bytes from (to) bytes in transfers the archive can count.
template <class Byte, class Transfer> void in_pieces(Byte *bytes, uint64_t size, const Transfer &transfer)
{
    for (uint64_t left = size; left > 0;) {
        const uint64_t piece = std::min(left, LARGEST_TRANSFER);
        transfer(bytes, uint32_t(piece));
        bytes += piece;
        left -= piece;
    }
}

void read_items(Archive &archive, std::vector<Grid2D::Item> &items)
{
    in_pieces(reinterpret_cast<char *>(items.data()), items.size() * sizeof(Grid2D::Item),
              [&archive](char *bytes, uint32_t size) { archive.checked_read(bytes, size); });
}

void write_items(Archive &archive, const std::vector<Grid2D::Item> &items)
{
    in_pieces(reinterpret_cast<const char *>(items.data()), items.size() * sizeof(Grid2D::Item),
              [&archive](const char *bytes, uint32_t size) { archive.checked_write(bytes, size); });
}

uint64_t bytes_left(Archive &archive)
{
    const uint64_t size = archive.size();
    return size > archive.position() ? size - archive.position() : 0;
}

float squared(float v) { return v * v; }

// Every point of a cell lies within this of its lower corner.
float cell_diagonal(const Grid2D &grid)
{
    return std::sqrt(squared((grid.max().x - grid.min().x) / float(grid.cells_x())) +
                     squared((grid.max().y - grid.min().y) / float(grid.cells_y())));
}

} // namespace

int32_t truncated(float value)
{
    if (value >= -2147483648.0f && value < 2147483648.0f)
        return static_cast<int32_t>(value);
    return std::numeric_limits<int32_t>::min();
}

Grid2D::Grid2D() : _max(1, 1, 1), _cells_x(1), _cells_y(1), _cells(1) {}

Grid2D::Grid2D(Empty) {}

Grid2D::Grid2D(const Vector3 &min, const Vector3 &max, int32_t expected_items) : _min(min), _max(max)
{
    const float width = max.x - min.x, depth = max.y - min.y;
    const float size = float(std::sqrt(double(depth * width) * ITEMS_PER_CELL / double(expected_items)));
    // An undefined quotient (no items, no area) converts to the most
    // negative integer, and so to one column or row.
    _cells_x = std::max(truncated((1.0f / size) * width + 0.5f), 1);
    _cells_y = std::max(truncated((1.0f / size) * depth + 0.5f), 1);
    const int64_t limit = std::max<int64_t>(expected_items, LEAST_CELL_LIMIT);
    if (int64_t(_cells_x) * _cells_y > limit) {
        int32_t &longer = _cells_x >= _cells_y ? _cells_x : _cells_y;
        const int32_t shorter = _cells_x >= _cells_y ? _cells_y : _cells_x;
        longer = int32_t(std::max<int64_t>(limit / shorter, 1));
    }
    _cells.resize(size_t(_cells_x) * size_t(_cells_y));
}

Grid2D::Grid2D(const Vector3 &min, const Vector3 &max, Cells cells)
    : _min(min), _max(max), _cells_x(cells.x), _cells_y(cells.y)
{
    VKO_ASSERT(cells.x >= 1 && cells.y >= 1, "A grid needs a column and a row");
    _cells.resize(size_t(_cells_x) * size_t(_cells_y));
}

int32_t Grid2D::column_of(float x) const
{
    return std::clamp(truncated(((x - _min.x) / (_max.x - _min.x)) * float(_cells_x)), 0, _cells_x - 1);
}

int32_t Grid2D::row_of(float y) const
{
    return std::clamp(truncated(((y - _min.y) / (_max.y - _min.y)) * float(_cells_y)), 0, _cells_y - 1);
}

Grid2D::Cell &Grid2D::cell(int32_t ix, int32_t iy)
{
    return const_cast<Cell &>(static_cast<const Grid2D &>(*this).cell(ix, iy));
}

const Grid2D::Cell &Grid2D::cell(int32_t ix, int32_t iy) const
{
    VKO_ASSERT(!_cells.empty(), "The grid has no cells yet");
    ix = std::clamp(ix, 0, _cells_x - 1);
    iy = std::clamp(iy, 0, _cells_y - 1);
    return _cells[size_t(ix) + size_t(_cells_x) * size_t(iy)];
}

Grid2D::Cell &Grid2D::cell_of(const Vector3 &position)
{
    VKO_ASSERT(!_cells.empty(), "The grid has no cells yet");
    return _cells[size_t(column_of(position.x)) + size_t(_cells_x) * size_t(row_of(position.y))];
}

Grid2D::Range Grid2D::cell_range(const Vector3 &a, const Vector3 &b) const
{
    return {column_of(a.x), column_of(b.x), row_of(a.y), row_of(b.y)};
}

bool Grid2D::is_outside(const Vector3 &p) const
{
    return p.x < _min.x || p.y < _min.y || p.z < _min.z || p.x > _max.x || p.y > _max.y || p.z > _max.z;
}

template <class Match>
void Grid2D::query(const Vector3 &p, float reach, float threshold, const Match &match, std::vector<int32_t> &out) const
{
    if (_cells.empty())
        return;
    const Vector3 extent(reach, reach, reach);
    const Range range = cell_range(p - extent, p + extent);
    const float width = _max.x - _min.x, depth = _max.y - _min.y;
    for (int32_t iy = range.y0; iy <= range.y1; ++iy) {
        const float dy = _min.y + (float(iy) / float(_cells_y)) * depth - p.y;
        const Cell *row = _cells.data() + size_t(_cells_x) * size_t(iy);
        for (int32_t ix = range.x0; ix <= range.x1; ++ix) {
            const float dx = _min.x + (float(ix) / float(_cells_x)) * width - p.x;
            if (!(dx * dx + dy * dy < threshold)) // every point of the cell lies within the diagonal of this corner
                continue;
            for (const Item &item : row[ix].items)
                if (match(item.position))
                    out.push_back(item.value);
        }
    }
}

// The squared corner distance beyond which a cell holds nothing within
// reach of p. From outside, the clamped range lies on the grid's edge, far
// from p, and its cells hold the items beyond the box: no corner may rule a
// cell out then.
float Grid2D::corner_threshold(const Vector3 &p, float reach) const
{
    return is_outside(p) ? FLT_MAX : squared(cell_diagonal(*this) + reach);
}

void Grid2D::query_sphere(const Vector3 &p, float r, std::vector<int32_t> &out) const
{
    const float r2 = r * r;
    query(p, r, corner_threshold(p, r),
          [&p, r2](const Vector3 &at) {
              return r2 > squared(at.x - p.x) + squared(at.y - p.y) + squared(at.z - p.z);
          },
          out);
}

void Grid2D::query_annulus(const Vector3 &p, float r_in, float r_out, std::vector<int32_t> &out) const
{
    const float in2 = r_in * r_in, out2 = r_out * r_out;
    query(p, r_out, corner_threshold(p, r_out),
          [&p, in2, out2](const Vector3 &at) {
              const float d2 = squared(at.x - p.x) + squared(at.y - p.y) + squared(at.z - p.z);
              return d2 >= in2 && out2 > d2;
          },
          out);
}

void Grid2D::query_cylinder(const Vector3 &p, float r, float h, std::vector<int32_t> &out) const
{
    const float r2 = r * r, top = p.z + h;
    query(p, r, corner_threshold(p, r),
          [&p, r2, top](const Vector3 &at) {
              return r2 > squared(at.x - p.x) + squared(at.y - p.y) && p.z <= at.z && at.z <= top;
          },
          out);
}

void Grid2D::replace_in_cell(const Vector3 &point, int32_t a, int32_t b) { cell_of(point).replace(a, b); }

void Grid2D::write(Archive &archive) const
{
    write_int(archive, BLOCK_VERSION);
    archive.checked_write(&_min, sizeof(_min));
    archive.checked_write(&_max, sizeof(_max));
    write_int(archive, _cells_x);
    write_int(archive, _cells_y);
    write_int(archive, int32_t(_cells.size()));
    for (const Cell &cell : _cells) {
        write_int(archive, int32_t(cell.items.size()));
        write_items(archive, cell.items);
    }
}

void Grid2D::read(Archive &archive)
{
    const int32_t version = read_int(archive);
    VKO_ASSERT_AT(GRID_SOURCE, VERSION_LINE, version == 1, "Cannot read version");
    const Vector3 min = read_vector(archive), max = read_vector(archive);
    const int32_t cells_x = read_int(archive), cells_y = read_int(archive), cell_count = read_int(archive);
    VKO_ASSERT(cells_x >= 1 && cells_y >= 1, "Damaged grid block: " << cells_x << " x " << cells_y << " cells");
    VKO_ASSERT(int64_t(cell_count) == int64_t(cells_x) * cells_y,
               "Damaged grid block: " << cell_count << " cell records for " << cells_x << " x " << cells_y << " cells");
    // Every record holds at least its item count: the list is sized only
    // once the bytes are known to be there.
    VKO_ASSERT(uint64_t(cell_count) * sizeof(int32_t) <= bytes_left(archive),
               "Damaged grid block: " << cell_count << " cell records in " << bytes_left(archive) << " bytes");
    std::vector<Cell> cells(static_cast<size_t>(cell_count));
    for (Cell &cell : cells) {
        const int32_t count = read_int(archive);
        VKO_ASSERT(count >= 0 && uint64_t(count) * sizeof(Item) <= bytes_left(archive),
                   "Damaged grid block: a cell of " << count << " items in " << bytes_left(archive) << " bytes");
        cell.items.resize(size_t(count));
        read_items(archive, cell.items);
    }
    _min = min;
    _max = max;
    _cells_x = cells_x;
    _cells_y = cells_y;
    _cells = std::move(cells);
}

std::vector<Grid2D::Item>::iterator erase_first_by_key(std::vector<Grid2D::Item> &items, int32_t key)
{
    const auto found = std::find_if(items.begin(), items.end(), [key](const Grid2D::Item &item) { return item.value == key; });
    return found == items.end() ? found : items.erase(found);
}

} // namespace vko
