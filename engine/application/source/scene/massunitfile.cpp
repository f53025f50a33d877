/*
 * Reads and writes saved blocks of records one byte at a time, lowest byte first, whatever the
 * byte order of the machine. Reading takes the rest of the archive into memory, looks for the
 * header, then parses blocks until the bytes are used up; data that ends early is refused through
 * the archive. Writing puts the header first, so its output reads back as the current version.
 */
#include "scene/massunitfile.h"

#include "veskox/files/archive.h"
#include "veskox/utility/error.h"

#include <bit>
#include <cstring>

namespace vko {

namespace {

// A parse of the bytes read whole, which refuses through the archive that
// holds them.
class Reader {
public:
    Reader(const Archive &archive, const char *bytes, size_t size) : _archive(archive), _bytes(bytes), _size(size) {}

    bool at_end() const { return _at == _size; }
    size_t left() const { return _size - _at; }
    uint32_t u32()
    {
        need(4);
        uint32_t v = 0;
        for (int i = 3; i >= 0; --i)
            v = v << 8 | uint8_t(_bytes[_at + size_t(i)]);
        _at += 4;
        return v;
    }
    float f32() { return std::bit_cast<float>(u32()); }
    std::string name()
    {
        const void *zero = std::memchr(_bytes + _at, 0, left());
        if (zero == nullptr)
            fail(); // the name runs to the end of the data
        const size_t length = size_t(static_cast<const char *>(zero) - (_bytes + _at));
        std::string text(_bytes + _at, length);
        _at += length + 1;
        return text;
    }
    void need(uint64_t count) const
    {
        if (count > left())
            fail();
    }
    // Checks nothing itself: read_file calls it only after making sure that eight bytes are there.
    void skip(size_t count) { _at += count; }

private:
    [[noreturn]] void fail() const { _archive.raise_past_end("checked_read", "read"); }

    const Archive &_archive;
    const char *_bytes;
    size_t _size;
    size_t _at = 0;
};

void put_u32(Archive &archive, uint32_t v)
{
    const unsigned char bytes[4] = {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
    archive.checked_write(bytes, 4);
}

void put_f32(Archive &archive, float v) { put_u32(archive, std::bit_cast<uint32_t>(v)); }

MassUnitFile::Block read_block(Reader &in, uint32_t version)
{
    MassUnitFile::Block block;
    block.name = in.name();
    if (version >= 3)
        block.cluster_count = in.u32();
    const uint32_t count = in.u32();
    // The product is taken in 64 bits, so it cannot wrap: a count of 0xFFFFFFFF asks for about 120
    // GB and is refused before the resize.
    in.need(uint64_t(count) * MassUnitFile::RECORD_SIZE); // before anything is sized by it
    block.records.resize(count);
    for (MassUnitFile::Record &record : block.records) {
        // Inside braces the three reads run from left to right, which keeps x, y and z in file
        // order.
        record.position = {in.f32(), in.f32(), in.f32()};
        record.rotation.x = in.f32();
        record.rotation.y = in.f32();
        record.rotation.z = in.f32();
        record.rotation.w = in.f32();
    }
    return block;
}

MassUnitFile read_file(Archive &archive)
{
    size_t size = 0;
    const std::unique_ptr<char[]> bytes = archive.read_rest(size);
    Reader in(archive, bytes.get(), size);
    MassUnitFile file;
    file.version = 0;
    if (size >= 8) {
        // A second reader looks at the header, so that without the magic the first still stands at
        // byte 0 and the same bytes are read as a block.
        Reader header(archive, bytes.get(), size);
        if (header.u32() == MassUnitFile::MAGIC) {
            file.version = header.u32();
            in.skip(8);
        }
    }
    // Each block uses up at least the zero of its name and its count, so the loop comes to an end.
    while (!in.at_end())
        file.blocks.push_back(read_block(in, file.version));
    return file;
}

} // namespace

MassUnitFile MassUnitFile::read(Archive &archive)
{
    return read_data_file(archive.shown_name(), [&archive] { return read_file(archive); });
}

void MassUnitFile::write(Archive &archive, const std::vector<Block> &blocks)
{
    put_u32(archive, MAGIC);
    put_u32(archive, VERSION);
    for (const Block &block : blocks) {
        archive.write_cstring(block.name);
        put_u32(archive, block.cluster_count);
        // The count goes before the records, as read_block checks it against the bytes left before
        // it reads one.
        put_u32(archive, uint32_t(block.records.size()));
        for (const Record &record : block.records) {
            for (float v : {record.position.x, record.position.y, record.position.z, record.rotation.x,
                            record.rotation.y, record.rotation.z, record.rotation.w})
                put_f32(archive, v);
        }
    }
}

} // namespace vko
