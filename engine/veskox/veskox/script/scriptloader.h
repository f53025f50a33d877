#pragma once

// Scripts reach a state in one way only: as files of the virtual file
// system, loaded as source text or as compiled chunks. Compiled chunks come
// only from the read-only data layers (install tree, bundles); Lua does not
// check them, so one from a writable folder could be anything.

#include "veskox/files/archive.h"

#include <cstddef>
#include <string>

struct lua_State;

namespace vko {

// Compiles the source into a compiled chunk written to the target. With
// production, calls of PRODUCTION are dropped and debug information is
// stripped; with swap the chunk is written in the other byte order.
void compile_script(const std::string &chunk_name, Archive &source, Archive &target, bool production, bool swap);

namespace script {

// The most the chunk reader hands Lua at once.
constexpr size_t CHUNK_READ_BLOCK = 8012;

// Hands Lua the archive's remaining bytes in pieces of at most
// CHUNK_READ_BLOCK. Each load has its own buffer: the main thread and the
// loading thread load at the same time.
class ChunkReader {
public:
    explicit ChunkReader(Archive &archive);
    static const char *read(lua_State *L, void *reader, size_t *size);

private:
    Archive &_archive;
    char _buffer[CHUNK_READ_BLOCK];
};

// Loads and runs the file; its results are left on the stack above the old
// top and their number answered.
int dofile(lua_State *L, const std::string &path);
// Runs "data/lib/" + name (".lua" added) in its compiled form once per state;
// later calls answer the stored result. Leaves the results as dofile.
int require(lua_State *L, const std::string &name);

// The script functions "require" and "dofile".
int script_require(lua_State *L);
int script_dofile(lua_State *L);

} // namespace script

} // namespace vko
