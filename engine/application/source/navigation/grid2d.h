#pragma once

// A uniform grid of cells over a rectangle of the x/y plane, the lookup
// structure of navigation graphs, search maps and search graphs. Each cell
// lists items {position, value}; the value names what the item stands for
// (a node or slot index), chosen by the grid's owner, which also decides in
// which cells an item goes. Cells are found by x and y alone; z takes part
// in the distance tests and the outside test.

#include "veskox/math/vector3.h"

#include <cstdint>
#include <vector>

namespace vko {

class Archive;

class Grid2D {
public:
    struct Item {
        Vector3 position;
        int32_t value = 0;
    };

    struct Cell {
        std::vector<Item> items;

        // When the owner exchanges two of its indices.
        void replace(int32_t from, int32_t to)
        {
            for (Item &item : items)
                if (item.value == from)
                    item.value = to;
        }
    };

    // Columns x0..x1 and rows y0..y1, each clamped into the grid.
    struct Range {
        int32_t x0, x1, y0, y1;
    };

    // (0, 0, 0)-(1, 1, 1), one empty cell.
    Grid2D();
    // Bounds (0, 0, 0)-(0, 0, 0) and no cells: not to be looked up until an
    // owner gives it bounds and cells.
    struct Empty {};
    explicit Grid2D(Empty);
    // Cells sized for about 20 of `expected_items` items each; at least one
    // column and one row.
    Grid2D(const Vector3 &min, const Vector3 &max, int32_t expected_items);
    // Exactly cells_x columns and cells_y rows, both at least 1.
    struct Cells {
        int32_t x, y;
    };
    Grid2D(const Vector3 &min, const Vector3 &max, Cells cells);
    Grid2D(const Grid2D &) = default;
    Grid2D &operator=(const Grid2D &) = default;

    const Vector3 &min() const { return _min; }
    const Vector3 &max() const { return _max; }
    int32_t cells_x() const { return _cells_x; }
    int32_t cells_y() const { return _cells_y; }
    const std::vector<Cell> &cells() const { return _cells; }

    // The cell of column ix and row iy, both clamped into the grid.
    Cell &cell(int32_t ix, int32_t iy);
    const Cell &cell(int32_t ix, int32_t iy) const;
    // The cell a position is filed in: beyond the box, the edge cell.
    Cell &cell_of(const Vector3 &position);
    Range cell_range(const Vector3 &a, const Vector3 &b) const;
    // Beyond the box on any axis, z included; the boundary and NaN are inside.
    bool is_outside(const Vector3 &p) const;

    // Append the values of the matching items to out, which is not cleared:
    // row by row, column by column, then in each cell's order, an item filed
    // in several cells once per cell.
    // Within r of p (strictly).
    void query_sphere(const Vector3 &p, float r, std::vector<int32_t> &out) const;
    // At least r_in and less than r_out from p.
    void query_annulus(const Vector3 &p, float r_in, float r_out, std::vector<int32_t> &out) const;
    // Less than r from p in the plane, and from p.z up to p.z + h, both ends in.
    void query_cylinder(const Vector3 &p, float r, float h, std::vector<int32_t> &out) const;

    // Every item of value a in the cell of the point gets the value b.
    void replace_in_cell(const Vector3 &point, int32_t a, int32_t b);

    // The block of version 1: bounds, counts, then each cell's items.
    void write(Archive &archive) const;
    // Replaces the whole grid with a block that write made. A block of
    // another version, or one whose counts do not fit its bytes, is refused
    // before anything changes.
    void read(Archive &archive);

private:
    int32_t column_of(float x) const;
    int32_t row_of(float y) const;
    float corner_threshold(const Vector3 &p, float reach) const;
    template <class Match>
    void query(const Vector3 &p, float reach, float threshold, const Match &match, std::vector<int32_t> &out) const;

    Vector3 _min;
    Vector3 _max;
    int32_t _cells_x = 0;
    int32_t _cells_y = 0;
    std::vector<Cell> _cells;
};

// The processor's truncating conversion, which cell indices follow: a value
// that does not fit, NaN and the infinities among them, gives the most
// negative integer.
int32_t truncated(float value);

// Erases the first item of that value, the later ones moving up: the
// position after it, or the end when none has the value.
std::vector<Grid2D::Item>::iterator erase_first_by_key(std::vector<Grid2D::Item> &items, int32_t key);

} // namespace vko
