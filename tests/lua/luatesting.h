#pragma once

// Helpers of the Lua core tests: compiling in process through the patched
// API, and the layout of a compiled chunk.

#include "lua.h"

#include <cstddef>
#include <string>
#include <vector>

namespace vko_luatest {

struct Compiled {
    int status = 0;      // lua_load's status, or the writer's when loading succeeded
    std::string chunk;   // the written chunk when status is 0
    std::string error;   // Lua's message when loading failed
};

struct CompileOptions {
    bool strip = false;
    bool swap = false;
    lua_NameFilter filter = nullptr;
    int first_line = 1;
};

// lua_load of the whole source in one piece, numbering lines from first_line.
int load(lua_State *L, const std::string &source, const std::string &chunk_name, int first_line);

// Loads the source in a fresh state (lua_load with the first line) and writes
// the main function with the chunk writer (luaU_dump with strip and swap).
Compiled compile(const std::string &source, const std::string &chunk_name,
                 const CompileOptions &options = {});

// A multi-byte value of a compiled chunk: where it stands, how wide it is
// and whether it counts what follows (a list's items, a string's bytes).
struct ChunkField {
    size_t offset;
    size_t size;
    bool count = false;
};

// Walks a chunk written in this machine's byte order and lists every
// multi-byte value in it. Answers false when the chunk does not parse to its
// exact end.
bool chunk_fields(const std::string &chunk, std::vector<ChunkField> &fields);

std::string read_file(const std::string &path);

// Accepts exactly the name "PRODUCTION", as a production compile does.
int production_filter(const char *name);

} // namespace vko_luatest
