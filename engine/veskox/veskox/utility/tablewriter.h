#pragma once

// Rows of text cells aligned in columns, for reports and crash texts.

#include <cstdint>
#include <ios>
#include <ostream>
#include <string>
#include <vector>

namespace vko {

struct TableColumn {
    int32_t width = 0;
    std::ios_base::fmtflags flags = std::ios_base::fixed | std::ios_base::dec | std::ios_base::right;
    int32_t precision = 2;
    char fill = ' ';
    std::string prefix;
    std::string suffix;
    // A column with a constant text takes no value and always shows this text.
    std::string constant;
    std::string separator = "  ";
    // Cut cells to the width, except in the last column.
    bool cut = true;
};

class TableWriter {
public:
    // Starts with one default column.
    explicit TableWriter(std::ostream &target);

    // A negative width gives a left-aligned column of the width's magnitude.
    TableColumn &add_column(int32_t width);
    void set_last_width(int32_t width);
    TableColumn &last_column() { return _columns.back(); }

    // Writes one cell; the row ends with a newline after the last column.
    TableWriter &operator<<(const std::string &cell);
    TableWriter &operator<<(const char *cell);

private:
    void write_constant_columns();

    std::ostream &_target;
    std::vector<TableColumn> _columns;
    size_t _current = 0;
};

} // namespace vko
