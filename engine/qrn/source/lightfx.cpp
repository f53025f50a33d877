/*
 * Drives the lights of AlienFX devices through a vendor library loaded at run time, and offers
 * this to Lua scripts. init() opens the library named in the settings, resolves its functions and
 * initialises it, and stores them in the object after all of that has succeeded. The lighting
 * methods turn names or components into packed colours, then call the library in the order reset,
 * set, update. Without a loaded library they do nothing and still return 0, so a script learns of
 * a missing device from init() alone.
 */
#include "qrn/lightfx.h"

#include "platform/dynamiclibrary.h"

#include "veskox/utility/configfile.h"
#include "veskox/utility/debugstream.h"

#include "lua.h"

#include <utility>

namespace {

// A row of the name tables below; names are matched exactly, case included.
struct Named {
    const char *name;
    uint32_t value;
};

// The vendor's masks for the sides of a machine.
constexpr Named LOCATIONS[] = {
    {"ALL", 0x07FFFFFF},   {"RIGHT", 0x04924924}, {"LEFT", 0x01249249}, {"UPPER", 0x070381C0},
    {"LOWER", 0x001C0E07}, {"FRONT", 0x000001FF}, {"REAR", 0x07FC0000},
};
// The colours fill the low 24 bits as red, green, blue and leave the top byte clear, so that a
// brightness can be joined to them with a plain OR.
constexpr Named COLORS[] = {
    {"OFF", 0x000000},    {"BLACK", 0x000000},  {"RED", 0xFF0000},    {"GREEN", 0x00FF00}, {"BLUE", 0x0000FF},
    {"WHITE", 0xFFFFFF},  {"YELLOW", 0xFFFF00}, {"ORANGE", 0xFF8000}, {"PINK", 0xFF80FF}, {"CYAN", 0x00FFFF},
};
// A brightness sits in the top byte alone, above the 24 bits of the colour.
constexpr Named BRIGHTNESSES[] = {{"FULL", 0xFF000000}, {"HALF", 0x80000000}, {"MIN", 0}};

// Searches from the front and takes the first match. The array's size is part of the parameter
// type, so a table can grow without a count to keep in step. An unknown name isn't reported: the
// caller gets the fallback.
template <size_t N> uint32_t look_up(const Named (&table)[N], const std::string &name, uint32_t fallback)
{
    for (const Named &entry : table)
        if (name == entry.name)
            return entry.value;
    return fallback;
}

// Deduces the function type from the member it fills, so the cast always fits the declared
// pointer. init() then tests the pointers that it can't do without.
template <class Function> void entry_point(void *library, const char *name, Function &out)
{
    out = reinterpret_cast<Function>(vko::platform::library_symbol(library, name));
}

} // namespace

// The singleton lives until the process ends, and its library with it.
LightFX::~LightFX() { unload(); }

// An unknown or empty location means the whole machine, so a misspelt name lights more than was
// asked, not less.
uint32_t LightFX::location_from_name(const std::string &name) { return look_up(LOCATIONS, name, ALL); }
// An unknown colour is black, the same value as OFF.
uint32_t LightFX::color_from_name(const std::string &name) { return look_up(COLORS, name, 0x000000); }
// Unknown means full brightness, so "half" in lower case gives 0xFF000000 and not 0x80000000.
uint32_t LightFX::brightness_from_name(const std::string &name) { return look_up(BRIGHTNESSES, name, 0xFF000000); }

void LightFX::unload()
{
    // The member is emptied as its value is handed over, so a second unload() has nothing to
    // close.
    if (_library != nullptr)
        vko::platform::library_close(std::exchange(_library, nullptr));
    // The old pointers lead into the library just closed and must not outlive it.
    _lfx = EntryPoints();
}

