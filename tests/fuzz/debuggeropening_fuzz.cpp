// A debugging client's opening lines, as the remote debugger's front takes
// them before the script runs: the bytes are framed as the Request channel
// frames what arrives (pieces whose sizes the first byte chooses, its 4096
// byte buffer), and every line up to "resume" goes to the front's
// breakpoint handling, the rest of the opening exchange's words and the
// request parser of a stopped script. Whatever the lines, a "set" with its
// 'L' and '@' leaves a breakpoint of that file in the list (unless the list
// is full), a "clear" never adds one, the list never holds a breakpoint
// twice nor more than its limit, and a malformed request says why.

#include "veskox/script/luaremoteconnection.h"
#include "veskox/script/luaremotedebugger.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <utility>

namespace {

using vko::LuaDebugRequest;
using vko::LuaRemoteChannel;
using vko::LuaRemoteDebugger;

void check(bool ok)
{
    if (!ok)
        std::abort();
}

bool starts_with(const std::string &text, const char *start) { return text.rfind(start, 0) == 0; }

// The file of a well-formed "set" or "clear", as the front reads it.
bool names_file(const std::string &line, std::string &file)
{
    const size_t at = line.find('@');
    if (line.find('L') == std::string::npos || at == std::string::npos)
        return false;
    file = line.substr(at + 1);
    return true;
}

void check_breakpoint_line(LuaRemoteDebugger &front, const std::string &line)
{
    const size_t before = front.breakpoints().size();
    check(front.handle_breakpoint_request(line));
    const auto &list = front.breakpoints();
    std::string file;
    if (names_file(line, file) && starts_with(line, "set"))
        check(before == LuaRemoteDebugger::MAX_BREAKPOINTS ||
              std::any_of(list.begin(), list.end(), [&](const auto &b) { return b.file == file; }));
    if (!starts_with(line, "set"))
        check(list.size() <= before);
    check(list.size() <= LuaRemoteDebugger::MAX_BREAKPOINTS);
    std::set<std::pair<std::string, int32_t>> distinct;
    for (const auto &b : list)
        distinct.emplace(b.file, b.line);
    check(distinct.size() == list.size());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    const size_t piece = size_t(data[0]) * 16 + 1;
    LuaRemoteDebugger front;
    char buffer[LuaRemoteChannel::BUFFER_SIZE];
    int32_t position = 0;
    for (size_t at = 1; at < size;) {
        const size_t count = std::min({piece, size - at, size_t(LuaRemoteChannel::BUFFER_SIZE - position)});
        std::memcpy(buffer + position, data + at, count);
        position += int32_t(count);
        at += count;
        std::string line;
        for (;;) {
            const LuaRemoteChannel::Framing framing = LuaRemoteChannel::take_line(buffer, position, line);
            check(position >= 0 && position <= LuaRemoteChannel::BUFFER_SIZE);
            if (framing == LuaRemoteChannel::Framing::TOO_LONG)
                return 0;   // the channel closes
            if (framing == LuaRemoteChannel::Framing::INCOMPLETE)
                break;
            if (line == "resume")
                return 0;   // the exchange is over
            if (starts_with(line, "set") || starts_with(line, "clear")) {
                check_breakpoint_line(front, line);
                continue;
            }
            check(!front.handle_breakpoint_request(line));
            const LuaDebugRequest request = LuaDebugRequest::parse(line);
            check(request.kind != LuaDebugRequest::MALFORMED || !request.error.empty());
        }
    }
    return 0;
}
