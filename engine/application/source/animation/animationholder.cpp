#include "animation/animationholder.h"

#include "animation/animationfile.h"
#include "animation/scripthelpers.h"
#include "veskox/files/archive.h"
#include "veskox/files/virtualfilesystem.h"
#include "veskox/script/scriptgquat.h"
#include "veskox/script/scriptvector3.h"
#include "veskox/utility/debugstream.h"
#include "veskox/utility/error.h"

#include <memory>

#include "lua.h"

namespace animation {

AnimationHolder::AnimationHolder(vko::InplaceBlob blob) : _blob(std::move(blob)), _root(&root_of(_blob)) {}

std::optional<float> AnimationHolder::length() const
{
    if (!_root)
        return std::nullopt;
    return _root->length;
}

std::vector<std::string> AnimationHolder::bones() const
{
    std::vector<std::string> names;
    if (!_root)
        return names;
    for (const vko::InplaceString &name : _root->bones.span(_blob)) {
        const char *text = name.c_str(_blob);
        names.emplace_back(text ? text : "");
    }
    return names;
}

std::optional<vko::Vector3> AnimationHolder::position(const std::string &bone, float t) const
{
    const int index = _root ? find_bone(_blob, bone) : -1;
    if (index < 0)
        return std::nullopt;
    return _root->positions.span(_blob)[static_cast<size_t>(index)].data(_blob).sample(t, _blob);
}

std::optional<vko::GQuat> AnimationHolder::rotation(const std::string &bone, float t) const
{
    const int index = _root ? find_bone(_blob, bone) : -1;
    if (index < 0)
        return std::nullopt;
    return _root->rotations.span(_blob)[static_cast<size_t>(index)].data(_blob).sample(t, _blob);
}

void AnimationHolder::free()
{
    _root = nullptr;
    _blob = vko::InplaceBlob();
}

void AnimationHolder::on_last_reference()
{
    if (_script_owned)
        delete this;
}

std::unique_ptr<AnimationHolder> AnimationCutter::duplicate(const AnimationHolder &holder)
{
    if (holder.empty())
        return nullptr;
    // Offsets, not addresses: the copied bytes are a loaded blob as they are.
    return std::make_unique<AnimationHolder>(vko::InplaceBlob(holder.blob().begin(), holder.blob().size()));
}

namespace {

int push_holder(lua_State *L, std::unique_ptr<AnimationHolder> holder)
{
    if (!holder) {
        lua_pushnil(L);
        return 1;
    }
    holder->set_script_owned();
    holder->push(L);
    holder.release(); // the handle owns it now
    return 1;
}

// A live holder with its blob, or a script error naming the method.
const AnimationHolder &holder_argument(lua_State *L, int index, const char *method)
{
    const AnimationHolder *holder = vko::script::Arg<AnimationHolder *>::read(L, index);
    if (holder == nullptr || holder->empty())
        throw vko::ArgumentError(std::string("[AnimationCutter] ") + method + " needs a holder with an animation");
    return *holder;
}

// length() -> number; nil once freed
int script_length(lua_State *L, AnimationHolder &holder)
{
    if (const std::optional<float> length = holder.length())
        lua_pushnumber(L, *length);
    else
        lua_pushnil(L);
    return 1;
}

// bones() -> {name, ...} in blob order; empty once freed
int script_bones(lua_State *L, AnimationHolder &holder)
{
    return push_names(L, holder.bones());
}

// position(bone, time) -> Vector3; nil for a bone the blob lacks
int script_position(lua_State *L, AnimationHolder &holder)
{
    const auto v = holder.position(vko::script::Arg<std::string>::read(L, 2), vko::script::Arg<float>::read(L, 3));
    if (!v) {
        lua_pushnil(L);
        return 1;
    }
    vko::script::push_vector3(L, *v);
    return 1;
}

// rotation(bone, time) -> Rotation; nil for a bone the blob lacks
int script_rotation(lua_State *L, AnimationHolder &holder)
{
    const auto q = holder.rotation(vko::script::Arg<std::string>::read(L, 2), vko::script::Arg<float>::read(L, 3));
    if (!q) {
        lua_pushnil(L);
        return 1;
    }
    vko::script::push_rotation(L, *q);
    return 1;
}

// load(file) -> AnimationHolder; nil when the file does not open. A ".blb"
// file is a blob, anything else a scene animation file.
int script_load(lua_State *L, AnimationCutter &)
{
    const std::string file = vko::script::Arg<std::string>::read(L, 2);
    return as_script_error([&] {
        vko::Archive archive;
        vko::VirtualFileSystem::open(archive, file, "r", std::string(), 0);
        if (!vko::Archive::valid(archive)) {
            vko::ERR << "[AnimationCutter] Cannot open " << file << std::endl;
            lua_pushnil(L);
            return 1;
        }
        return push_holder(L, load_animation_holder(archive, file.ends_with(".blb")));
    });
}

int save_to(lua_State *L, const char *method, bool swap)
{
    const AnimationHolder &holder = holder_argument(L, 2, method);
    const std::string file = vko::script::Arg<std::string>::read(L, 3);
    return as_script_error([&] {
        vko::Archive archive;
        vko::VirtualFileSystem::open(archive, file, "w", std::string(), 0);
        if (!vko::Archive::valid(archive))
            throw vko::ArgumentError("[AnimationCutter] Cannot write " + file);
        save_animation_holder(holder, archive, swap);
        archive.close();
        return 0;
    });
}

// save(holder, file)
int script_save(lua_State *L, AnimationCutter &)
{
    return save_to(L, "save", false);
}

// save_cross_compiled(holder, file): for a target of the other byte order
int script_save_cross_compiled(lua_State *L, AnimationCutter &)
{
    return save_to(L, "save_cross_compiled", true);
}

// duplicate(holder) -> AnimationHolder; nil for a freed holder
int script_duplicate(lua_State *L, AnimationCutter &)
{
    const AnimationHolder *holder = vko::script::Arg<AnimationHolder *>::read(L, 2);
    if (holder == nullptr)
        throw vko::ArgumentError("[AnimationCutter] duplicate needs a holder");
    return push_holder(L, AnimationCutter::duplicate(*holder));
}

// The tools' operations that only the data compiler carries out.
template <const char *NAME> int script_not_here(lua_State *L, AnimationCutter &)
{
    vko::ERR << "[AnimationCutter] " << NAME << " is carried out by the data compiler only" << std::endl;
    lua_pushnil(L);
    return 1;
}

constexpr char CUT[] = "cut";
constexpr char JOIN[] = "join";
constexpr char PAUSE[] = "pause";
constexpr char ADD_PREFIX[] = "add_prefix";
constexpr char MERGE[] = "merge";
constexpr char STRIP[] = "strip";
constexpr char COMPRESS[] = "compress";

} // namespace

} // namespace animation

