#include "veskox/script/scriptloader.h"

#include "tests/support/scriptfiles.h"
#include "veskox/script/luaerror.h"

#include "lua.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using vko::testing::run;

class ScriptLoading : public vko::testing::ScriptFilesTest {
protected:
    ScriptLoading()
    {
        for (const char *module : {"util", "silent", "falsy", "failing", "recursive"})
            compile(std::string("data/lib/") + module + ".lua");
    }

    // What the code raises: the type's name and its text.
    std::pair<std::string, std::string> failure(const char *code)
    {
        try {
            run(main(), code);
        } catch (const vko::LuaCompileError &e) {
            return {"compile", e.what()};
        } catch (const vko::LuaRuntimeError &e) {
            return {"runtime", e.what()};
        }
        return {"none", ""};
    }
};

TEST_F(ScriptLoading, RequireRunsTheCompiledModuleOncePerState)
{
    EXPECT_EQ(run(main(), "local a = require 'util'\n"
                          "local b = require 'util.lua'\n"
                          "return tostring(a == b) .. ' ' .. a.twice(21) .. ' ' .. util_runs"),
              "true 42 1");
    // One entry, under the system path of the source's name.
    EXPECT_EQ(run(main(), "local n = 0\n"
                          "for key in pairs(package.loaded) do\n"
                          "  if key:find('util') then n = n + 1 end\n"
                          "end\n"
                          "return n"),
              "1");

    // Nothing or false stores true; the second require answers the store.
    EXPECT_EQ(run(main(), "local first, second = require 'falsy'\n"
                          "return tostring(first) .. ' ' .. second .. ' ' .. tostring(require 'falsy')"),
              "false second true");
    // The first require hands on what the chunk returned: here nothing.
    EXPECT_EQ(run(main(), "return select('#', require 'silent') .. tostring(require 'silent') .. silent_runs"),
              "0true1");
    // Required again while it loads: true.
    EXPECT_EQ(run(main(), "return tostring(require('recursive').inner)"), "true");

    // The engine's own entry leaves the results on the stack.
    lua_State *L = main().state();
    const int top = lua_gettop(L);
    const vko::ScriptPusher results = main().require("util");
    EXPECT_EQ(results.count(), 1);
    EXPECT_TRUE(lua_istable(L, results.first));
    lua_settop(L, top);
}

TEST_F(ScriptLoading, FailuresGiveTheLoadersTexts)
{
    struct Case {
        const char *code;
        const char *kind;
        const char *text;  // the whole text, or its start when it ends in '*'
    };
    const Case cases[] = {
        {"dofile('data/missing.lua')", "compile", "[Lua] Cannot load file data/missing.lua"},
        {"dofile('data/lib/empty.lua')", "compile", "[Lua] Empty lua file data/lib/empty.lua"},
        // A module loads only in its compiled form, whatever text is there.
        {"require 'empty'", "compile", "[Lua] Cannot load file compiled/win32/data/lib/empty.luc"},
        {"require 'nowhere.lua'", "compile", "[Lua] Cannot load file compiled/win32/data/lib/nowhere.luc"},
        {"dofile('data/broken.lua')", "compile", "[string \"data/broken.lua\"]:2: '<name>' expected near '='"},
        // Out of the mounted roots, however it is spelt.
        {"dofile('../../../../../../etc/passwd')", "compile", "[Lua] Cannot load file ../../../../../../etc/passwd"},
        {"dofile('data/lib/../../../scripts/data/main.lua')", "compile",
         "[Lua] Cannot load file data/lib/../../../scripts/data/main.lua"},
        {"require '../../../../../x'", "compile",
         "[Lua] Cannot load file compiled/win32/data/lib/../../../../../x.luc"},
        {"dofile()", "runtime", "(string):1: bad argument #1 to 'dofile' (string expected, got no value)*"},
        {"require({})", "runtime", "(string):1: bad argument #1 to 'require' (string expected, got table)*"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.code);
        const auto [kind, text] = failure(c.code);
        EXPECT_EQ(kind, c.kind);
        const std::string expected = c.text;
        if (expected.back() == '*')
            EXPECT_EQ(text.rfind(expected.substr(0, expected.size() - 1), 0), 0u) << text;
        else
            EXPECT_EQ(text, expected);
    }
    // A failed require leaves the module marked as loaded.
    EXPECT_EQ(run(main(), "return tostring(require 'empty')"), "true");
    // ".." that stays inside the roots is fine.
    EXPECT_EQ(run(main(), "return dofile('data/lib/../lib/util.lua').twice(2)"), "4");
}

TEST_F(ScriptLoading, NestedRuntimeErrorCarriesExcerptAndScriptStack)
{
    try {
        main().dofile("data/main.lua");
        FAIL() << "no error";
    } catch (const vko::LuaRuntimeError &e) {
        EXPECT_EQ(std::string(e.what()),
                  "[string \"data/lib/failing.lua\"]:4: attempt to index field 'missing' (a nil value)\n\n"
                  "local function inner(t)\n"
                  "    return t.missing.field\n"
                  "end\n"
                  "\n\nSCRIPT STACK\n\n"
                  "inner() data/lib/failing.lua:4\n"
                  "outer() data/lib/failing.lua:8\n"
                  "data/main.lua:2\n");
    }
    EXPECT_EQ(lua_gettop(main().state()), 0);
    EXPECT_EQ(run(main(), "return 'still running'"), "still running");
}

