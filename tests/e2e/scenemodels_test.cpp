// A spawned unit reaches its scene model through the executable: the
// moving state, enabling and visibility, graphic groups, animations and
// the model's objects, the unit's and a body's drawing. Units of object
// files come later; the unit here has an empty model, so the names it is
// asked for are unknown and logged.

#include "harness.h"
#include "startuptree.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using vko_e2e::ServerRun;

// Besides filling failure messages, this joined text is what the first test searches for log
// lines, so it does not matter which stream a line went to.
std::string both(const ServerRun &run) { return "stdout:\n" + run.out + "\nstderr:\n" + run.err; }

// The names are checked in one pass and the missing ones counted, so an unbound method shows as a
// number before any call can stop the script. Later calls use names the empty model does not know:
// each must give nil, zero, false or a log line. The final show is reached only if none of them
// raised an error.
const char *const PROGRAM = R"(
local METHODS = {'get_object', 'effect_spawner', 'decal_surface', 'moving', 'set_moving', 'moving_reason',
    'set_enabled', 'set_visible', 'set_visibility', 'visibility', 'activate_graphic_group',
    'set_object_visibility', 'set_shadows_disabled', 'disable_rendering_permanent', 'update_render_templates',
    'anim_play', 'anim_play_to', 'anim_play_loop', 'anim_set_time', 'anim_time', 'anim_stop', 'anim_is_playing',
    'anim_is_playing_to', 'anim_playing_to', 'anim_playing_speed', 'anim_length', 'anim_groups',
    'set_animation_timer', 'set_animations_enabled', 'set_animatable_enabled'}

function init()
    World:load('data/levels/none.xml')
    local u = World:spawn_unit('crate', Vector3(10, 20, 30), Rotation())
    show('unit', u.type_name, u.type_id)
    local missing = {}
    for _, name in ipairs(METHODS) do
        if type(u[name]) ~= 'function' then missing[#missing + 1] = name end
    end
    show('methods', #METHODS, #missing)

    u:set_moving(3)
    show('moving', u:moving(), u:moving_reason())
    u:set_enabled(false)
    u:set_enabled(true)
    u:set_visible(true)
    show('objects', u:get_object('lid'), u:effect_spawner('spark'), u:decal_surface())
    u:set_object_visibility('lid', false)
    u:set_shadows_disabled(true)
    u:update_render_templates()
    u:set_visibility('open', true)
    show('group', u:visibility('open'))
    u:activate_graphic_group('open')

    u:anim_play('lid', 2)
    u:anim_play_loop('lid', 0, 1)
    show('animation', u:anim_time('lid'), u:anim_length('lid'), u:anim_is_playing('lid'), #u:anim_groups())
    u:set_animations_enabled(false)
    u:set_animatable_enabled('arm', false)

    local b = u:add_body('box', 'box', Vector3(10, 10, 10))
    show('body', b.type_name, u:body('box') == b)
    Application:draw(u, 0, 1, 0)
    Application:draw(b, 1, 0, 0)
    Draw:brush():unit(u)
    Draw:brush():body(b)
    u:disable_rendering_permanent()
    show('drawn', 'yes')
end
)";

TEST(SceneModels, AUnitReachesItsSceneModelsStateGroupsAnimationsAndDrawing)
{
    const ServerRun run = vko_e2e::run_boot_program(PROGRAM, {}, {"crate"});
    ASSERT_EQ(run.exit_code, 0) << both(run);
    // Both streams are searched below, while the order of the answers is checked on standard
    // output alone.
    const std::string out = both(run);
    // The 30 is the length of METHODS and has to change with that list; the 0 is the number of
    // names that are not functions. In the body line, true means that looking the new body up by
    // name gives back the same object.
    vko_e2e::expect_in_order(run.out, {
                                          "unit = Unit, userdata: 0x1b630b6f\n",
                                          "methods = 30, 0\n",
                                          "moving = true, not_moving\n", // the last moving test's reason
                                          "objects = nil, nil, nil\n",
                                          "group = false\n",
                                          "animation = 0, 0, false, 0\n",
                                          "body = Body, true\n",
                                          "drawn = yes\n",
                                      });
    // The first three come from setting, asking for and activating the group 'open', one message
    // for each call. The last stops after "in " and so leaves open how the model is described.
    for (const char *logged : {"[SceneModel] Trying to set_visibility on unknown group: open\n",
                               "[SceneModel] Trying to check visibility on unknown group: open\n",
                               "[SceneModel] Trying to activate unknown group: open\n",
                               "[SceneModel] Could not find animation with name lid in "})
        EXPECT_NE(out.find(logged), std::string::npos) << logged << out;
    // The script draws a unit and a body both through Application:draw and through a brush. This
    // text in the output would mean that one of them was not recognised as something to draw.
    EXPECT_EQ(out.find("Don't know how to draw"), std::string::npos) << out;
}

// The sample crate's collision box is marked hidden in its object file: its
// clone stays hidden in every crate, while the crate's look shows. A script
// can show and hide the box as any other object.
const char *const HIDDEN_PROGRAM = R"(
function init()
    World:load('data/levels/none.xml')
    local crates = {World:spawn_unit('crate', Vector3(), Rotation()), World:spawn_unit('crate', Vector3(300, 0, 0), Rotation())}
    for i, u in ipairs(crates) do
        show('crate ' .. i, u:get_object('box'):visibility(), u:get_object('g_box'):visibility(),
             u:get_object('g_lid'):visibility())
    end
    crates[1]:set_object_visibility('box', true)
    show('shown', crates[1]:get_object('box'):visibility(), crates[2]:get_object('box'):visibility())
end
)";

// Two crates are spawned from the same object file, so the check covers a later copy as well as
// the first one built.
TEST(SceneModels, AnObjectMarkedHiddenStaysHiddenInEveryBuiltModel)
{
    vko_e2e::StartupTree server;
    server.add_application_data();
    // HIDDEN_PROGRAM defines init alone, so the part that ends the run is appended to it.
    server.tree.write(vko_e2e::BOOT_PROGRAM,
                      std::string(vko_e2e::SHOW_ANSWERS) + HIDDEN_PROGRAM + vko_e2e::QUIT_AFTER_FIRST_FRAME);
    const ServerRun run = server.run(VKO_SERVER_BINARY, {});
    ASSERT_EQ(run.exit_code, 0) << both(run);
    // The three answers for each crate are box, g_box and g_lid, in that order. The last line
    // shows that visibility belongs to each crate: showing the box in the first leaves it hidden
    // in the second.
    vko_e2e::expect_in_order(run.out, {
                                          "crate 1 = false, true, true\n",
                                          "crate 2 = false, true, true\n",
                                          "shown = true, false\n",
                                      });
}

} // namespace