// Only an absolute path is loaded: the library is never looked for.
int LightFX::init()
{
    // Comes before the checks, so a failed init() leaves no library loaded, even if an earlier one
    // had succeeded.
    unload();
    vko::INF << "[LightFX] Init LightFX \n";
    std::string path;
    void *library = nullptr;
    // The test for an empty path guards front(), which has no meaning on an empty string.
    if (vko::ConfigFile::try_get_text("lightfx_library", path) && !path.empty() && path.front() == '/')
        library = vko::platform::library_open(path);
    if (library == nullptr) {
        vko::INF << "[LightFX] Error: Failed to load LightFX.dll.\n";
        return -1;
    }
    // Gathered in a local, so the failures below have only the library to close and no member to
    // put back.
    EntryPoints lfx;
    entry_point(library, "LFX_Initialize", lfx.initialize);
    entry_point(library, "LFX_Release", lfx.release);
    entry_point(library, "LFX_Reset", lfx.reset);
    entry_point(library, "LFX_Update", lfx.update);
    entry_point(library, "LFX_Light", lfx.light);
    entry_point(library, "LFX_ActionColor", lfx.action_color);
    entry_point(library, "LFX_ActionColorEx", lfx.action_color_ex);
    entry_point(library, "LFX_SetTiming", lfx.set_timing);
    entry_point(library, "LFX_GetNumDevices", lfx.get_num_devices);
    entry_point(library, "LFX_GetNumLights", lfx.get_num_lights);
    entry_point(library, "LFX_SetLightColor", lfx.set_light_color);
    // These five are required. The timing, morph, count and single-light functions may be missing;
    // the methods that use them test for them at each call.
    if (!lfx.reset || !lfx.update || !lfx.light || !lfx.initialize || !lfx.release) {
        vko::INF << "[LightFX] Error: Faild to find all LightFX functions.\n";
        vko::platform::library_close(library);
        return -1;
    }
    const lightfx::Result result = lfx.initialize();
    if (result != lightfx::SUCCESS) {
        vko::INF << (result == lightfx::NO_DEVICES ? "[LightFX] Error: There is not AlienFX device available.\n"
                                                   : "[LightFX] Error: There was an error initializing the AlienFX "
                                                     "device.\n");
        vko::platform::library_close(library);
        return -1;
    }
    vko::INF << "[LightFX] Init LightFX success\n";
    // Stored at the very end, so the object holds no library whose initialisation failed.
    _library = library;
    _lfx = lfx;
    return 0;
}

int LightFX::reset()
{
    // An unusable library isn't an error here: the result is 0 either way.
    if (!usable())
        return 0;
    _lfx.reset();
    _lfx.update();
    return 0;
}

int LightFX::set_color_all_devices(const std::string &location, const std::string &color,
                                   const std::string &brightness)
{
    if (!usable())
        return 0;
    _lfx.reset();
    // The two parts share no bits, so OR packs them: PINK 0x00FF80FF with HALF 0x80000000 gives
    // 0x80FF80FF.
    _lfx.light(location_from_name(location), color_from_name(color) | brightness_from_name(brightness));
    vko::INF << "[LightFX] Setting all lights, Location: " << location << " Color: " << color
             << " Brightness: " << brightness << "\n";
    _lfx.update();
    return 0;
}

// Each component is cut to its low 8 bits.
int LightFX::set_rgb_all_devices(int red, int green, int blue, int brightness)
{
    // These three functions are optional at init(), so this call does nothing with a library that
    // lacks one of them.
    if (!usable() || !_lfx.get_num_devices || !_lfx.get_num_lights || !_lfx.set_light_color)
        return 0;
    _lfx.reset();
    // The casts keep the value modulo 256: a red of 300 becomes 44, and -1 becomes 255.
    const lightfx::Color color{uint8_t(red), uint8_t(green), uint8_t(blue), uint8_t(brightness)};
    uint32_t devices = 0;
    // A failed count is taken as no devices, whatever the library wrote there; the loop is
    // skipped, but the update below still runs.
    if (_lfx.get_num_devices(&devices) != lightfx::SUCCESS)
        devices = 0;
    for (uint32_t device = 0; device < devices; ++device) {
        uint32_t lights = 0;
        // Likewise one device that can't count its lights is passed over, and the others are still
        // set.
        if (_lfx.get_num_lights(device, &lights) != lightfx::SUCCESS)
            lights = 0;
        for (uint32_t light = 0; light < lights; ++light)
            _lfx.set_light_color(device, light, &color);
    }
    _lfx.update();
    return 0;
}

