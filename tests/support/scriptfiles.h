#pragma once

// The script fixture tree (tests/data/scripts) as a program sees it: the
// tree itself and a scratch directory of compiled chunks mounted read-only,
// like an install tree, and a writable user folder above both. Chunks are
// compiled when a test asks, with the engine's own compiler.

#include "tests/support/memoryarchive.h"
#include "tests/support/scripttesting.h"
#include "tests/support/tempdir.h"
#include "veskox/script/scripthost.h"
#include "veskox/script/scriptloader.h"
#include "veskox/files/diskfilesystem.h"
#include "veskox/files/priorityfilesystem.h"
#include "veskox/files/referencefilesystem.h"
#include "veskox/files/virtualfilesystem.h"

#include <memory>
#include <string>

namespace vko::testing {

// The bytes of a compiled chunk of the source text.
inline std::string compile_text(const std::string &source, const std::string &chunk_name, bool production = false,
                                bool swap = false)
{
    Archive in = file_archive(source, "source");
    Archive out = writable_archive("target");
    compile_script(chunk_name, in, out, production, swap);
    return archive_bytes(out);
}

class ScriptFilesTest : public ScriptTest {
protected:
    ScriptFilesTest()
    {
        auto *tree = new DiskFileSystem(std::string(VKO_TEST_DATA_DIR) + "/scripts/");
        tree->set_read_only(true);
        _root.mount("/", tree, 400, PriorityFileSystem::SEARCH_LIST, true);
        auto *compiled = new DiskFileSystem(_compiled.path());
        compiled->set_read_only(true);
        _root.mount("/", compiled, 300, PriorityFileSystem::SEARCH_LIST, true);
        _root.mount("/", new DiskFileSystem(user.path()), 100, PriorityFileSystem::SEARCH_LIST, true);
        _vfs.set_root(&_root, false);
        ScriptHost::Settings settings;
        settings.lua_background_gc = "false";
        _host = std::make_unique<ScriptHost>(settings);
        _host->start_program([](LuaInterpreter &) {});
    }

    LuaInterpreter &main() { return _host->main(); }

    // Compiles a file of the tree, named by its path, into the install
    // tree's compiled directory.
    void compile(const std::string &path)
    {
        Archive source = _vfs.open(path, "r", "", 0);
        install_compiled(path, compile_text(archive_bytes(source), path));
    }

    // Puts bytes where the data compiler puts the compiled form of path.
    void install_compiled(const std::string &path, const std::string &chunk)
    {
        _compiled.write("compiled/win32/" + path.substr(0, path.size() - 1) + "c", chunk);
    }

    PriorityFileSystem &root() { return _root; }

    TempDir user;

private:
    TempDir _compiled;
    PriorityFileSystem _root;
    VirtualFileSystem _vfs;
    std::unique_ptr<ScriptHost> _host;
};

} // namespace vko::testing
