#pragma once

// A reverb environment: the parameters of the EFX EAX-reverb effect,
// converted once, when it is read, from the classic EAX listener values the
// sound configuration writes (millibels, environment size, pans).

#include "openal/al.h"

#include "veskox/collections/symboltable.h"

#include <cstdint>

namespace vko {
class Node;
}

namespace openal {

struct Environment {
    vko::idstring name;

    // The EFX EAX-reverb parameters in the order of their numbers, 1 to 23;
    // each starts at its EFX default.
    float density = AL_EAXREVERB_DEFAULT_DENSITY;
    float diffusion = AL_EAXREVERB_DEFAULT_DIFFUSION;
    float gain = AL_EAXREVERB_DEFAULT_GAIN;
    float gain_hf = AL_EAXREVERB_DEFAULT_GAINHF;
    float gain_lf = AL_EAXREVERB_DEFAULT_GAINLF;
    float decay_time = AL_EAXREVERB_DEFAULT_DECAY_TIME;
    float decay_hf_ratio = AL_EAXREVERB_DEFAULT_DECAY_HFRATIO;
    float decay_lf_ratio = AL_EAXREVERB_DEFAULT_DECAY_LFRATIO;
    float reflections_gain = AL_EAXREVERB_DEFAULT_REFLECTIONS_GAIN;
    float reflections_delay = AL_EAXREVERB_DEFAULT_REFLECTIONS_DELAY;
    float reflections_pan[3] = {0.0f, 0.0f, 0.0f};
    float late_reverb_gain = AL_EAXREVERB_DEFAULT_LATE_REVERB_GAIN;
    float late_reverb_delay = AL_EAXREVERB_DEFAULT_LATE_REVERB_DELAY;
    float late_reverb_pan[3] = {0.0f, 0.0f, 0.0f};
    float echo_time = AL_EAXREVERB_DEFAULT_ECHO_TIME;
    float echo_depth = AL_EAXREVERB_DEFAULT_ECHO_DEPTH;
    float modulation_time = AL_EAXREVERB_DEFAULT_MODULATION_TIME;
    float modulation_depth = AL_EAXREVERB_DEFAULT_MODULATION_DEPTH;
    float air_absorption_gain_hf = AL_EAXREVERB_DEFAULT_AIR_ABSORPTION_GAINHF;
    float hf_reference = AL_EAXREVERB_DEFAULT_HFREFERENCE;
    float lf_reference = AL_EAXREVERB_DEFAULT_LFREFERENCE;
    float room_rolloff_factor = AL_EAXREVERB_DEFAULT_ROOM_ROLLOFF_FACTOR;
    // The configuration carries no EAX flags word: every environment limits
    // its high-frequency decay, as EFX does by default.
    int32_t decay_hf_limit = AL_EAXREVERB_DEFAULT_DECAY_HFLIMIT;

    float echo_distance = 500.0f;
    float echo_gain = 1.0f;
    bool echoes_disabled = false;
    bool reverb_auto_gain = false;

    // One "environment" element; attributes it leaves out keep the defaults.
    static Environment read(const vko::Node &element);

    // Every parameter inside the range EFX accepts (a pan no longer than 1).
    Environment clamped() const;
    // Sets the 23 parameters of an EAX-reverb effect, in their order.
    void load_into(const al::Efx &efx, ALuint effect) const;
};

// Millibels as a linear gain, 10^(mB / 2000); exactly -10000 is silence.
float millibels_to_gain(float millibels);
// The EFX density of an EAX environment size in metres: size^3 / 16, at most 1.
float size_to_density(float size);

// c (1 - x) + t x for every number; the name and the flags are the target's.
Environment blend(const Environment &current, const Environment &target, float x);

} // namespace openal
