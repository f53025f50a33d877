// The Application as the scripts see it: one object with the methods that
// steer the run, print and inspect, reach the process and keep values. On
// the server many of them have nothing to act on; they take their
// arguments and give fixed answers so that game scripts run unchanged.

#include "application.h"

#include "physics/body.h"
#include "render/applicationviewport.h"
#include "render/draw.h"
#include "render/frameoverlay.h"
#include "render/nilrenderinterface.h"
#include "scene/scenemodel.h"
#include "scene/scriptabletexture.h"
#include "scene/texturecache.h"
#include "settings/appenv.h"
#include "settings/context.h"
#include "utility/scriptprint.h"
#include "utility/shareddata.h"
#include "world/unit.h"

#include "openal/device.h"
#include "openal/emptyworld.h"

#include "veskox/console/consoleserver.h"
#include "veskox/fonts/font.h"
#include "veskox/math/oobb.h"
#include "veskox/render/lineobject3d.h"
#include "veskox/render/material.h"
#include "veskox/render/statstext.h"
#include "veskox/scene/object3d.h"
#include "veskox/script/luadebugger.h"
#include "veskox/script/scriptgquat.h"
#include "veskox/script/scriptvector3.h"
#include "veskox/script/var.h"
#include "veskox/script/variant.h"
#include "veskox/streaming/filerequestmanager.h"
#include "veskox/streaming/linearfilemanager.h"
#include "veskox/time/timermanager.h"
#include "veskox/utility/debugstream.h"
#include "veskox/utility/md5.h"
#include "veskox/utility/path.h"
#include "veskox/utility/process.h"
#include "veskox/vesko.h"

#include "platform/process.h"
#include "platform/system.h"

#include "lauxlib.h"
#include "lua.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace vko {

namespace {

std::string clipboard_text;

// The source and the lines these checks report, as they have always read:
// handlers match on them, so each is named once.
constexpr const char SOURCE[] = "engine/application/source/applicationscript.cpp";
constexpr int TEXTURE_CHANNEL_LINE = 723;

// A host name longer than this comes back cut, as the game always read it.
constexpr size_t HOST_NAME_SIZE = 255;

} // namespace

std::vector<std::string> &debug_scopes()
{
    static std::vector<std::string> scopes;
    return scopes;
}

uint32_t clamped_color(float r, float g, float b)
{
    auto part = [](float value) { return static_cast<uint32_t>(std::clamp(value, 0.0f, 1.0f) * 255.0f); };
    return 0xFF000000u | part(r) << 16 | part(g) << 8 | part(b);
}

uint32_t wrapped_color(float r, float g, float b)
{
    auto part = [](float value) { return static_cast<uint32_t>(static_cast<int32_t>(value * 255.0f)) & 0xFFu; };
    return 0xFF000000u | part(r) << 16 | part(g) << 8 | part(b);
}

void Application::reap_children() { platform::reap_released(); }

