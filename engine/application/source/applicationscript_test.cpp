// The Application's script class table, the colour rules of its debug
// drawing, and the texture swap of a material's channel.

#include "application.h"

#include "veskox/device/texture.h"
#include "veskox/render/material.h"
#include "veskox/script/interpreter.h"
#include "veskox/threads/threadregistry.h"
#include "tests/support/errortext.h"
#include "tests/support/scripttesting.h"
#include "tests/support/texturecachescripts.h"

#include "lua.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

// Every method of the class, in the order of its groups.
const char *const APPLICATION_METHODS[] = {
    // program, run mode and identity
    "argv", "exec", "running", "context", "mode", "editor", "debug_build", "bundled", "dedicated_server",
    "using_steam", "no_rendering", "version", "branch", "short_game_name", "long_game_name", "full_game_name", "quit",
    // pause, time and pacing
    "set_pause", "paused", "pause_ai", "set_pause_ai", "time", "reset_timers", "set_fixed_timestep",
    "set_dynamic_timestep", "set_forced_timestep", "cap_framerate", "lock_framerate", "fps", "in_focus", "sleep",
    "brake", "pause_streaming", "unpause_streaming",
    // output and inspection
    "debug", "error", "stack_dump", "stack", "push_debug_scope", "pop_debug_scope", "throw_exception",
    "close_register", "verify_memory", "stats", "reset_profiler", "profile_step", "profile_end_step",
    "profile_start", "profile_stop", "console_command", "console_callback", "write_console", "warn",
    // data, paths and names
    "save_data", "load_data", "base_path", "nice_path", "windows_user_folder", "vista_userfolder_enabled",
    "render_settings_filename", "date", "set_default_letter", "md5_encrypt", "get_usercountry",
    // debug drawing, viewports and render controls
    "draw_line", "draw_line_unpaused", "draw_circle", "draw_sphere", "draw_sphere_unpaused", "draw_cylinder",
    "draw_cone", "draw_rotation", "draw", "create_world_viewport", "create_scene_viewport", "destroy_viewport",
    "create_texture", "set_material_texture", "set_clear_color", "set_brightness", "global_material",
    "screen_resolution", "last_camera_position", "last_camera_rotation", "render", "set_mode", "screenshot",
    "apply_render_settings", "save_render_settings", "autodetect_render_settings", "render_settings_dirty",
    "load_render_templates", "unload_render_templates", "load_shader_config", "unload_shader_config",
    "set_post_processor_effect", "get_post_processor_effect", "get_post_processor_effect_name",
    "reload_post_processor", "load_global_material_manager", "set_scene_layer_setup",
    // sound, system and platform
    "disable_sound", "enable_sound", "restart_sound", "get_system_volume", "set_system_volume", "get_clipboard",
    "set_clipboard", "host_name", "get_sid", "system", "revision", "log", "ews_enabled", "is_showing_system_dialog",
    "display_user_signin_dialog", "display_device_selection_dialog", "display_message_box_dialog",
    "current_storage_device_id", "current_storage_device_total_space", "current_storage_device_free_space",
    "storage_size_required",
};

// Adds nothing to its base; it gives the class table test a suite name of its own.
class ApplicationClassTable : public vko::testing::ScriptTest {};

TEST_F(ApplicationClassTable, CarriesItsIdNameAndEveryMethod)
{
    // The class goes into an interpreter local to this test, and both it and the table are gone
    // when the test ends.
    vko::LuaInterpreter interpreter(vko::MAIN_THREAD, false, false, false,
                                    vko::LuaInterpreter::DEFAULT_HEAP_ALLOCATOR);
    lua_State *L = interpreter.state();
    vko::Application::register_script_class(L);
    lua_getglobal(L, "Application");
    // Asserted rather than expected: lua_getfield on a nil value would raise a Lua error with no
    // protected call around it, which ends the process.
    ASSERT_TRUE(lua_istable(L, -1));
    // Each lua_getfield pushes one value and the lua_pop after its check takes it off, so the
    // class table is back at -1 for the next lookup. A check added without its pop would make the
    // following lookups index the wrong value.
    lua_getfield(L, -1, "type_name");
    EXPECT_STREQ(lua_tostring(L, -1), "Application");
    lua_pop(L, 1);
    lua_getfield(L, -1, "type_id");
    // The id is stored as the pointer value itself, not as a number behind it. The cast goes
    // through uintptr_t because a 64-bit pointer can't be cast straight to 32 bits. A field that
    // is missing or no userdata reads as null, so it compares as 0 and fails.
    EXPECT_EQ(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(lua_touserdata(L, -1))), 0xE498749Fu);
    lua_pop(L, 1);
    for (const char *name : APPLICATION_METHODS) {
        SCOPED_TRACE(name);
        lua_getfield(L, -1, name);
        // An absent name gives nil and a function written in Lua is no C function, so both fail
        // here. The loop goes on after a failure, and the trace tells which names are concerned.
        EXPECT_TRUE(lua_iscfunction(L, -1));
        lua_pop(L, 1);
    }
}

