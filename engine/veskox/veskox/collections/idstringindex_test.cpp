#include "veskox/collections/idstringindex.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using vko::idstring;
using vko::IdstringIndex;

// Names are told apart by identity through every growth; a second set
// moves a name, and the null and empty names are names like any other.
TEST(IdstringIndex, FindsEveryNameThroughGrowth)
{
    IdstringIndex index;
    EXPECT_EQ(index.find(idstring("a")), IdstringIndex::NONE);
    std::vector<idstring> names{idstring(), idstring(static_cast<const char *>(nullptr))};
    for (int i = 0; i < 300; ++i)
        names.emplace_back(("name_" + std::to_string(i)).c_str());
    for (size_t i = 0; i < names.size(); ++i)
        index.set(names[i], static_cast<uint32_t>(i));
    index.set(names[7], 1000);
    for (size_t i = 0; i < names.size(); ++i) {
        SCOPED_TRACE(names[i].s());
        EXPECT_EQ(index.find(names[i]), i == 7 ? 1000u : i);
    }
    EXPECT_EQ(index.find(idstring("name_300")), IdstringIndex::NONE);
    index.clear();
    EXPECT_EQ(index.find(names[3]), IdstringIndex::NONE);
    index.set(names[3], 1);
    EXPECT_EQ(index.find(names[3]), 1u);
}

} // namespace
