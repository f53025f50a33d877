/*
 * Bends legs so that the feet meet the ground found by rays. A definition reads limits, speeds and
 * leg bones from a config node, and its instance builds a bone chain for each usable leg. An apply
 * loads and measures the chains first, then shifts the whole body, then places each foot and
 * writes its chain back to the pose as local transforms. The body and foot offsets reached are
 * kept between calls, since the speed limits work from them.
 */
#include "animation/standmodifier.h"

#include "animation/animatableset.h"
#include "animation/animatedunit.h"
#include "veskox/config/node.h"
#include "veskox/math/quaternion.h"
#include "veskox/script/scriptvector3.h"
#include "veskox/time/timermanager.h"

#include <algorithm>
#include <cmath>
#include <string>

namespace animation {

namespace {

constexpr float SHORTEST = 0.0001f;
constexpr float RAY_REACH = 100.0f; // before and after the foot's start point

vko::Vector3 unit_or_zero(const vko::Vector3 &v)
{
    const float length = v.length();
    return length < SHORTEST ? vko::Vector3{} : v * (1.0f / length);
}

// The rotation taking unit vector f onto unit vector t the short way; half
// a turn about x when they are opposite.
vko::GQuat shortest_arc(const vko::Vector3 &f, const vko::Vector3 &t)
{
    const float g = std::clamp(vko::dot(f, t), -1.0f, 1.0f);
    // s is twice the cosine of half the angle. For a quarter turn g is 0 and s is 1.414, so w and
    // the length of the vector part both come to 0.707.
    const float s = std::sqrt(2.0f * (1.0f + g));
    if (s <= 1e-9f)
        return {1, 0, 0, 0};
    const vko::Vector3 c = vko::cross(f, t) * (1.0f / s);
    return {c.x, c.y, c.z, s * 0.5f};
}

// The rotation rows turn so that the (signed) x row points along dir.
void aim(vko::Matrix4 &world, const vko::Vector3 &dir, float sign)
{
    const vko::Vector3 position = world.translation();
    vko::Matrix4 r;
    shortest_arc(unit_or_zero(world.row(0) * sign), dir).to_matrix(r);
    // The turn acts in world space and also swings the translation about the origin, so the saved
    // position is put back afterwards.
    world = world * r;
    world.set_translation(position);
    clean_fourth_column(world);
}

int32_t skin_property_of(const vko::Node &node)
{
    std::string text;
    node.read_string(text, vko::idstring("skin_property"));
    if (text == "none")
        return StandLeg::NONE;
    if (text == "minus_x_to_next_bone")
        return StandLeg::MINUS_X_TO_NEXT_BONE;
    return StandLeg::X_TO_NEXT_BONE;
}

} // namespace

void StandModifier::read_leg(const vko::Node &node)
{
    StandLeg leg;
    vko::idstring name;
    if (node.read_idstring(name, vko::idstring("thigh")))
        leg.thigh = animatable_set().index_of(name);
    if (node.read_idstring(name, vko::idstring("knee")))
        leg.knee = animatable_set().index_of(name);
    if (node.read_idstring(name, vko::idstring("foot")))
        leg.foot = animatable_set().index_of(name);
    leg.skin_property = skin_property_of(node);
    // Stored even with indices left at -1; the instance's constructor decides whether the leg can
    // be used.
    _legs.push_back(leg);
}

void StandModifier::load(const vko::Node &node)
{
    Modifier::load(node);
    for (const vko::Node &child : node.children()) {
        const std::string &kind = child.name().s();
        if (kind == "leg")
            read_leg(child);
        else if (kind == "raycast") {
            std::string slots;
            child.read_string(slots, vko::idstring("slots"));
            _ray_slots = vko::SlotMask::parse(slots, vko::SlotMask::all());
            child.read_float(ray_offset, vko::idstring("offset"));
        } else if (kind == "character") {
            child.read_float(max_fall, vko::idstring("max_fall"));
            child.read_float(max_raise, vko::idstring("max_raise"));
            child.read_float(void_fall, vko::idstring("void_fall"));
            child.read_float(body_speed, vko::idstring("speed"));
        } else if (kind == "feet") {
            child.read_float(max_drop, vko::idstring("max_drop"));
            child.read_float(max_lift, vko::idstring("max_lift"));
            child.read_float(void_drop, vko::idstring("void_drop"));
            child.read_float(foot_speed, vko::idstring("speed"));
        }
    }
}

std::unique_ptr<ModifierInstance> StandModifier::create_instance(StateMachineInstance *owner) const
{
    return std::make_unique<StandModifierInstance>(*this, owner_unit(owner));
}

StandModifierInstance::StandModifierInstance(const StandModifier &definition, const AnimatedUnit *unit)
    : ModifierInstance(definition), _definition(&definition), _unit(unit), _direction(definition.direction)
{
    const AnimatableSet &set = definition.animatable_set();
    for (const StandLeg &leg : definition.legs()) {
        const vko::idstring foot_name = leg.foot != -1 ? set.bone_name(leg.foot) : vko::idstring();
        vko::Object3D *foot = modifier_object(definition, unit, foot_name, leg.foot);
        // A skipped leg leaves no gap, so leg numbers in an instance can be lower than in the
        // definition.
        if (foot == nullptr)
            continue;
        Leg record;
        record.chain = std::make_unique<BoneChain>(unit, foot, set);
        record.foot = record.chain->link_index(leg.foot);
        record.knee = record.chain->link_index(leg.knee);
        // With no thigh named, the link just above the knee is taken. If the knee is the first
        // link this gives -1, and the check below drops the leg.
        record.thigh = leg.thigh == -1 ? record.knee - 1 : record.chain->link_index(leg.thigh);
        record.skin_property = leg.skin_property;
        // A knee or thigh off the foot's chain gives no leg to bend.
        if (record.knee >= 0 && record.thigh >= 0 && record.foot > record.knee && record.knee > record.thigh)
            _legs.push_back(std::move(record));
    }
}

StandModifierInstance::~StandModifierInstance() = default;

bool StandModifierInstance::is_kind_of(uint32_t type_id) const
{
    return type_id == TYPE_ID || ModifierInstance::is_kind_of(type_id);
}

float StandModifierInstance::measure_leg(Leg &leg) const
{
    leg.chain->to_world();
    const vko::Vector3 start = leg.chain->world(size_t(leg.foot)).translation() + _direction * _definition->ray_offset;
    vko::Vector3 hit;
    // The ray starts before the foot, so that ground higher than the foot is found as well.
    if (_unit == nullptr || !_unit->cast_ray(start - _direction * RAY_REACH, start + _direction * RAY_REACH,
                                             _definition->ray_slots(), hit))
        return NO_GROUND;
    // Positive when the ground is above the start point. With direction (0, 0, -1) and a hit 30
    // below, the dot product is 30 and the result -30.
    return -vko::dot(_direction, hit - start);
}

void StandModifierInstance::shift_body(float e)
{
    // A bone shared by several legs has a copy in each chain; the same shift for all chains keeps
    // the copies in agreement.
    for (Leg &leg : _legs) {
        leg.chain->to_world();
        for (size_t i = 0; i < leg.chain->num_links(); ++i) {
            vko::Matrix4 &w = leg.chain->world(i);
            w.set_translation(w.translation() - _direction * e);
        }
    }
}

void StandModifierInstance::place_foot(Leg &leg, float u) const
{
    BoneChain &chain = *leg.chain;
    const size_t thigh = size_t(leg.thigh), knee = size_t(leg.knee), foot = size_t(leg.foot);
    const vko::Vector3 t = chain.world(thigh).translation();
    const vko::Vector3 k = chain.world(knee).translation();
    const vko::Vector3 f = chain.world(foot).translation();
    const float a = (t - k).length();
    const float c = (k - f).length();
    // Where the link after the knee sits along the shin, as a share of the shin's length: 1 when
    // that link is the foot. rt is the same for the thigh.
    const float rk = c != 0.0f ? (chain.world(knee + 1).translation() - k).length() / c : 0.0f;
    const float rt = a != 0.0f ? (chain.world(thigh + 1).translation() - t).length() / a : 0.0f;
    const vko::Vector3 d = unit_or_zero(f - t);
    vko::Vector3 bend = chain.world(knee).row(2);
    if (leg.skin_property == StandLeg::MINUS_X_TO_NEXT_BONE)
        bend = bend * -1.0f;
    // The part of the bend direction at right angles to the thigh-foot line; the knee is pushed
    // out this way.
    const vko::Vector3 pole = unit_or_zero(bend - d * vko::dot(d, bend));

    // The foot slides along the thigh-foot line, not the stand direction; a positive u shortens
    // the leg.
    const vko::Vector3 new_foot = f - d * u;
    chain.world(foot).set_translation(new_foot);
    // The knee where thigh and shin of their lengths meet (law of cosines).
    const float l = (t - new_foot).length();
    // p is how far along the thigh-foot line the knee lies, r how far out from it. With a = c = 45
    // and l = 72, p is 36 and r is 27.
    const float p = 2.0f * l != 0.0f ? (l * l + a * a - c * c) / (2.0f * l) : 0.0f;
    const float r2 = a * a - p * p;
    // Out of reach r2 is negative: l = 100 gives p = 50 and r2 = -475. The knee then lies on the
    // line and the leg is stretched.
    const float r = r2 < 0.0f ? 0.0f : std::sqrt(r2);
    const vko::Vector3 new_knee = t + d * p + pole * r;
    chain.world(knee).set_translation(new_knee);
    if (foot != knee + 1)
        chain.world(knee + 1).set_translation(new_knee + (new_foot - new_knee) * rk);
    if (knee != thigh + 1)
        chain.world(thigh + 1).set_translation(t + (new_knee - t) * rt);

    if (leg.skin_property == StandLeg::NONE)
        return;
    const float sign = leg.skin_property == StandLeg::MINUS_X_TO_NEXT_BONE ? -1.0f : 1.0f;
    // The loop stops before the foot, which so keeps its world rotation. It needs the final
    // positions set above.
    for (size_t j = thigh; j < foot; ++j)
        aim(chain.world(j), unit_or_zero(chain.world(j + 1).translation() - chain.world(j).translation()), sign);
}

void StandModifierInstance::apply(std::span<BonePose> pose)
{
    apply(pose, vko::TimerManager::instance()->game().delta_time());
}

void StandModifierInstance::apply(std::span<BonePose> pose, float dt)
{
    if (_legs.empty())
        return;
    const float w = weight();
    float lowest = 3.4028235e38f;
    for (Leg &leg : _legs) {
        // The chains are all loaded before the second loop writes, so no leg starts from a pose
        // another has already changed.
        leg.chain->load_pose(pose);
        const float r = measure_leg(leg);
        leg.void_leg = r == NO_GROUND;
        leg.target_offset = leg.void_leg ? -_definition->void_drop : r;
        lowest = std::min(lowest, leg.void_leg ? -_definition->void_fall : r);
    }
    const StandModifier &def = *_definition;
    // Speed limit first, then the allowed range. At 100 units per second and dt 0.1, a target of
    // -30 is reached from rest as -10, -20, -30. The step must not be negative, since std::clamp
    // needs its bounds in order.
    float e = std::clamp(w * lowest, _body_offset - def.body_speed * dt, _body_offset + def.body_speed * dt);
    e = std::clamp(e, -def.max_fall, def.max_raise);
    shift_body(e);
    _body_offset = e;
    for (Leg &leg : _legs) {
        // The body has already moved by e, so the foot needs only the rest: with ground at -30 and
        // 0 and e at -30, the feet get 0 and 30. The drop of a void leg is relative to the body
        // and is not corrected.
        const float h = leg.void_leg ? leg.target_offset : leg.target_offset - e;
        float u = std::clamp(w * h, leg.foot_offset - def.foot_speed * dt, leg.foot_offset + def.foot_speed * dt);
        u = std::clamp(u, -def.max_drop, def.max_lift);
        place_foot(leg, u);
        leg.foot_offset = u;
        leg.chain->to_local();
        for (size_t i = 0; i < leg.chain->num_links(); ++i)
            leg.chain->write_to_pose(i, pose);
    }
}

} // namespace animation

namespace vko {

namespace {

int set_direction(lua_State *L, animation::StandModifierInstance &self)
{
    // Index 1 is the object itself, so the vector is at 2.
    self.set_direction(script::Arg<ScriptVector3>::read(L, 2));
    return 0;
}

} // namespace

void ScriptBinding<animation::StandModifierInstance>::methods(ScriptMethods<animation::StandModifierInstance> &m)
{
    // set_direction(Vector3)
    m.custom<&set_direction>("set_direction");
}

} // namespace vko
