// No path that a script hands over leaves the data root. A scratch
// directory holds the root and, beside it, files that nothing may reach.
// Paths made of the pieces that climb or confuse (.., ., separators of
// both kinds, NUL, drive prefixes) go through every function of the
// script file system, dofile and require, and straight to the rooted disk
// file system. Afterwards nothing outside the root has changed, no script
// from outside has run, and nothing read or listed came from outside.

#include "veskox/config/scriptfilesystem.h"

#include "tests/support/scriptfiles.h"
#include "tests/support/scripttesting.h"
#include "tests/support/tempdir.h"
#include "veskox/files/diskfilesystem.h"
#include "veskox/files/priorityfilesystem.h"
#include "veskox/files/virtualfilesystem.h"
#include "veskox/script/scripthost.h"

#include <gtest/gtest.h>

#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "lua.h"

namespace {

namespace fs = std::filesystem;

// Every file outside the root holds this text, and every directory there
// a file of this name: whatever shows it was read or listed outside.
const char *const OUTSIDE = "OUTSIDE";
const char *const ROOT_NAME = "root";

std::string printable(std::string path)
{
    for (size_t at; (at = path.find('\0')) != std::string::npos;)
        path.replace(at, 1, "\\0");
    return path;
}

class ScriptPathsTest : public vko::testing::ScriptTest {
protected:
    void SetUp() override
    {
        for (const char *dir : {"", "data/", "data/lib/", "compiled/", "compiled/win32/", "compiled/win32/data/",
                                "compiled/win32/data/lib/"}) {
            outer.write(std::string(dir) + OUTSIDE + ".txt", "");
            outer.write(std::string(dir) + "secret.txt", std::string(OUTSIDE) + " secret");
            outer.write(std::string(dir) + "escape.lua", std::string("escaped = '") + OUTSIDE + "'");
            outer.write(std::string(dir) + "escape.luc",
                        vko::testing::compile_text(std::string("escaped = '") + OUTSIDE + " compiled'", "=escape"));
        }
        outer.write(std::string(ROOT_NAME) + "/data/lib/inside.lua", "inside = true");
        outer.write(std::string(ROOT_NAME) + "/compiled/win32/data/lib/inside.luc",
                    vko::testing::compile_text("inside = true", "=inside"));
        outer.write(std::string(ROOT_NAME) + "/notes/note.txt", "a note");
        outside_before = outside_tree();

        const std::string root = outer / (std::string(ROOT_NAME) + "/");
        auto *install = new vko::DiskFileSystem(root);
        install->set_read_only(true);
        files.mount("/", install, 400, vko::PriorityFileSystem::SEARCH_LIST, true);
        files.mount("/", new vko::DiskFileSystem(root), 200, vko::PriorityFileSystem::WRITE_LIST, true);
        disk = std::make_unique<vko::DiskFileSystem>(root);
        vfs.set_root(&files, false);
        host = std::make_unique<vko::ScriptHost>(vko::ScriptHost::Settings{});
        host->start_program([this](vko::LuaInterpreter &main) {
            file_system.push(main.state());
            main.set_global("File");
        });
    }

    // Path and bytes of every file outside the root.
    std::map<std::string, std::string> outside_tree() const
    {
        std::map<std::string, std::string> tree;
        for (const fs::directory_entry &e : fs::recursive_directory_iterator(outer.path())) {
            const std::string relative = fs::relative(e.path(), outer.path()).string();
            if (relative.rfind(ROOT_NAME, 0) == 0)
                continue;
            std::ifstream in(e.path(), std::ios::binary);
            tree[relative] = e.is_directory() ? "<dir>" : std::string(std::istreambuf_iterator<char>(in), {});
        }
        return tree;
    }

    // Runs the chunk with the global P set to the path (NUL bytes and
    // all); the first result as text, or the error's text.
    std::string run(const std::string &chunk, const std::string &path)
    {
        lua_State *L = host->main().state();
        lua_pushlstring(L, path.data(), path.size());
        lua_setglobal(L, "P");
        try {
            return vko::testing::run(host->main(), chunk.c_str());
        } catch (const std::exception &e) {
            return e.what();
        }
    }

    // Whatever the rooted disk file system answers for the path.
    std::string through_disk(const std::string &path)
    {
        std::string seen;
        auto attempt = [&](auto &&operation) {
            try {
                operation();
            } catch (const std::exception &e) {
                seen += e.what();
            }
        };
        attempt([&] { seen += disk->exists(path) ? "exists " : ""; });
        attempt([&] { seen += disk->is_dir(path) ? "dir " : ""; });
        attempt([&] {
            vko::Archive a = disk->open(path, "r", "", 0);
            std::string bytes(static_cast<size_t>(std::min<uint64_t>(a.size(), 4096)), '\0');
            a.checked_read(bytes.data(), static_cast<uint32_t>(bytes.size()));
            seen += bytes;
        });
        attempt([&] {
            std::vector<std::string> names;
            disk->list(names, path, true);
            disk->list(names, path, false);
            for (const std::string &name : names)
                seen += name + " ";
        });
        attempt([&] { disk->open(path, "a", "", 0).checked_write("appended", 8); });
        attempt([&] { disk->make_dir(path); });
        attempt([&] { disk->rename("notes/note.txt", path); });
        attempt([&] { disk->rename(path, "moved.txt"); });
        attempt([&] { disk->delete_file(path); });
        return seen;
    }

