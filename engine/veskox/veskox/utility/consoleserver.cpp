#include "veskox/utility/consoleserver.h"

namespace vko {

ConsoleServer::ConsoleServer(float, bool) {}

ConsoleServer::~ConsoleServer()
{
    ScopedCriticalSection lock(_client_lock);
    _channel_streams.clear();
}

void ConsoleServer::dispatch_line(const std::string &channel, const std::string &line)
{
    ScopedCriticalSection lock(_client_lock);
    // A flush with nothing buffered hands over an empty piece; writing its
    // tag alone would glue it to the next line of the stream.
    if (!line.empty()) {
        auto streams = _channel_streams.equal_range(channel);
        for (auto it = streams.first; it != streams.second; ++it) {
            std::ostream &stream = *it->second;
            stream << channel << '\t' << line;
            stream.flush();
        }
    }
    if (_line_observer)
        _line_observer(channel, line);
}

void ConsoleServer::add_channel_stream(const std::string &channel, std::unique_ptr<std::ostream> stream)
{
    ScopedCriticalSection lock(_client_lock);
    _channel_streams.emplace(channel, std::move(stream));
}

void ConsoleServer::set_line_observer(LineObserver observer)
{
    ScopedCriticalSection lock(_client_lock);
    _line_observer = observer;
}

} // namespace vko
