// A unit whose object file has a rope: scripts reach the rope through the
// unit, shape it, and a rope keeps its unit moving; refused point lists are
// script errors that leave the rope as it was.

#include "harness.h"
#include "startuptree.h"

#include "tests/support/modelfile.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using vko_e2e::ServerRun;
using vko_e2e::StartupTree;

// The refused lists are judged against the single point set before them. After both refusals (0,
// 100, 0) must still be inside the bounding volume and (5000, 0, 0) outside; had the list of 40000
// points along x been taken, the second would lie within it. 0/0 gives the NaN of the first
// refusal. The pattern in refused() cuts off whatever Lua puts before "[Rope]", so the expected
// text does not depend on script positions, and the "or ''" keeps string.match from failing when
// no error was raised.
const char *const PROGRAM = R"(
local u, r
local frames = 0

-- a script error, which a coroutine catches
local function refused(points)
    local ok, message = coroutine.resume(coroutine.create(function() r:set_control_points(points) end))
    return ok, string.match(message or '', '%[Rope%].*')
end

function init()
    World:load('data/levels/none.xml')
    u = World:spawn_unit('crate', Vector3(), Rotation())
    r = u:get_object('rope')
    show('rope', r.type_name, r.type_id, r:name())
    show('model', Model.type_name, Model.type_id, Model.has_bones(r))
    missing(Rope, 'name set_control_points debug_draw_toggle debug_print_toggle')
    r:set_control_points({Vector3(0, 100, 0)})
    show('not finite', refused({Vector3(0/0, 0, 0)}))
    local many = {}
    for i = 1, 40000 do many[i] = Vector3(i, 0, 0) end
    show('too many', refused(many))
    show('kept', r:inside_bv(Vector3(0, 100, 0)), r:inside_bv(Vector3(5000, 0, 0)))
end

function update()
    frames = frames + 1
    if frames == 10 then
        show('after ten frames', u:moving(), u:moving_reason())
        Application:quit()
    end
end
)";

TEST(Ropes, AUnitsRopeIsShapedByScriptsAndKeepsTheUnitMoving)
{
    StartupTree server;
    server.add_application_data();
    // The files form a chain: the unit names its model, whose path is resolved below data/objects,
    // and that object file names the mesh below models. A changed path has to be changed at both
    // ends.
    server.tree.write("data/units/crate.xml", R"(<unit model="units\props\crate.xml"/>)");
    // The rope is an element beside the mesh, and its name attribute is what get_object('rope')
    // looks up. No number of sides is given here, so the 10 in the expected refusal is not set by
    // this file.
    server.tree.write("data/objects/units/props/crate.xml",
                      R"(<dynamic_object><vesko file="models\crate.vesko" orientation_object="root"/>
                         <rope name="rope" radius="2" material_object_name="box" orientation_object="root"/>
                         </dynamic_object>)");
    server.tree.write("models/crate.vesko", vko::testing::crate_file().bytes());
    server.tree.write(vko_e2e::BOOT_PROGRAM, std::string(vko_e2e::SHOW_ANSWERS) + vko_e2e::MISSING_METHODS +
                                                 PROGRAM + vko_e2e::QUIT_AFTER_FIRST_FRAME);
    const ServerRun run = server.run(VKO_SERVER_BINARY, {});
    ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
    // The order can be checked because init prints all but the last line and update prints that
    // one on its tenth call. Control points are counted from 1 in the messages, as in Lua. The
    // last line shows that the rope alone is reported as the reason why the unit still counts as
    // moving after ten frames.
    vko_e2e::expect_in_order(run.out, {
                                          "rope = Rope, userdata: 0xa3a77296, rope\n",
                                          "model = Model, userdata: 0x62212d88, false\n",
                                          "Rope lacks = 0, \n",
                                          "not finite = false, [Rope] Control point 1 is not finite\n",
                                          "too many = false, [Rope] 40000 control points are too many for 10 sides\n",
                                          "kept = true, false\n",
                                          "after ten frames = true, has_enabled_rope\n",
                                      });
}

// A rope names a material its file's configuration lacks, or none: the unit
// is spawned with both ropes, which have no material.
TEST(Ropes, ARopeWhoseMaterialTheConfigurationLacksIsMadeWithoutOne)
{
    StartupTree server;
    server.add_application_data();
    server.tree.write("data/units/crate.xml", R"(<unit model="units\props\crate.xml"/>)");
    // The configuration holds only "paint", so the rope that asks for "steel" finds nothing, and
    // the other asks with an empty name. These are the two ways for a rope to end up without a
    // material.
    server.tree.write("data/materials/crate.xml", R"(<materials><material name="paint" glossiness="40"/></materials>)");
    server.tree.write("data/objects/units/props/crate.xml",
                      R"(<dynamic_object>
                         <vesko file="models\crate.vesko" orientation_object="root" materials="data\materials\crate.xml"/>
                         <rope name="steel" radius="2" material="steel" material_object_name="box"/>
                         <rope name="plain" radius="2" material="" material_object_name="box"/>
                         </dynamic_object>)");
    server.tree.write("models/crate.vesko", vko::testing::crate_file().bytes());
    // Calling name() directly on each result is part of the check: were either rope not made,
    // get_object would have nothing to call it on, and the script error would keep the 'ropes'
    // line from being printed.
    server.tree.write(vko_e2e::BOOT_PROGRAM, std::string(vko_e2e::SHOW_ANSWERS) + R"(
function init()
    World:load('data/levels/none.xml')
    local u = World:spawn_unit('crate', Vector3(), Rotation())
    show('ropes', u:get_object('steel'):name(), u:get_object('plain'):name())
end
)" + vko_e2e::QUIT_AFTER_FIRST_FRAME);
    const ServerRun run = server.run(VKO_SERVER_BINARY, {"-q"});
    ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
    // Both names stand in one line, so a single search covers the two ropes.
    EXPECT_NE(run.out.find("ropes = steel, plain\n"), std::string::npos) << run.out << run.err;
}

} // namespace
