// The remote debugger's line framing over any bytes a client might send,
// received into the channel's fixed buffer in pieces whose sizes the first
// byte chooses, as a receive that gets at most the room left would. Every
// line handed out must be what a plain split of the stream at "\r\n" gives
// (0x80 read as "\n"); a buffer full without a line end must be the only way
// to stop; the buffer position must stay inside the buffer. Each line sent
// back must frame to one line that reads as the text without its "\r".

#include "veskox/script/luaremoteconnection.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

using vko::LuaRemoteChannel;

std::string decoded(std::string text)
{
    std::replace(text.begin(), text.end(), '\x80', '\n');
    return text;
}

void check_round_trip(const std::string &text)
{
    const std::string wire = LuaRemoteChannel::encode_line(text);
    if (wire.size() > size_t(LuaRemoteChannel::BUFFER_SIZE))
        return;
    char buffer[LuaRemoteChannel::BUFFER_SIZE];
    std::memcpy(buffer, wire.data(), wire.size());
    int32_t position = int32_t(wire.size());
    std::string line;
    if (LuaRemoteChannel::take_line(buffer, position, line) != LuaRemoteChannel::Framing::LINE || position != 0)
        std::abort();
    std::string expected = text;
    expected.erase(std::remove(expected.begin(), expected.end(), '\r'), expected.end());
    if (line != expected)
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    const size_t piece = size_t(data[0]) * 32 + 1;   // 1 to 8161 bytes per receive
    const std::string stream(reinterpret_cast<const char *>(data + 1), size - 1);

    char buffer[LuaRemoteChannel::BUFFER_SIZE];
    int32_t position = 0;
    size_t delivered = 0;
    size_t expected_from = 0;   // where the next line starts in the stream
    for (;;) {
        std::string line;
        const LuaRemoteChannel::Framing outcome = LuaRemoteChannel::take_line(buffer, position, line);
        if (position < 0 || position > LuaRemoteChannel::BUFFER_SIZE)
            std::abort();
        if (outcome == LuaRemoteChannel::Framing::LINE) {
            const size_t end = stream.find("\r\n", expected_from);
            if (end == std::string::npos || end >= delivered)
                std::abort();
            if (line != decoded(stream.substr(expected_from, end - expected_from)))
                std::abort();
            expected_from = end + 2;
            if (size_t(position) != delivered - expected_from)
                std::abort();
            check_round_trip(line);
            continue;
        }
        const std::string pending = stream.substr(expected_from, delivered - expected_from);
        if (pending.find("\r\n") != std::string::npos)
            std::abort();   // a complete line was left behind
        if (outcome == LuaRemoteChannel::Framing::TOO_LONG) {
            if (position != LuaRemoteChannel::BUFFER_SIZE)
                std::abort();
            return 0;   // the channel closes here
        }
        if (delivered == stream.size())
            return 0;
        const size_t room = size_t(LuaRemoteChannel::BUFFER_SIZE - position);
        if (room == 0)
            std::abort();   // a full buffer must have been too long
        const size_t count = std::min({piece, room, stream.size() - delivered});
        std::memcpy(buffer + position, stream.data() + delivered, count);
        position += int32_t(count);
        delivered += count;
    }
}
