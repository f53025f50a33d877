/*
 * Checks the mapping from XML source names to compiled names, and the exact text of the failure
 * for names that do not qualify.
 */
#include "veskox/collections/inplace.h"

#include "tests/support/errortext.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(InplaceNames, XmbNameReplacesTheExtensionUnderThePlatformDirectory)
{
    struct Case {
        const char *path;
        int platform;
        const char *name;
    };
    // The platform number picks the directory. The second row shows that a leading slash vanishes
    // and that doubled or mixed separators become one backslash.
    const Case cases[] = {
        {"data/x.xml", 0, "compiled\\win32\\data\\x.xmb"},
        {"/data//units\\tank.xml", 0, "compiled\\win32\\data\\units\\tank.xmb"},
        {"x.xml", 1, "compiled\\x360\\x.xmb"},
        {"a/b.xml", 2, "compiled\\ps3\\a\\b.xmb"},
        // Only the four characters from the last '.' are compared.
        {"x.xmlz", 0, "compiled\\win32\\x.xmb"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(vko::inplace::xmb_name(c.path, c.platform), c.name);
    }
}

TEST(InplaceNames, XmbNameOfAnotherNameFailsTheCheck)
{
    struct Case {
        const char *path;
        const char *message;
    };
    // "abc" has no dot and stops at the first check; "x.XML" passes that one and fails the second,
    // as the comparison is case-sensitive. The numbers 53 and 54 are constants in the code under
    // test, not its current line positions.
    const Case cases[] = {
        {"abc", "collections/inplace:53 pos != std::string::npos xml file name does not end in .xml"},
        {"x.XML", "collections/inplace:54 path.compare(pos, 4, \".xml\") == 0 xml file name does not end in .xml"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(vko::testing::message_of([&] { vko::inplace::xmb_name(c.path, 0); }), c.message);
    }
}

} // namespace
