#pragma once

// What script host tests share: the calling thread as the main thread, the
// log lines of every channel, and the process-wide script memory state put
// back afterwards.

#include "veskox/script/interpreter.h"
#include "veskox/script/scriptmemory.h"
#include "veskox/console/consoleserver.h"
#include "veskox/threads/threadregistry.h"

#include "lauxlib.h"
#include "lua.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

namespace vko::testing {

class ScriptTestEnvironment {
public:
    ScriptTestEnvironment()
    {
        ThreadRegistry::register_thread(MAIN_THREAD);
        ScriptMemory::set_limit(0);
        ScriptMemory::set_heap(nullptr);
        ScriptMemory::take_full_collection_request();
        LuaInterpreter::set_in_garbage_thread(false);
        {
            std::lock_guard<std::mutex> lock(log_mutex());
            log_text().clear();
        }
        _server.set_line_observer(&observe);
    }
    ~ScriptTestEnvironment()
    {
        _server.set_line_observer(nullptr);
        LuaInterpreter::set_gc_clock(nullptr, 0);
        LuaInterpreter::set_in_garbage_thread(false);
        ScriptMemory::set_program_loading(false);
        ScriptMemory::set_limit(0);
        ScriptMemory::set_heap(nullptr);
        ThreadRegistry::unregister_thread(MAIN_THREAD);
    }

    // Every finished line logged since construction, as "CHANNEL|text".
    static std::vector<std::string> lines()
    {
        std::lock_guard<std::mutex> lock(log_mutex());
        std::vector<std::string> result;
        for (const auto &[channel, text] : log_text()) {
            size_t start = 0;
            for (size_t end = text.find('\n'); end != std::string::npos; end = text.find('\n', start)) {
                result.push_back(channel + "|" + text.substr(start, end - start));
                start = end + 1;
            }
        }
        return result;
    }

    static size_t count_lines_starting(const std::string &prefix)
    {
        size_t n = 0;
        for (const std::string &line : lines())
            n += line.rfind(prefix, 0) == 0 ? 1 : 0;
        return n;
    }

private:
    static std::mutex &log_mutex()
    {
        static std::mutex m;
        return m;
    }
    static std::vector<std::pair<std::string, std::string>> &log_text()
    {
        static std::vector<std::pair<std::string, std::string>> t;
        return t;
    }
    static void observe(const std::string &channel, const std::string &piece)
    {
        std::lock_guard<std::mutex> lock(log_mutex());
        for (auto &[c, text] : log_text()) {
            if (c == channel) {
                text += piece;
                return;
            }
        }
        log_text().emplace_back(channel, piece);
    }

    ConsoleServer _server;
};

// The fixture of script host tests.
class ScriptTest : public ::testing::Test {
protected:
    ScriptTestEnvironment environment;
};

// Runs a chunk in the interpreter and answers its first result as text (a
// type name for what is neither string, number nor boolean), leaving the
// stack as it was.
inline std::string run(LuaInterpreter &interpreter, const char *code)
{
    lua_State *L = interpreter.state();
    const int top = lua_gettop(L);
    ScriptPusher results = interpreter.run_string(code);
    std::string first;
    if (results.count() > 0) {
        const int type = lua_type(L, results.first);
        if (type == LUA_TSTRING || type == LUA_TNUMBER)
            first = lua_tostring(L, results.first);
        else if (type == LUA_TBOOLEAN)
            first = lua_toboolean(L, results.first) ? "true" : "false";
        else
            first = lua_typename(L, type);
    }
    lua_settop(L, top);
    return first;
}

// The error a chunk raised in the state, or "none", leaving the stack as it
// was: for script errors a script itself could catch.
inline std::string error_of(lua_State *L, const std::string &code)
{
    const int top = lua_gettop(L);
    std::string error = "none";
    if (luaL_loadstring(L, code.c_str()) != 0 || lua_pcall(L, 0, 0, 0) != 0)
        error = lua_tostring(L, -1);
    lua_settop(L, top);
    return error;
}

// The names in a class table's list field ("__properties",
// "__property_writers"), in their order.
inline std::vector<std::string> class_list(lua_State *L, const char *class_name, const char *field)
{
    std::vector<std::string> names;
    lua_getglobal(L, class_name);
    lua_getfield(L, -1, field);
    for (int i = 1; lua_istable(L, -1); ++i) {
        lua_rawgeti(L, -1, i);
        if (lua_isnil(L, -1)) {
            lua_pop(L, 1);
            break;
        }
        names.push_back(lua_tostring(L, -1));
        lua_pop(L, 1);
    }
    lua_pop(L, 2);
    return names;
}

} // namespace vko::testing
