/*
 * Turns the sound configuration's reverb elements into EFX parameters, mixes them and hands them
 * to OpenAL. Reading starts from the EFX defaults, overwrites what the element names and checks no
 * range; blending works on such values, and `clamped` brings a copy into range before it is loaded
 * into an effect. One table of parameters drives blending, clamping and loading, while reading
 * names each attribute itself.
 */
#include "openal/environment.h"

#include "veskox/config/node.h"
#include "veskox/utility/text.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace openal {

using vko::idstring;
using vko::Node;

namespace {

// The attribute names as idstrings, made once and shared by all reads. The texts must match the
// configuration's spelling.
struct Words {
    idstring name{"name"}, environment_size{"environment_size"}, environment_diffusion{"environment_diffusion"},
        room{"room"}, room_hf{"room_hf"}, room_lf{"room_lf"}, decay_time{"decay_time"},
        decay_hf_ratio{"decay_hf_ratio"}, decay_lf_ratio{"decay_lf_ratio"}, reflections{"reflections"},
        reflections_delay{"reflections_delay"}, reflections_pan{"reflections_pan"}, reverb{"reverb"},
        reverb_delay{"reverb_delay"}, reverb_pan{"reverb_pan"}, echo_time{"echo_time"}, echo_depth{"echo_depth"},
        modulation_time{"modulation_time"}, modulation_depth{"modulation_depth"},
        air_absorption_hf{"air_absorption_hf"}, hf_reference{"hf_reference"}, lf_reference{"lf_reference"},
        room_rolloff_factor{"room_rolloff_factor"}, reverb_auto_gain{"reverb_auto_gain"},
        echo_distance{"echo_distance"}, echo_gain{"echo_gain"}, echoes_disabled{"echoes_disabled"};