// Channels as floats with the two packed colours expected from them, laid out as 0xAARRGGBB with
// alpha at FF throughout.
struct ColorCase {
    float r, g, b;
    uint32_t clamped;
    uint32_t wrapped;
};

TEST(DebugDrawColor, ClampsForLinesAndKeepsTheLowBitsForShapes)
{
    // Each channel is scaled by 255 and its fraction dropped: 0.5 gives 127.5 and so 7F, 0.25
    // gives 3F, 0.999 gives 254.745 and so FE. Rounding to nearest would give 80, 40 and FF. The
    // two rules differ only outside 0 to 1, which is why the first row has the same colour twice.
    const ColorCase cases[] = {
        {1.0f, 0.0f, 0.5f, 0xFFFF007F, 0xFFFF007F},
        {2.0f, 2.0f, 2.0f, 0xFFFFFFFF, 0xFFFEFEFE},    // 510 keeps 254
        {1.5f, -0.5f, 0.0f, 0xFFFF0000, 0xFF7E8100},   // 382 keeps 126, -127 keeps 129
        {-1.0f, 0.25f, 0.999f, 0xFF003FFE, 0xFF013FFE},  // -255 keeps 1
    };
    for (const ColorCase &c : cases) {
        SCOPED_TRACE(testing::Message() << c.r << ' ' << c.g << ' ' << c.b);
        EXPECT_EQ(vko::clamped_color(c.r, c.g, c.b), c.clamped);
        EXPECT_EQ(vko::wrapped_color(c.r, c.g, c.b), c.wrapped);
    }
}

} // namespace

namespace {

using MaterialTextures = vko::testing::TextureCacheScripts;
using vko::idstring;

// The channel's old texture goes back to the cache and the new one is held
// once; an unknown channel changes nothing.
TEST_F(MaterialTextures, SetMaterialTextureSwapsTheChannelsTexture)
{
    vko::Material material;
    // This retrieval takes the one reference to rock, which the plain pointer assignment below
    // hands to the material's channel.
    vko::Texture *rock = cache.retrieve_texture(idstring("rock"), false, vko::TextureCache::NORMAL);
    material.textures[0] = rock;
    const std::string error = vko::testing::message_of<vko::ErrorWithCStack>([&] {
        vko::Application::set_material_texture(&material, idstring("glow_texture"), idstring("b"), idstring("normal"));
    });
    EXPECT_NE(error.find(" i != -1 [Application::set_material_texture] Texture channel named: glow_texture does not "
                         "exist."),
              std::string::npos)
        << error;
    // Checked before the successful swap, on the same material: the count still at 1 shows that
    // the refused call neither released rock nor took it again.
    EXPECT_EQ(material.textures[0], rock);
    EXPECT_EQ(cache.reference_count(idstring("rock")), 1);

    vko::Application::set_material_texture(&material, idstring("diffuse_texture"), idstring("b"), idstring("cubemap"));
    // With its only reference given back, rock is no longer counted at all: the answer is -1, not
    // 0.
    EXPECT_EQ(cache.reference_count(idstring("rock")), -1);
    EXPECT_EQ(cache.reference_count(idstring("b")), 1);
    // Stops the test here if the channel is empty, as the kind check below goes through the
    // pointer.
    ASSERT_NE(material.textures[0], nullptr);
    EXPECT_EQ(material.textures[0], cache.cached_texture(idstring("b")));
    EXPECT_TRUE(material.textures[0]->is_kind_of(vko::CubicTexture::TYPE_ID));
    // The channel's single reference to b is given back by hand, so the test leaves neither
    // texture held.
    cache.release(material.textures[0]);
}

} // namespace
