#include "scene/levelfile.h"

#include "veskox/files/archive.h"
#include "veskox/utility/error.h"
#include "veskox/xml/xmlreferencetable.h"

namespace vko {

namespace {

constexpr const char LEVEL_SOURCE[] = "engine/application/source/level";
// The line the version check reports: handlers match on it.
constexpr int UNKNOWN_VERSION_LINE = 335;

// The least each record takes, for counts checked against the bytes left.
constexpr uint64_t LAYER_SIZE = 4 + 4;                  // name, unit count
constexpr uint64_t ENTRY_SIZE = 4 + 4 + 12 + 16 + 4;    // type, editor id, pose, data length
constexpr uint64_t DATA_ENTRY_SIZE = 4 + 4;             // key, length

void put_u32(Archive &out, uint32_t value) { out.checked_write(&value, 4); }  // the host is little-endian, as the file

uint32_t get_u32(Archive &in)
{
    uint32_t value = 0;
    in.checked_read(&value, 4);
    return value;
}

uint64_t remaining(Archive &in)
{
    const uint64_t size = in.size();
    return size > in.position() ? size - in.position() : 0;
}

// A count of records of at least `least` bytes each that the rest can hold.
uint32_t get_count(Archive &in, uint64_t least)
{
    const uint32_t count = get_u32(in);
    // Before anything is sized by it: a broken count cannot ask for more memory than the file holds.
    if (count > remaining(in) / least)
        in.raise_past_end("checked_read", "read");
    return count;
}

idstring get_name(Archive &in, XmlReferenceTable &strings)
{
    const uint32_t index = get_u32(in);
    if (index >= strings.size()) // a broken file reads as one cut short, with that error
        in.raise_past_end("checked_read", "read");
    return strings.symbol(index);
}

void put_name(Archive &out, XmlReferenceTable &strings, idstring name)
{
    strings.write_index(out, strings.add(name));
}

// A uint32 length and that many bytes.
void get_bytes(Archive &in, std::string &bytes)
{
    const uint32_t length = get_u32(in);
    if (length > remaining(in))
        in.raise_past_end("checked_read", "read");
    bytes.resize(length);
    if (length > 0)
        in.checked_read(bytes.data(), length);
}

void put_bytes(Archive &out, const std::string &bytes)
{
    put_u32(out, static_cast<uint32_t>(bytes.size()));
    if (!bytes.empty())
        out.checked_write(bytes.data(), static_cast<uint32_t>(bytes.size()));
}

void put_entry(Archive &out, XmlReferenceTable &strings, const LevelEntry &entry)
{
    put_name(out, strings, entry.type);
    out.checked_write(&entry.editor_id, 4);
    const float pose[7] = {entry.position.x, entry.position.y, entry.position.z, entry.rotation.x,
                           entry.rotation.y, entry.rotation.z, entry.rotation.w};
    out.checked_write(pose, sizeof pose);
    put_bytes(out, entry.data);
}

void get_entry(Archive &in, XmlReferenceTable &strings, LevelEntry &entry)
{
    entry.type = get_name(in, strings);
    in.checked_read(&entry.editor_id, 4);
    float pose[7];
    in.checked_read(pose, sizeof pose);
    entry.position = Vector3(pose[0], pose[1], pose[2]);
    entry.rotation = GQuat(pose[3], pose[4], pose[5], pose[6]);
    get_bytes(in, entry.data);
}

void get_layer(Archive &in, XmlReferenceTable &strings, LevelLayer &layer)
{
    layer.name = get_name(in, strings);
    layer.entries.resize(get_count(in, ENTRY_SIZE));
    for (LevelEntry &entry : layer.entries)
        get_entry(in, strings, entry);
}

// The file's names in the order the file lists them first.
void enter_names(const LevelContents &contents, XmlReferenceTable &strings)
{
    for (const LevelLayer &layer : contents.layers) {
        strings.add(layer.name);
        for (const LevelEntry &entry : layer.entries)
            strings.add(entry.type);
    }
    for (const auto &[key, bytes] : contents.data)
        strings.add(key);
}

} // namespace

namespace level_file {

void write(Archive &archive, const LevelContents &contents, XmlReferenceTable &strings)
{
    enter_names(contents, strings);
    put_u32(archive, VERSION);
    strings.write(archive);
    put_u32(archive, static_cast<uint32_t>(contents.layers.size()));
    for (const LevelLayer &layer : contents.layers) {
        put_name(archive, strings, layer.name);
        put_u32(archive, static_cast<uint32_t>(layer.entries.size()));
        for (const LevelEntry &entry : layer.entries)
            put_entry(archive, strings, entry);
    }
    put_u32(archive, static_cast<uint32_t>(contents.data.size()));
    for (const auto &[key, bytes] : contents.data) {
        put_name(archive, strings, key);
        put_bytes(archive, bytes);
    }
}

void read(Archive &archive, LevelContents &contents, XmlReferenceTable &strings)
{
    if (get_u32(archive) != VERSION)
        VKO_ASSERT_AT(LEVEL_SOURCE, UNKNOWN_VERSION_LINE, 0, "Unknown level file version.");
    strings.read(archive);
    contents.layers.resize(get_count(archive, LAYER_SIZE));
    for (LevelLayer &layer : contents.layers)
        get_layer(archive, strings, layer);
    const uint32_t count = get_count(archive, DATA_ENTRY_SIZE);
    for (uint32_t i = 0; i < count; ++i) {
        const idstring key = get_name(archive, strings);
        get_bytes(archive, contents.data[key]);
    }
}

} // namespace level_file

} // namespace vko