    static const Words &get()
    {
        // Built at the first call and not during program start, so no idstring is made here before
        // `main` on its account. C++ makes this initialisation happen once even with several
        // threads.
        static const Words words;
        return words;
    }
};

// The float parameters of the effect in the order of their numbers, a pan
// where `scalar` is null, with the range EFX accepts.
struct Parameter {
    // Exactly one of `scalar` and `pan` is set in each row. The loops test `scalar` and otherwise
    // use `pan` unchecked, so a row with neither would dereference a null member pointer.
    ALenum number;
    float Environment::*scalar;
    float (Environment::*pan)[3];
    // Used for scalars; a pan is limited by its length instead, so its rows hold zeros.
    float low, high;
};

using E = Environment;
// A row added here is clamped, loaded and blended without further code, but `Environment::read`
// needs its own line for the attribute. The table has 22 rows: the high-frequency decay limit is
// an integer, set by another OpenAL call, and is handled separately in each function.
const Parameter PARAMETERS[] = {
    {AL_EAXREVERB_DENSITY, &E::density, nullptr, AL_EAXREVERB_MIN_DENSITY, AL_EAXREVERB_MAX_DENSITY},
    {AL_EAXREVERB_DIFFUSION, &E::diffusion, nullptr, AL_EAXREVERB_MIN_DIFFUSION, AL_EAXREVERB_MAX_DIFFUSION},
    {AL_EAXREVERB_GAIN, &E::gain, nullptr, AL_EAXREVERB_MIN_GAIN, AL_EAXREVERB_MAX_GAIN},
    {AL_EAXREVERB_GAINHF, &E::gain_hf, nullptr, AL_EAXREVERB_MIN_GAINHF, AL_EAXREVERB_MAX_GAINHF},
    {AL_EAXREVERB_GAINLF, &E::gain_lf, nullptr, AL_EAXREVERB_MIN_GAINLF, AL_EAXREVERB_MAX_GAINLF},
    {AL_EAXREVERB_DECAY_TIME, &E::decay_time, nullptr, AL_EAXREVERB_MIN_DECAY_TIME, AL_EAXREVERB_MAX_DECAY_TIME},
    {AL_EAXREVERB_DECAY_HFRATIO, &E::decay_hf_ratio, nullptr, AL_EAXREVERB_MIN_DECAY_HFRATIO,
     AL_EAXREVERB_MAX_DECAY_HFRATIO},
    {AL_EAXREVERB_DECAY_LFRATIO, &E::decay_lf_ratio, nullptr, AL_EAXREVERB_MIN_DECAY_LFRATIO,
     AL_EAXREVERB_MAX_DECAY_LFRATIO},
    {AL_EAXREVERB_REFLECTIONS_GAIN, &E::reflections_gain, nullptr, AL_EAXREVERB_MIN_REFLECTIONS_GAIN,
     AL_EAXREVERB_MAX_REFLECTIONS_GAIN},
    {AL_EAXREVERB_REFLECTIONS_DELAY, &E::reflections_delay, nullptr, AL_EAXREVERB_MIN_REFLECTIONS_DELAY,
     AL_EAXREVERB_MAX_REFLECTIONS_DELAY},
    {AL_EAXREVERB_REFLECTIONS_PAN, nullptr, &E::reflections_pan, 0.0f, 0.0f},
    {AL_EAXREVERB_LATE_REVERB_GAIN, &E::late_reverb_gain, nullptr, AL_EAXREVERB_MIN_LATE_REVERB_GAIN,
     AL_EAXREVERB_MAX_LATE_REVERB_GAIN},
    {AL_EAXREVERB_LATE_REVERB_DELAY, &E::late_reverb_delay, nullptr, AL_EAXREVERB_MIN_LATE_REVERB_DELAY,
     AL_EAXREVERB_MAX_LATE_REVERB_DELAY},
    {AL_EAXREVERB_LATE_REVERB_PAN, nullptr, &E::late_reverb_pan, 0.0f, 0.0f},
    {AL_EAXREVERB_ECHO_TIME, &E::echo_time, nullptr, AL_EAXREVERB_MIN_ECHO_TIME, AL_EAXREVERB_MAX_ECHO_TIME},
    {AL_EAXREVERB_ECHO_DEPTH, &E::echo_depth, nullptr, AL_EAXREVERB_MIN_ECHO_DEPTH, AL_EAXREVERB_MAX_ECHO_DEPTH},
    {AL_EAXREVERB_MODULATION_TIME, &E::modulation_time, nullptr, AL_EAXREVERB_MIN_MODULATION_TIME,
     AL_EAXREVERB_MAX_MODULATION_TIME},
    {AL_EAXREVERB_MODULATION_DEPTH, &E::modulation_depth, nullptr, AL_EAXREVERB_MIN_MODULATION_DEPTH,
     AL_EAXREVERB_MAX_MODULATION_DEPTH},
    {AL_EAXREVERB_AIR_ABSORPTION_GAINHF, &E::air_absorption_gain_hf, nullptr, AL_EAXREVERB_MIN_AIR_ABSORPTION_GAINHF,
     AL_EAXREVERB_MAX_AIR_ABSORPTION_GAINHF},
    {AL_EAXREVERB_HFREFERENCE, &E::hf_reference, nullptr, AL_EAXREVERB_MIN_HFREFERENCE, AL_EAXREVERB_MAX_HFREFERENCE},
    {AL_EAXREVERB_LFREFERENCE, &E::lf_reference, nullptr, AL_EAXREVERB_MIN_LFREFERENCE, AL_EAXREVERB_MAX_LFREFERENCE},
    {AL_EAXREVERB_ROOM_ROLLOFF_FACTOR, &E::room_rolloff_factor, nullptr, AL_EAXREVERB_MIN_ROOM_ROLLOFF_FACTOR,
     AL_EAXREVERB_MAX_ROOM_ROLLOFF_FACTOR},
};

// Millibels written as whole numbers, read as the C library reads a long.
void read_millibels(const Node &element, idstring key, float &gain)
{
    // Without this test a missing attribute would be converted as if it had a value, instead of
    // keeping the default. "-2000.9" is read as -2000 and gives 0.1, and a text without a number
    // is read as 0, which gives a gain of 1.
    if (element.has_parameter(key))
        gain = millibels_to_gain(static_cast<float>(vko::text_to_int(element.parameter_ref(key).c_str())));
}

void read_millibels_float(const Node &element, idstring key, float &gain)
{
    // Keeps the fraction: "-5.5" gives 10^(-5.5 / 2000), about 0.99369. If no number can be read,
    // the gain stays as it was.
    float millibels = 0.0f;
    if (element.read_float(millibels, key))
        gain = millibels_to_gain(millibels);
}

// Three numbers "%f %f %f"; numbers the text lacks keep their values.
void read_pan(const Node &element, idstring key, float (&pan)[3])
{
    // Scanning stops at the first thing that is no number: "0.5 0.5" sets two parts and "x 1 1"
    // sets none.
    if (element.has_parameter(key))
        std::sscanf(element.parameter_ref(key).c_str(), "%f %f %f", &pan[0], &pan[1], &pan[2]);
}

// `x` is not limited: 0 gives `a`, 1 gives `b`, and values beyond them run past the ends.
float mix(float a, float b, float x) { return a * (1.0f - x) + b * x; }

// NaN takes the low end: OpenAL refuses it as it refuses any value outside.
float clamp(float value, float low, float high) { return value >= low ? (value <= high ? value : high) : low; }

void clamp_pan(float (&pan)[3])
{
    for (float &v : pan) {
        // Has to come before the length: one infinite part would make the length infinite, and
        // dividing by it would turn that part into NaN and the others into 0.
        if (!std::isfinite(v))
            v = 0.0f;
    }
    const float length = std::sqrt(pan[0] * pan[0] + pan[1] * pan[1] + pan[2] * pan[2]);
    // Scales the parts together to keep the direction: (3, 4, 0) has length 5 and becomes (0.6,
    // 0.8, 0), where limiting each part alone would give (1, 1, 0). Shorter pans stay as they are,
    // and the test also keeps a zero pan from being divided by 0.
    if (length > 1.0f) {
        for (float &v : pan)
            v /= length;
    }
}

} // namespace

