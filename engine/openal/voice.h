#pragma once

// One voice of the sound device: an OpenAL source made once for the whole
// life of its owner, so that playing a sound never makes one. The renderer
// probe counts how many a device grants by making them until one fails.

#include "openal/al.h"

namespace openal {

class Voice {
public:
    // Makes the source on the current context.
    Voice();
    // Deletes the source when it was made.
    ~Voice();
    Voice(const Voice &) = delete;
    Voice &operator=(const Voice &) = delete;

    // The source was made without an OpenAL error.
    bool valid() const { return _valid; }
    ALuint source() const { return _source; }

private:
    ALuint _source = 0;
    bool _valid = false;
};

} // namespace openal
