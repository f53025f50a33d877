// Cost of loading scripts through the virtual file system (a compiled module
// run by dofile, a require answered from package.loaded) and of a runtime
// error's text, whose excerpt and stack trace are taken where it happens.

#include "tests/support/memoryarchive.h"
#include "veskox/script/interpreter.h"
#include "veskox/script/luaerror.h"
#include "veskox/script/scriptloader.h"
#include "veskox/files/diskfilesystem.h"
#include "veskox/files/priorityfilesystem.h"
#include "veskox/threads/threadregistry.h"
#include "veskox/files/virtualfilesystem.h"

#include "lua.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

// Writes one small Lua module to a temporary directory, as text and as a compiled chunk, and times
// an interpreter that reaches it through a file system rooted there. Each benchmark builds its own
// Scripts, which writes the files and mounts the root before a script is loaded and removes the
// directory at the end. Every timed pass empties the Lua stack, so results do not pile up.
const char *MODULE = "local M = {}\n"
                     "function M.fail(n)\n"
                     "    if n == 0 then error('boom') end\n"
                     "    return (M.fail(n - 1))\n"
                     "end\n"
                     "for i = 1, 40 do M['f' .. i] = function(x) return x + i end end\n"
                     "return M\n";

struct Scripts {
    Scripts()
    {
        vko::ThreadRegistry::register_thread(vko::MAIN_THREAD);
        // mkdtemp overwrites the six X's in place, so the pattern has to be a writable string and
        // not a literal.
        std::string pattern = "/tmp/vko-bench-XXXXXX";
        directory = mkdtemp(pattern.data());
        std::filesystem::create_directories(directory + "/compiled/win32/data/lib");
        const std::string text = MODULE;
        vko::Archive source = vko::testing::file_archive(text, "module");
        vko::Archive target = vko::testing::writable_archive("chunk");
        vko::compile_script("data/lib/module.lua", source, target, false, false);
        const std::string chunk = vko::testing::archive_bytes(target);
        // The unnamed stream closes at the end of this statement, so the chunk is written out
        // before the directory is mounted; binary mode keeps its bytes unchanged.
        std::ofstream(directory + "/compiled/win32/data/lib/module.luc", std::ios::binary) << chunk;
        std::filesystem::create_directories(directory + "/data/lib");
        std::ofstream(directory + "/data/lib/module.lua", std::ios::binary) << text;
        auto *disk = new vko::DiskFileSystem(directory + "/");
        disk->set_read_only(true);
        root.mount("/", disk, 400, vko::PriorityFileSystem::SEARCH_LIST, true);
        vfs.set_root(&root, false);
    }
    ~Scripts() { std::filesystem::remove_all(directory); }

    std::string directory;
    // Declared ahead of vfs, which is given its address, so that it is destroyed after vfs.
    vko::PriorityFileSystem root;
    vko::VirtualFileSystem vfs;
    vko::LuaInterpreter interpreter{vko::MAIN_THREAD, true, false, true,
                                    vko::LuaInterpreter::DEFAULT_HEAP_ALLOCATOR};
};

void BM_DofileCompiledModule(benchmark::State &state)
{
    Scripts scripts;
    lua_State *L = scripts.interpreter.state();
    for (auto _ : state) {
        scripts.interpreter.dofile("compiled/win32/data/lib/module.luc");
        lua_settop(L, 0);
    }
}
BENCHMARK(BM_DofileCompiledModule);

void BM_RequireLoaded(benchmark::State &state)
{
    Scripts scripts;
    lua_State *L = scripts.interpreter.state();
    scripts.interpreter.require("module");
    lua_settop(L, 0);
    for (auto _ : state) {
        scripts.interpreter.require("module");
        lua_settop(L, 0);
    }
}
BENCHMARK(BM_RequireLoaded);

void BM_RuntimeErrorText(benchmark::State &state)
{
    Scripts scripts;
    lua_State *L = scripts.interpreter.state();
    scripts.interpreter.require("module");
    // The module's table is local to its own chunk, so the value require returned becomes a global
    // that the code string can name.
    scripts.interpreter.set_global("module");
    lua_settop(L, 0);
    const std::string code = "module.fail(" + std::to_string(state.range(0)) + ")";
    size_t length = 0;
    for (auto _ : state) {
        try {
            scripts.interpreter.run_string(code.c_str());
        } catch (const vko::LuaRuntimeError &e) {
            length = std::string(e.what()).size();
        }
        lua_settop(L, 0);
    }
    state.counters["text_bytes"] = double(length);
}
// The parentheses around fail's recursive call stop Lua from making it a tail call, so each level
// keeps its stack frame: 0 raises the error with one frame of fail on the stack, 20 with 21.
BENCHMARK(BM_RuntimeErrorText)->Arg(0)->Arg(20);

} // namespace

BENCHMARK_MAIN();
