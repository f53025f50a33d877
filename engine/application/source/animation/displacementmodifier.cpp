#include "animation/displacementmodifier.h"

#include "animation/animatableset.h"
#include "animation/animatedunit.h"
#include "veskox/config/node.h"
#include "veskox/script/scriptvector3.h"
#include "veskox/utility/error.h"

#include <algorithm>

namespace animation {

namespace {

// The definition's check reports this source and line, as the tools that
// read its text expect.
constexpr char SOURCE[] = "engine/application/source/animation/modifier";
constexpr int NO_BONES_LINE = 1493;

} // namespace

void DisplacementModifier::load(const vko::Node &node)
{
    Modifier::load(node);
    const vko::idstring bone("bone");
    const vko::idstring name("name");
    const vko::idstring ratio("ratio");
    for (const vko::Node &child : node.children()) {
        if (child.name() != bone)
            continue;
        Bone entry{child.parameter_idstring(name), -1, 1.0f};
        entry.index = animatable_set().bone_index(entry.name);
        child.read_float(entry.ratio, ratio);
        _bones.push_back(entry);
    }
    VKO_ASSERT_AT(SOURCE, NO_BONES_LINE, _bones.size() > 0, "No bones in displacement modifier.");
}

std::unique_ptr<ModifierInstance> DisplacementModifier::create_instance(StateMachineInstance *owner) const
{
    return std::make_unique<DisplacementModifierInstance>(*this, owner_unit(owner));
}

DisplacementModifierInstance::DisplacementModifierInstance(const DisplacementModifier &definition,
                                                           const AnimatedUnit *unit)
    : ModifierInstance(definition)
{
    if (definition.bones().empty()) // a definition that was never read
        return;
    const DisplacementModifier::Bone &last = definition.bones().back();
    vko::Object3D *end = modifier_object(definition, unit, last.name, last.index);
    if (end == nullptr)
        return;
    _chain = std::make_unique<BoneChain>(unit, end, definition.animatable_set());
    for (const DisplacementModifier::Bone &bone : definition.bones()) {
        const int32_t link = _chain->link_index(bone.index);
        if (link != -1)
            _records.push_back({size_t(link), bone.ratio});
    }
    for (const Record &record : _records)
        _first_moved = std::min(_first_moved, record.link);
}

bool DisplacementModifierInstance::is_kind_of(uint32_t type_id) const
{
    return type_id == TYPE_ID || ModifierInstance::is_kind_of(type_id);
}

void DisplacementModifierInstance::apply(std::span<BonePose> pose)
{
    if (_chain == nullptr || _displacement == vko::Vector3{})
        return;
    _chain->load_pose(pose);
    _chain->to_world();
    for (const Record &record : _records) {
        vko::Matrix4 &world = _chain->world(record.link);
        world.set_translation(world.translation() + _displacement * (record.ratio * weight()));
    }
    _chain->to_local();
    // Every link below the first moved one takes its new local transform,
    // the compensating ones too: written alone, the moved links would carry
    // the links under them along, and a listed bone under another would
    // move by both.
    for (size_t link = _first_moved; link < _chain->num_links(); ++link)
        _chain->write_to_pose(link, pose);
}

} // namespace animation

namespace vko {

namespace {

int set_displacement(lua_State *L, animation::DisplacementModifierInstance &self)
{
    self.set_displacement(script::Arg<ScriptVector3>::read(L, 2));
    return 0;
}

} // namespace

void ScriptBinding<animation::DisplacementModifierInstance>::methods(
    ScriptMethods<animation::DisplacementModifierInstance> &m)
{
    // set_displacement(Vector3)
    m.custom<&set_displacement>("set_displacement");
}

} // namespace vko