namespace {

// Argument readers of the binding conventions: numbers and integers read 0
// when missing or not numeric.
float number_at(lua_State *L, int index) { return static_cast<float>(lua_tonumber(L, index)); }
int32_t integer_at(lua_State *L, int index) { return script::number_to<int32_t>(lua_tonumber(L, index)); }
std::string text_at(lua_State *L, int index)
{
    size_t length = 0;
    const char *text = lua_tolstring(L, index, &length);
    return text != nullptr ? std::string(text, length) : std::string();
}
idstring name_at(lua_State *L, int index)
{
    return lua_type(L, index) == LUA_TSTRING ? idstring(lua_tostring(L, index)) : idstring();
}

int push_text(lua_State *L, const std::string &text)
{
    lua_pushlstring(L, text.data(), text.size());
    return 1;
}
int push_flag(lua_State *L, bool flag)
{
    lua_pushboolean(L, flag ? 1 : 0);
    return 1;
}
int push_number(lua_State *L, double number)
{
    lua_pushnumber(L, number);
    return 1;
}


int script_argv(lua_State *L, Application &)
{
    const std::vector<std::string> &arguments = AppEnv::instance()->arguments;
    lua_createtable(L, static_cast<int>(arguments.size()), 0);
    for (size_t i = 0; i < arguments.size(); ++i) {
        push_text(L, arguments[i]);
        lua_rawseti(L, -2, static_cast<int>(i + 1));
    }
    return 1;
}

// exec(program, context = "")
int script_exec(lua_State *L, Application &application)
{
    application.exec(text_at(L, 2), text_at(L, 3));
    return 0;
}

int script_running(lua_State *L, Application &application) { return push_text(L, application.running_program()); }
int script_context(lua_State *L, Application &) { return push_text(L, Context::instance()->current_program().s()); }
int script_mode(lua_State *L, Application &) { return push_text(L, Context::instance()->settings().mode.s()); }
int script_editor(lua_State *L, Application &) { return push_flag(L, Context::instance()->settings().editor); }
int script_debug_build(lua_State *L, Application &)
{
    return push_flag(L, Context::instance()->settings().debug_build);
}
int script_bundled(lua_State *L, Application &) { return push_flag(L, LinearFileManager::instance() != nullptr); }
int script_true(lua_State *L, Application &) { return push_flag(L, true); }
int script_false(lua_State *L, Application &) { return push_flag(L, false); }
int script_nothing(lua_State *, Application &) { return 0; }
int script_nil(lua_State *L, Application &)
{
    lua_pushnil(L);
    return 1;
}
int script_zero(lua_State *L, Application &) { return push_number(L, 0); }
int script_version(lua_State *L, Application &) { return push_text(L, AppEnv::instance()->version); }
int script_branch(lua_State *L, Application &) { return push_text(L, AppEnv::instance()->branch); }
int script_short_game_name(lua_State *L, Application &)
{
    return push_text(L, Context::instance()->settings().short_name);
}
int script_long_game_name(lua_State *L, Application &)
{
    return push_text(L, Context::instance()->settings().long_name);
}
int script_full_game_name(lua_State *L, Application &)
{
    return push_text(L, Context::instance()->settings().full_name);
}

int script_quit(lua_State *, Application &application)
{
    application.quit();
    return 0;
}

int script_set_pause(lua_State *L, Application &application)
{
    application.set_pause_requested(lua_toboolean(L, 2) != 0);
    return 0;
}

// The request counts at once although the loop applies it next frame.
int script_paused(lua_State *L, Application &application)
{
    return push_flag(L, application.paused() || application.pause_requested());
}

int script_time(lua_State *L, Application &)
{
    return push_number(L, static_cast<lua_Number>(TimerManager::instance()->game().time()));
}

int script_reset_timers(lua_State *, Application &)
{
    TimerManager &timers = *TimerManager::instance();
    timers.wall().reset();
    timers.main().reset();
    timers.physics().reset();
    return 0;
}

int script_set_fixed_timestep(lua_State *L, Application &application)
{
    application.frame_pacer().set_fixed_timestep(number_at(L, 2));
    application.frame_pacer().set_fixed_mode(1);
    return 0;
}

int script_set_dynamic_timestep(lua_State *, Application &application)
{
    application.frame_pacer().set_fixed_mode(0);
    return 0;
}

int script_set_forced_timestep(lua_State *L, Application &application)
{
    const float step = number_at(L, 2);
    application.frame_pacer().set_forced_step(step);  // a refused step is not announced
    INF << "[Application] Setting forced timestep to " << step << std::endl;
    return 0;
}

int script_cap_framerate(lua_State *L, Application &application)
{
    const float cap = number_at(L, 2);
    application.frame_pacer().set_frame_cap(cap);  // a refused cap is not announced
    INF << "[Application] Setting framerate cap to " << cap << std::endl;
    return 0;
}

int script_lock_framerate(lua_State *L, Application &)
{
    if (static_cast<uint32_t>(integer_at(L, 2)) > 4)
        ERR << "[Application] Only framerate locks between 0--4 are allowed." << std::endl;
    else
        ERR << "[Win32] lock_framerate not supported on Win32 yet." << std::endl;
    return 0;
}

int script_fps(lua_State *L, Application &application) { return push_number(L, application.fps()); }
int script_in_focus(lua_State *L, Application &application) { return push_flag(L, application.in_focus()); }

// A negative time sleeps nothing; a quit request ends the sleep, which the
// interrupt of a script that does not return could not reach.
int script_sleep(lua_State *L, Application &)
{
    FramePacer::sleep_milliseconds(integer_at(L, 2));
    return 0;
}

int script_pause_streaming(lua_State *, Application &)
{
    FileRequestManager::instance()->pause();
    return 0;
}

int script_unpause_streaming(lua_State *, Application &)
{
    FileRequestManager::instance()->unpause();
    return 0;
}

int script_debug(lua_State *L, Application &)
{
    const std::string line = joined_tostrings(L, 2);
    INF << "[app:script] " << line << std::endl;
    return 0;
}

int script_error(lua_State *L, Application &)
{
    const std::string line = joined_tostrings(L, 2);
    const std::string where = LuaDebugger(L).where(1);
    ERR << "[app:script] " << line << " (" << where << ")" << std::endl;
    return 0;
}

int script_stack_dump(lua_State *L, Application &)
{
    INF << LuaDebugger(L).stack_trace(1) << std::endl;
    return 0;
}

int script_stack(lua_State *L, Application &) { return push_text(L, LuaDebugger(L).stack_trace(1)); }

int script_push_debug_scope(lua_State *L, Application &)
{
    debug_scopes().push_back(text_at(L, 2));
    return 0;
}

int script_pop_debug_scope(lua_State *, Application &)
{
    if (!debug_scopes().empty())
        debug_scopes().pop_back();
    return 0;
}

// The stream is made on first use; text goes in only while it is switched on.
int script_stats(lua_State *L, Application &)
{
    Vesko *root = Vesko::instance();
    if (root == nullptr)
        return 0;
    const std::string name = text_at(L, 2);
    BasicDebugStream<char> &stream = root->stats_text().stream(name, 0.04f, -1.0f, -1.0f);
    if (root->stats_text().flag(name))
        stream << text_at(L, 3);
    return 0;
}

int script_profiling_deprecated(lua_State *, Application &)
{
    ERR << "Script profiling from the Application class is deprecated. "
        << "Use the new commands in the Profiler class instead." << std::endl;
    return 0;
}

int script_console_command(lua_State *L, Application &)
{
    if (ConsoleServer *console = ConsoleServer::instance())
        console->execute_command(text_at(L, 2));
    return 0;
}

int script_write_console(lua_State *L, Application &)
{
    const std::string text = text_at(L, 2);
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
    return 0;
}

int script_warn(lua_State *L, Application &application)
{
    application.warn(text_at(L, 2), number_at(L, 3));
    return 0;
}

int script_save_data(lua_State *L, Application &application)
{
    application.data().values()[name_at(L, 2)] = Variant(L, 3);
    return 0;
}

// A key never saved answers nil and stays in the map with nil.
int script_load_data(lua_State *L, Application &application)
{
    application.data().values()[name_at(L, 2)].push(L);
    return 1;
}

int script_base_path(lua_State *L, Application &)
{
    std::string path = AppEnv::instance()->start_directory;
    if (path.empty() || (path.back() != '/' && path.back() != '\\'))
        path += '/';
    return push_text(L, path);
}

int script_nice_path(lua_State *L, Application &)
{
    return push_text(L, to_native_path(text_at(L, 2), lua_toboolean(L, 3) != 0, lua_toboolean(L, 4) != 0));
}

int script_windows_user_folder(lua_State *L, Application &)
{
    return push_text(L, Context::instance()->user_storage_folder());
}

int script_vista_userfolder_enabled(lua_State *L, Application &)
{
    return push_flag(L, !Context::instance()->settings().user_folder_disabled);
}

int script_render_settings_filename(lua_State *L, Application &)
{
    return push_text(L, Context::instance()->settings().renderer_settings_file);
}

// date(format = "%Y-%m-%d %H:%M"): at most 199 characters; a result that
// does not fit gives the empty text.
int script_date(lua_State *L, Application &)
{
    std::string format = text_at(L, 2);
    if (format.empty())
        format = "%Y-%m-%d %H:%M";
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char buffer[200];
    const size_t length = std::strftime(buffer, sizeof buffer, format.c_str(), &local);
    return push_text(L, std::string(buffer, length));
}

int script_set_default_letter(lua_State *L, Application &)
{
    Font::set_default_letter(static_cast<uint32_t>(integer_at(L, 2)));
    return 0;
}

int script_md5_encrypt(lua_State *L, Application &) { return push_text(L, MD5(text_at(L, 2)).hex_digest()); }

int script_write_shared_data(lua_State *L, Application &)
{
    lua_pushboolean(L, write_shared_data(text_at(L, 2), text_at(L, 3), lua_toboolean(L, 4) != 0));
    return 1;
}

int script_compare_shared_data(lua_State *L, Application &)
{
    lua_pushboolean(L, compare_shared_data(text_at(L, 2), text_at(L, 3), lua_toboolean(L, 4) != 0));
    return 1;
}

// Texts after the start value name extra files; the last flag adds the
// running program's script.
int script_sample(lua_State *L, Application &application)
{
    std::vector<std::string> files;
    bool with_program = false;
    for (int i = 3; i <= lua_gettop(L); ++i) {
        if (lua_type(L, i) == LUA_TSTRING)
            files.push_back(text_at(L, i));
        else if (lua_type(L, i) == LUA_TBOOLEAN)
            with_program = lua_toboolean(L, i) != 0;
    }
    if (with_program)
        files.push_back(application.program_path());
    return push_text(L, sample_data(static_cast<float>(lua_tonumber(L, 2)), files));
}

int script_disc_id(lua_State *L, Application &) { return push_text(L, disc_id()); }

// A value of another kind reads as the zero value, as missing numbers do.
template <class T> T value_at(lua_State *L, int index)
{
    T value;
    if (!script::read_value_bytes(L, index, script::class_index<T>, value.data(), value.data_size()))
        return T();
    return value;
}
Vector3 vector_at(lua_State *L, int index) { return value_at<ScriptVector3>(L, index); }

template <uint32_t LINE_OBJECT> int script_draw_line(lua_State *L, Application &)
{
    if (Vesko *root = Vesko::instance())
        root->debug_line_object(LINE_OBJECT)
            .add_line(vector_at(L, 2), vector_at(L, 3),
                      clamped_color(number_at(L, 4), number_at(L, 5), number_at(L, 6)));
    return 0;
}

// Three lines of 100 units along the rotation's axes, red, green and blue.
int script_draw_rotation(lua_State *L, Application &)
{
    Vesko *root = Vesko::instance();
    if (root == nullptr)
        return 0;
    const Vector3 position = vector_at(L, 2);
    const GQuat rotation = value_at<ScriptGQuat>(L, 3);
    const std::pair<Vector3, uint32_t> axes[] = {
        {Vector3(100, 0, 0), 0xFFFF0000}, {Vector3(0, 100, 0), 0xFF00FF00}, {Vector3(0, 0, 100), 0xFF0000FF}};
    LineObject3D &lines = root->debug_line_object(0);
    for (const auto &[axis, color] : axes)
        lines.add_line(position, position + rotation.rotate(axis), color);
    return 0;
}

// The shapes below draw with the counts scripts have always had.
constexpr int CIRCLE_SEGMENTS = 32;
constexpr int SHAPE_SEGMENTS = 20;
constexpr int SPHERE_RINGS = 2;
constexpr int CYLINDER_CIRCLES = 4;
constexpr int SIDE_LINES = 10;

template <class Draw> void draw_shape(uint32_t line_object, Draw draw)
{
    if (Vesko *root = Vesko::instance())
        draw(root->debug_line_object(line_object));
}

// draw_circle(centre, radius, r, g, b, axis = (0, 0, 1))
int script_draw_circle(lua_State *L, Application &)
{
    const Vector3 axis = lua_isnoneornil(L, 7) ? Vector3(0, 0, 1) : vector_at(L, 7);
    draw_shape(0, [&](LineObject3D &lines) {
        lines.add_circle(vector_at(L, 2), number_at(L, 3), CIRCLE_SEGMENTS,
                         wrapped_color(number_at(L, 4), number_at(L, 5), number_at(L, 6)), axis);
    });
    return 0;
}

template <uint32_t LINE_OBJECT> int script_draw_sphere(lua_State *L, Application &)
{
    draw_shape(LINE_OBJECT, [&](LineObject3D &lines) {
        lines.add_sphere(vector_at(L, 2), number_at(L, 3),
                         wrapped_color(number_at(L, 4), number_at(L, 5), number_at(L, 6)), SHAPE_SEGMENTS,
                         SPHERE_RINGS);
    });
    return 0;
}

// draw_cylinder(from, to, radius, r, g, b)
int script_draw_cylinder(lua_State *L, Application &)
{
    draw_shape(0, [&](LineObject3D &lines) {
        lines.add_cylinder(vector_at(L, 2), vector_at(L, 3), number_at(L, 4),
                           wrapped_color(number_at(L, 5), number_at(L, 6), number_at(L, 7)), SHAPE_SEGMENTS,
                           CYLINDER_CIRCLES, SIDE_LINES);
    });
    return 0;
}

// draw_cone(tip, base, radius, r, g, b)
int script_draw_cone(lua_State *L, Application &)
{
    draw_shape(0, [&](LineObject3D &lines) {
        lines.add_cone(vector_at(L, 2), vector_at(L, 3), number_at(L, 4),
                       wrapped_color(number_at(L, 5), number_at(L, 6), number_at(L, 7)), SHAPE_SEGMENTS, SIDE_LINES);
    });
    return 0;
}

// draw(object, r, g, b): an object as its bounding box placed by its world
// matrix, a unit as its model's box placed by the unit's transform, a body
// by its own debug drawing.
int script_draw(lua_State *L, Application &)
{
    const bool handle = script::is_handle(L, 2);
    Object3D *object = handle ? script::resolve<Object3D>(L, 2) : nullptr;
    Unit *unit = handle ? script::resolve<Unit>(L, 2) : nullptr;
    ps3_name_collision::Body *body = handle ? script::resolve<ps3_name_collision::Body>(L, 2) : nullptr;
    if (unit != nullptr && unit->scene_model() == nullptr)
        unit = nullptr;
    if (object != nullptr || unit != nullptr || body != nullptr) {
        Vesko *root = Vesko::instance();
        if (root == nullptr)
            return 0;
        LineObject3D &lines = root->debug_line_object(0);
        const uint32_t color = wrapped_color(number_at(L, 3), number_at(L, 4), number_at(L, 5));
        if (object != nullptr) {
            lines.add_box(object->world_oobb(), color);
        } else if (unit != nullptr) {
            lines.add_box(unit->bounding_box(), color);
        } else {
            body->draw(color, lines);
        }
        return 0;
    }
    lua_getglobal(L, "tostring");
    lua_pushvalue(L, 2);
    lua_call(L, 1, 1);
    const std::string text = text_at(L, -1);
    ERR << "[Application] Don't know how to draw " << text << std::endl;
    return 0;
}

int script_create_texture(lua_State *L, Application &) { return create_scriptable_texture(L, 2); }

int script_global_material(lua_State *L, Application &) { return script_nil(L, *Application::instance()); }

// set_material_texture(material, channel, texture, type)
int script_set_material_texture(lua_State *L, Application &)
{
    Application::set_material_texture(script::Arg<Material *>::read(L, 2), script::Arg<idstring>::read(L, 3),
                                      script::Arg<idstring>::read(L, 4), script::Arg<idstring>::read(L, 5));
    return 0;
}

int script_screen_resolution(lua_State *L, Application &application)
{
    ScriptVector3(Vector3(static_cast<float>(application.screen_width()),
                          static_cast<float>(application.screen_height()), 0.0f))
        .push(L);
    return 1;
}

int script_last_camera_position(lua_State *L, Application &application)
{
    ScriptVector3(application.last_camera_position()).push(L);
    return 1;
}

int script_last_camera_rotation(lua_State *L, Application &application)
{
    GQuat rotation;
    if (NilRenderInterface *render = application.render_interface())
        rotation = render->last_camera().rotation;
    ScriptGQuat(rotation).push(L);
    return 1;
}

int script_set_post_processor_effect(lua_State *L, Application &)
{
    ERR << "[Application] Deprecated call set_post_processor_effect!" << std::endl;
    lua_pushnil(L);
    return 1;
}

int script_get_post_processor_effect(lua_State *L, Application &)
{
    ERR << "[Application] Deprecated call get_post_processor_effect!" << std::endl;
    lua_pushnil(L);
    return 1;
}

int script_get_post_processor_effect_name(lua_State *L, Application &)
{
    ERR << "[Application] Deprecated call get_post_processor_effect_name!" << std::endl;
    return push_text(L, "undefined");
}

int script_reload_post_processor(lua_State *, Application &)
{
    ERR << "[Application] Deprecated call reload_post_processor!" << std::endl;
    return 0;
}

int script_load_global_material_manager(lua_State *, Application &)
{
    ERR << "load_global_material_manager() deprecated!" << std::endl;
    return 0;
}

// The render interface makes and owns the viewport; scripts hold a handle,
// which reads as gone once the viewport is destroyed.
template <int32_t TYPE> int script_create_viewport(lua_State *L, Application &application)
{
    vko::ViewPort *viewport = application.render_interface()->create_viewport(
        TYPE, number_at(L, 2), number_at(L, 3), number_at(L, 4), number_at(L, 5));
    auto *scripted = dynamic_cast<ApplicationViewPort *>(viewport);
    if (scripted == nullptr)
        lua_pushnil(L);
    else
        scripted->push(L);
    return 1;
}

int script_destroy_viewport(lua_State *L, Application &application)
{
    if (auto *viewport = dynamic_cast<vko::ViewPort *>(script::resolve<ApplicationViewPort>(L, 2)))
        application.render_interface()->destroy_viewport(viewport);
    return 0;
}

int script_set_scene_layer_setup(lua_State *L, Application &application)
{
    application.set_scene_layer_setup(name_at(L, 2), name_at(L, 3));
    return 0;
}

// The empty sound world of the server has nothing to stop or restart: only
// the device is switched.
int script_disable_sound(lua_State *, Application &)
{
    if (openal::Device *device = openal::Device::instance())
        device->disable_sound();
    return 0;
}

int script_enable_sound(lua_State *, Application &)
{
    if (openal::Device *device = openal::Device::instance())
        device->enable_sound();
    return 0;
}

int script_restart_sound(lua_State *, Application &)
{
    if (openal::Device *device = openal::Device::instance()) {
        device->disable_sound();
        device->enable_sound();
    }
    return 0;
}

// No audio mixer on the server.
int script_get_system_volume(lua_State *L, Application &) { return push_number(L, 0); }

// The clipboard is the process's own.
int script_get_clipboard(lua_State *L, Application &) { return push_text(L, clipboard_text); }
int script_set_clipboard(lua_State *L, Application &)
{
    clipboard_text = text_at(L, 2);
    return 0;
}

int script_host_name(lua_State *L, Application &)
{
    if (const std::optional<std::string> name = platform::environment_variable("COMPUTERNAME"))
        return push_text(L, *name);
    const std::optional<std::string> name = platform::host_name(HOST_NAME_SIZE);
    return push_text(L, name && !name->empty() ? *name : "unknown");
}

int script_get_sid(lua_State *L, Application &) { return push_text(L, ""); }

int script_system(lua_State *L, Application &)
{
    // Never through a shell; a window to hide does not exist here.
    const std::string &directory = AppEnv::instance()->start_directory;
    lua_pushinteger(L, run_process(text_at(L, 2), false, lua_toboolean(L, 4) != 0, lua_toboolean(L, 3) != 0,
                                   directory.empty() ? nullptr : directory.c_str()));
    return 1;
}

// A client that cannot be run is the script's error, not a fault.
int script_revision(lua_State *L, Application &application)
{
    std::string revision;
    try {
        revision = application.revision(text_at(L, 2));
    } catch (const std::exception &error) {
        return luaL_error(L, "%s", error.what());
    }
    return push_text(L, revision);
}

int script_log(lua_State *L, Application &application)
{
    std::string log;
    try {
        log = application.log(text_at(L, 2), text_at(L, 3), text_at(L, 4));
    } catch (const std::exception &error) {
        return luaL_error(L, "%s", error.what());
    }
    return push_text(L, log);
}

} // namespace

