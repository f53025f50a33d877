#include "veskox/script/scripthost.h"

#include "veskox/script/protectedcall.h"
#include "veskox/script/scriptmemory.h"
#include "veskox/script/scriptref.h"
#include "veskox/utility/configfile.h"
#include "veskox/utility/debugstream.h"
#include "veskox/memory/heapmanager.h"
#include "veskox/memory/memorylimits.h"
#include "veskox/crash/processorinfo.h"
#include "veskox/threads/threadregistry.h"

#include "lauxlib.h"
#include "lua.h"

namespace vko {

ScriptHost::Settings ScriptHost::Settings::from_settings_file()
{
    if (!MemoryLimits::limits_read.load())
        MemoryLimits::read();
    Settings settings;
    settings.memory_lua_limit_mb = MemoryLimits::lua;
    settings.lua_background_gc = ConfigFile::get_string("lua_background_gc");
    settings.core_count = ProcessorInfo::instance().cores.size();
    return settings;
}

ScriptHost::ScriptHost(const Settings &settings, PublishGlobals publish_globals)
    : _publish_globals(std::move(publish_globals))
{
    set_script_shutdown(false);
    const int64_t megabytes = settings.memory_lua_limit_mb;
    ScriptMemory::set_limit(static_cast<uint64_t>(megabytes < 0 ? -megabytes : megabytes) * 1048576);
    // The limit counts what scripts asked for; the heap also holds the
    // allocator's own bytes of every block (a few per cent for long strings,
    // up to a third for short ones). With room for those, the limit is what
    // stops a script, and running out of the heap stays a true failure.
    // Heaps live as long as the process: a host made again finds its heap.
    HeapBase *heap = HeapManager::find_heap("LuaHeap");
    if (heap == nullptr && settings.memory_lua_limit_mb != 0) {
        const int32_t megabytes = settings.memory_lua_limit_mb;
        const int32_t room = megabytes / 2 + (megabytes > 0 ? 1 : -1);
        heap = create_limited_heap("LuaHeap", megabytes + room, 16, nullptr);
    }
    ScriptMemory::set_heap(heap);
    _main = std::make_unique<LuaInterpreter>(MAIN_THREAD, false, false, true, LuaInterpreter::SCRIPT_HEAP_ALLOCATOR);
    _collector = std::make_unique<BackgroundGarbageCollector>(settings.lua_background_gc, settings.core_count);
}

ScriptHost::~ScriptHost()
{
    _collector.reset();
    set_script_shutdown(true);
    _main.reset();
}

void ScriptHost::take_global_reference()
{
    script::protected_call(_main->state(), [&](lua_State *L) {
        lua_getglobal(L, "Global");
        _global_reference = luaL_ref(L, LUA_REGISTRYINDEX);
    });
}

void ScriptHost::start_program(const RunProgram &run_program)
{
    // A caller that keeps the flag up past the load (the application, until
    // the program's init has run) finds it up still.
    struct Loaded {
        bool was = ScriptMemory::program_loading();
        ~Loaded() { ScriptMemory::set_program_loading(was); }
    } loaded;
    ScriptMemory::set_program_loading(true);

    ScriptMemory::request_full_collection();
    _main->gc_step();

    // "Global" waits in an interpreter on the default heap while the
    // script heap empties. Until the old interpreter goes, a failure leaves
    // it in place as it was.
    std::unique_ptr<LuaInterpreter> temporary;
    LuaInterpreter::set_main(nullptr);
    _main->set_active(false);
    try {
        temporary = std::make_unique<LuaInterpreter>(MAIN_THREAD, true, true, false,
                                                     LuaInterpreter::DEFAULT_HEAP_ALLOCATOR);
        if (_publish_globals)
            _publish_globals(*temporary);
        _main->get_global("Global");
        _main->copy_value(*temporary, true);
        temporary->set_global("Global");
    } catch (...) {
        _main->set_active(true);
        LuaInterpreter::set_main(_main.get());
        throw;
    }

    _global_reference = -2;
    _main.reset();
    INF << "[Lua] Lua reset memory " << ScriptMemory::bytes_in_use() << std::endl;

    try {
        _main = std::make_unique<LuaInterpreter>(MAIN_THREAD, true, true, true, LuaInterpreter::SCRIPT_HEAP_ALLOCATOR);
        if (_publish_globals)
            _publish_globals(*_main);
        temporary->get_global("Global");
        temporary->copy_value(*_main, true);
        _main->set_global("Global");
        take_global_reference();
    } catch (...) {
        // The host always has a main interpreter; this one starts empty.
        if (_main == nullptr)
            _main = std::make_unique<LuaInterpreter>(MAIN_THREAD, true, true, true,
                                                     LuaInterpreter::SCRIPT_HEAP_ALLOCATOR);
        throw;
    }
    temporary.reset();

    run_program(*_main);
    lua_settop(_main->state(), 0);
}

LuaInterpreter::GcStepReport ScriptHost::update() { return _main->gc_step(); }

void ScriptHost::collection_window(const std::function<void()> &flush) { _collector->collect_during(*_main, flush); }

std::unique_ptr<LuaInterpreter> ScriptHost::create_loading_interpreter()
{
    auto loading = std::make_unique<LuaInterpreter>(MAIN_THREAD, true, false, false,
                                                    LuaInterpreter::DEFAULT_HEAP_ALLOCATOR);
    if (_publish_globals)
        _publish_globals(*loading);
    _main->copy_value(*loading, false);
    loading->set_global("arg");
    return loading;
}

} // namespace vko
