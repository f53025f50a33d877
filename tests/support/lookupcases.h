#pragma once

// A table of paths with what a file system's look-ups must answer for each.

#include "veskox/files/filesystem.h"

#include <gtest/gtest.h>
#include <initializer_list>

namespace vko::testing {

struct LookupCase {
    const char *path;
    bool exists, is_dir;
};

// exists and is_dir as the table says; locate 0 for a path that exists, else 1.
inline void expect_lookups(FileSystem &fs, std::initializer_list<LookupCase> cases)
{
    for (const LookupCase &c : cases) {
        EXPECT_EQ(fs.exists(c.path), c.exists) << c.path;
        EXPECT_EQ(fs.is_dir(c.path), c.is_dir) << c.path;
        EXPECT_EQ(fs.locate(c.path), c.exists ? 0 : 1) << c.path;
    }
}

} // namespace vko::testing
