// A spawned unit's own script methods through the executable: its name,
// pose, editor id, enabled flag, bodies, extensions (and callbacks on a
// table or a userdata that looks names up) and network state.

#include "harness.h"
#include "startuptree.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using vko_e2e::ServerRun;
using vko_e2e::StartupTree;

// Spawns one unit and works through its script methods, printing each answer as it goes. The calls
// build on each other: the pose is read before and after the move, and the id and enabled flag are
// read after being set. The test then matches the lines in order and looks for one log message.
const char *const PROGRAM = R"(
function init()
    local u = World:spawn_unit('crate', Vector3(10, 20, 30), Rotation())
    show('name', u:name(), u:slot(), u:editor_id())
    show('pose', u:position(), u:local_position())
    u:set_local_position(Vector3(1, 2, 3))
    show('moved', u:position())
    u:set_editor_id(42)
    u:set_enabled(false)
    show('changed', u:editor_id(), u:enabled())
    show('bodies', u:num_bodies(), u:num_phantoms(), u:body(0), u:phantom_by_index(0))
    show('extension', u:push_extension('damage'))
    show('callback', u:call_extension_callback(nil, nil, 'hit', 1))
    local target = {}
    function target:hit(a) return 'table ' .. a end
    local proxy = newproxy(true)
    getmetatable(proxy).__index = {hit = function(self, a) return 'proxy ' .. a end}
    show('objects', u:call_extension_callback(nil, target, 'hit', 2), u:call_extension_callback(nil, proxy, 'hit', 3))
    Network:detach_unit(u)
    show('detached', u:alive())
end
)";

TEST(UnitScripts, TheBootProgramReadsAndChangesASpawnedUnit)
{
    StartupTree server(R"(<context><units base="data\units"/></context>)");
    server.add_application_data();
    server.tree.write("data/units/crate.xml", "<unit/>"); // no object file: the model is an empty one
    server.tree.write(vko_e2e::BOOT_PROGRAM, std::string(vko_e2e::SHOW_ANSWERS) + PROGRAM +
                                                 vko_e2e::QUIT_AFTER_FIRST_FRAME);
    const ServerRun run = server.run(VKO_SERVER_BINARY, {});
    ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
    // An empty model has no bodies or phantoms, so index 0 is already past the end and answers
    // nil. The callbacks get the object itself as self, so the 2 and 3 arrive as the argument a.
    // Detaching the unit from the network must leave it alive.
    vko_e2e::expect_in_order(run.out, {
        "name = crate, 0, -1\n",
        "pose = Vector3(10, 20, 30), Vector3(10, 20, 30)\n",
        "moved = Vector3(1, 2, 3)\n",
        "changed = 42, false\n",
        "bodies = 0, 0, nil, nil\n",
        "extension = nil\n",
        "callback = nil\n",
        "objects = table 2, proxy 3\n",
        "detached = true\n",
    });
    // Only the first callback lacks both an extension name and an object. The two later ones also
    // pass nil as the extension but do give an object, so a second message would mean that those
    // are refused as well.
    EXPECT_EQ(vko_e2e::count(run.out + run.err,
                             "[Unit] Trying to call hit callback with neither extension name nor object.\n"),
              1u)
        << run.out << run.err;
}

} // namespace
