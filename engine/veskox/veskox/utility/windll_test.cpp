#include "veskox/utility/windll.h"

#include "veskox/console/consoleserver.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <sstream>
#include <stdlib.h>

namespace {

// A library every Debian system has, by its absolute path.
const char ZLIB_PATH[] = "/lib/x86_64-linux-gnu/libz.so.1";

using ZlibVersion = const char *(*)();

TEST(WinDLL, LoadsByAbsolutePathAndFindsSymbols)
{
    ASSERT_TRUE(std::filesystem::exists(ZLIB_PATH));
    vko::WinDLL zlib(ZLIB_PATH, true);
    ASSERT_TRUE(zlib.load());
    ASSERT_NE(zlib.module_handle(), nullptr);
    auto version = reinterpret_cast<ZlibVersion>(zlib.symbol("zlibVersion"));
    ASSERT_NE(version, nullptr);
    EXPECT_EQ(std::strncmp(version(), "1.", 2), 0);
    EXPECT_EQ(zlib.symbol("no_such_function_in_zlib"), nullptr);
    EXPECT_EQ(zlib.symbol(""), nullptr);
    EXPECT_EQ(zlib.symbol(nullptr), nullptr);

    // Not loaded itself, a second wrapper uses the module already present.
    vko::WinDLL same_name("some/other/dir/libz.so.1", false);
    EXPECT_EQ(same_name.module_handle(), zlib.module_handle());
    EXPECT_NE(same_name.symbol("zlibVersion"), nullptr);

    // Loading again unloads first and ends up loaded.
    EXPECT_TRUE(zlib.load());
    zlib.unload();
    zlib.unload();
}

TEST(WinDLL, SearchDirectoriesInOrderThenTheSystemSearch)
{
    namespace fs = std::filesystem;
    char pattern[] = "/tmp/vko_windll_XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const fs::path dir = pattern;
    // A name the system's own search cannot find.
    fs::copy_file(ZLIB_PATH, dir / "libcorvalen-copy.so");

    vko::WinDLL in_second("/nonexistent/dir/libcorvalen-copy.so", true);
    in_second.add_search_directory("no-separator-adds-nothing");
    in_second.add_search_directory(dir.string() + "/ignored-file-name");
    EXPECT_TRUE(in_second.load());
    EXPECT_NE(in_second.symbol("zlibVersion"), nullptr);
    // Present in the process, so found by its file name alone.
    EXPECT_EQ(vko::WinDLL("libcorvalen-copy.so", false).module_handle(), in_second.module_handle());

    // A relative search directory counts from the current directory.
    const fs::path previous = fs::current_path();
    fs::current_path(dir.parent_path());
    vko::WinDLL relative(dir.filename().string() + "\\libcorvalen-copy.so", true);
    EXPECT_TRUE(relative.load());
    fs::current_path(previous);

    // A bare name goes through the system's library search.
    vko::WinDLL by_name("libz.so.1", true);
    EXPECT_TRUE(by_name.load());
    vko::WinDLL copy_by_name("libcorvalen-copy.so", true);
    EXPECT_FALSE(copy_by_name.load());

    fs::remove_all(dir);
}

TEST(WinDLL, MissingLibraryIsNotLoaded)
{
    // Neither in its directory nor anywhere the system looks.
    vko::WinDLL missing("/nonexistent/libcorvalen-missing.so", true);
    missing.add_search_directory("relative/dir/");
    EXPECT_FALSE(missing.load());
    EXPECT_EQ(missing.module_handle(), nullptr);
    EXPECT_EQ(missing.symbol("anything"), nullptr);
    missing.unload();
}

TEST(WinDLL, LoadResultsAreLoggedOnInf)
{
    vko::ConsoleServer server;
    auto sink = std::make_unique<std::ostringstream>();
    std::ostringstream *log = sink.get();
    server.add_channel_stream("INF", std::move(sink));
    {
        vko::WinDLL zlib(ZLIB_PATH, true);
        EXPECT_TRUE(zlib.load());
        vko::WinDLL missing("/nonexistent/libcorvalen-missing.so", false);
        EXPECT_FALSE(missing.load());
    }
    EXPECT_EQ(log->str(), "INF\t[WinDLL] libz.so.1 has been loaded\n"
                          "INF\t[WinDLL] libcorvalen-missing.so cannot be loaded\n"
                          "INF\t[WinDLL] libz.so.1 has been unloaded\n");
}

} // namespace