void Application::set_material_texture(Material *material, idstring channel, idstring texture, idstring type)
{
    const int32_t index = TEXTURE_CHANNELS.find(channel);
    if (index == -1)
        raise_argument_error(SOURCE, TEXTURE_CHANNEL_LINE, "i != -1",
                             std::string("[Application::set_material_texture] Texture channel named: ") +
                                 channel.c_str() + " does not exist.");
    if (material == nullptr)
        throw ArgumentError("[Application::set_material_texture] No material given.");
    TextureCache *cache_instance = TextureCache::instance();
    VKO_ASSERT(cache_instance != nullptr, "[Application::set_material_texture] The texture cache is not made yet.");
    TextureCache &cache = *cache_instance;
    Texture *&slot = material->textures[static_cast<size_t>(index)];
    if (slot != nullptr)
        cache.release(slot);
    static const idstring cubemap("cubemap"), volumemap("volumemap");
    const int32_t code = type == cubemap     ? TextureCache::CUBEMAP
                         : type == volumemap ? TextureCache::VOLUMEMAP
                                             : TextureCache::NORMAL;
    slot = cache.retrieve_texture(texture, true, code);
}

void ScriptBinding<Application>::methods(ScriptMethods<Application> &m)
{
    // Script program, run mode and identity.
    m.custom<&script_argv>("argv");                            // argv() -> {arguments}
    m.custom<&script_exec>("exec");                            // exec(program, context = "")
    m.custom<&script_running>("running");                      // running() -> program
    m.custom<&script_context>("context");                      // context() -> program
    m.custom<&script_mode>("mode");                            // mode() -> name
    m.custom<&script_editor>("editor");                        // editor() -> boolean
    m.custom<&script_debug_build>("debug_build");              // debug_build() -> boolean
    m.custom<&script_bundled>("bundled");                      // bundled() -> boolean
    m.custom<&script_true>("dedicated_server");                // dedicated_server() -> true
    m.custom<&script_true>("using_steam");                     // using_steam() -> true
    m.custom<&script_true>("no_rendering");                    // no_rendering() -> true
    m.custom<&script_version>("version");                      // version() -> text
    m.custom<&script_branch>("branch");                        // branch() -> text
    m.custom<&script_short_game_name>("short_game_name");      // short_game_name() -> text
    m.custom<&script_long_game_name>("long_game_name");        // long_game_name() -> text
    m.custom<&script_full_game_name>("full_game_name");        // full_game_name() -> text
    m.custom<&script_quit>("quit");                            // quit()

    // Pause, time and frame pacing.
    m.custom<&script_set_pause>("set_pause");                  // set_pause(pause)
    m.custom<&script_paused>("paused");                        // paused() -> boolean
    m.custom<&script_false>("pause_ai");                       // pause_ai() -> false
    m.custom<&script_nothing>("set_pause_ai");                 // set_pause_ai(pause)
    m.custom<&script_time>("time");                            // time() -> game seconds
    m.custom<&script_reset_timers>("reset_timers");            // reset_timers()
    m.custom<&script_set_fixed_timestep>("set_fixed_timestep");      // set_fixed_timestep(seconds)
    m.custom<&script_set_dynamic_timestep>("set_dynamic_timestep");  // set_dynamic_timestep()
    m.custom<&script_set_forced_timestep>("set_forced_timestep");    // set_forced_timestep(seconds)
    m.custom<&script_cap_framerate>("cap_framerate");          // cap_framerate(fps)
    m.custom<&script_lock_framerate>("lock_framerate");        // lock_framerate(lock)
    m.custom<&script_fps>("fps");                              // fps() -> number
    m.custom<&script_in_focus>("in_focus");                    // in_focus() -> boolean
    m.custom<&script_sleep>("sleep");                          // sleep(milliseconds)
    m.custom<&script_nothing>("brake");                        // brake(value = 0)
    m.custom<&script_pause_streaming>("pause_streaming");      // pause_streaming()
    m.custom<&script_unpause_streaming>("unpause_streaming");  // unpause_streaming()

    // Script output and inspection.
    m.custom<&script_debug>("debug");                          // debug(...)
    m.custom<&script_error>("error");                          // error(...)
    m.custom<&script_stack_dump>("stack_dump");                // stack_dump()
    m.custom<&script_stack>("stack");                          // stack() -> text
    m.custom<&script_push_debug_scope>("push_debug_scope");    // push_debug_scope(text)
    m.custom<&script_pop_debug_scope>("pop_debug_scope");      // pop_debug_scope()
    m.custom<&script_nothing>("throw_exception");              // throw_exception(text)
    m.custom<&script_nothing>("close_register");               // close_register()
    m.custom<&script_nothing>("verify_memory");                // verify_memory()
    m.custom<&script_stats>("stats");                          // stats(name, value)
    m.custom<&script_profiling_deprecated>("reset_profiler");  // reset_profiler(...)
    m.custom<&script_profiling_deprecated>("profile_step");    // profile_step(...)
    m.custom<&script_profiling_deprecated>("profile_end_step");  // profile_end_step(...)
    m.custom<&script_profiling_deprecated>("profile_start");   // profile_start(...)
    m.custom<&script_profiling_deprecated>("profile_stop");    // profile_stop(...)
    m.custom<&script_console_command>("console_command");      // console_command(line)
    m.custom<&script_nothing>("console_callback");             // console_callback(function)
    m.custom<&script_write_console>("write_console");          // write_console(text)
    m.custom<&script_warn>("warn");                            // warn(text, seconds)

    // Data, paths and names.
    m.custom<&script_save_data>("save_data");                  // save_data(key, value)
    m.custom<&script_load_data>("load_data");                  // load_data(key) -> value
    m.custom<&script_base_path>("base_path");                  // base_path() -> path
    m.custom<&script_nice_path>("nice_path");                  // nice_path(path, trailing, keep_leading = false) -> path
    m.custom<&script_windows_user_folder>("windows_user_folder");  // windows_user_folder() -> path
    m.custom<&script_vista_userfolder_enabled>("vista_userfolder_enabled");  // vista_userfolder_enabled() -> boolean
    m.custom<&script_render_settings_filename>("render_settings_filename");  // render_settings_filename() -> path
    m.custom<&script_date>("date");                            // date(format = "%Y-%m-%d %H:%M") -> text
    m.custom<&script_set_default_letter>("set_default_letter");  // set_default_letter(code)
    m.custom<&script_md5_encrypt>("md5_encrypt");              // md5_encrypt(text) -> hex digest
    m.custom<&script_write_shared_data>("write_shared_data");  // write_shared_data(key, value, bind) -> boolean
    m.custom<&script_compare_shared_data>("compare_shared_data");  // compare_shared_data(key, value, bind) -> boolean
    m.custom<&script_sample>("sample");                        // sample(start, file..., with_program) -> hex digest
    m.custom<&script_disc_id>("disc_id");                      // disc_id() -> text
    m.custom<&script_zero>("get_usercountry");                 // get_usercountry() -> 0

    // Debug drawing, viewports and render controls.
    m.custom<&script_draw_line<0>>("draw_line");                // draw_line(from, to, r, g, b)
    m.custom<&script_draw_line<4>>("draw_line_unpaused");       // draw_line_unpaused(from, to, r, g, b)
    m.custom<&script_draw_circle>("draw_circle");              // draw_circle(centre, radius, r, g, b, axis = (0, 0, 1))
    m.custom<&script_draw_sphere<0>>("draw_sphere");           // draw_sphere(centre, radius, r, g, b)
    m.custom<&script_draw_sphere<4>>("draw_sphere_unpaused");  // draw_sphere_unpaused(centre, radius, r, g, b)
    m.custom<&script_draw_cylinder>("draw_cylinder");          // draw_cylinder(from, to, radius, r, g, b)
    m.custom<&script_draw_cone>("draw_cone");                  // draw_cone(tip, base, radius, r, g, b)
    m.custom<&script_draw_rotation>("draw_rotation");           // draw_rotation(position, rotation)
    m.custom<&script_draw>("draw");                            // draw(object, r, g, b)
    m.custom<&script_create_viewport<RenderInterfaceBase::WORLD_VIEWPORT>>("create_world_viewport");  // create_world_viewport(x, y, width, height) -> WorldViewPort
    m.custom<&script_create_viewport<RenderInterfaceBase::SCENE_VIEWPORT>>("create_scene_viewport");  // create_scene_viewport(x, y, width, height) -> SceneViewPort
    m.custom<&script_destroy_viewport>("destroy_viewport");    // destroy_viewport(viewport)
    m.custom<&script_create_texture>("create_texture");        // create_texture("render_target", width, height) -> ScriptableRenderTarget
    m.custom<&script_set_material_texture>("set_material_texture");  // set_material_texture(material, channel, texture, type)
    m.custom<&script_nothing>("set_clear_color");              // set_clear_color(name, colour)
    m.custom<&script_nothing>("set_brightness");               // set_brightness(value)
    m.custom<&script_global_material>("global_material");      // global_material() -> material
    m.custom<&script_screen_resolution>("screen_resolution");  // screen_resolution() -> Vector3
    m.custom<&script_last_camera_position>("last_camera_position");  // last_camera_position() -> Vector3
    m.custom<&script_last_camera_rotation>("last_camera_rotation");  // last_camera_rotation() -> Rotation
    m.custom<&script_nothing>("render");                       // render(name, viewport, ...)
    m.custom<&script_nothing>("set_mode");                     // set_mode(width, height, ...)
    m.custom<&script_nothing>("screenshot");                   // screenshot(...)
    m.custom<&script_nothing>("apply_render_settings");        // apply_render_settings()
    m.custom<&script_nothing>("save_render_settings");         // save_render_settings()
    m.custom<&script_nothing>("autodetect_render_settings");   // autodetect_render_settings()
    m.custom<&script_false>("render_settings_dirty");          // render_settings_dirty() -> false
    m.custom<&script_nothing>("load_render_templates");        // load_render_templates(file)
    m.custom<&script_nothing>("unload_render_templates");      // unload_render_templates(file)
    m.custom<&script_nothing>("load_shader_config");           // load_shader_config(file)
    m.custom<&script_nothing>("unload_shader_config");         // unload_shader_config(file)
    m.custom<&script_set_post_processor_effect>("set_post_processor_effect");  // set_post_processor_effect(a, b) -> nil
    m.custom<&script_get_post_processor_effect>("get_post_processor_effect");  // get_post_processor_effect(a) -> nil
    m.custom<&script_get_post_processor_effect_name>("get_post_processor_effect_name");  // get_post_processor_effect_name(a) -> "undefined"
    m.custom<&script_reload_post_processor>("reload_post_processor");  // reload_post_processor(name)
    m.custom<&script_load_global_material_manager>("load_global_material_manager");  // load_global_material_manager()
    m.custom<&script_set_scene_layer_setup>("set_scene_layer_setup");  // set_scene_layer_setup(scene, layer_setup)

    // Sound, system and platform.
    m.custom<&script_disable_sound>("disable_sound");          // disable_sound()
    m.custom<&script_enable_sound>("enable_sound");            // enable_sound()
    m.custom<&script_restart_sound>("restart_sound");          // restart_sound()
    m.custom<&script_get_system_volume>("get_system_volume");  // get_system_volume() -> 0
    m.custom<&script_nothing>("set_system_volume");            // set_system_volume(volume)
    m.custom<&script_get_clipboard>("get_clipboard");          // get_clipboard() -> text
    m.custom<&script_set_clipboard>("set_clipboard");          // set_clipboard(text)
    m.custom<&script_host_name>("host_name");                  // host_name() -> text
    m.custom<&script_get_sid>("get_sid");                      // get_sid() -> ""
    m.custom<&script_system>("system");                        // system(command_line, wait, hidden) -> code
    m.custom<&script_revision>("revision");                    // revision(path) -> revision
    m.custom<&script_log>("log");                              // log(path, first, last) -> text
    m.custom<&script_false>("ews_enabled");                    // ews_enabled() -> false
    m.custom<&script_false>("is_showing_system_dialog");       // is_showing_system_dialog() -> false
    m.custom<&script_false>("display_user_signin_dialog");     // display_user_signin_dialog(pad, online) -> false
    m.custom<&script_false>("display_device_selection_dialog");  // display_device_selection_dialog(...) -> false
    m.custom<&script_false>("display_message_box_dialog");     // display_message_box_dialog(...) -> false
    m.custom<&script_zero>("current_storage_device_id");       // current_storage_device_id() -> 0
    m.custom<&script_zero>("current_storage_device_total_space");  // current_storage_device_total_space() -> 0
    m.custom<&script_zero>("current_storage_device_free_space");   // current_storage_device_free_space() -> 0
    m.custom<&script_zero>("storage_size_required");           // storage_size_required(size) -> 0
}

} // namespace vko
