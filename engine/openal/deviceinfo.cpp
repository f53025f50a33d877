/*
 * Works out which OpenAL device to use, with how many voices, which quality and whether with
 * effects. load_settings() runs the whole path: it reads the device list from the database, probes
 * the machine's renderers, applies the workarounds that match the sound card, then reads the
 * settings file and autodetects where that gives no usable choice. It stops early with the "nil"
 * renderer when the configuration is missing or broken, or lists "nil" first. The results stay in
 * one State, from which current_settings() and the script queries work out their answers at each
 * call.
 */
#include "openal/deviceinfo.h"

#include "openal/al.h"
#include "openal/voice.h"

#include "veskox/config/database.h"
#include "veskox/config/node.h"
#include "veskox/utility/debugstream.h"

#include "lua.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <list>

namespace openal {

using vko::ERR;
using vko::idstring;
using vko::INF;
using vko::Node;

namespace {

struct Words {
    idstring nil{"nil"}, custom{"custom"}, generic_hardware{"Generic Hardware"},
        generic_software{"Generic Software"}, sound_config{"sound_config"}, devices{"devices"},
        soundcard_hacks{"soundcard_hacks"}, quality_settings{"quality_settings"}, settings{"settings"},
        name{"name"}, min_voices{"min_voices"}, max_voices{"max_voices"}, autodetect{"autodetect"},
        effects{"effects"}, renderer{"renderer"}, quality{"quality"}, match_name{"match_name"}, id{"id"},
        driver{"driver"}, driver_version{"driver_version"}, match_device{"match_device"},
        disable_device{"disable_device"}, disable_effects{"disable_effects"}, clamp_voices{"clamp_voices"},
        stereo_gain_workaround{"stereo_gain_workaround"}, adjust_mono_2d_sounds{"adjust_mono_2d_sounds"};

    static const Words &get()
    {
        // Built at the first call, not during static initialisation, so it does not depend on the
        // order in which other globals are constructed.
        static const Words words;
        return words;
    }
};

// A name with a range of voices: a device setting or a quality level.
DeviceSetting read_voice_range(const Node &node)
{
    const Words &w = Words::get();
    DeviceSetting setting;
    node.read_idstring(setting.name, w.name);
    node.read_int(setting.min_voices, w.min_voices);
    node.read_int(setting.max_voices, w.max_voices);
    return setting;
}

std::vector<DeviceSetting> read_voice_ranges(const Node &list)
{
    std::vector<DeviceSetting> out;
    for (const Node &child : list.children())
        out.push_back(read_voice_range(child));
    return out;
}

// The first of several equal names wins. The pointer leads into the list and is good only until
// the list changes.
template <class T> const T *find_named(const std::vector<T> &list, idstring name)
{
    for (const T &item : list) {
        if (item.name == name)
            return &item;
    }
    return nullptr;
}

bool flag_set(const Node &node, idstring key)
{
    bool value = false;
    // read_bool() runs before `value` is tested, so a flag that cannot be read and one set to
    // false both count as not set.
    return node.read_bool(value, key) && value;
}

// Every name but the two generic ones, the empty name included, is OTHER_DEVICE, the kind that
// "custom" stands for.
RendererInfo::Kind kind_of(idstring name)
{
    const Words &w = Words::get();
    if (name == w.generic_hardware)
        return RendererInfo::GENERIC_HARDWARE;
    return name == w.generic_software ? RendererInfo::GENERIC_SOFTWARE : RendererInfo::OTHER_DEVICE;
}

// The names of a list that OpenAL ends with an empty name. The first is
// taken even when it is empty; nothing past an empty name is read.
std::vector<idstring> device_names(const char *list)
{
    std::vector<idstring> names;
    if (list == nullptr)
        return names;
    for (const char *name = list;; name += std::strlen(name) + 1) {
        names.emplace_back(name);
        // For "A\0B\0\0" the first pass takes "A" and finds 'B' two bytes on; the second takes
        // "B", finds the closing zero and returns both. The test for an empty name must come
        // first, since a list that is just "" has no second byte to look at.
        if (*name == '\0' || name[std::strlen(name) + 1] == '\0')
            return names;
    }
}

// OpenAL may answer a string query with null; that becomes the empty name, which probe() opens as
// the default device.
idstring interned(const char *text) { return text != nullptr ? idstring(text) : idstring(); }

} // namespace

// The first four members are what was found on the machine and in the files; renderer, effects and
// quality are the current choice, which load_settings(), autodetect_settings() and set_settings()
// change.
struct DeviceInfo::State {
    idstring default_renderer;
    std::vector<DeviceSetting> devices;
    std::vector<RendererInfo> renderers;
    std::vector<QualitySetting> qualities;
    idstring renderer;
    bool effects = true;
    idstring quality;

