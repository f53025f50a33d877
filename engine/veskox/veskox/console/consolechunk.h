#pragma once

// The chunks of the console protocol: a big-endian 32-bit type, a big-endian
// 32-bit payload length, the payload. Strings inside a payload are a 4-byte
// big-endian count and that many bytes.

#include <cstddef>
#include <cstdint>
#include <string>

namespace vko {

enum ConsoleChunkType : uint32_t {
    CONSOLE_CHUNK_LINE = 0,      // server to client: channel tag and line
    CONSOLE_CHUNK_COMMAND = 1,   // client to server: one command line
    CONSOLE_CHUNK_IGNORED = 2,   // client to server: nothing
};

// Appends one line chunk: the tag, then the line as the channel handed it over.
void append_console_line_chunk(std::string &out, const std::string &tag, const std::string &line);

// Reads what a client sends, one unit at a time, from the front of its input.
class ConsoleChunkReader {
public:
    enum Outcome {
        NEED_MORE,      // nothing complete yet; consumed bytes (a header) are gone
        COMMAND,        // a command line, possibly empty
        SKIPPED,        // a chunk that carries nothing
        UNKNOWN_TYPE,   // a chunk of another type, skipped
        BROKEN,         // the stream cannot be followed any more: drop the client
    };

    // Payloads longer than max_length break the stream.
    explicit ConsoleChunkReader(uint32_t max_length) : _max_length(max_length) {}

    // consumed tells how many bytes of data were used, also for NEED_MORE.
    Outcome next(const char *data, size_t size, size_t &consumed, std::string &command);

    bool waiting_for_header() const { return !_have_header; }

private:
    uint32_t _max_length;
    bool _have_header = false;
    uint32_t _type = 0;
    uint32_t _length = 0;
};

} // namespace vko
