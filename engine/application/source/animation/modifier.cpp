#include "animation/modifier.h"

#include "animation/displacementmodifier.h"
#include "animation/dynamiclinkmodifier.h"
#include "animation/groupmodifier.h"
#include "animation/ikmodifier.h"
#include "animation/offsetanimationmodifier.h"
#include "animation/shouldermodifier.h"
#include "animation/standmodifier.h"
#include "veskox/config/node.h"
#include "veskox/utility/debugstream.h"

#include <new>
#include <ostream>
#include <string>

namespace animation {

namespace {

// Shared by every definition of the program, whatever its set or file;
// definitions are read on the main thread only.
int32_t last_serial = 0;

template <class Kind> Modifier *make(const AnimatableSet &set)
{
    return new (std::nothrow) Kind(set);
}

struct KindEntry {
    const char *type;
    Modifier *(*make)(const AnimatableSet &set);
};

const KindEntry KINDS[] = {
    {"group", &make<GroupModifier>},
    {"stand", &make<StandModifier>},
    {"ik", &make<IKModifier>},
    {"shoulder", &make<ShoulderModifier>},
    {"displacement", &make<DisplacementModifier>},
    {"offset", &make<OffsetAnimationModifier>},
    {"link", &make<DynamicLinkModifier>},
};

} // namespace

void Modifier::load(const vko::Node &node)
{
    node.read_idstring(_name, vko::idstring("name"));
    node.read_float(_blend_in, vko::idstring("blend_in"));
    node.read_float(_blend_out, vko::idstring("blend_out"));
    _serial = ++last_serial;
}

std::unique_ptr<Modifier> create_modifier(const AnimatableSet &set, const vko::Node &node)
{
    const std::string &type = node.parameter_ref(vko::idstring("type"));
    std::unique_ptr<Modifier> modifier;
    for (const KindEntry &kind : KINDS) {
        if (type == kind.type) {
            modifier.reset(kind.make(set));
            break;
        }
    }
    if (modifier == nullptr) { // an unknown type, or no memory for a known one
        vko::ERR << "[Modifier] Invalid modifier type " << type << std::endl;
        return nullptr;
    }
    modifier->load(node);
    return modifier;
}

ModifierInstance::ModifierInstance(const Modifier &definition)
    : _definition(&definition), _default_blend_in(definition.blend_in()), _default_blend_out(definition.blend_out())
{
}

bool ModifierInstance::is_kind_of(uint32_t type_id) const
{
    return type_id == TYPE_ID || CanHaveWeakPointer::is_kind_of(type_id);
}

void ModifierInstance::reset() { _fade = Fade{}; }

void ModifierInstance::enable(float blend_time)
{
    if (blend_time == DEFAULT_BLEND)
        blend_time = _default_blend_in;
    _fade.restart_toward(1.0f, blend_time);
}

void ModifierInstance::disable(float blend_time)
{
    if (blend_time == DEFAULT_BLEND)
        blend_time = _default_blend_out;
    if (_fade.target == 0.0f && blend_time > _fade.duration - _fade.elapsed)
        return; // the fade-out already running ends sooner, or nothing is left to fade
    _fade.restart_toward(0.0f, blend_time);
}

bool ModifierInstance::is_finished() const { return _fade.target == 0.0f && _fade.weight == 0.0f; }

void ModifierInstance::blend(float dt) { _fade.advance(dt); }

void ModifierInstance::prepare(std::span<BonePose>) {}

} // namespace animation

namespace vko {

// Only the methods every script class has: the kinds add their own.
void ScriptBinding<animation::ModifierInstance>::methods(ScriptMethods<animation::ModifierInstance> &) {}

} // namespace vko