// The location is read but a morph always covers every light.
int LightFX::morph_color_all_devices(const std::string &, const std::string &from_color,
                                     const std::string &from_brightness, const std::string &to_color,
                                     const std::string &to_brightness, int timing)
{
    // Timing and morph are optional functions, and without both nothing is sent, not even a reset.
    if (!usable() || !_lfx.set_timing || !_lfx.action_color_ex)
        return 0;
    _lfx.set_timing(timing);
    _lfx.reset();
    _lfx.action_color_ex(ALL, ACTION_MORPH, color_from_name(from_color) | brightness_from_name(from_brightness),
                         color_from_name(to_color) | brightness_from_name(to_brightness));
    vko::INF << "[LightFX] Morphing all lights, from color: " << from_color << " from brightness: " << from_brightness
             << " to color: " << to_color << " to brightness: " << to_brightness << " with timing: " << timing
             << "\n";
    _lfx.update();
    return 0;
}

namespace vko {

namespace {

// Takes real strings only. A number, nil or missing argument gives "", which the name lookups turn
// into their fallbacks. The type test also keeps lua_tostring from converting a number on the
// stack in place.
std::string text_arg(lua_State *L, int index)
{
    const char *text = lua_type(L, index) == LUA_TSTRING ? lua_tostring(L, index) : nullptr;
    return text ? text : "";
}

// A missing or non-numeric argument becomes 0, as lua_tointeger reports no error.
int integer_arg(lua_State *L, int index) { return static_cast<int>(lua_tointeger(L, index)); }

// Leaves the result on the Lua stack and returns 1, the number of values handed to the script.
int push_result(lua_State *L, int result)
{
    lua_pushnumber(L, lua_Number(result));
    return 1;
}

int set_color_all_devices(lua_State *L, LightFX &fx)
{
    // Index 1 is the LightFX object itself, so the script's own arguments begin at 2.
    return push_result(L, fx.set_color_all_devices(text_arg(L, 2), text_arg(L, 3), text_arg(L, 4)));
}

int set_rgb_all_devices(lua_State *L, LightFX &fx)
{
    return push_result(L, fx.set_rgb_all_devices(integer_arg(L, 2), integer_arg(L, 3), integer_arg(L, 4),
                                                 integer_arg(L, 5)));
}

int morph_color_all_devices(lua_State *L, LightFX &fx)
{
    return push_result(L, fx.morph_color_all_devices(text_arg(L, 2), text_arg(L, 3), text_arg(L, 4), text_arg(L, 5),
                                                     text_arg(L, 6), integer_arg(L, 7)));
}

} // namespace

// Methods without arguments are bound directly; the others go through the wrappers above, which
// read their arguments leniently instead of raising an error on a wrong type.
void ScriptBinding<LightFX>::methods(ScriptMethods<LightFX> &m)
{
    m.method<&LightFX::init>("init");     // init() -> 0 | -1
    m.method<&LightFX::reset>("reset");   // reset() -> 0
    // set_color_all_devices(location, color, brightness) -> 0
    m.custom<&set_color_all_devices>("set_color_all_devices");
    // set_rgb_all_devices(red, green, blue, brightness) -> 0
    m.custom<&set_rgb_all_devices>("set_rgb_all_devices");
    // morph_color_all_devices(location, from_color, from_brightness, to_color, to_brightness, timing) -> 0
    m.custom<&morph_color_all_devices>("morph_color_all_devices");
}

} // namespace vko
