#pragma once

// Words shared by the particle operators while an effect definition is
// read.

#include "veskox/collections/symboltable.h"

#include <cstdint>

namespace effects_tng {

// Where an operator input takes its value from.
enum InputMode : int32_t {
    INPUT_CHANNEL = 0,        // the particle's channel
    INPUT_SCALED_CHANNEL = 1, // the channel times a curve value
    INPUT_CONSTANT = 2,
    INPUT_KEYS = 3,           // a curve value alone
};

// "channel", "scaled_channel", "constant" or "keys"; any other name (a
// missing attribute reads as the empty one) raises "Unrecognized input
// mode <name>".
InputMode parse_input_mode(vko::idstring name);

} // namespace effects_tng
