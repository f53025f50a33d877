/*
 * Keeps one effect per post-processing entry for each viewport, turns a list of viewport names
 * into a mask, and exposes the effects to Lua. The script functions go through entry_at, which
 * reads a scene name and an identifier and calls find_post_processing_entry; an entry found there
 * would be handed to post_processor_effect. The lookup checks the scene name but yields no entry,
 * so scripts get an empty name, a nil handle, or a set that changes nothing. The scene table must
 * exist before a lookup.
 */
#include "render/applicationviewport.h"

#include "render/nilrenderinterface.h"
#include "scene/scenetable.h"

#include "veskox/utility/error.h"

#include "lua.h"

namespace {

// The place the scene check reports, as the game's tools know it.
constexpr const char *SCENE_CHECK_SOURCE = "viewport";
constexpr int SCENE_CHECK_LINE = 59;

} // namespace

ApplicationViewPort::~ApplicationViewPort() = default;

// The entry must not be null, and its address is the key, so it must not be reused for another
// entry while the viewport lives. The returned pointer survives growth of the vector, since only
// the owning unique_ptr moves; it dies with the viewport.
PostProcessor::Effect *ApplicationViewPort::post_processor_effect(const PostProcessor::Entry *entry)
{
    for (const auto &[known, effect] : _effects) {
        if (known == entry)
            return effect.get();
    }
    auto effect = std::make_unique<PostProcessor::Effect>();
    // The source goes in first, because set asks it to create the handle.
    effect->set_source(entry->source);
    effect->set(entry->effect_name);
    _effects.emplace_back(entry, std::move(effect));
    return _effects.back().second.get();
}

const PostProcessor::Entry *ApplicationViewPort::find_post_processing_entry(const std::string &scene,
                                                                            vko::idstring) const
{
    const vko::SceneTable *table = vko::SceneTable::instance();
    VKO_ASSERT(table != nullptr, "[ApplicationViewPort] the scenes are the Application's");
    const vko::SceneTable::Scenes &scenes = table->scenes();
    // An unknown scene is an error even though no scene has an entry, so a misspelt name does not
    // pass for a missing setup.
    if (scenes.find(vko::idstring(scene)) == scenes.end())
        vko::raise_argument_error(SCENE_CHECK_SOURCE, SCENE_CHECK_LINE, "it != scenes.end()",
                                  "[ApplicationViewPort] There is no Scene with name: " + scene + "!");
    // Post-processing setups come with the render templates of a display's
    // render interface; the server's has none.
    return nullptr;
}

WorldViewPort::WorldViewPort(ps3_name_collision::SceneManager *world, float x, float y, float width, float height)
    : _world(world)
{
    init_rectangle({x, y, width, height});
}

// Compares whole words, without trimming: "player|default" fails on "player", restarts at 7 and
// gives 1, while "default2" and an empty list give 0.
int32_t WorldViewPort::viewport_mask(const std::string &list)
{
    size_t start = 0;
    for (size_t bar = list.find('|'); ; bar = list.find('|', start)) {
        if (list.compare(start, bar == std::string::npos ? std::string::npos : bar - start, "default") == 0)
            return 1;
        if (bar == std::string::npos)
            return 0;
        // After a trailing bar start equals the length, which compare accepts as an empty word.
        start = bar + 1;
    }
}

bool WorldViewPort::is_kind_of(uint32_t type_id) const
{
    // ApplicationViewPort is not a base of SimpleViewPort, so its id has to be tested here.
    return type_id == TYPE_ID || type_id == ApplicationViewPort::TYPE_ID || SimpleViewPort::is_kind_of(type_id);
}

SceneViewPort::SceneViewPort(float x, float y, float width, float height) { init_rectangle({x, y, width, height}); }

bool SceneViewPort::is_kind_of(uint32_t type_id) const
{
    return type_id == TYPE_ID || type_id == ApplicationViewPort::TYPE_ID || SimpleViewPort::is_kind_of(type_id);
}

namespace {

const PostProcessor::Entry *entry_at(lua_State *L, ApplicationViewPort &self)
{
    return self.find_post_processing_entry(vko::script::Arg<std::string>::read(L, 2),
                                           vko::script::Arg<vko::idstring>::read(L, 3));
}

// set_post_processor_effect(scene, identifier, effect_name)
int set_post_processor_effect(lua_State *L, ApplicationViewPort &self)
{
    // The effect name is read only once an entry is found.
    if (const PostProcessor::Entry *entry = entry_at(L, self))
        self.post_processor_effect(entry)->set(vko::script::Arg<vko::idstring>::read(L, 4));
    return 0;
}

// get_post_processor_effect_name(scene, identifier) -> name, "" without an entry
int get_post_processor_effect_name(lua_State *L, ApplicationViewPort &self)
{
    const PostProcessor::Entry *entry = entry_at(L, self);
    // Lua copies the string, so the temporary idstring need only last for this call.
    lua_pushstring(L, entry != nullptr ? self.post_processor_effect(entry)->name() : vko::idstring().c_str());
    return 1;
}

// get_post_processor_effect(scene, identifier) -> handle, nil without an entry
int get_post_processor_effect(lua_State *L, ApplicationViewPort &self)
{
    const PostProcessor::Entry *entry = entry_at(L, self);
    PostProcessor::Handle handle = entry != nullptr ? self.post_processor_effect(entry)->handle() : nullptr;
    // An effect without a handle also gives nil. Lua does not own the light userdata, so it must
    // not be used after the effect releases it.
    if (handle == nullptr)
        lua_pushnil(L);
    else
        lua_pushlightuserdata(L, handle);
    return 1;
}

} // namespace

namespace vko {

void ScriptBinding<::ApplicationViewPort>::methods(ScriptMethods<::ApplicationViewPort> &m)
{
    // set_post_processor_effect(scene, identifier, effect_name)
    m.custom<&set_post_processor_effect>("set_post_processor_effect");
    // get_post_processor_effect_name(scene, identifier) -> name
    m.custom<&get_post_processor_effect_name>("get_post_processor_effect_name");
    // get_post_processor_effect(scene, identifier) -> handle or nil
    m.custom<&get_post_processor_effect>("get_post_processor_effect");
}

void ScriptBinding<::WorldViewPort>::methods(ScriptMethods<::WorldViewPort> &) {}

void ScriptBinding<::SceneViewPort>::methods(ScriptMethods<::SceneViewPort> &) {}

} // namespace vko