    // Whether a workaround's "match_device" text takes in the renderer.
    static bool matches_device(const std::string &match, const RendererInfo &renderer)
    {
        // An empty text takes in every renderer, and "custom" every one that is not generic. Any
        // other text is searched for within the name, case included: "Software" takes in "Generic
        // Software", "software" does not.
        return match.empty() || (match == "custom" && renderer.kind == RendererInfo::OTHER_DEVICE) ||
               renderer.name.s().find(match) != std::string::npos;
    }
    static bool matches_card(const Node &hack, const SoundCard &card);
    void apply_workaround(const Node &hack);
    void read_settings_file(DeviceInfo &info);
};

bool DeviceInfo::State::matches_card(const Node &hack, const SoundCard &card)
{
    const Words &w = Words::get();
    // Every text the workaround gives must match; one that gives none
    // matches every machine.
    const auto equals = [&](idstring key, const std::string &text) {
        const std::string &wanted = hack.parameter_ref(key);
        return wanted.empty() || wanted == text;
    };
    // Unlike "name", which must equal the whole description, this needs only to occur in it:
    // "Audio" matches a card described as "USB Audio".
    const std::string &part = hack.parameter_ref(w.match_name);
    return equals(w.name, card.description) && (part.empty() || card.description.find(part) != std::string::npos) &&
           equals(w.id, card.hardware_id) && equals(w.driver, card.driver_name) &&
           equals(w.driver_version, card.driver_version);
}

// Changes the probed renderers in place. Disabling comes first, so the later steps neither change
// nor log a renderer that has just been removed.
void DeviceInfo::State::apply_workaround(const Node &hack)
{
    const Words &w = Words::get();
    const std::string match = hack.parameter_ref(w.match_device);
    const auto each_matched = [&](const auto &action) {
        for (RendererInfo &renderer : renderers) {
            if (matches_device(match, renderer))
                action(renderer);
        }
    };
    if (flag_set(hack, w.disable_device)) {
        // Removed renderers stay away until the next enumerate_renderers(). If none is left,
        // autodetection ends at "nil".
        std::erase_if(renderers, [&](const RendererInfo &renderer) {
            if (!matches_device(match, renderer))
                return false;
            INF << "[SoundHack] Disabling device: " << renderer.name.c_str() << std::endl;
            return true;
        });
    }
    if (flag_set(hack, w.disable_effects)) {
        each_matched([](RendererInfo &renderer) {
            renderer.efx = false;
            INF << "[SoundHack] Disabling device effects: " << renderer.name.c_str() << std::endl;
        });
    }
    int32_t clamp = 0;
    // Being able to read the number is what counts, not its value, so a clamp of 0 is applied too.
    if (hack.read_int(clamp, w.clamp_voices)) {
        each_matched([clamp](RendererInfo &renderer) {
            // Only ever lowers the count: a clamp of 16 turns 32 voices into 16 and leaves 8 at 8.
            // With several matching workarounds the lowest clamp holds.
            renderer.voices = std::min(renderer.voices, clamp);
            INF << "[SoundHack] Clamping voices: " << renderer.name.c_str() << " to " << clamp << std::endl;
        });
    }
    if (flag_set(hack, w.stereo_gain_workaround)) {
        each_matched([](RendererInfo &renderer) {
            renderer.stereo_gain_workaround = true;
            INF << "[SoundHack] Stereo gain workaround: " << renderer.name.c_str() << std::endl;
        });
    }
    float adjust = 0.0f;
    if (hack.read_float(adjust, w.adjust_mono_2d_sounds)) {
        each_matched([adjust](RendererInfo &renderer) {
            // Overwrites the value, so the last matching workaround in the list decides.
            renderer.adjust_mono_2d_sounds = adjust;
            INF << "[SoundHack] Adjust mono 2d sounds: " << renderer.name.c_str() << " to " << adjust << std::endl;
        });
    }
}

void DeviceInfo::State::read_settings_file(DeviceInfo &info)
{
    const Words &w = Words::get();
    Node file;
    // Without a readable file the qualities are not refreshed, and the choice rests on the probed
    // renderers and the device settings alone.
    if (!Node::load_document(file, SETTINGS_FILE)) {
        ERR << "[OpenAL] Could not parse settings xml " << SETTINGS_FILE << std::endl;
        info.autodetect_settings();
        return;
    }
    // Stays true when the file has no "settings" element, so a file with only quality levels still
    // leads to autodetection.
    bool autodetect = true;
    for (const Node &child : file.children()) {
        if (child.name() == w.quality_settings) {
            qualities = read_voice_ranges(child);
        } else if (child.name() == w.settings) {
            autodetect = false;  // unless the element asks for it
            child.read_bool(autodetect, w.autodetect);
            child.read_bool(effects, w.effects);
            child.read_idstring(renderer, w.renderer);
            child.read_idstring(quality, w.quality);
        }
    }
    // Waits until the whole file is read, because autodetection picks from the quality levels,
    // which may come after the settings. A saved renderer that is no longer on the machine, or
    // that a workaround removed, is also replaced here.
    if (autodetect || !info.is_valid_renderer(renderer))
        info.autodetect_settings();
}

DeviceInfo::DeviceInfo() : _state(std::make_unique<State>()) {}

// Defined here because unique_ptr needs the complete State to delete it.
DeviceInfo::~DeviceInfo() = default;

void DeviceInfo::load_settings(const SoundCard &card)
{
    const Words &w = Words::get();
    State &s = *_state;
    const vko::MainDatabase::LookupResult found = vko::MainDatabase::lookup_entry(w.sound_config, w.sound_config);
    // Both a missing database and an invalid entry end here, before any OpenAL call.
    if (found.database == nullptr || !found.entry.valid()) {
        ERR << "[DeviceInfo] No sound configuration found in database. Using nil device." << std::endl;
        s.renderer = w.nil;
        return;
    }
    Node config;
    try {
        found.database->read_node(found.entry, config);
    } catch (const std::exception &error) {
        // A broken entry is no configuration: the server runs without sound.
        ERR << "[DeviceInfo] " << error.what() << " Using nil device." << std::endl;
        s.renderer = w.nil;
        return;
    }
    // A pass of its own, so the device list is known before the decision below, wherever it stands
    // among the children.
    for (const Node &child : config.children()) {
        if (child.name() == w.devices)
            s.devices = read_voice_ranges(child);
    }
    // Only the first device is looked at. With "nil" there, no renderer is probed, no workaround
    // applied and no settings file read.
    if (!s.devices.empty() && s.devices.front().name == w.nil) {
        s.renderer = w.nil;
        return;
    }
    // Must come before the workarounds, which edit the list it fills.
    enumerate_renderers();
    for (const Node &child : config.children()) {
        if (child.name() != w.soundcard_hacks)
            continue;
        INF << "[SoundHack] Looking for sound card hacks for " << card.description << std::endl;
        for (const Node &hack : child.children()) {
            // Every matching workaround is applied, in file order, each to the renderers the
            // earlier ones left.
            if (State::matches_card(hack, card))
                s.apply_workaround(hack);
        }
    }
    // Comes last, so the saved choice and autodetection are judged against the renderers as the
    // workarounds left them.
    s.read_settings_file(*this);
}

void DeviceInfo::enumerate_renderers()
{
    const Words &w = Words::get();
    State &s = *_state;
    const al::Api &al = al::api();
    // A repeated call starts afresh, which also drops all changes made by workarounds.
    s.renderers.clear();
    s.default_renderer = interned(al.alcGetString(nullptr, ALC_DEFAULT_DEVICE_SPECIFIER));
    if (al.alcIsExtensionPresent(nullptr, "ALC_ENUMERATION_EXT")) {
        for (idstring name : device_names(al.alcGetString(nullptr, ALC_DEVICE_SPECIFIER))) {
            RendererInfo renderer = probe(name, kind_of(name));
            // Without both IMA ADPCM formats the device cannot play the game's compressed waves.
            if (renderer.mono_ima4_format != 0 && renderer.stereo_ima4_format != 0 && renderer.available)
                s.renderers.push_back(renderer);
        }
    } else {
        // Without enumeration there are no names to ask for, so the two generic ones are tried.
        // Both entries are kept whatever the probe finds, without the format check above.
        s.renderers.push_back(probe(w.generic_hardware, RendererInfo::GENERIC_HARDWARE));
        s.renderers.push_back(probe(w.generic_software, RendererInfo::GENERIC_SOFTWARE));
    }
}

// Opens the device for a moment, measures what it can do and closes it again. No device or context
// it opened is left behind.
RendererInfo DeviceInfo::probe(idstring name, int32_t kind)
{
    const al::Api &al = al::api();
    RendererInfo renderer;
    renderer.name = name;
    renderer.kind = kind;
    // Null asks OpenAL for its default device, which is how an empty name is probed.
    ALCdevice *device = al.alcOpenDevice(name == idstring() ? nullptr : name.c_str());
    if (device == nullptr)
        return renderer;
    // A device without a context keeps 0 voices and unknown formats.
    if (ALCcontext *context = al.alcCreateContext(device, nullptr)) {
        al.alcMakeContextCurrent(context);
        // Reading an error also clears it, so nothing left over from earlier calls is blamed on
        // the queries below.
        al.alGetError();
        al.alcGetError(device);
        // An unknown format name gives 0, the value enumerate_renderers() rejects.
        renderer.mono_ima4_format = al.alGetEnumValue("AL_FORMAT_MONO_IMA4");
        renderer.stereo_ima4_format = al.alGetEnumValue("AL_FORMAT_STEREO_IMA4");
        renderer.efx = al.alcIsExtensionPresent(device, "ALC_EXT_EFX") != ALC_FALSE;
        // Clears any error the format queries raised, before the first voice is created.
        al.alGetError();
        {
            // A list: voices are neither copied nor moved.
            std::list<Voice> voices;
            // Counts voices by creating them until one is not valid or the cap is reached. If a
            // device gives 24 sources and the cap is higher, the 25th voice is invalid and is
            // dropped, leaving a count of 24.
            while (static_cast<int32_t>(voices.size()) < MAX_PROBED_VOICES) {
                if (!voices.emplace_back().valid()) {
                    voices.pop_back();
                    break;
                }
            }
            renderer.voices = static_cast<int32_t>(voices.size());
        }  // the sources go before their context
        // The context is released before it is destroyed, and the device closed last, since OpenAL
        // refuses to close a device that still has contexts.
        al.alcMakeContextCurrent(nullptr);
        al.alcDestroyContext(context);
    }
    al.alcCloseDevice(device);
    return renderer;
}

// Tries the system's default renderer, then generic hardware, then generic software, and derives
// quality and effects from the one chosen. Overwrites a renderer read from the settings file.
void DeviceInfo::autodetect_settings()
{
    const Words &w = Words::get();
    State &s = *_state;
    s.renderer = idstring();
    const auto usable = [&](idstring name, bool must_be_available) {
        const RendererInfo renderer = renderer_info(name);
        const DeviceSetting setting = device_setting(name);
        // is_valid_renderer() is needed besides the voice count, because renderer_info() answers
        // an unknown name with another renderer's data or a placeholder.
        return (!must_be_available || renderer.available) && is_valid_renderer(name) &&
               renderer.voices >= setting.min_voices;
    };
    // The last resort is not checked for its voices, only for being in the list at all.
    idstring chosen = w.generic_software;
    if (usable(s.default_renderer, true))
        chosen = s.default_renderer;
    else if (usable(w.generic_hardware, false))
        chosen = w.generic_hardware;
    if (!is_valid_renderer(chosen)) {
        chosen = w.nil;
        s.quality = idstring();
        s.effects = false;
    }
    s.renderer = chosen;
    const RendererInfo renderer = renderer_info(chosen);
    // The device setting caps what was probed: 64 voices with a maximum of 48 count as 48.
    const int32_t voices = std::min(renderer.voices, device_setting(chosen).max_voices);
    // The last quality in the list that the voices reach wins.
    for (const QualitySetting &quality : s.qualities) {
        // With minimums of 0, 32 and 64 and 48 voices, the second level is picked. The file has to
        // list the levels in rising order for the highest reachable one to win.
        if (quality.min_voices <= voices)
            s.quality = quality.name;
    }
    // Follows the renderer after the workarounds, so effects disabled there stay off.
    s.effects = renderer.efx;
}

// Combines the stored choice with the probed data at each call, so a change by set_settings()
// shows in the next answer.
DeviceSettings DeviceInfo::current_settings() const
{
    const State &s = *_state;
    const RendererInfo renderer = renderer_info(s.renderer);
    const DeviceSetting setting = device_setting(s.renderer);
    // A chosen quality's maximum takes the place of the probed count; the device setting then caps
    // either. A quality maximum of 32 with a device maximum of 128 gives 32.
    const int32_t limit = s.quality != idstring() ? quality_setting(s.quality).max_voices : renderer.voices;
    DeviceSettings out;
    // The name of the renderer found, not the stored one: for "custom" this is the actual device's
    // name.
    out.renderer = renderer.name;
    out.voices = std::min(limit, setting.max_voices);
    // Both must agree: the setting can turn effects off, but cannot turn them on for a renderer
    // without EFX.
    out.effects = s.effects && renderer.efx;
    out.mono_ima4_format = renderer.mono_ima4_format;
    out.stereo_ima4_format = renderer.stereo_ima4_format;
    out.stereo_gain_workaround = renderer.stereo_gain_workaround;
    out.adjust_mono_2d_sounds = renderer.adjust_mono_2d_sounds;
    return out;
}

// True both when load_settings() gave up and when "nil" was chosen.
bool DeviceInfo::uses_nil_device() const { return _state->renderer == Words::get().nil; }

RendererInfo DeviceInfo::renderer_info(idstring name) const
{
    const Words &w = Words::get();
    const State &s = *_state;
    // Answered without a search, so running without sound logs no error.
    if (name == w.nil) {
        RendererInfo nil;
        nil.name = w.nil;
        return nil;
    }
    if (name == w.custom) {
        for (const RendererInfo &renderer : s.renderers) {
            // "custom" means the first device in enumeration order that is not generic. If there
            // is none, the search goes on as for an unknown name.
            if (renderer.kind == RendererInfo::OTHER_DEVICE)
                return renderer;
        }
    }
    if (const RendererInfo *renderer = find_named(s.renderers, name))
        return *renderer;
    ERR << "[OpenAL] Device data not found for " << name.c_str() << std::endl;
    // An unknown name gets the default renderer's data; callers that must tell the two apart ask
    // is_valid_renderer().
    if (const RendererInfo *renderer = find_named(s.renderers, s.default_renderer))
        return *renderer;
    RendererInfo missing;
    missing.voices = 32;
    // Marks the placeholder as unusable: enabled(), supports_quality() and supports_effects()
    // answer false for it and available_voices() 0, despite its 32 voices.
    missing.available = false;
    return missing;
}

DeviceSetting DeviceInfo::device_setting(idstring name) const
{
    const State &s = *_state;
    if (const DeviceSetting *setting = find_named(s.devices, name))
        return *setting;
    // The "custom" entry serves every device the configuration does not list by name.
    if (const DeviceSetting *setting = find_named(s.devices, Words::get().custom))
        return *setting;
    ERR << "[OpenAL] Device setting not found for " << name.c_str() << std::endl;
    return DeviceSetting();
}

QualitySetting DeviceInfo::quality_setting(idstring name) const
{
    const QualitySetting *quality = find_named(_state->qualities, name);
    // An unknown quality gets the default values, without a message in the log.
    return quality != nullptr ? *quality : QualitySetting();
}

bool DeviceInfo::is_valid_renderer(idstring name) const
{
    const Words &w = Words::get();
    const std::vector<RendererInfo> &list = _state->renderers;
    // Valid even with an empty list, so a settings file that chooses "nil" is not overruled by
    // autodetection unless it asks for it.
    if (name == w.nil)
        return true;
    if (name == w.custom &&
        std::any_of(list.begin(), list.end(), [](const RendererInfo &r) { return r.kind == RendererInfo::OTHER_DEVICE; }))
        return true;
    return find_named(list, name) != nullptr;
}

bool DeviceInfo::enabled(idstring renderer) const
{
    const RendererInfo info = renderer_info(renderer);
    return info.available && info.voices >= device_setting(renderer).min_voices;
}

bool DeviceInfo::supports_quality(idstring renderer, idstring quality) const
{
    const RendererInfo info = renderer_info(renderer);
    const DeviceSetting setting = device_setting(renderer);
    const int32_t needed = quality_setting(quality).min_voices;
    // Both limits must reach the quality's minimum: a level needing 32 voices is refused when the
    // device setting allows 24, even if 64 were probed.
    return info.available && setting.max_voices >= needed && info.voices >= needed;
}

bool DeviceInfo::supports_effects(idstring renderer) const
{
    const RendererInfo info = renderer_info(renderer);
    return info.available && info.efx;
}

int32_t DeviceInfo::available_voices(idstring renderer) const
{
    const RendererInfo info = renderer_info(renderer);
    // The probed count after any clamp, not capped by the device setting's maximum as in
    // current_settings().
    return info.available ? info.voices : 0;
}

// These three give the choice as stored: the renderer may read "custom", and effects may be on for
// a renderer without them. current_settings() resolves both.
idstring DeviceInfo::settings_renderer() const { return _state->renderer; }
bool DeviceInfo::settings_effects() const { return _state->effects; }
idstring DeviceInfo::settings_quality() const { return _state->quality; }

// Stores the names as given; they are looked up only when something next asks about them.
void DeviceInfo::set_settings(idstring renderer, bool effects, idstring quality)
{
    _state->renderer = renderer;
    _state->effects = effects;
    _state->quality = quality;
}

idstring DeviceInfo::default_renderer() const { return _state->default_renderer; }
const std::vector<DeviceSetting> &DeviceInfo::devices() const { return _state->devices; }
// The reference leads into State, and enumerate_renderers() empties and refills this list, so its
// elements must not be held across that call.
const std::vector<RendererInfo> &DeviceInfo::renderers() const { return _state->renderers; }
const std::vector<QualitySetting> &DeviceInfo::qualities() const { return _state->qualities; }

namespace {

template <class List> int push_names(lua_State *L, const List &list)
{
    lua_createtable(L, static_cast<int>(list.size()), 0);
    int index = 0;
    for (const auto &item : list) {
        lua_pushstring(L, item.name.c_str());
        // Lua arrays start at 1, hence the increment first. The table lies at -2 under the string
        // just pushed, and lua_rawseti pops that string, so the stack is level again for the next
        // name.
        lua_rawseti(L, -2, ++index);
    }
    // The number of results for Lua: the table left on top of the stack.
    return 1;
}

int script_renderers(lua_State *L, DeviceInfo &info) { return push_names(L, info.renderers()); }

int script_qualities(lua_State *L, DeviceInfo &info) { return push_names(L, info.qualities()); }

} // namespace

} // namespace openal

