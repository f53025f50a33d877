#include "animation/modifier.h"

#include "animation/displacementmodifier.h"
#include "animation/dynamiclinkmodifier.h"
#include "animation/groupmodifier.h"
#include "animation/modifierkinds.h"
#include "animation/offsetanimationmodifier.h"
#include "animation/shouldermodifier.h"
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

void ModifierInstance::reset()
{
    _weight = _start_weight = _target_weight = 0.0f;
    _blend_duration = _blend_elapsed = 0.0f;
    _curve = SMOOTHSTEP;
}

void ModifierInstance::enable(float blend_time)
{
    if (blend_time == DEFAULT_BLEND)
        blend_time = _default_blend_in;
    _start_weight = _weight;
    _target_weight = 1.0f;
    _blend_duration = blend_time;
    _blend_elapsed = 0.0f;
    if (blend_time == 0.0f)
        _weight = _start_weight = 1.0f;
}

void ModifierInstance::disable(float blend_time)
{
    if (blend_time == DEFAULT_BLEND)
        blend_time = _default_blend_out;
    if (_target_weight == 0.0f && blend_time > _blend_duration - _blend_elapsed)
        return; // the fade-out already running ends sooner, or nothing is left to fade
    _start_weight = _weight;
    _target_weight = 0.0f;
    _blend_duration = blend_time;
    _blend_elapsed = 0.0f;
    if (blend_time == 0.0f)
        _weight = _start_weight = 0.0f;
}

bool ModifierInstance::is_finished() const
{
    return _target_weight == 0.0f && _weight == 0.0f;
}

void ModifierInstance::blend(float dt)
{
    if (_blend_duration == 0.0f)
        return;
    _blend_elapsed += dt;
    if (!(_blend_elapsed < _blend_duration)) { // written so that a fade of no real length (NaN) ends at once
        _weight = _start_weight = _target_weight;
        _blend_duration = _blend_elapsed = 0.0f;
        return;
    }
    float s = _blend_elapsed / _blend_duration;
    if (_curve == SMOOTHSTEP)
        s = (3.0f - 2.0f * s) * s * s;
    _weight = (1.0f - s) * _start_weight + s * _target_weight;
}

void ModifierInstance::prepare(std::span<BonePose>) {}

} // namespace animation

namespace vko {

// Only the methods every script class has: the kinds add their own.
void ScriptBinding<animation::ModifierInstance>::methods(ScriptMethods<animation::ModifierInstance> &) {}

} // namespace vko
