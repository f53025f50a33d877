// Units of the sample tree's types, spawned through the executable into the
// sample level: a crate dropped on the floor falls, comes to rest and
// sleeps; its scene model answers for its objects, groups, animations,
// effect surface and material; disabling it takes its body out of the
// raycasts. Beside the sample's types the tree has a few of its own: a
// crate on a motor hinge, one with textures and one whose object file is
// missing.

#include "harness.h"
#include "startuptree.h"

#include "tests/support/samplecube.h"
#include "tests/support/textureindex.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

namespace {

using vko_e2e::ServerRun;
using vko_e2e::StartupTree;

// Drives spawned units from Lua boot programs inside the real server and checks the lines they
// print and the messages the server logs. SampleTree joins the helper scripts and a test's program
// into the boot file; a test may add more files to the tree before run_server starts the
// executable on it. One program waits over many frames for a crate to fall and rest, the other
// does its work in init and quits after the first frame. A further test needs no server and
// compares the committed cube model with its writer's bytes. Failed checks print both streams.
std::string both(const ServerRun &run) { return "stdout:\n" + run.out + "\nstderr:\n" + run.err; }

// The sample tree with the boot program in place of the sample's own.
struct SampleTree : StartupTree {
    // The tree is complete once constructed, but the server starts only in run_server, so files
    // written to the tree in between are there for the run.
    explicit SampleTree(const std::string &program) : StartupTree(nullptr)
    {
        add_sample();
        // Has to follow add_sample, which brings a boot program of its own; in the other order the
        // sample's would replace the test's. The helpers stand ahead of the program that calls
        // them.
        tree.write(vko_e2e::BOOT_PROGRAM, std::string(vko_e2e::SHOW_ANSWERS) + vko_e2e::MISSING_METHODS + program);
    }
    // A script error ends the run instead of waiting for a fix.
    ServerRun run_server() const { return run(VKO_SERVER_BINARY, {"-q"}, {}, 120); }
};

// The server tests load the committed file while the writer lives in code, so a change to only one
// of them shows here as a byte difference.
TEST(SampleData, TheCubeModelFileIsTheModelFileWritersOwn)
{
    // Binary mode keeps the bytes untouched for the exact comparison. A file that cannot be opened
    // reads as empty and so fails the comparison below.
    std::ifstream in(std::string(VKO_SAMPLE_DATA_DIR) + "/data/models/cube.vesko", std::ios::binary);
    // The extra parentheses round the first iterator are needed: without them the line would
    // declare a function instead of a string.
    const std::string committed((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Run vko_sample_cube when the writer changed.
    EXPECT_EQ(committed, vko::testing::sample_cube_file().bytes());
}

// Frames of 1/60 s each, so that a frame is a physics step. The crate falls
// from 3 m; at frame 10 it is on its way, and it is asked about its rest
// once the moving test has let it go.
const char *const DROP_PROGRAM = R"(
local function hit_unit(from, to)
    local hit = World:raycast('ray', from, to)
    if hit == nil then return 'nothing' end
    if hit.unit == crate then return 'crate' end
    if hit.unit == floor then return 'floor' end
    return 'something else'
end
local function names(objects)
    local out = {}
    for i, object in ipairs(objects) do out[i] = object:name() end
    return table.concat(out, ' ')
end

frame = 0
function init()
    World:load('data/levels/sample.xml')
    Application:set_forced_timestep(1 / 60)
    floor = World:spawn_unit('floor', Vector3(0, 0, 0), Rotation())
    crate = World:spawn_unit('crate', Vector3(0, 0, 300), Rotation())
    show('spawned', floor.type_name, crate.type_name, crate:num_bodies())
    local body = crate:body(0)
    show('body', body.type_name, body.type_id)
    local surface = crate:effect_surface('e')
    show('effect surface', surface.type_name, surface.type_id, crate:effect_surface('nope'))
    local m = crate:material('m')
    local c = m:diffuse_color()
    show('material', m:name(), string.format('%.2f, %d %d %d %d', m:glossiness(), c.x, c.y, c.z, m:diffuse_color_alpha()))
    show('config', crate:material_config(), crate:has_material_assigned('m'), crate:has_material_assigned('paint'))
    show('g_*', names(crate:get_objects('g_*')))
    show('*', names(crate:get_objects('*')))
    show('models', #crate:get_objects_by_type('model'), #crate:get_objects_by_type('effect_surface'))
    show('groups', crate:visibility('look'))
    crate:set_visibility('look', false)
    show('hidden', crate:visibility('look'))
    crate:set_visibility('look', true)
    crate:activate_graphic_group('look')
    show('animations', table.concat(crate:anim_groups(), '|'), crate:anim_length('lid'), crate:anim_is_playing('lid'))
    crate:anim_play('lid')
    crate:anim_stop('lid')
    Application:draw(crate, 1, 0, 0)
    Draw:brush():unit(crate)
end

local resting = false
function update()
    frame = frame + 1
    local body = crate:body(0)
    local z = body:position().z
    if frame == 10 then
        show('falling', crate:moving(), z < 290 and z > 100, crate:velocity().z < 0, body:active())
    end
    if frame > 60 and not resting and not crate:moving() then
        resting = true
        show('at rest', crate:moving(), crate:moving_reason(), body:active(), z > -5 and z < 15,
             crate:velocity():length() < 1, (crate:position() - body:position()):length() < 0.01)
        local above, below = Vector3(0, 0, 500), Vector3(0, 0, -500)
        show('ray', hit_unit(above, below))
        crate:set_enabled(false)
        show('disabled', hit_unit(above, below))
        crate:set_enabled(true)
        show('enabled', hit_unit(above, below))
        Application:quit()
    end
    if frame == 1200 then
        show('still moving', crate:moving_reason(), z, body:active())
        Application:quit()
    end
end
function render() end
)";

// The program passes through two states, falling at frame 10 and at rest after frame 60. Ten
// frames are 1/6 s, in which a free fall under Earth's gravity covers about 14 cm, enough to bring
// the crate from 300 to below the 290 asked for. The rest is not tied to a frame: the script polls
// moving() and does its raycasts once, when it turns false.
TEST(SpawnedUnits, ACrateDroppedOnTheFloorFallsSleepsAndAnswersForItsSceneModel)
{
    // The temporary tree lives until the end of this statement, so its files last as long as the
    // server runs; the result holds its own copy of the output.
    const ServerRun run = SampleTree(DROP_PROGRAM).run_server();
    ASSERT_EQ(run.exit_code, 0) << both(run);
    // The order matters, since the same ray is cast three times. It runs from z 500 down to -500
    // and meets the crate first, then the floor while the crate is disabled, then the crate again,
    // which shows that enabling puts the body back.
    vko_e2e::expect_in_order(run.out, {
                                          "spawned = Unit, Unit, 1\n",
                                          "body = Body, userdata: 0x4a666905\n",
                                          "effect surface = EffectSurface, userdata: 0x4d6854f2, nil\n",
                                          // ff8000 and glossiness 35, as the material file says
                                          "material = m, 0.35, 255 128 0 255\n",
                                          "config = data\\materials\\crate.xml, true, false\n",
                                          "g_* = g_box g_lid\n",
                                          "* = box g_box g_lid root\n",
                                          "models = 3, 1\n",
                                          "groups = true\n",
                                          "hidden = false\n",
                                          "animations = |lid, 0, false\n", // the default group first
                                          "falling = true, true, true, true\n",
                                          "at rest = false, not_moving, false, true, true, true\n",
                                          "ray = crate\n",
                                          "disabled = floor\n",
                                          "enabled = crate\n",
                                      });
    const std::string all = both(run);
    // Printed at frame 1200, after 20 s of simulated time, when the crate never came to rest. That
    // branch quits as well, so the exit code alone would not tell the two endings apart.
    EXPECT_EQ(run.out.find("still moving"), std::string::npos) << all;
    // Covers the two draw calls at the end of init, which print no answer of their own.
    EXPECT_EQ(all.find("Don't know how to draw"), std::string::npos) << all;
    // The tree has no sound configuration, so the line about that is expected and taken out before
    // looking for errors.
    EXPECT_EQ(vko_e2e::without_line(run.err, vko_e2e::NO_SOUND_CONFIGURATION_LINE).find("ERR\t"), std::string::npos)
        << all;
    EXPECT_EQ(all.find("[SceneModel]"), std::string::npos) << all;
}

// One string of names parted by spaces, so each piece but the last must end in a space or two
// names would run together. The script hands it to missing() along with the unit's metatable.
const char *const UNIT_METHODS = "configure_constraint remove_constraint has_constraint constraint_type velocity "
                                 "material has_material_assigned set_material_config material_config get_objects "
                                 "get_objects_by_type effect_surface used_texture_names used_texture_categories "
                                 "used_texture_checker used_texture_atlases";

// The crate on a motor hinge to the world and the painted crate have the
// sample crate's model; the painted one's material file gives it textures,
// one of them in two channels.
const char *const METHODS_PROGRAM = R"(
local function sorted(list)
    local out = {}
    for i, name in ipairs(list) do out[i] = tostring(name) end
    table.sort(out)
    return table.concat(out, ' ')
end

function init()
    World:load('data/levels/sample.xml')
    local hinged = World:spawn_unit('hinged_crate', Vector3(0, 0, 100), Rotation())
    missing(getmetatable(hinged), UNIT_METHODS)
    show('constraint', hinged:has_constraint('spin'), hinged:constraint_type('spin'), hinged:has_constraint('nope'),
         hinged:constraint_type('nope'))
    hinged:configure_constraint('spin', 'target_velocity', 5)
    hinged:remove_constraint('spin')
    show('removed', hinged:has_constraint('spin'), hinged:constraint_type('spin'))
    show('velocity', hinged:velocity():length())

    local painted = World:spawn_unit('painted_crate', Vector3(500, 0, 100), Rotation())
    show('painted', painted:material_config(), string.format('%.2f', painted:material('m'):glossiness()))
    show('names', sorted(painted:used_texture_names()))
    show('categories', sorted(painted:used_texture_categories()))
    show('checker', sorted(painted:used_texture_checker()))
    show('atlases', sorted(painted:used_texture_atlases()))
    show('by type', #painted:get_objects_by_type('material'), #painted:get_objects_by_type('foo'))
    painted:set_material_config('data\\materials\\crate.xml')
    show('switched', painted:material_config(), string.format('%.2f', painted:material('m'):glossiness()),
         #painted:used_texture_names())

    show('lost', World:spawn_unit('lost_crate', Vector3(), Rotation()))
end
)";

// The script reaches the constraint by the name "spin" and reads its element name, motor_hinge,
// back as the type. Renaming either here changes the expected answers.
const char *const HINGED_CRATE = R"(<dynamic_object>
    <vesko file="data\models\cube.vesko" orientation_object="root" materials="data\materials\crate.xml"/>
    <object name="root"/>
    <body name="crate" template="crate"><object name="box" collision_type="box"/></body>
    <constraints>
        <motor_hinge name="spin" body_a="crate" body_b="@world" pivot="vector:0 0 50" axis="vector:0 0 1"
                     max_force="100" target_velocity="1"/>
    </constraints>
</dynamic_object>)";

// Differs from the hinged crate in its material file and has no constraint, so the texture answers
// come from painted.xml.
const char *const PAINTED_CRATE = R"(<dynamic_object>
    <vesko file="data\models\cube.vesko" orientation_object="root" materials="data\materials\painted.xml"/>
    <object name="root"/>
    <body name="crate" template="crate"><object name="box" collision_type="box"/></body>
    <object name="g_*"/>
</dynamic_object>)";

// Three channels name two files, and the expected list has crate_d once, so a texture used twice
// is reported once. The glossiness of 50 is read back as 0.50 and differs from the 0.35 of
// crate.xml, which lets the script see which file is in force before and after the switch.
const char *const PAINT = R"(<materials>
    <material name="m" glossiness="50">
        <diffuse_texture file="crate_d"/>
        <bump_normal_texture file="crate_n"/>
        <self_illumination_texture file="crate_d"/>
    </material>
</materials>)";

TEST(SpawnedUnits, TheUnitsConstraintMaterialObjectAndTextureMethodsEachTakeTheirMainPath)
{
    // The list becomes a Lua global set on the line before the program. It is put between single
    // quotes, so no name in it may contain one.
    SampleTree server("UNIT_METHODS = '" + std::string(UNIT_METHODS) + "'\n" + METHODS_PROGRAM +
                      vko_e2e::QUIT_AFTER_FIRST_FRAME);
    // A unit type takes two files: this one, whose name is the type given to spawn_unit, and the
    // object file its model attribute names, found under data/objects.
    server.tree.write("data/units/hinged_crate.xml", R"(<unit model="units\test\hinged_crate.xml"/>)");
    server.tree.write("data/objects/units/test/hinged_crate.xml", HINGED_CRATE);
    server.tree.write("data/units/painted_crate.xml", R"(<unit model="units\test\painted_crate.xml"/>)");
    server.tree.write("data/objects/units/test/painted_crate.xml", PAINTED_CRATE);
    server.tree.write("data/materials/painted.xml", PAINT);
    // Only the first of the two files is written for this type. The spawn is expected to give nil
    // and log the failure while the script carries on.
    server.tree.write("data/units/lost_crate.xml", R"(<unit model="units\test\lost_crate.xml"/>)");
    server.tree.write("db/info.xml", vko::testing::TEXTURE_INDEX_INFO);
    // The index has to list the names used in the painted material, and each of them gets a file
    // below; a texture added there must be added in both places.
    server.tree.write("compiled/win32/index.bdb", vko::testing::texture_index({"crate_d", "crate_n"}));
    for (const char *texture : {"crate_d", "crate_n"})
        server.tree.write(vko::testing::texture_path(texture), "pixels");
    const ServerRun run = server.run_server();
    ASSERT_EQ(run.exit_code, 0) << both(run);
    // "Unit lacks = 0" means that every listed method exists. The velocity is 0 because init reads
    // it before a frame has passed. After the switch to crate.xml the texture count drops from two
    // to 0, so nothing of the painted material is left in the answer.
    vko_e2e::expect_in_order(run.out, {
                                          "Unit lacks = 0, \n",
                                          "constraint = true, motor_hinge, false, \n",
                                          "removed = false, \n",
                                          "velocity = 0\n",
                                          "painted = data\\materials\\painted.xml, 0.50\n",
                                          "names = crate_d crate_n\n",
                                          "categories = crate_d crate_n\n",
                                          "checker = crate_d crate_n\n",
                                          "atlases = crate_d crate_n\n",
                                          "by type = 3, 0\n",
                                          "switched = data\\materials\\crate.xml, 0.35, 0\n",
                                          "lost = nil\n",
                                      });
    const std::string all = both(run);
    // The first message belongs to the query for type 'foo', which still returns an empty list;
    // the other two belong to lost_crate. Both streams are searched, so it does not matter which
    // one carries them.
    for (const char *logged : {"[SceneModel::script_objects_by_type] Unknown type: foo",
                               "[SceneModelLoader]Failed loading object with", "filename: "})
        EXPECT_NE(all.find(logged), std::string::npos) << logged << all;
    // Asking has_constraint and constraint_type about 'nope', or about 'spin' once removed, must
    // answer without logging. Only the existing constraint is configured and removed.
    EXPECT_EQ(all.find("[SceneModel] Constraint not found"), std::string::npos) << all;
    EXPECT_EQ(all.find("[TextureCache]"), std::string::npos) << all;
}

} // namespace
