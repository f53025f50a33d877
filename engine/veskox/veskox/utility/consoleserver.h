#pragma once

// Receives every finished line of the log channels and hands it on to the
// streams registered for its channel.

#include "veskox/utility/criticalsection.h"
#include "veskox/utility/singleton.h"

#include <map>
#include <memory>
#include <ostream>
#include <string>

namespace vko {

class ConsoleServer : public Singleton<ConsoleServer> {
public:
    using LineObserver = void (*)(const std::string &channel, const std::string &line);

    // The start-up waits for a console client are not served yet; the
    // arguments are accepted so that callers keep their final form.
    explicit ConsoleServer(float wait_seconds = 0.0f, bool wait_for_go = false);
    ~ConsoleServer() override;

    // Called by the channel buffers with each piece of text they hand over.
    void dispatch_line(const std::string &channel, const std::string &line);

    // The server owns the stream and writes "channel<TAB>line" to it for
    // every line of that channel.
    void add_channel_stream(const std::string &channel, std::unique_ptr<std::ostream> stream);
    void set_line_observer(LineObserver observer);

private:
    CriticalSection _client_lock;
    std::multimap<std::string, std::unique_ptr<std::ostream>> _channel_streams;
    LineObserver _line_observer = nullptr;
};

} // namespace vko
