#pragma once

// What a log channel receives while a test looks at it.

#include <iostream>
#include <sstream>
#include <string>

namespace vko::testing {

// Redirects a channel into a string for its lifetime.
class ChannelCapture {
public:
    explicit ChannelCapture(std::ostream &channel) : _channel(channel), _previous(channel.rdbuf(_text.rdbuf())) {}
    ~ChannelCapture() { _channel.rdbuf(_previous); }
    ChannelCapture(const ChannelCapture &) = delete;
    ChannelCapture &operator=(const ChannelCapture &) = delete;

    std::string text() const { return _text.str(); }

private:
    std::ostream &_channel;
    std::stringstream _text;
    std::streambuf *_previous;
};

inline size_t count_of(const std::string &text, const std::string &piece)
{
    size_t n = 0;
    for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + piece.size()))
        ++n;
    return n;
}

} // namespace vko::testing
