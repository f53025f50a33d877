// The unit factory reads a type's object file when a unit of it is first
// spawned; scripts then see the file's material configuration through the
// type's data, and the unit's model is built from the file: its bodies and
// effect surfaces.

#include "harness.h"
#include "startuptree.h"

#include "tests/support/modelfile.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using vko_e2e::ServerRun;
using vko_e2e::StartupTree;

// Both tests write a small data tree, run the server binary over it with a boot program and match
// the printed answers in order. The boot file is joined from three parts: the helpers that define
// show, the test's own script, and the part that quits. The first test follows a type's material
// configuration across a spawn, the second the parts of a built unit and a spawn that fails.
const char *const PROGRAM = R"(
function init()
    local data = UnitDatabase:unit_data('crate')
    show('before', data:material_config())
    World:spawn_unit('crate', Vector3(), Rotation())
    show('after', data:material_config())
    show('other type', UnitDatabase:unit_data('barrel'):material_config())
end
)";

TEST(ObjectFiles, ASpawnReadsTheObjectFileAndItsMaterialConfiguration)
{
    StartupTree server;
    server.add_application_data();
    // The model path uses backslashes and is relative to data/objects: units\props\crate.xml is
    // the file written below as data/objects/units/props/crate.xml. Both types name it, which the
    // last answer of the script depends on.
    server.tree.write("data/units/crate.xml", R"(<unit model="units\props\crate.xml" slot="3"/>)");
    server.tree.write("data/units/barrel.xml", R"(<unit model="units\props\crate.xml"/>)");
    server.tree.write("data/objects/units/props/crate.xml",
                      R"(<dynamic_object><vesko file="models\crate.vesko" orientation_object="root" materials="paints"/>
                         <object name="g_*" shadow_caster="true"/></dynamic_object>)");
    server.tree.write("models/crate.vesko", vko::testing::crate_file().bytes());
    server.tree.write(vko_e2e::BOOT_PROGRAM, std::string(vko_e2e::SHOW_ANSWERS) + PROGRAM +
                                                 vko_e2e::QUIT_AFTER_FIRST_FRAME);
    const ServerRun run = server.run(VKO_SERVER_BINARY, {});
    ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
    // No barrel is spawned, yet its type answers paints, because the crate's spawn read the object
    // file the two types share.
    vko_e2e::expect_in_order(run.out, {"before = \n", "after = paints\n", "other type = paints\n"});
    const std::string both = run.out + run.err;
    // The script does not print what the spawn returned, so the absence of loader messages is the
    // sign that the model loaded.
    EXPECT_EQ(both.find("[SceneModelLoader]"), std::string::npos) << both;
}

const char *const BUILD_PROGRAM = R"(
function init()
    World:load('data/levels/none.xml') -- the level's physics scene takes the bodies
    local u = World:spawn_unit('crate', Vector3(100, 0, 0), Rotation())
    show('bodies', u:num_bodies(), u:body(0).type_name, u:body(0).type_id)
    show('placed', u:position(), u:body(0):position())
    local e = u:effect_surface('e')
    show('surface', e.type_name, e.type_id, u:effect_surface('nope'))
    local kinds = u:get_objects_by_type('effect_surface')
    show('kinds', #kinds, kinds[1] == e, #u:get_objects_by_type('effect_spawner'))
    show('missing', World:spawn_unit('barrel', Vector3(), Rotation()))
end
)";

TEST(ObjectFiles, ASpawnedUnitHasTheBodiesAndSurfacesOfItsFile)
{
    StartupTree server;
    server.add_application_data();
    server.tree.write("data/units/crate.xml", R"(<unit model="crate.xml"/>)");
    // No object file is written for barrel.xml, so the type is known but its model cannot be
    // loaded.
    server.tree.write("data/units/barrel.xml", R"(<unit model="barrel.xml"/>)");
    server.tree.write("data/objects/crate.xml",
                      R"(<dynamic_object><vesko file="models\crate.vesko" orientation_object="root"/>
                         <object name="root"/><body name="crate"><object name="box" collision_type="box"/></body>
                         <effect_surface name="e" effect="dust" object="box"/></dynamic_object>)");
    server.tree.write("models/crate.vesko", vko::testing::crate_file().bytes());
    server.tree.write(vko_e2e::BOOT_PROGRAM, std::string(vko_e2e::SHOW_ANSWERS) + BUILD_PROGRAM +
                                                 vko_e2e::QUIT_AFTER_FIRST_FRAME);
    const ServerRun run = server.run(VKO_SERVER_BINARY, {});
    ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
    // The unit and its body both answer x = 100, so the body was placed with the unit. The surface
    // found by type equals the one found by name, an unknown name gives nil, and a type the file
    // has none of gives an empty list.
    vko_e2e::expect_in_order(run.out, {"bodies = 1, Body, userdata: 0x4a666905\n",
                                       "placed = Vector3(100, 0, 0), Vector3(100, 0, 0)\n",
                                       "surface = EffectSurface, userdata: 0x4d6854f2, nil\n", "kinds = 1, true, 0\n",
                                       "missing = nil\n"});
    const std::string both = run.out + run.err;
    // The failed spawn has to name the file it lacked. The last check tells this failure from that
    // of an unregistered type, which would also leave the script with nil.
    EXPECT_NE(both.find("[SceneModelLoader]Failed loading object with"), std::string::npos) << both;
    EXPECT_NE(both.find("filename: barrel.xml"), std::string::npos) << both;
    EXPECT_EQ(both.find("Unknown unit type"), std::string::npos) << both;
}

} // namespace
