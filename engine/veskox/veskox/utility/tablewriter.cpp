/*
 * Writes cells one after another into a stream, keeping the index of the column that the next cell
 * fills. Columns with a constant text are stepped over before and after each cell, so a row is
 * complete as soon as its last value is in. When the index passes the last column, a newline is
 * written, the stream is flushed and the index returns to 0.
 */
#include "veskox/utility/tablewriter.h"

#include "veskox/utility/error.h"
#include "veskox/utility/stringstream.h"

#include <algorithm>

namespace vko {

namespace {
// Only the low 16 bits of a column's flags are format flags.
const std::ios_base::fmtflags FORMAT_FLAGS = static_cast<std::ios_base::fmtflags>(0xFFFF);
} // namespace

TableWriter::TableWriter(std::ostream &target) : _target(target), _columns(1) {}

// The returned reference holds only until the next add_column, which may move the columns to new
// memory.
TableColumn &TableWriter::add_column(int32_t width)
{
    TableColumn &column = _columns.emplace_back();
    if (width < 0) {
        column.width = -width;
        column.flags = (column.flags & ~std::ios_base::adjustfield) | std::ios_base::left;
    } else {
        column.width = width;
    }
    return column;
}

void TableWriter::set_last_width(int32_t width)
{
    _columns.back().width = width;
}

TableWriter &TableWriter::operator<<(const char *cell)
{
    return *this << std::string(cell ? cell : "");
}

TableWriter &TableWriter::operator<<(const std::string &cell)
{
    write_constant_columns();
    // If all columns are constant, the call above has moved the index past the end and there is no
    // place for the cell.
    VKO_ASSERT(_current < _columns.size(), "a table needs a column that takes values");
    const TableColumn &column = _columns[_current];

    // Joined in a stream of its own first, so that width and cut apply to prefix, cell and suffix
    // as one text.
    MyStringStream formatted;
    formatted.precision(column.precision);
    formatted.flags(column.flags & FORMAT_FLAGS);
    formatted << column.prefix << cell << column.suffix;
    std::string text = formatted.str();

    const size_t width = static_cast<size_t>(std::max(column.width, 0));
    _target.width(column.width);
    _target.flags(column.flags & FORMAT_FLAGS);
    _target.fill(column.fill);
    if (column.cut && _current + 1 < _columns.size() && text.size() > width)
        text.resize(width);
    _target << text << column.separator;

    ++_current;
    // Constants at the end of the row are written now; otherwise the row would stay open until
    // another cell came.
    write_constant_columns();
    if (_current >= _columns.size()) {
        _target << '\n';
        _target.flush();
        _current = 0;
    }
    return *this;
}

void TableWriter::write_constant_columns()
{
    while (_current < _columns.size() && !_columns[_current].constant.empty()) {
        _target << _columns[_current].constant;
        ++_current;
    }
}

} // namespace vko
