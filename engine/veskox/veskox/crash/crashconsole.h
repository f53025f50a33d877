#pragma once

// The console that crash text reaches besides standard error. The console
// server sits above the crash handler, so it publishes itself here as well,
// for exactly as long as it is published as the console server.

#include "veskox/utility/singleton.h"

#include <cstddef>
#include <string>

namespace vko {

class CrashConsole : public Singleton<CrashConsole> {
public:
    // Whether a stream of the console's own takes the channel's lines.
    virtual bool has_channel_stream(const std::string &channel) = 0;
    virtual void dispatch_line(const std::string &channel, const std::string &line) = 0;
    // Offers every client its waiting output now.
    virtual void send_output() = 0;
    virtual size_t client_count() = 0;
};

} // namespace vko
