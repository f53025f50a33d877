/*
 * Encodes line chunks for clients and decodes the chunks they send. Between calls the reader
 * remembers only a header, never payload bytes, so the caller must remove the consumed bytes and
 * offer the rest again together with what arrives later.
 */
#include "veskox/console/consolechunk.h"

namespace vko {

namespace {

uint32_t read_u32(const char *p)
{
    // Through plain char, a byte of 0x80 or more could be sign-extended and spoil the higher
    // bytes.
    const auto *b = reinterpret_cast<const unsigned char *>(p);
    return (uint32_t(b[0]) << 24) | (uint32_t(b[1]) << 16) | (uint32_t(b[2]) << 8) | uint32_t(b[3]);
}

void append_u32(std::string &out, uint32_t value)
{
    const char bytes[4] = {char(value >> 24), char(value >> 16), char(value >> 8), char(value)};
    out.append(bytes, 4);
}

void write_u32(std::string &out, size_t at, uint32_t value)
{
    out[at] = char(value >> 24);
    out[at + 1] = char(value >> 16);
    out[at + 2] = char(value >> 8);
    out[at + 3] = char(value);
}

} // namespace

void append_console_line_chunk(std::string &out, const std::string &tag, const std::string &line)
{
    append_u32(out, CONSOLE_CHUNK_LINE);
    // The length is known once the payload is complete.
    const size_t length_field = out.size();
    // For tag "ab" and line "x" the payload is 4 + 2 + 4 + 1 = 11 bytes, written over this zero at
    // the end.
    append_u32(out, 0);
    const size_t payload_start = out.size();
    append_u32(out, static_cast<uint32_t>(tag.size()));
    out += tag;
    append_u32(out, static_cast<uint32_t>(line.size()));
    out += line;
    write_u32(out, length_field, static_cast<uint32_t>(out.size() - payload_start));
}

ConsoleChunkReader::Outcome ConsoleChunkReader::next(const char *data, size_t size, size_t &consumed,
                                                     std::string &command)
{
    consumed = 0;
    if (!_have_header) {
        if (size < 8)
            return NEED_MORE;
        _type = read_u32(data);
        _length = read_u32(data + 4);
        _have_header = true;
        // The header counts as used even if the payload is incomplete; the next call then starts
        // at the payload.
        consumed = 8;
        data += 8;
        size -= 8;
        // Refused before anything of the payload is kept.
        if (_length > _max_length)
            return BROKEN;
    }
    if (size < _length)
        return NEED_MORE;

    // Cleared before the type is looked at, so that after a skipped or unknown chunk the next call
    // expects a header.
    _have_header = false;
    consumed += _length;
    switch (_type) {
    case CONSOLE_CHUNK_COMMAND: {
        // The inner count must fill the payload exactly; anything else would
        // leave the stream out of step.
        if (_length < 4 || read_u32(data) != _length - 4)
            return BROKEN;
        // A payload of 9 bytes holds the count 5 and five characters; one of 4 gives an empty
        // command.
        command.assign(data + 4, _length - 4);
        return COMMAND;
    }
    case CONSOLE_CHUNK_IGNORED:
        return SKIPPED;
    default:
        return UNKNOWN_TYPE;
    }
}

} // namespace vko
