/*
 * Builds an animation set from its definition node and answers questions about its animations by
 * name, for C++ and for scripts. Loading resolves the animatable set first, because each entry is
 * created with it, then walks the children; a subset file feeds its own children back into the
 * same walk, so everything lands in one map. An entry holds its file in the animation file cache
 * from reading until destruction, while the animation object itself is made on the first request.
 * The queries go through that request and return a fallback when the animation or the bone's
 * channel is missing. The script functions wrap these queries.
 */
#include "animation/animationset.h"

#include "animation/animationmanager.h"
#include "animation/scripthelpers.h"
#include "animationdata/animationfilecache.h"
#include "veskox/config/database.h"
#include "veskox/config/node.h"
#include "veskox/script/scriptgquat.h"
#include "veskox/script/scriptvector3.h"
#include "veskox/utility/debugstream.h"
#include "veskox/utility/error.h"
#include "veskox/xml/xmlnode.h"

#include <algorithm>

namespace animation {

namespace {

// The checks of set loading report this source and these lines, as the
// tools that read their texts expect.
constexpr char SOURCE[] = "engine/application/source/animation/animationset";
// Fixed numbers, not taken from the compiler's line counter, so edits to this source do not change
// the reported texts.
constexpr int DUPLICATE_LINE = 610;
constexpr int SUBSET_LINE = 631;

} // namespace

// The skeleton may be null, since loading goes on without one; AnimationSet::animation then
// refuses to build anything from the entry.
AnimationSetEntry::AnimationSetEntry(AnimationSet &owner, const AnimatableSet *skeleton)
    : set(&owner), animatable_set(skeleton)
{
}

// The animation is deleted while its file is still held in the cache. The flag covers entries
// destroyed before their acquire succeeded, which have nothing to release.
AnimationSetEntry::~AnimationSetEntry()
{
    delete animation;
    if (file_acquired)
        AnimationFileCache::instance().release(file);
}

AnimationSet::AnimationSet() = default;
AnimationSet::~AnimationSet() = default;

// A missing animatable set is logged but does not stop the load: the entries are still read and
// can be looked up, yet every request for an animation returns null. The list of open subsets
// lives only as long as this call.
void AnimationSet::load(const vko::Node &node)
{
    node.read_idstring(_name, vko::idstring("name"));
    const vko::idstring skeleton = node.parameter_idstring(vko::idstring("animatable_set"));
    _animatable_set = AnimationManager::instance()->animatable_set(skeleton);
    if (_animatable_set == nullptr) // its animations have no bones to bind to
        vko::ERR << "[AnimationSet] " << _name.s() << ": no animatable set " << skeleton.s() << std::endl;
    std::vector<std::string> open_subsets;
    read_children(node, open_subsets);
}

// Children are taken in document order and tags other than these two are passed over silently.
// Called for the set's own node and again for each subset's root.
void AnimationSet::read_children(const vko::Node &node, std::vector<std::string> &open_subsets)
{
    const vko::idstring anim("anim");
    const vko::idstring subset("subset");
    for (const vko::Node &child : node.children()) {
        if (child.name() == anim)
            read_anim(child);
        else if (child.name() == subset)
            read_subset(child, open_subsets);
    }
}

void AnimationSet::read_anim(const vko::Node &node)
{
    // The unique_ptr owns the entry until it enters the map, so an exception on the way destroys
    // it and gives back a file already acquired.
    auto entry = std::make_unique<AnimationSetEntry>(*this, _animatable_set);
    entry->name = node.parameter_idstring(vko::idstring("name"));
    entry->file = node.parameter_idstring(vko::idstring("file"));
    entry->blend_set = node.parameter_idstring(vko::idstring("blend_set"));
    const vko::idstring keys("keys");
    for (const vko::Node &child : node.children()) {
        if (child.name() != keys)
            continue;
        auto triggers = std::make_unique<TriggerList>();
        triggers->unscaled = 1; // as in a machine without timebase: times relative to the length
        triggers->read(*xml_of(child));
        entry->trigger_set = std::move(triggers); // a later "keys" replaces an earlier one
    }
    // The flag is set only after acquire returns. The duplicate check comes later, and when it
    // raises, the entry's destructor sees the flag and releases the file.
    AnimationFileCache::instance().acquire(entry->file);
    entry->file_acquired = true;
    // Subsets fill the same map, so a name repeated between a set and its subset raises as well,
    // as does including a subset with animations twice.
    if (_animations.count(entry->name) != 0)
        vko::raise_assertion(SOURCE, DUPLICATE_LINE, "_animations.find(a->name()) == _animations.end()",
                             "duplicate child names: " + entry->name.s());
    const vko::idstring name = entry->name;
    _animations[name] = std::move(entry);
}

void AnimationSet::read_subset(const vko::Node &node, std::vector<std::string> &open_subsets)
{
    // The open list holds the files on the current path of inclusion, not all files read. If a.xml
    // includes b.xml and b.xml names a.xml again, the list is a.xml, b.xml; the repeat is logged
    // and skipped, and the rest of b.xml is still read.
    const std::string file = node.parameter_ref(vko::idstring("file"));
    // A subset within itself would be read until the stack runs out.
    if (std::find(open_subsets.begin(), open_subsets.end(), file) != open_subsets.end()) {
        vko::ERR << "[AnimationSet] Subset " << file << " of " << _name.s() << " includes itself" << std::endl;
        return;
    }
    vko::Node subset;
    // A name ending in ".xml" is parsed as a file with the manager's current parser; any other
    // text is the name of an "animation_subset" entry in the main database.
    if (file.ends_with(".xml")) {
        AnimationManager::instance()->parse_file(file, subset);
    } else {
        const vko::MainDatabase::LookupResult e =
            vko::MainDatabase::lookup_entry(vko::idstring("animation_subset"), vko::idstring(file));
        if (!e.database || !e.entry.valid()) // the stored spelling of the text
            vko::raise_assertion(SOURCE, SUBSET_LINE, "e.valid()", "Animation susbset " + file + " not found in database");
        e.database->read_node(e.entry, subset);
    }
    // Pushed before descending, so that nested subsets see this file as open, and popped so that a
    // sibling may name it again. An exception skips the pop harmlessly, because the list belongs
    // to the load that is being abandoned.
    open_subsets.push_back(file);
    read_children(subset, open_subsets);
    open_subsets.pop_back();
}

// Creates the animation on the first request and keeps it in the entry, so later calls return the
// same object. Each successful call acquires it once more for the caller. Null means an unknown
// name or a set without bones to bind to.
AnimationBase *AnimationSet::animation(vko::idstring name)
{
    const auto it = _animations.find(name);
    if (it == _animations.end() || _animatable_set == nullptr)
        return nullptr;
    AnimationSetEntry &entry = *it->second;
    // The animation is built from a reference to the entry, which stays valid as the map grows
    // because the entry lives behind a unique_ptr.
    if (entry.animation == nullptr)
        entry.animation = new Animation(entry);
    entry.animation->acquire();
    return entry.animation;
}

// Only looks up: it neither creates nor acquires an animation. The entry stays owned by the set.
const AnimationSetEntry *AnimationSet::entry(vko::idstring name) const
{
    const auto it = _animations.find(name);
    return it == _animations.end() ? nullptr : it->second.get();
}

// For a known name, reloads the animation if one has been made and ignores the blend set passed
// in. For a new name, adds an entry whose file is the name itself. If acquire raises, the map is
// left unchanged.
void AnimationSet::provide(vko::idstring name, vko::idstring blend_set)
{
    if (const auto it = _animations.find(name); it != _animations.end()) {
        if (it->second->animation != nullptr)
            it->second->animation->reload();
        return;
    }
    auto entry = std::make_unique<AnimationSetEntry>(*this, _animatable_set);
    entry->name = name;
    entry->file = name;
    entry->blend_set = blend_set;
    AnimationFileCache::instance().acquire(entry->file); // raises for a name the files do not know
    entry->file_acquired = true;
    _animations[name] = std::move(entry);
}

// Gives -1 without an animatable set. The queries below pass the index to has_channel before they
// sample with it.
int32_t AnimationSet::bone_of(vko::idstring name) const
{
    return _animatable_set ? _animatable_set->index_of(name) : -1;
}

float AnimationSet::total_duration(vko::idstring name)
{
    // Qualified with this because the local variable hides the method of the same name. The
    // reference holds the animation for the length of the query.
    const AnimationReference animation(this->animation(name));
    return animation ? animation->length() : -1.0f;
}

// The straight distance between the bone's first and last positions, not the path travelled: a
// bone that moves 3 away and returns gives 0. A length cannot be negative, so -1 is unmistakable.
// Takes a bone index, where the queries below take a bone name.
float AnimationSet::total_displacement_amount(vko::idstring name, int32_t bone)
{
    const AnimationReference animation(this->animation(name));
    if (!animation || !animation->has_channel(bone))
        return -1.0f;
    return (animation->sample_position(bone, animation->length()) - animation->sample_position(bone, 0)).length();
}

// End position minus start position: from (0, 1, 0) to (0, 1, 4) gives (0, 0, 4). The empty result
// keeps "no such animation or channel" apart from a bone that ends where it began.
std::optional<vko::Vector3> AnimationSet::total_displacement(vko::idstring name, vko::idstring bone)
{
    const AnimationReference animation(this->animation(name));
    const int32_t index = bone_of(bone);
    if (!animation || !animation->has_channel(index))
        return std::nullopt;
    return animation->sample_position(index, animation->length()) - animation->sample_position(index, 0);
}

// The zero vector is also a possible position, so a caller who must tell a missing channel from a
// bone at the origin cannot do so from this result. The time goes to the sampler as given, without
// clamping here.
vko::Vector3 AnimationSet::position(vko::idstring name, vko::idstring bone, float t)
{
    const AnimationReference animation(this->animation(name));
    const int32_t index = bone_of(bone);
    if (!animation || !animation->has_channel(index))
        return vko::Vector3();
    return animation->sample_position(index, t);
}

// As with positions, the identity stands both for a missing channel and for a bone that really has
// no rotation.
vko::GQuat AnimationSet::rotation(vko::idstring name, vko::idstring bone, float t)
{
    const AnimationReference animation(this->animation(name));
    const int32_t index = bone_of(bone);
    if (!animation || !animation->has_channel(index))
        return vko::GQuat::identity();
    return animation->sample_rotation(index, t);
}

namespace {

// The script's own arguments start at index 2 in the functions below; the set reaches them
// separately, as a reference.
vko::idstring name_argument(lua_State *L, int index)
{
    return vko::script::Arg<vko::idstring>::read(L, index);
}

// animation_total_duration(animation) -> seconds, -1 for none
int script_total_duration(lua_State *L, AnimationSet &set)
{
    // Arguments are read inside the callable too, so an exception from a bad argument or from the
    // query passes through as_script_error before control returns to Lua.
    return as_script_error([&] {
        lua_pushnumber(L, set.total_duration(name_argument(L, 2)));
        return 1;
    });
}

// animation_total_displacement_amount(animation, bone index) -> distance, -1 for none
int script_total_displacement_amount(lua_State *L, AnimationSet &set)
{
    return as_script_error([&] {
        // The second script argument is a numeric bone index, unlike the bone names the next three
        // functions take.
        lua_pushnumber(L, set.total_displacement_amount(name_argument(L, 2), vko::script::Arg<int32_t>::read(L, 3)));
        return 1;
    });
}

// animation_total_displacement(animation, bone) -> Vector3, nil for none
int script_total_displacement(lua_State *L, AnimationSet &set)
{
    return as_script_error([&] {
        if (const auto v = set.total_displacement(name_argument(L, 2), name_argument(L, 3)))
            vko::script::push_vector3(L, *v);
        else
            lua_pushnil(L);
        // One value has been pushed on either branch, the vector or nil, so the count is the same.
        return 1;
    });
}

// animation_position(animation, bone, time) -> Vector3, zero for none
int script_position(lua_State *L, AnimationSet &set)
{
    return as_script_error([&] {
        vko::script::push_vector3(
            L, set.position(name_argument(L, 2), name_argument(L, 3), vko::script::Arg<float>::read(L, 4)));
        return 1;
    });
}

// animation_rotation(animation, bone, time) -> Rotation, the identity for none
int script_rotation(lua_State *L, AnimationSet &set)
{
    return as_script_error([&] {
        vko::script::push_rotation(
            L, set.rotation(name_argument(L, 2), name_argument(L, 3), vko::script::Arg<float>::read(L, 4)));
        return 1;
    });
}

// Animations load when first played: there is nothing to cache ahead.
int script_true(lua_State *L, AnimationSet &)
{
    // Looks at none of its arguments, so it answers true even for a name the set does not contain.
    lua_pushboolean(L, 1);
    return 1;
}

} // namespace

} // namespace animation

namespace vko {

// Functions bound as custom take the Lua state and choose their own fallback values, such as nil
// or -1; has_animation is bound straight to the member function.
void ScriptBinding<animation::AnimationSet>::methods(ScriptMethods<animation::AnimationSet> &m)
{
    using namespace animation;
    m.custom<&script_total_duration>("animation_total_duration"); // animation_total_duration(animation) -> number
    // animation_total_displacement_amount(animation, bone index) -> number, -1 for none
    m.custom<&script_total_displacement_amount>("animation_total_displacement_amount");
    // animation_total_displacement(animation, bone) -> Vector3 or nil
    m.custom<&script_total_displacement>("animation_total_displacement");
    // animation_position(animation, bone, time) -> Vector3
    m.custom<&script_position>("animation_position");
    // animation_rotation(animation, bone, time) -> Rotation
    m.custom<&script_rotation>("animation_rotation");
    m.method<&AnimationSet::has_animation>("has_animation");             // has_animation(animation) -> boolean
    m.custom<&script_true>("is_animation_loaded");                       // is_animation_loaded(...) -> true
    m.custom<&script_true>("cache");                                     // cache(...) -> true
    m.custom<&script_true>("uncache");                                   // uncache(...) -> true
}

} // namespace vko
