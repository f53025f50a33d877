#pragma once

// The engine's debug channel. Subsystems use its existence as a switch; it
// keeps no state of its own, not even its name.

#include "veskox/utility/singleton.h"

namespace vko {

class DebugChannel : public Singleton<DebugChannel> {
public:
    explicit DebugChannel(const char * /*name*/) { publish_instance(); }
};

} // namespace vko
