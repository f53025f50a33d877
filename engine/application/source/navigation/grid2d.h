#pragma once

// The navigation graph's two-dimensional grid. A cell lists items of four
// words; the fourth is the item's value, for the graph a node index.

#include <cstdint>
#include <vector>

namespace vko {

class Grid2D {
public:
    struct Item {
        uint32_t a = 0, b = 0, c = 0;
        uint32_t value = 0;
    };

    struct Cell {
        std::vector<Item> items;

        // When the graph exchanges two nodes' places.
        void replace(uint32_t from, uint32_t to)
        {
            for (Item &item : items)
                if (item.value == from)
                    item.value = to;
        }
    };
};

} // namespace vko
