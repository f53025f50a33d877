// Mass units through the server: the global and its class, pool and enable
// types from the unit files and the "mass_unit" settings entry, a file of
// 200 trees loaded with no viewer (the server renders no viewport, so none
// becomes live), and a save that lists its type.

#include "harness.h"
#include "mainentry.h"
#include "startuptree.h"

#include <gtest/gtest.h>

#include <bit>
#include <string>

namespace {

using vko_e2e::ServerRun;
using vko_e2e::StartupTree;

// Writes the low byte first whatever the host's byte order. The braces pick the initializer-list
// constructor, so the string holds exactly four bytes even where some are zero: u32(200) gives C8
// 00 00 00.
std::string u32(uint32_t v) { return std::string{char(v), char(v >> 8), char(v >> 16), char(v >> 24)}; }
// The float's bit pattern goes out unchanged; 1.0f is 0x3F800000 and is written as 00 00 80 3F.
std::string f32(float v) { return u32(std::bit_cast<uint32_t>(v)); }

// 200 trees in a row 30 m apart, in a file of version 3 with a cluster count of 4.
std::string two_hundred_trees()
{
    // The name's terminating zero is added as a string of its own, because appending the literal
    // "tree" stops at its terminator. The header comes to 4 + 4 + 5 + 4 + 4 = 21 bytes.
    std::string bytes = u32(0xABCDEF00) + u32(3) + "tree" + std::string(1, '\0') + u32(4) + u32(200);
    // Seven floats make a record of 28 bytes: x, five zeros and a final 1. x runs from 0 to 199 *
    // 3000 = 597000, so the trees lie far apart on one line.
    for (int i = 0; i < 200; ++i)
        bytes += f32(float(i) * 3000.0f) + f32(0) + f32(0) + f32(0) + f32(0) + f32(0) + f32(1);
    return bytes;
}

// TreeProbe:init appends to trees for each tree that comes up as a real unit, so #trees counts
// spawned units while unit_positions counts records. The table is emptied just before the load,
// after the earlier trees are deleted, so that "loaded" counts what the load itself brought up.
// The scripts read trees as a global at call time, which is why replacing the table works.
const char *const PROGRAM = R"(
TreeProbe = {}
trees = {}
function TreeProbe:init() trees[#trees + 1] = self.unit end
local function live_trees()
    local n = 0
    for _, tree in ipairs(trees) do
        if tree:alive() and tree:enabled() then n = n + 1 end
    end
    return n
end
function init()
    show('manager', class_of(MassUnitManager))
    missing(MassUnitManager, 'spawn_unit can_spawn_unit enabled set_enabled frozen freeze jump save load list ' ..
        'unit_positions unit_rotations pool_spawned_types_loaded delete_all_units delete_units add_external_viewer ' ..
        'remove_external_viewer set_full_physics_simulation set_frequency set_default_frequency clear_frequencies ' ..
        'set_visibility')
    show('can spawn', MassUnitManager:can_spawn_unit('tree'), MassUnitManager:can_spawn_unit('rock'),
        MassUnitManager:can_spawn_unit('crate'))
    show('tree', MassUnitManager:spawn_unit('tree', Vector3(1, 2, 3), Rotation()))
    MassUnitManager:set_enabled(false)
    local real = MassUnitManager:spawn_unit('tree', Vector3(), Rotation())
    show('tree while disabled', real.type_name, real:enabled())
    World:delete_unit(real)
    MassUnitManager:set_enabled(true)
    local rock = MassUnitManager:spawn_unit('rock', Vector3(), Rotation())
    show('rock while the program starts', rock.type_name, rock:enabled())
    MassUnitManager:delete_units('tree')
    trees = {}
    MassUnitManager:load('trees.mu')
    show('loaded', #MassUnitManager:unit_positions('tree'), #trees)
end
frames = 0
function update()
    frames = frames + 1
    if frames == 30 then
        show('after 30 frames', live_trees(), #MassUnitManager:unit_positions('tree'))
        MassUnitManager:save('saved.mu')
        show('list', table.concat(MassUnitManager:list('saved.mu'), ' '))
        Application:quit()
    end
end
function render() end
)";

TEST(MassUnitsThroughTheServer, PoolTypesLoadAsRecordsAndWaitForAViewer)
{
    StartupTree server;
    server.add_application_data();
    // The name "stones" must match the category in rock.xml below, which is how the rock gets the
    // "enable" method. The tree names no category and so does not depend on this entry.
    vko_e2e::write_main_entry(server, "settings", "mass_unit", R"(<mass_unit>
        <type name="stones" level="default" method="enable" in="400" out="600"/>
    </mass_unit>)");
    // The extension's class is looked up by name, so it must match the global table TreeProbe in
    // the boot program.
    server.tree.write("data/units/tree.xml", R"(<unit><extension name="probe" class="TreeProbe"/><mass/></unit>)");
    server.tree.write("data/units/rock.xml", R"(<unit><mass category="stones"/></unit>)");
    // With no mass element the crate is the negative case: can_spawn_unit answers false for it.
    server.tree.write("data/units/crate.xml", "<unit/>");
    server.tree.write("trees.mu", two_hundred_trees());
    // The helpers go in front of PROGRAM, which calls them from init. The first operand is made a
    // std::string because two plain character pointers cannot be added.
    server.tree.write(vko_e2e::BOOT_PROGRAM, std::string(vko_e2e::SHOW_ANSWERS) + vko_e2e::MISSING_METHODS +
                                                 vko_e2e::CLASS_OF + PROGRAM);
    const ServerRun run = server.run(VKO_SERVER_BINARY, {});
    ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
    // "loaded = 200, 4" sets 200 records against 4 spawned units, the file's cluster count. Thirty
    // frames later the records are still 200 and no tree is both alive and enabled. An enabled
    // manager answers nil for a tree but hands back a disabled Unit for the rock.
    vko_e2e::expect_in_order(
        run.out, {
                     "manager = MassUnitManagerInterface, userdata: 0xad116afd, true, add_external_viewer "
                     "can_spawn_unit clear_frequencies delete_all_units delete_units enabled freeze frozen jump list "
                     "load pool_spawned_types_loaded remove_external_viewer save set_default_frequency set_enabled "
                     "set_frequency set_full_physics_simulation set_visibility spawn_unit unit_positions "
                     "unit_rotations\n",
                     "MassUnitManagerInterface lacks = 0, \n",
                     "can spawn = true, true, false\n",
                     "tree = nil\n",
                     "tree while disabled = Unit, true\n",
                     "rock while the program starts = Unit, false\n",
                     "loaded = 200, 4\n",
                     "after 30 frames = 0, 200\n",
                     "list = tree\n",
                 });
    EXPECT_EQ(run.err.find("[MassUnit]"), std::string::npos) << run.err;
}

} // namespace
