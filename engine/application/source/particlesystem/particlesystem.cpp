#include "particlesystem/particlesystem.h"

#include "veskox/utility/error.h"

namespace effects_tng {

namespace {

// Effect tools match the error of an unknown mode by this source and line.
constexpr const char *SOURCE = "particlesystem";
constexpr int UNKNOWN_MODE_LINE = 277;

} // namespace

InputMode parse_input_mode(vko::idstring name)
{
    static const vko::idstring channel("channel");
    static const vko::idstring scaled_channel("scaled_channel");
    static const vko::idstring constant("constant");
    static const vko::idstring keys("keys");
    if (name == channel)
        return INPUT_CHANNEL;
    if (name == scaled_channel)
        return INPUT_SCALED_CHANNEL;
    if (name == constant)
        return INPUT_CONSTANT;
    if (name == keys)
        return INPUT_KEYS;
    vko::raise_assertion(SOURCE, UNKNOWN_MODE_LINE, "false",
                         "Unrecognized input mode " + name.s());
}

} // namespace effects_tng
