/*
 * Table-driven checks of the path functions, where each row pairs inputs with the exact text or
 * answer expected. The rows also fix which separator character comes back, since splitting and
 * joining keep the given one while the native and resolved forms use '\'. Many rows cover edges
 * such as empty texts, lone separators, bare drives and overlapping wildcard segments.
 */
#include "veskox/utility/path.h"

#include <gtest/gtest.h>

namespace {

TEST(Path, SplittingAtTheLastSeparatorOfEitherKind)
{
    // In each row the directory and the filename put together give the path back. Only "c.dll"
    // tells the two directory forms apart: one answers empty, the other the whole path.
    struct Case {
        const char *path, *directory, *directory_or_self, *filename;
    } cases[] = {
        {"a/b\\c.dll", "a/b\\", "a/b\\", "c.dll"},
        {"a\\b/c.dll", "a\\b/", "a\\b/", "c.dll"},
        {"c.dll", "", "c.dll", "c.dll"},
        {"dir/", "dir/", "dir/", ""},
        {"/", "/", "/", ""},
        {"", "", "", ""},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(vko::path_directory(c.path), c.directory) << c.path;
        EXPECT_EQ(vko::path_directory_or_self(c.path), c.directory_or_self) << c.path;
        // directory_of forwards to path_directory_or_self, so it shares that column.
        EXPECT_EQ(vko::directory_of(c.path), c.directory_or_self) << c.path;
        EXPECT_EQ(vko::path_filename(c.path), c.filename) << c.path;
    }
}

TEST(Path, ExtensionsAtTheLastDotEvenInsideADirectory)
{
    // "noext" and "trailing." both have an empty extension, so an empty answer doesn't tell
    // whether there was a dot.
    struct Case {
        const char *path, *without, *extension;
    } cases[] = {
        {"units/tank.xml", "units/tank", "xml"},
        {"a.tar.gz", "a.tar", "gz"},
        {"data.v2/readme", "data", "v2/readme"},  // the dot search crosses separators
        {"noext", "noext", ""},
        {"trailing.", "trailing", ""},
        {"", "", ""},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(vko::path_without_extension(c.path), c.without) << c.path;
        EXPECT_EQ(vko::path_extension(c.path), c.extension) << c.path;
    }
}

TEST(Path, JoinPutsExactlyOneSeparatorBetween)
{
    // An empty directory adds nothing, so "x/y" stays relative and "/x" keeps its own separator.
    // An empty path still gets one: "a" and "" give "a\", while "a/" stays as it is.
    struct Case {
        const char *directory, *path, *joined;
    } cases[] = {
        {"", "x/y", "x/y"},
        {"", "/x", "/x"},
        {"a/", "/b", "a/b"},
        {"a\\", "\\b", "a\\b"},
        {"a/", "\\b", "a\\b"},  // the path's separator stays
        {"a/", "b", "a/b"},
        {"a", "/b", "a/b"},
        {"a", "b", "a\\b"},
        {"compiled\\win32\\", "data\\fonts\\a.blb", "compiled\\win32\\data\\fonts\\a.blb"},
        {"a", "", "a\\"},
        {"a/", "", "a/"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(vko::path_join(c.directory, c.path), c.joined) << c.directory << " + " << c.path;
}

TEST(Path, NativeFormByFlags)
{
    struct Case {
        const char *path;
        bool trailing, leading;
        const char *native;
    } cases[] = {
        {"/data//units/", false, false, "data\\units"},
        {"/data//units/", true, false, "data\\units\\"},
        {"/data//units/", false, true, "\\data\\units"},
        {"/data//units/", true, true, "\\data\\units\\"},
        {"C:/game//data", true, false, "C:\\game\\data\\"},
        {"C:/game//data", false, false, "C:\\game\\data"},
        {"C://", false, false, "C:"},
        {"C:", true, false, "C:\\"},
        {"data\\units\\x.xml", false, false, "data\\units\\x.xml"},
        {"data/units/x.xml", false, false, "data\\units\\x.xml"},
        {"//\\\\a", false, true, "\\a"},
        {"", false, false, ""},
        {"", true, false, ""},
        {"", false, true, ""},
        {"", true, true, ""},
        {"/", false, false, ""},
        {"/", true, false, ""},
        {"/", false, true, ""},
        {"/", true, true, "\\"},
        {"\\\\", true, true, "\\"},
        {"a", true, false, "a\\"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(vko::to_native_path(c.path, c.trailing, c.leading), c.native)
            << c.path << " trailing=" << c.trailing << " leading=" << c.leading;
    // Relies on the default arguments, both false, which is the form used for lookups.
    EXPECT_EQ(vko::to_native_path("/data/x/"), "data\\x");
}

TEST(Path, WildcardMatch)
{
    // "x2y1z" fails on "*1*2*" because "1" is found at index 3 and no "2" follows it: segments
    // must appear in order. In "a**c" the segment between the stars is empty and matches at once.
    // The "ABC" row fixes that case counts.
    struct Case {
        const char *text, *pattern;
        bool matches;
    } cases[] = {
        {"abc", "abc", true},
        {"abc", "ABC", false},
        {"abcd", "abc", false},
        {"", "", true},
        {"", "*", true},
        {"anything", "*", true},
        {"gfx_tree01", "gfx_*", true},
        {"xgfx_tree01", "gfx_*", false},
        {"tree_lod0", "*_lod0", true},
        {"tree_lod0x", "*_lod0", false},
        {"a_mid_z", "a*mid*z", true},
        {"a_z", "a*mid*z", false},
        {"abc", "ab*bc", true},          // the last segment may overlap the first
        {"ab", "ab*b", true},
        {"a", "ab*", false},
        {"x1y2z", "*1*2*", true},
        {"x2y1z", "*1*2*", false},
        {"aXbXc", "a**c", true},
        {"middle", "*dd*", true},
    };
    for (const Case &c : cases)
        EXPECT_EQ(vko::wildcard_match(c.text, c.pattern), c.matches) << c.text << " ~ " << c.pattern;
}

TEST(Path, JoinStringsSkipsLeadingEmptyItems)
{
    // Empty items count only once some text exists: after "a", an empty item still brings its
    // separator, which gives "a, , b".
    struct Case {
        std::vector<std::string> items;
        const char *joined;
    } cases[] = {
        {{}, ""},
        {{"a"}, "a"},
        {{"a", "b", "c"}, "a, b, c"},
        {{"", "", "a", "b"}, "a, b"},
        {{"a", "", "b"}, "a, , b"},
        {{"", ""}, ""},
    };
    for (const Case &c : cases)
        EXPECT_EQ(vko::join_strings(c.items, ", "), c.joined);
}

TEST(Path, ResolveRelative)
{
    // For "base" and "x/../../y/./z", the first ".." takes back x, the second takes back base, "."
    // is skipped, and "y\z" remains. "a/b" and "/a/b" both lose all their names to "../..", but
    // the rooted one still answers "\". A path with its own root or drive discards the base, as
    // the "\abs\x" and "D:\other\y" rows show.
    struct Case {
        const char *base, *path, *resolved;
    } cases[] = {
        {"C:/game/data/", "textures/a.dds", "C:\\game\\data\\textures\\a.dds"},
        {"C:/game/data", "../maps/./m.xml", "C:\\game\\maps\\m.xml"},
        {"/srv/game", "a/b", "\\srv\\game\\a\\b"},
        {"srv/game", "a//b/", "srv\\game\\a\\b"},
        {"/srv/game", "/abs/x", "\\abs\\x"},
        {"srv/game", "\\abs\\x", "\\abs\\x"},
        {"/srv/game", "D:\\other\\y", "D:\\other\\y"},
        {"/srv/game", "../../../x", "\\x"},       // ".." in first place goes alone
        {"a/b", "../..", ""},
        {"/a/b", "../..", "\\"},
        {"", "", ""},
        {"", "./x/.", "x"},
        {"base", "x/../../y/./z", "y\\z"},
        {"C:", "..", ""},                        // even the drive can be walked off
    };
    for (const Case &c : cases)
        EXPECT_EQ(vko::resolve_relative_path(c.base, c.path), c.resolved) << c.base << " + " << c.path;
}

} // namespace