float millibels_to_gain(float millibels)
{
    // The formula alone would give 10^-5 here, quiet but not silent. The comparison is exact, so
    // -9999 still goes through the formula and gives about 1.00115e-5.
    if (millibels == -10000.0f)
        return 0.0f;
    // Computed in double and rounded once at the end, so that -2000 gives exactly the float 0.1.
    return static_cast<float>(std::pow(10.0, static_cast<double>(millibels) / 2000.0));
}

// A size of 2.5 gives 15.625 / 16 = 0.9765625; a size of 3 gives 1.6875, cut to 1. There is no
// lower limit here; a negative density is raised later by `clamped`.
float size_to_density(float size) { return std::min(size * size * size / 16.0f, 1.0f); }

Environment Environment::read(const Node &element)
{
    const Words &w = Words::get();
    Environment e;
    element.read_idstring(e.name, w.name);
    // Read into a local because the field takes the converted density; without the attribute the
    // default density stays, rather than the 0 that size 0 would give.
    float size = 0.0f;
    if (element.read_float(size, w.environment_size))
        e.density = size_to_density(size);
    element.read_float(e.diffusion, w.environment_diffusion);
    read_millibels(element, w.room, e.gain);
    read_millibels(element, w.room_hf, e.gain_hf);
    read_millibels(element, w.room_lf, e.gain_lf);
    element.read_float(e.decay_time, w.decay_time);
    element.read_float(e.decay_hf_ratio, w.decay_hf_ratio);
    element.read_float(e.decay_lf_ratio, w.decay_lf_ratio);
    read_millibels(element, w.reflections, e.reflections_gain);
    element.read_float(e.reflections_delay, w.reflections_delay);
    read_pan(element, w.reflections_pan, e.reflections_pan);
    read_millibels(element, w.reverb, e.late_reverb_gain);
    element.read_float(e.late_reverb_delay, w.reverb_delay);
    read_pan(element, w.reverb_pan, e.late_reverb_pan);
    element.read_float(e.echo_time, w.echo_time);
    element.read_float(e.echo_depth, w.echo_depth);
    element.read_float(e.modulation_time, w.modulation_time);
    element.read_float(e.modulation_depth, w.modulation_depth);
    // The one millibel value read with its fraction; the others are cut to whole numbers.
    read_millibels_float(element, w.air_absorption_hf, e.air_absorption_gain_hf);
    element.read_float(e.hf_reference, w.hf_reference);
    element.read_float(e.lf_reference, w.lf_reference);
    element.read_float(e.room_rolloff_factor, w.room_rolloff_factor);
    element.read_bool(e.reverb_auto_gain, w.reverb_auto_gain);
    element.read_float(e.echo_distance, w.echo_distance);
    element.read_float(e.echo_gain, w.echo_gain);
    element.read_bool(e.echoes_disabled, w.echoes_disabled);
    return e;
}

Environment Environment::clamped() const
{
    Environment e = *this;
    for (const Parameter &p : PARAMETERS) {
        // The local `clamp` and not `std::clamp`, which would let a NaN through because every
        // comparison with NaN is false.
        if (p.scalar)
            e.*p.scalar = clamp(e.*p.scalar, p.low, p.high);
        else
            clamp_pan(e.*p.pan);
    }
    // Not in the table, so it needs its own line. Name, flags and the echo distance and gain are
    // no EFX parameters and stay as they were.
    e.decay_hf_limit = std::clamp<int32_t>(decay_hf_limit, AL_EAXREVERB_MIN_DECAY_HFLIMIT, AL_EAXREVERB_MAX_DECAY_HFLIMIT);
    return e;
}

// The effect must already be of the EAX-reverb type, since the parameter numbers belong to it and
// the type is not set here. Values are sent as they are, so take `clamped()` first: OpenAL refuses
// a value outside its range.
void Environment::load_into(const al::Efx &efx, ALuint effect) const
{
    for (const Parameter &p : PARAMETERS) {
        if (p.scalar)
            efx.alEffectf(effect, p.number, this->*p.scalar);
        else
            efx.alEffectfv(effect, p.number, this->*p.pan);
    }
    efx.alEffecti(effect, AL_EAXREVERB_DECAY_HFLIMIT, decay_hf_limit);
}

Environment blend(const Environment &c, const Environment &t, float x)
{
    // Starting from the target brings its name and flags along, even at x = 0.
    Environment e = t;
    for (const Parameter &p : PARAMETERS) {
        if (p.scalar) {
            // Gains are mixed as linear gains, not as millibels: from silence to gain 1, x = 0.25
            // gives 0.25.
            e.*p.scalar = mix(c.*p.scalar, t.*p.scalar, x);
        } else {
            for (int i = 0; i < 3; ++i)
                (e.*p.pan)[i] = mix((c.*p.pan)[i], (t.*p.pan)[i], x);
        }
    }
    // These two are outside the table, so the loop above does not reach them.
    e.echo_distance = mix(c.echo_distance, t.echo_distance, x);
    e.echo_gain = mix(c.echo_gain, t.echo_gain, x);
    // Truncated towards zero, as a float turned into an integer is.
    e.decay_hf_limit =
        static_cast<int32_t>(mix(static_cast<float>(c.decay_hf_limit), static_cast<float>(t.decay_hf_limit), x));
    return e;
}

} // namespace openal