namespace vko {

using openal::DeviceInfo;

// The list functions build a Lua table themselves, while the rest bind members of DeviceInfo
// directly. Scripts change the same State that current_settings() reads.
void ScriptBinding<DeviceInfo>::methods(ScriptMethods<DeviceInfo> &m)
{
    // renderers() -> {name, ...} in enumeration order
    m.custom<&openal::script_renderers>("renderers");
    // qualities() -> {name, ...} in file order
    m.custom<&openal::script_qualities>("qualities");
    // enabled(renderer) -> boolean
    m.method<&DeviceInfo::enabled>("enabled");
    // supports_quality(renderer, quality) -> boolean
    m.method<&DeviceInfo::supports_quality>("supports_quality");
    // supports_effects(renderer) -> boolean
    m.method<&DeviceInfo::supports_effects>("supports_effects");
    // available_voices(renderer) -> integer
    m.method<&DeviceInfo::available_voices>("available_voices");
    // settings_effects() -> boolean
    m.method<&DeviceInfo::settings_effects>("settings_effects");
    // settings_renderer() -> string ("" when none)
    m.method<&DeviceInfo::settings_renderer>("settings_renderer");
    // settings_quality() -> string ("" when none)
    m.method<&DeviceInfo::settings_quality>("settings_quality");
    // set_settings(renderer, effects, quality)
    m.method<&DeviceInfo::set_settings>("set_settings");
    // autodetect_settings()
    m.method<&DeviceInfo::autodetect_settings>("autodetect_settings");
}

} // namespace vko
