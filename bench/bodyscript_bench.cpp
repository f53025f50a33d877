// Script reads of a body: a loop of 10^6 calls of Body:position() and of
// Body:velocity() against the same loop calling a bare C function that
// pushes one Vector3, in one interpreter. The aim is to stay within 1.5x of
// the bare function.

#include "physics/body.h"
#include "physics/physics.h"
#include "physics/physicsscene.h"
#include "physics/physicssettings.h"
#include "veskox/scene/object3d.h"
#include "veskox/script/interpreter.h"
#include "veskox/script/scriptvector3.h"
#include "veskox/threads/threadregistry.h"

#include "lua.h"

#include <benchmark/benchmark.h>

#include <memory>
#include <string>

namespace {

// One benchmark iteration is a single call of the Lua function loop(CALLS), so the cost of
// entering it is spread over a million reads.
constexpr int CALLS = 1000000;

// Ignores its argument, the body that "bare(b)" passes. The 1 tells Lua that one result lies on
// the stack.
int bare_vector(lua_State *L)
{
    vko::script::push_vector3(L, vko::Vector3{1.0f, 2.0f, 3.0f});
    return 1;
}

// The text in call is pasted into the loop as a Lua expression. It must yield a value with a field
// x, because the loop ends by returning v.x.
void BM_BodyReads(benchmark::State &state, const char *call)
{
    using ps3_name_collision::Body;
    // The inner block ends before the thread is unregistered, so the scene, the body and the
    // interpreter are all destroyed while it is still registered.
    vko::ThreadRegistry::register_thread(vko::MAIN_THREAD);
    {
        vko::PhysicsSettings settings;
        vko::Physics physics;
        vko::PhysicsScene scene({1e5f, 1e5f, 1e5f}, {-1e5f, -1e5f, -1e5f});
        ps3_name_collision::BodyShapes shapes;
        auto box = std::make_unique<vko::px::BoxShapeDesc>();
        box->dimensions = {0.25f, 0.25f, 0.25f};
        // The list takes a raw pointer, so box stays the owner and has to outlive the body built
        // from shapes.
        shapes.shapes.push_back({box.get(), vko::idstring("box"), true});
        shapes.total_mass = 10.0f;
        vko::Object3D object;
        object.set_local_position({100.0f, 0.0f, 0.0f});
        vko::ScriptVector3 record_the_class;
        Body body(scene, shapes, vko::BodyTemplate(), &object, false);
        body.update_enabled(Body::OWN_BIT, true, false);
        body.set_velocity({10.0f, 0.0f, 0.0f});
        vko::LuaInterpreter interpreter{vko::MAIN_THREAD, true, true, true,
                                        vko::LuaInterpreter::DEFAULT_HEAP_ALLOCATOR};
        lua_State *L = interpreter.state();
        lua_register(L, "bare", &bare_vector);
        body.push(L);
        lua_setglobal(L, "b");
        // With n = 0 the local v would stay nil and v.x would raise an error, so the count must be
        // at least 1.
        interpreter.run_string((std::string("function loop(n) local v for i = 1, n do v = ") + call +
                                " end return v.x end")
                                   .c_str());
        lua_settop(L, 0);
        for (auto _ : state) {
            lua_getglobal(L, "loop");
            lua_pushnumber(L, CALLS);
            interpreter.call(0, 2);
            benchmark::DoNotOptimize(lua_tonumber(L, -1));
            // Empties the stack after each pass, otherwise the results would pile up from one
            // iteration to the next.
            lua_settop(L, 0);
        }
        state.SetItemsProcessed(state.iterations() * CALLS);
    }
    vko::ThreadRegistry::unregister_thread(vko::MAIN_THREAD);
}
BENCHMARK_CAPTURE(BM_BodyReads, bare_c_function, "bare(b)")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_BodyReads, body_position, "b:position()")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_BodyReads, body_velocity, "b:velocity()")->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