namespace vko {

void ScriptBinding<animation::AnimationHolder>::methods(ScriptMethods<animation::AnimationHolder> &m)
{
    m.custom_property<&animation::script_length>("length"); // length() -> number
    m.custom_property<&animation::script_bones>("bones");   // bones() -> {name, ...}
    m.custom<&animation::script_position>("position");      // position(bone, time) -> Vector3
    m.custom<&animation::script_rotation>("rotation");      // rotation(bone, time) -> Rotation
    m.method<&animation::AnimationHolder::free>("free");    // free()
}

void ScriptBinding<animation::AnimationCutter>::methods(ScriptMethods<animation::AnimationCutter> &m)
{
    using namespace animation;
    m.custom<&script_load>("load");                               // load(file) -> AnimationHolder
    m.custom<&script_save>("save");                               // save(holder, file)
    m.custom<&script_save_cross_compiled>("save_cross_compiled"); // save_cross_compiled(holder, file)
    m.custom<&script_duplicate>("duplicate");                     // duplicate(holder) -> AnimationHolder
    m.custom<&script_not_here<CUT>>("cut");                       // cut(holder, start, end) -> nil
    m.custom<&script_not_here<JOIN>>("join");                     // join(holder, holder) -> nil
    m.custom<&script_not_here<PAUSE>>("pause");                   // pause(duration) -> nil
    m.custom<&script_not_here<ADD_PREFIX>>("add_prefix");         // add_prefix(holder, prefix) -> nil
    m.custom<&script_not_here<MERGE>>("merge");                   // merge(holder, holder) -> nil
    m.custom<&script_not_here<STRIP>>("strip");                   // strip(holder, ...) -> nil
    m.custom<&script_not_here<COMPRESS>>("compress");             // compress(holder, settings) -> nil
}

} // namespace vko
