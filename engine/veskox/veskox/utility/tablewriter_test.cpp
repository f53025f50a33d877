/*
 * Compares complete rows written by the table with expected texts, first for a listing with cut,
 * left-aligned and uncut columns, then for the settings of single columns. The final test gives
 * the table no column that takes values and expects an error.
 */
#include "veskox/utility/tablewriter.h"

#include "veskox/utility/error.h"

#include <gtest/gtest.h>

#include <sstream>
#include <vector>

namespace {

// Builds an expected cell without any stream width. The size test keeps the unsigned subtraction
// from wrapping when the text is the wider one.
std::string pad(const std::string &text, size_t width, bool left)
{
    const std::string fill(text.size() < width ? width - text.size() : 0, ' ');
    return left ? text + fill : fill + text;
}

// The stack listing's layout: file right-aligned in 30 and cut, line and
// function left-aligned in 8 and 50, the function never cut.
TEST(TableWriter, StackListingLayout)
{
    // The second row is too wide everywhere: the file drops from 40 to 30 characters and
    // "(1234567)" from 9 to 8, while the function keeps all 60.
    struct Row {
        std::string file, line, function;
    } rows[] = {
        {"main.cpp", "(12)", "vko::run"},
        {std::string(40, 'f'), "(1234567)", std::string(60, 'g')},
        {"?", "(?)", ""},
    };
    std::ostringstream out;
    vko::TableWriter table(out);
    // The table already has one column; this makes it the file column.
    table.set_last_width(30);
    table.add_column(-8);
    table.add_column(-50);
    std::string expected;
    for (const Row &r : rows) {
        table << r.file << r.line << r.function.c_str();
        // The two blanks are the default separator, which follows the last column as well.
        expected += pad(r.file.substr(0, 30), 30, false) + "  " + pad(r.line.substr(0, 8), 8, true) + "  " +
                    pad(r.function, 50, true) + "  \n";
    }
    EXPECT_EQ(out.str(), expected);
}

TEST(TableWriter, ColumnSettings)
{
    struct Case {
        const char *name;
        void (*setup)(vko::TableWriter &);
        std::vector<std::string> cells;
        std::string expected;
    } cases[] = {
        {"constant columns are written around the cells",
         [](vko::TableWriter &t) {
             // Constants get neither width nor separator: "[" is followed directly by "a" filled
             // to 3 characters and the cell's two blanks.
             t.last_column().constant = "[";
             t.add_column(3);
             t.add_column(0).constant = "|";
             t.add_column(-3);
             t.add_column(0).constant = "]";
         },
         {"a", "b", "c", "d"},
         "[  a  |b    ]\n[  c  |d    ]\n"},
        {"prefix, suffix and fill",
         [](vko::TableWriter &t) {
             // "<x>" has 3 characters, which leaves three dots to reach 6.
             t.set_last_width(6);
             t.last_column().prefix = "<";
             t.last_column().suffix = ">";
             t.last_column().fill = '.';
             t.add_column(0);
         },
         {"x", "y"},
         "...<x>  y  \n"},
        {"separator and no cut",
         [](vko::TableWriter &t) {
             t.set_last_width(2);
             t.last_column().separator = " | ";
             t.last_column().cut = false;
             t.add_column(2);
         },
         {"long", "z"},
         "long |  z  \n"},
        {"a cut counts the prefix and suffix",
         [](vko::TableWriter &t) {
             // "(abcdef" is cut to 4 characters as a whole, leaving three letters.
             t.set_last_width(4);
             t.last_column().prefix = "(";
             t.add_column(1);
         },
         {"abcdef", "g"},
         "(abc  g  \n"},
    };
    for (const Case &c : cases) {
        // A new stream for each case, because flags and fill set by one table would stay on it.
        std::ostringstream out;
        vko::TableWriter table(out);
        c.setup(table);
        for (const std::string &cell : c.cells)
            table << cell;
        EXPECT_EQ(out.str(), c.expected) << c.name;
    }
}

TEST(TableWriter, TableWithoutValueColumnRaises)
{
    std::ostringstream out;
    vko::TableWriter table(out);
    table.last_column().constant = "x";
    EXPECT_THROW(table << "cell", vko::ErrorWithCStack);
}

} // namespace