TEST_F(ScriptLoading, FilesAroundTheReadBlockLoadWhole)
{
    const size_t block = vko::script::CHUNK_READ_BLOCK;
    for (size_t size : {size_t(1), block - 1, block, block + 1, 2 * block, 2 * block + 1}) {
        SCOPED_TRACE(size);
        // "return #'xxx…x'" of exactly that size; the answer is the string's length.
        const std::string head = "return #'";
        const std::string text = size < head.size() + 1 ? "return 7" : head + std::string(size - head.size() - 1, 'x') + "'";
        const std::string file = "data/size" + std::to_string(size) + ".lua";
        user.write(file, text.substr(0, size));
        const std::string expected = size < head.size() + 1 ? "7" : std::to_string(size - head.size() - 1);
        if (text.size() == size) {
            EXPECT_EQ(run(main(), ("return dofile('" + file + "')").c_str()), expected);
        }

        // The pieces Lua gets: one per started block.
        vko::Archive archive = vko::testing::file_archive(text, "piece");
        vko::script::ChunkReader reader(archive);
        std::string joined;
        size_t pieces = 0;
        size_t n = 0;
        while (const char *piece = vko::script::ChunkReader::read(nullptr, &reader, &n)) {
            ++pieces;
            EXPECT_LE(n, block);
            joined.append(piece, n);
        }
        EXPECT_EQ(joined, text);
        EXPECT_EQ(pieces, (text.size() + block - 1) / block);
    }

    // A compiled module bigger than two blocks.
    const std::string big = "return #'" + std::string(3 * block, 'y') + "'";
    const std::string chunk = vko::testing::compile_text(big, "data/lib/big.lua");
    ASSERT_GT(chunk.size(), 2 * block);
    install_compiled("data/lib/big.lua", chunk);
    EXPECT_EQ(run(main(), "return require 'big'"), std::to_string(3 * block));
}

TEST_F(ScriptLoading, CompiledChunksLoadOnlyFromReadOnlyLayers)
{
    const std::string chunk = vko::testing::compile_text("return 'from the user folder'", "data/lib/util.lua");
    user.write("data/user.luc", chunk);
    EXPECT_EQ(failure("dofile('data/user.luc')"),
              std::make_pair(std::string("compile"),
                             std::string("[Lua] Compiled chunks load only from read-only data: data/user.luc")));
    // Text from the user folder is fine.
    user.write("data/user.lua", "return 'text'");
    EXPECT_EQ(run(main(), "return dofile('data/user.lua')"), "text");
    // Through a read-only reference the file is still the user folder's.
    auto *user_folder = new vko::DiskFileSystem(user.path());
    root().mount("/user/", user_folder, 50, vko::PriorityFileSystem::SEARCH_LIST, true);
    root().mount("/mirror/", new vko::VFSReferenceFileSystem(user_folder, "data/"), 50,
                 vko::PriorityFileSystem::SEARCH_LIST, true);
    EXPECT_EQ(failure("dofile('mirror/user.luc')").first, "compile");
    user_folder->set_read_only(true);
    EXPECT_EQ(run(main(), "return dofile('mirror/user.luc')"), "from the user folder");
    // A compiled module in the user folder hides the installed one: refused.
    user.write("compiled/win32/data/lib/util.luc", chunk);
    EXPECT_EQ(failure("require 'util'").first, "compile");
}

TEST_F(ScriptLoading, CompilerOptions)
{
    // Production drops PRODUCTION calls with their arguments and strips.
    const std::string with_call = "local a = 1 PRODUCTION(f(')', g(2))) return a";
    const std::string without = "local a = 1 return a";
    EXPECT_EQ(vko::testing::compile_text(with_call, "x.lua", true), vko::testing::compile_text(without, "y.lua", true));
    EXPECT_NE(vko::testing::compile_text(with_call, "x.lua", false), vko::testing::compile_text(without, "x.lua", false));
    // An assignment to the name and a longer name stay.
    EXPECT_NE(vko::testing::compile_text("PRODUCTION = 1 PRODUCTIONS(1)", "x.lua", true),
              vko::testing::compile_text("", "x.lua", true));

    // The other byte order: flag 0 and refused here.
    const std::string swapped = vko::testing::compile_text("return 1", "data/lib/swapped.lua", false, true);
    ASSERT_GT(swapped.size(), 6u);
    EXPECT_EQ(swapped[6], 0);
    install_compiled("data/lib/swapped.lua", swapped);
    EXPECT_EQ(failure("require 'swapped'").first, "compile");

    // A compile error is the compiler's error.
    EXPECT_THROW(vko::testing::compile_text("return +", "bad.lua"), vko::LuaCompileError);
}

TEST_F(ScriptLoading, DamagedCompiledChunksEndInTheLoadersError)
{
    const std::string chunk = vko::testing::compile_text("local t = {1, 2, 'three'} return #t", "=damaged");
    const std::pair<const char *, std::string> cases[] = {
        {"cut", chunk.substr(0, chunk.size() / 2)},
        {"claims", chunk.substr(0, 12) + std::string("\0\0\0\x90", 4) + "x"},  // a 2.4 GB string
    };
    for (const auto &[name, bytes] : cases) {
        SCOPED_TRACE(name);
        install_compiled(std::string("data/lib/") + name + ".lua", bytes);
        const auto [kind, text] = failure((std::string("require '") + name + "'").c_str());
        EXPECT_EQ(kind, "compile");
        EXPECT_EQ(text, std::string("compiled/win32/data/lib/") + name +
                            ".luc: unexpected end in precompiled chunk");
    }
}

} // namespace
