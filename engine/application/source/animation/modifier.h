#pragma once

// Pose modifiers: what bends bones of an animatable set on top of the
// blended pose. A definition (`Modifier`) is read once from a `modifier`
// element and kept by the animation manager under its animatable set and
// name; each unit that uses it gets an instance (`ModifierInstance`) whose
// weight fades in and out, which the blender prepares and applies every
// frame. Scripts see instances as "ModifierInstance" or their kind's class.

#include "animation/bonepose.h"
#include "animation/fade.h"
#include "veskox/collections/symboltable.h"
#include "veskox/script/scriptclass.h"

#include <cstdint>
#include <memory>
#include <span>

namespace vko {
class Node;
}

namespace animation {
class AnimatableSet;
class ModifierInstance;
class StateMachineInstance;
} // namespace animation

namespace vko {
VKO_SCRIPT_CLASS(animation::ModifierInstance, "ModifierInstance", NoScriptBase);
}

namespace animation {

class Modifier {
public:
    explicit Modifier(const AnimatableSet &set) : _animatable_set(&set) {}
    Modifier(const Modifier &) = delete;
    Modifier &operator=(const Modifier &) = delete;
    virtual ~Modifier() = default;

    // `name`, `blend_in` and `blend_out`, then the next serial number of
    // the program. Every kind reads these first.
    virtual void load(const vko::Node &node);
    // A new instance for the state-machine instance that uses the modifier,
    // which passes itself; a kind that needs the unit keeps the owner's.
    // The caller owns the result. None from a kind that makes none.
    virtual std::unique_ptr<ModifierInstance> create_instance(StateMachineInstance *owner) const = 0;

    vko::idstring name() const { return _name; }
    const AnimatableSet &animatable_set() const { return *_animatable_set; }
    float blend_in() const { return _blend_in; }
    float blend_out() const { return _blend_out; }
    // The order the definitions were read in, from 1; 0 before `load`. The
    // blender runs instances in this order.
    int32_t serial() const { return _serial; }

private:
    vko::idstring _name;
    const AnimatableSet *_animatable_set;
    float _blend_in = 0.0f;
    float _blend_out = 0.0f;
    int32_t _serial = 0;
};

// The definition of the `type` of a `modifier` element, read from it; none,
// with an ERR line, for a type no kind has. Errors of a kind's reading
// propagate.
std::unique_ptr<Modifier> create_modifier(const AnimatableSet &set, const vko::Node &node);

class ModifierInstance : public vko::ScriptReferenceBase, public vko::ScriptReference<ModifierInstance> {
public:
    static constexpr uint32_t TYPE_ID = 0xA0D9D1C3;
    VKO_SCRIPT_OBJECT(ModifierInstance, push_cached_handle)

    // The blend time that asks for the definition's own (-FLT_MAX).
    static constexpr float DEFAULT_BLEND = -3.4028235e38f;
    // The curve of smoothstep fades; any other is linear.
    static constexpr int32_t SMOOTHSTEP = Fade::SMOOTHSTEP;

    // Disabled and finished until enabled.
    explicit ModifierInstance(const Modifier &definition);
    ModifierInstance(const ModifierInstance &) = delete;
    ModifierInstance &operator=(const ModifierInstance &) = delete;

    bool is_kind_of(uint32_t type_id) const override;

    // Weight 0, no fade, smoothstep: finished.
    virtual void reset();
    // Fades towards 1 over the time; 0 is at once.
    virtual void enable(float blend_time);
    // Fades towards 0 over the time, unless a fade-out that ends sooner
    // already runs; 0 is at once.
    virtual void disable(float blend_time);
    virtual bool is_finished() const;
    // The blender lets go of the instance.
    virtual void on_removed() {}
    // Advances the fade by the step.
    virtual void blend(float dt);
    // Reads what the pose holds before any instance of the pass applies.
    virtual void prepare(std::span<BonePose> pose);
    virtual void apply(std::span<BonePose> pose) = 0;
    // Whether the blender's later, delayed pass runs it.
    virtual bool is_delayed() const { return false; }

    const Modifier &definition() const { return *_definition; }
    float weight() const { return _fade.weight; }
    float target_weight() const { return _fade.target; }
    int32_t curve() const { return _fade.curve; }
    void set_curve(int32_t curve) { _fade.curve = curve; }

private:
    const Modifier *_definition;
    float _default_blend_in;
    float _default_blend_out;
    Fade _fade;
};

} // namespace animation
