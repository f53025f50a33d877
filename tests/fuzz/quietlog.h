#pragma once

// Broken inputs log, and a fuzz run reads millions of them: the channels a
// target names write into one buffer, emptied for every input.

#include "veskox/utility/debugstream.h"

#include <initializer_list>
#include <sstream>
#include <string>

namespace vko::fuzz {

inline void quiet_log(std::initializer_list<BasicDebugStream<char> *> channels)
{
    static std::ostringstream quiet;
    for (BasicDebugStream<char> *channel : channels)
        channel->rdbuf(quiet.rdbuf());
    quiet.str(std::string());
}

} // namespace vko::fuzz
