#include "animation/cutscene.h"

#include "animation/animatableset.h"
#include "animation/animatedunit.h"
#include "animation/animationfile.h"
#include "animation/scenemodelanimator.h"
#include "animation/scripthelpers.h"
#include "animationdata/animationblob.h"
#include "veskox/config/database.h"
#include "veskox/files/archive.h"
#include "veskox/files/virtualfilesystem.h"
#include "veskox/script/scriptgquat.h"
#include "veskox/script/scriptvector3.h"
#include "veskox/script/weakpointer.h"
#include "veskox/time/timermanager.h"
#include "veskox/utility/error.h"

#include <algorithm>
#include <cstring>

#include "lua.h"

namespace vko {

struct CutScene::Chunk {
    std::string name;
    InplaceBlob blob; // relocated
    float start = 0.0f;
    float length = 0.0f;

    const animation::AnimationBlob &root() const { return animation::root_of(blob); }
    size_t bone_count() const { return root().bones.span(blob).size(); }
    // Channel k of the position or rotation table at a chunk time.
    template <auto TABLE> auto sample(size_t k, float t) const
    {
        return (root().*TABLE).span(blob)[k].data(blob).sample(t, blob);
    }
    template <auto TABLE> auto sample_bone(const std::string &bone, float t) const
    {
        const int index = animation::find_bone(blob, bone);
        return index < 0 ? std::nullopt : std::optional(sample<TABLE>(size_t(index), t));
    }
};

// Per pose record of the blender (animatable-set order), the chunk bone
// that drives it or -1.
struct CutScene::Binding {
    WeakPointer<CanHaveWeakPointer> unit;
    std::vector<int32_t> channels;
};

namespace {

Archive open_file(const std::string &path)
{
    VirtualFileSystem *files = VirtualFileSystem::instance();
    return files ? files->open(path, "r", std::string(), 0) : Archive();
}

// Plain when the header says so and its size word is the file's; anything
// else is the stored form.
bool plain_blob(const char *bytes, size_t size)
{
    if (size < sizeof(InplaceHeader))
        return false;
    InplaceHeader header;
    std::memcpy(&header, bytes, sizeof(header));
    return header.tag == animation::AnimationBlob::TYPE_TAG && header.version == 0 && header.size == size;
}

InplaceBlob read_blob_file(Archive &file, const std::string &name)
{
    size_t size = 0;
    std::unique_ptr<char[]> bytes = file.read_rest(size);
    return read_chunk_bytes(std::move(bytes), size, name);
}

InplaceBlob read_object_file(Archive &file, const std::string &name)
{
    InplaceBlob blob = animation::AnimationFile::build_blob(file);
    animation::relocate(blob, name);
    return blob;
}

using ChunkReader = InplaceBlob (*)(Archive &, const std::string &);

InplaceBlob read_entry(const MainDatabase::LookupResult &found, const std::string &name, ChunkReader read)
{
    const std::string path = found.database->file_path(found.entry);
    Archive file = open_file(path);
    if (!Archive::valid(file))
        throw ErrorWithCStack("[CutScene] Cannot open " + path + " for chunk " + name);
    return read(file, name);
}

// A file of that name (a persistent-object file by its ".vesko" ending, else
// a blob), then the database's blob entry, then its animation entry.
InplaceBlob load_chunk_blob(const std::string &name)
{
    if (Archive file = open_file(name); Archive::valid(file))
        return name.ends_with(".vesko") ? read_object_file(file, name) : read_blob_file(file, name);
    const idstring id(name);
    MainDatabase::LookupResult found = MainDatabase::lookup_entry(idstring("animation_blob"), id);
    if (found.database && found.entry.valid())
        return read_entry(found, name, &read_blob_file);
    found = MainDatabase::lookup_entry(idstring("animation"), id);
    if (!found.database || !found.entry.valid())
        raise_assertion(SourceLocation::current(), "entry.valid()", "Animation not found in database " + name);
    return read_entry(found, name, &read_object_file);
}

// The animator of a unit's model; none for anything that is no unit.
animation::SceneModelAnimator *animator_of(CanHaveWeakPointer *unit)
{
    const auto *animated = dynamic_cast<const animation::AnimatedUnit *>(unit);
    return animated ? animated->model_animator() : nullptr;
}

// The blender of the binding's unit while it is still the one bound.
animation::AnimationBlender *bound_blender(const WeakPointer<CanHaveWeakPointer> &unit,
                                           const animation::AnimationBlender *key)
{
    animation::SceneModelAnimator *animator = animator_of(unit.get());
    if (animator == nullptr || &animator->blender() != key)
        return nullptr;
    return &animator->blender();
}

} // namespace

InplaceBlob read_chunk_bytes(std::unique_ptr<char[]> bytes, size_t size, const std::string &name)
{
    if (!plain_blob(bytes.get(), size))
        return animation::read_blob(bytes.get(), size, name);
    InplaceBlob blob(std::move(bytes), size);
    animation::relocate(blob, name);
    return blob;
}

CutScene::CutScene(const std::vector<std::string> &chunks)
{
    float start = 0.0f;
    for (const std::string &name : chunks) {
        auto chunk = std::make_unique<Chunk>();
        chunk->name = name;
        chunk->blob = load_chunk_blob(name);
        chunk->start = start;
        chunk->length = chunk->root().length;
        start += chunk->length;
        _chunks.push_back(std::move(chunk));
    }
    if (_chunks.empty())
        raise_assertion(SourceLocation::current(), "_chunks.size() > 0", "No cutscene files specified.");
}

CutScene::~CutScene() { stop(); }

void CutScene::update_all()
{
    const float dt = TimerManager::instance()->game_animation().delta_time();
    restart();
    while (CutScene *cutscene = next_instance())
        cutscene->update(dt);
}

void CutScene::destroy_all()
{
    restart();
    while (CutScene *cutscene = next_instance())
        delete cutscene; // its unlink moves the walk past it
}

CutScene::Located CutScene::locate(float t) const
{
    size_t i = 0;
    while (i + 1 < _chunks.size() && t > _chunks[i]->start + _chunks[i]->length)
        ++i;
    return {i, t - _chunks[i]->start}; // past the end stays in the last chunk
}

void CutScene::update(float dt)
{
    forget_lost_bindings();
    if (_playing == 0 || _paused != 0)
        return;
    set_time(_time + dt);
}

void CutScene::set_time(float t)
{
    _time = t;
    const Located at = locate(t);
    _current = at.chunk;
    _chunk_time = at.time;
}

bool CutScene::at_end() const { return _playing != 0 && _time > length(); }

float CutScene::length() const { return _chunks.back()->start + _chunks.back()->length; }

size_t CutScene::chunk_count() const { return _chunks.size(); }

std::vector<std::string> CutScene::bones() const
{
    std::vector<std::string> names;
    const Chunk &first = *_chunks.front();
    for (const InplaceString &name : first.root().bones.span(first.blob)) {
        const char *text = name.c_str(first.blob);
        names.emplace_back(text ? text : "");
    }
    return names;
}

std::optional<Vector3> CutScene::bone_position(const std::string &bone, float t) const
{
    const Located at = locate(t);
    return _chunks[at.chunk]->sample_bone<&animation::AnimationBlob::positions>(bone, at.time);
}

std::optional<GQuat> CutScene::bone_rotation(const std::string &bone, float t) const
{
    const Located at = locate(t);
    return _chunks[at.chunk]->sample_bone<&animation::AnimationBlob::rotations>(bone, at.time);
}

void CutScene::play(const std::map<std::string, CanHaveWeakPointer *> &actors,
                    const std::map<std::string, std::string> &groups)
{
    forget_lost_bindings(); // a freed blender's address may come back with one of these units
    _playing = 1;
    _paused = 0;
    set_time(0.0f);
    std::vector<const animation::AnimationBlender *> made;
    try {
        for (const auto &[actor, unit] : actors) {
            const auto group = groups.find(actor);
            if (unit != nullptr)
                made.push_back(bind(*unit, actor, group != groups.end() ? &group->second : nullptr));
        }
    } catch (...) {
        for (const animation::AnimationBlender *blender : made)
            unbind(blender);
        throw;
    }
}

const animation::AnimationBlender *CutScene::bind(CanHaveWeakPointer &unit, const std::string &actor,
                                                  const std::string *group)
{
    animation::SceneModelAnimator *animator = animator_of(&unit);
    if (animator == nullptr)
        return nullptr;
    animation::AnimationBlender &blender = animator->blender();
    const animation::AnimatableSet &set = blender.animatable_set();
    std::vector<bool> driven(set.num_bones(), group == nullptr);
    if (group != nullptr) {
        for (int32_t bone : set.alias_bones(idstring(*group)))
            driven[size_t(bone)] = true;
    }
    auto binding = std::make_unique<Binding>();
    binding->unit.assign(&unit);
    const InplaceBlob &first = _chunks.front()->blob;
    for (size_t bone = 0; bone < set.num_bones(); ++bone) {
        const std::string channel = actor + set.bones()[bone].name.s();
        binding->channels.push_back(driven[bone] ? animation::find_bone(first, channel) : -1);
    }
    blender.start_cutscene(this); // raises while it plays one already
    _bindings[&blender] = std::move(binding);
    return &blender;
}

void CutScene::unbind(const animation::AnimationBlender *key)
{
    const auto found = _bindings.find(key);
    if (found == _bindings.end())
        return;
    animation::AnimationBlender *blender = bound_blender(found->second->unit, key);
    if (blender != nullptr && blender->cutscene() == this)
        blender->stop_cutscene();
    _bindings.erase(found);
}

void CutScene::stop()
{
    _playing = 0;
    while (!_bindings.empty())
        unbind(_bindings.begin()->first);
}

void CutScene::forget_lost_bindings()
{
    std::erase_if(_bindings,
                  [](const auto &entry) { return bound_blender(entry.second->unit, entry.first) == nullptr; });
}

void CutScene::write_pose(const animation::AnimationBlender &blender, std::span<animation::BonePose> pose)
{
    const auto found = _bindings.find(&blender);
    if (found == _bindings.end())
        return;
    const std::vector<int32_t> &channels = found->second->channels;
    const Chunk &chunk = *_chunks[_current];
    for (size_t i = 0; i < pose.size(); ++i) {
        const int32_t channel = i < channels.size() ? channels[i] : -1;
        animation::BonePose &record = pose[i];
        if (channel < 0 || size_t(channel) >= chunk.bone_count()) { // a later chunk may have fewer bones
            record.valid = 0;
            continue;
        }
        record.position = chunk.sample<&animation::AnimationBlob::positions>(size_t(channel), _chunk_time);
        record.rotation = chunk.sample<&animation::AnimationBlob::rotations>(size_t(channel), _chunk_time);
        record.valid = 1;
    }
}

namespace {

// A string's text; anything else gives "".
std::string text_value(lua_State *L, int index)
{
    size_t size = 0;
    const char *text = lua_type(L, index) == LUA_TSTRING ? lua_tolstring(L, index, &size) : "";
    return std::string(text, size);
}

// The chunk names of load's argument: one string, or the array's elements
// (anything but a string naming the empty chunk).
std::vector<std::string> chunk_names(lua_State *L, int index)
{
    if (lua_type(L, index) == LUA_TSTRING)
        return {text_value(L, index)};
    std::vector<std::string> names;
    if (lua_type(L, index) != LUA_TTABLE)
        return names;
    const int count = static_cast<int>(lua_objlen(L, index));
    for (int i = 1; i <= count; ++i) {
        lua_rawgeti(L, index, i);
        names.push_back(text_value(L, -1));
        lua_pop(L, 1);
    }
    return names;
}

// load(name or {name, ...}) -> CutScene
int script_load(lua_State *L)
{
    const std::vector<std::string> names = chunk_names(L, 1);
    return animation::as_script_error([&] {
        (new CutScene(names))->push(L);
        return 1;
    });
}

// The string-keyed entries of a table argument (none when it is no table).
template <class Value, class Read> std::map<std::string, Value> string_keyed(lua_State *L, int index, Read read)
{
    std::map<std::string, Value> entries;
    if (lua_type(L, index) != LUA_TTABLE)
        return entries;
    lua_pushnil(L);
    while (lua_next(L, index) != 0) {
        if (lua_type(L, -2) == LUA_TSTRING) // a number key would be turned into text under lua_next
            entries[lua_tostring(L, -2)] = read(L, lua_gettop(L));
        lua_pop(L, 1);
    }
    return entries;
}

// A live unit or none: the animated units are what a cut scene can bind.
CanHaveWeakPointer *live_unit(lua_State *L, int index)
{
    if (!script::is_script_reference(L, index, CanHaveWeakPointer::TYPE_ID))
        return nullptr;
    CanHaveWeakPointer *object = script::resolve_handle(L, index, CanHaveWeakPointer::TYPE_ID);
    return dynamic_cast<animation::AnimatedUnit *>(object) ? object : nullptr;
}

// play(actors {name = unit}[, groups {name = group}])
int script_play(lua_State *L, CutScene &cutscene)
{
    if (lua_type(L, 2) != LUA_TTABLE)
        throw ArgumentError("[CutScene] play needs a table of actors");
    const auto actors = string_keyed<CanHaveWeakPointer *>(L, 2, &live_unit);
    const auto groups = string_keyed<std::string>(L, 3, &text_value);
    return animation::as_script_error([&] {
        cutscene.play(actors, groups);
        return 0;
    });
}

// bones() -> {name, ...} of the first chunk
int script_bones(lua_State *L, CutScene &cutscene) { return animation::push_names(L, cutscene.bones()); }

// A bone's channel at a time as the script value PUSH makes; nil for a bone
// the chunk at that time lacks.
template <auto QUERY, auto PUSH> int script_sample(lua_State *L, CutScene &cutscene)
{
    const auto value = (cutscene.*QUERY)(script::Arg<std::string>::read(L, 2), script::Arg<float>::read(L, 3));
    if (value)
        PUSH(L, *value);
    else
        lua_pushnil(L);
    return 1;
}

// ready() -> true
int script_ready(lua_State *L, CutScene &)
{
    lua_pushboolean(L, 1);
    return 1;
}

// destroy(): stops first, then the cut scene is gone
int script_destroy(lua_State *, CutScene &cutscene)
{
    delete &cutscene;
    return 0;
}

} // namespace

void ScriptBinding<CutScene>::methods(ScriptMethods<CutScene> &m)
{
    m.set("load", &script_load);                         // CutScene.load(name or {name, ...}) -> CutScene
    m.custom<&script_ready>("ready");                    // ready() -> true
    m.custom<&script_play>("play");                      // play(actors[, groups])
    m.method<&CutScene::is_playing>("is_playing");       // is_playing() -> boolean
    m.method<&CutScene::at_end>("at_end");               // at_end() -> boolean
    m.method<&CutScene::time>("time");                   // time() -> number
    m.method<&CutScene::stop>("stop");                   // stop()
    m.custom<&script_destroy>("destroy");                // destroy()
    m.method<&CutScene::pause>("pause");                 // pause()
    m.method<&CutScene::unpause>("unpause");             // unpause()
    m.method<&CutScene::set_time>("set_time");           // set_time(seconds)
    m.method<&CutScene::length>("length");               // length() -> number
    m.custom<&script_bones>("bones");                    // bones() -> {name, ...}
    // position(bone, time) -> Vector3
    m.custom<&script_sample<&CutScene::bone_position, &script::push_vector3>>("position");
    // rotation(bone, time) -> Rotation
    m.custom<&script_sample<&CutScene::bone_rotation, &script::push_rotation>>("rotation");
}

} // namespace vko
