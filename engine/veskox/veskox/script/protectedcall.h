#pragma once

// The one boundary between engine code and Lua. Everything the engine asks of
// a state that may run script code or raise a Lua error goes through here, in
// a protected call: Lua restores its state first, then the failure leaves as
// an engine error. A Lua error becomes LuaRuntimeError (LuaCompileError when
// loading), a memory error the out-of-memory error of the allocator that
// failed, and an engine exception that crossed Lua frames is raised again as
// itself, even when a coroutine or the parser caught it on the way.

#include <cstddef>
#include <cstdint>
#include <utility>

struct lua_State;

namespace vko::script {

// Prepares a state for the boundary: the panic function, the hook that
// keeps engine exceptions Lua catches, and the trampoline that protected
// bodies with arguments run in. Runs protected itself.
void prepare_state(lua_State *L);

// Runs body(L) protected. With arguments, the top nargs values move into the
// body's frame (indices 1..nargs); the body returns how many values from its
// top are its results, and nresults of them (LUA_MULTRET: all) are left on
// the caller's stack. Without, the body works in a fresh frame and leaves
// nothing behind.
using BodyFunction = int (*)(void *context, lua_State *L);
void protected_call(lua_State *L, BodyFunction body, void *context);
void protected_call(lua_State *L, int nargs, int nresults, BodyFunction body, void *context);

template <class F> void protected_call(lua_State *L, F &&body)
{
    protected_call(
        L, [](void *f, lua_State *state) -> int { (*static_cast<F *>(f))(state); return 0; },
        static_cast<void *>(&body));
}

template <class F> void protected_call(lua_State *L, int nargs, int nresults, F &&body)
{
    protected_call(
        L, nargs, nresults, [](void *f, lua_State *state) -> int { return (*static_cast<F *>(f))(state); },
        static_cast<void *>(&body));
}

// Calls the function below the top nargs values; nresults as lua_pcall.
void call(lua_State *L, int nargs, int nresults);

// Compiles source text into a function left on top of the stack. Compiled
// chunks are refused: they load only from the read-only data layers.
void load_source(lua_State *L, const char *text, size_t length, const char *chunk_name);

// Loads a chunk that the reader hands over piece by piece into a function
// left on top of the stack; lines count from 1. The caller decides whether a
// compiled chunk may come through the reader.
using ChunkReadFunction = const char *(*)(lua_State *L, void *data, size_t *size);
void load_chunk(lua_State *L, ChunkReadFunction reader, void *data, const char *chunk_name);

// True when the text is a compiled chunk (Lua tells them by the first byte).
bool is_compiled_chunk(const char *text, size_t length);

// The allocators call this when a heap they rely on could not give a block:
// the memory error that Lua raises for it leaves the boundary as
// OOMException with this text and size instead of as a script error. With
// collect set, the boundary first runs a full collection in the state.
void note_out_of_memory(const char *text, size_t requested, bool collect = false) noexcept;

} // namespace vko::script