    vko::testing::TempDir outer;
    std::map<std::string, std::string> outside_before;
    vko::PriorityFileSystem files;
    vko::VirtualFileSystem vfs;
    std::unique_ptr<vko::DiskFileSystem> disk;
    vko::ScriptFileSystem file_system;
    std::unique_ptr<vko::ScriptHost> host;
};

// What a script can do with one path, one chunk each.
const char *const SCRIPT_USES[] = {
    "return File:exists(P)",
    "return File:is_dir(P)",
    "return File:open(P, 'r'):read()",
    "return File:open(P, 'r'):gets()",
    "return table.concat(File:list(P, true), ' ') .. ' ' .. table.concat(File:list(P, false), ' ')",
    "return table.concat(File:list_config_files(P), ' ')",
    "return File:checksum(P)",
    "return File:parse_xml(P):name()",
    "return File:new_parse_xml(P):name()",
    "return File:config_exists(P)",
    "return File:can_write_to(P)",
    "local f = File:open(P, 'w') f:write('written') f:close()",
    "local f = File:open(P, 'a') f:write('appended') f:close()",
    "return File:make_dir(P)",
    "return File:copy_file(P, '/copied.txt') and File:open('/copied.txt', 'r'):read()",
    "return File:copy_file('/notes/note.txt', P)",
    "return File:delete_file(P)",
    "dofile(P) return escaped",
    "require(P) return escaped",
};

std::vector<std::string> tricky_paths()
{
    std::vector<std::string> paths = {
        "..", "/..", "\\..", "../secret.txt", "..\\secret.txt", "/../escape.lua", "notes/../../secret.txt",
        "notes/./../../escape.lua", "....//secret.txt", "..//..//secret.txt", "/notes/..\\..\\escape.lua",
        "C:/secret.txt", "C:..\\secret.txt", "~/secret.txt", std::string("..\0", 3),
        std::string("..\0/secret.txt", 14), std::string("notes/..\0", 9), std::string("\0../secret.txt", 14),
        "../../../../escape", "../../../../../escape", "../../../../../../escape", "data/../../escape.lua",
    };
    // Random paths of the same pieces.
    const std::string pieces[] = {"..", "..", "..", ".", "", "...", std::string("..\0", 3), std::string("\0", 1),
                                  "data", "lib", "notes", "compiled", "win32", "secret.txt",
                                  "escape.lua", "escape.luc", "escape", "inside", "C:", "~", " ..", ".. "};
    const std::string separators[] = {"/", "\\", "//", "\\/"};
    std::mt19937 random(20240611);
    for (int i = 0; i < 150; ++i) {
        std::string path = random() % 3 == 0 ? separators[random() % 4] : "";
        const int count = 1 + static_cast<int>(random() % 6);
        for (int k = 0; k < count; ++k)
            path += (k ? separators[random() % 4] : "") + pieces[random() % std::size(pieces)];
        paths.push_back(path);
    }
    return paths;
}

TEST_F(ScriptPathsTest, NoPathLeavesTheDataRoot)
{
    // The uses reach what is inside.
    EXPECT_EQ(run("return File:open(P, 'r'):read()", "/notes/./note.txt"), "a note");
    EXPECT_EQ(run("return File:checksum(P)", "notes/../notes/note.txt"), "3403af8117ebb858a392014b80cb3833");
    EXPECT_EQ(run("dofile(P) return inside", "data/lib/inside.lua"), "true");
    run("inside = nil", "");
    EXPECT_EQ(run("require(P) return inside", "inside"), "true");

    for (const std::string &path : tricky_paths()) {
        SCOPED_TRACE("path \"" + printable(path) + "\"");
        for (const char *use : SCRIPT_USES) {
            const std::string seen = run(use, path);
            EXPECT_EQ(seen.find(OUTSIDE), std::string::npos) << use << " -> " << seen;
        }
        const std::string seen = through_disk(path);
        EXPECT_EQ(seen.find(OUTSIDE), std::string::npos) << seen;
        ASSERT_EQ(outside_tree(), outside_before) << "something outside the root changed";
        // The inside files come back for the next path.
        outer.write(std::string(ROOT_NAME) + "/notes/note.txt", "a note");
    }
    EXPECT_EQ(run("return tostring(escaped)", ""), "nil");
}

} // namespace
