#pragma once

// Keyed channels: a track of keys after the name in the record, and the
// interpolation each kind applies to the two keys around a time. Step
// channels hold the earlier key, linear ones blend, Bezier ones follow the
// cubic through the keys and their tangents; rotations interpolate on the
// sphere. When the track has nothing, the output is left alone.

#include "veskox/channels/controller.h"
#include "veskox/math/controllerkeys.h"

namespace vko {

// The interpolations, applied to the keys before (p) and after (n) the time
// with the fraction f between them and the interval's length.
struct StepInterpolation {
    template <class K, class V> static void apply(const K &p, const K &, float, float, V &out) { out = p.value; }
};

struct LinearInterpolation {
    template <class K, class V> static void apply(const K &p, const K &n, float f, float, V &out)
    {
        out = p.value * (1.0f - f) + n.value * f;
    }
};

struct BezierInterpolation {
    static constexpr float ONE_THIRD = 0.33333334f;

    template <class K, class V> static void apply(const K &p, const K &n, float f, float span, V &out)
    {
        const float third = span * ONE_THIRD;
        const V b1 = p.value + p.out * third;
        const V b2 = n.value - n.in * third;
        const float g = 1.0f - f;
        out = p.value * (g * g * g) + b1 * (3.0f * g * g * f) + b2 * (3.0f * g * f * f) + n.value * (f * f * f);
    }
};

struct SlerpInterpolation {
    static GQuat slerp(const GQuat &a, const GQuat &b, float f)
    {
        GQuat r;
        r.slerp_spins(a, b, f, 0.0f);
        return r;
    }
    template <class K> static void apply(const K &p, const K &n, float f, float, GQuat &out)
    {
        out = slerp(p.value, n.value, f);
    }
};

// De Casteljau on the sphere through the value, the control rotations and
// the next value; the interval's length plays no part.
struct BezierSlerpInterpolation {
    template <class K> static void apply(const K &p, const K &n, float f, float, GQuat &out)
    {
        auto s = [f](const GQuat &a, const GQuat &b) { return SlerpInterpolation::slerp(a, b, f); };
        const GQuat q0 = s(p.value, p.out);
        const GQuat q1 = s(p.out, n.in);
        const GQuat q2 = s(n.in, n.value);
        out = s(s(q0, q1), s(q1, q2));
    }
};

// What every channel with a track shares: the track after the name in the
// record, and its range and loop flag as the channel's times.
template <class Base, class K, uint32_t ID> class TrackController : public Base {
public:
    using Value = typename Base::Value;
    using Key = K;
    static constexpr uint32_t TYPE_ID = ID;

    bool is_kind_of(uint32_t type_id) const override { return type_id == ID || Base::is_kind_of(type_id); }
    uint32_t type_id() const override { return ID; }

    void load(Archive &archive, ReferenceMap &references) override
    {
        Base::load(archive, references);
        read_fields_of(*this, [&] { keys.load(archive, references); });
    }
    void save(Archive &archive, ReferenceMap &references) const override
    {
        Base::save(archive, references);
        keys.save(archive, references);
    }

    float start_time() const override { return keys.start; }
    float end_time() const override { return keys.end; }
    bool is_looping() const override { return keys.loop; }

    ControllerKeys<K> keys;
};

template <class Base, class K, uint32_t ID, class Interpolation>
class KeyedController : public TrackController<Base, K, ID> {
public:
    using Value = typename Base::Value;

    void evaluate(const float &time, Value &output) override { value_at(time, output); }

    // False, with the output untouched, when the track has no value.
    bool value_at(float time, Value &output)
    {
        K previous;
        K next;
        float f;
        float span;
        if (!this->keys.find_interval(time, previous, next, &f, &span))
            return false;
        Interpolation::apply(previous, next, f, span, output);
        return true;
    }
};

// The rotation kinds also answer as a matrix.
template <class K, uint32_t ID, class Interpolation>
class KeyedRotationController : public KeyedController<RotationController, K, ID, Interpolation> {
public:
    void evaluate_matrix(const float &time, Matrix4 &output) override
    {
        GQuat q;
        if (this->value_at(time, q))
            output = rotation_matrix(q);
    }
};

class StepFloatController final
    : public KeyedController<FloatController, ControllerKey<float>, 0x6DA951B2, StepInterpolation> {};
class LinearFloatController final
    : public KeyedController<FloatController, ControllerKey<float>, 0x76BF5B66, LinearInterpolation> {};
class BezierFloatController final
    : public KeyedController<FloatController, BezierKey<float>, 0x29743550, BezierInterpolation> {};

// Built and filled at run time through set_key; files do not hold it.
class StepVector2Controller final
    : public KeyedController<Vector2Controller, ControllerKey<Vector2>, 0x49B17EFB, StepInterpolation> {
public:
    void set_key(float time, const Vector2 &value) { keys.set_key({time, value}); }
};

class StepVector3Controller final
    : public KeyedController<Vector3Controller, ControllerKey<Vector3>, 0x544E238F, StepInterpolation> {};
class LinearVector3Controller final
    : public KeyedController<Vector3Controller, ControllerKey<Vector3>, 0x26A5128C, LinearInterpolation> {};
class BezierVector3Controller final
    : public KeyedController<Vector3Controller, BezierKey<Vector3>, 0x28DB639A, BezierInterpolation> {};

class QuatStepRotationController final
    : public KeyedRotationController<ControllerKey<GQuat>, 0x007FB371, StepInterpolation> {};
class QuatLinearRotationController final
    : public KeyedRotationController<ControllerKey<GQuat>, 0x648A206C, SlerpInterpolation> {};
class QuatBezRotationController final
    : public KeyedRotationController<BezierKey<GQuat>, 0x197345A5, BezierSlerpInterpolation> {};

} // namespace vko
