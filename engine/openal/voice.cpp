#include "openal/voice.h"

namespace openal {

Voice::Voice()
{
    const al::Api &al = al::api();
    al.alGetError();  // an error left by an earlier call is not this source's
    al.alGenSources(1, &_source);
    _valid = al.alGetError() == AL_NO_ERROR;
}

Voice::~Voice()
{
    if (_valid)
        al::api().alDeleteSources(1, &_source);
}

} // namespace openal
