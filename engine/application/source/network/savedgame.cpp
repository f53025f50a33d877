/*
 * Writes and reads a saved game: a version, the offset of a string table, a unit count, the unit
 * records, the global script data and finally the table. Each unit is an id and a type reference,
 * then a block of packed bits, then its script data if it has entries. The packed block stores no
 * length or field widths, so save and load must handle the same fields in the same order.
 * SavedGame attaches the string table to the serializer for the whole block, and the units share
 * it.
 */
#include "network/savedgame.h"

#include "network/packer.h"

#include "veskox/files/archive.h"
#include "veskox/script/var.h"
#include "veskox/utility/debugstream.h"
#include "veskox/utility/error.h"
#include "veskox/xml/scriptserializer.h"
#include "veskox/xml/xmlreferencetable.h"

#include "lua.h"

#include <algorithm>
#include <exception>

namespace vko {

namespace {

// Where the version check is reported from, as saves have always named it.
constexpr const char SAVE_SOURCE[] = "engine/application/source/save";
constexpr int UNKNOWN_VERSION_LINE = 1440;

// The packed integers: stored minus the range's low end, in the bits of
// the range's largest value.
struct IntRange {
    int32_t low;
    int32_t high;
    unsigned bits;

    void write(Packer &packer, int64_t value) const
    {
        // Clamped: a value out of range is stored at its end, not wrapped into another one.
        packer.write_bits(static_cast<uint32_t>(std::clamp<int64_t>(value, low, high) - low), bits);
    }
    int32_t read(BitReader &reader) const { return static_cast<int32_t>(reader.read_bits(bits)) + low; }
};

constexpr IntRange NETWORK_ID{-1, 4094, 12};
constexpr IntRange EDITOR_ID{-1, 65534, 16};
constexpr IntRange ENTRY_COUNT{0, static_cast<int32_t>(SavedUnitData::MAX_ENTRIES), 7};
constexpr IntRange MOTION{0, 3, 2};

// Id, type reference, the pose's 28 raw bytes and at least one byte of bits.
constexpr uint64_t SMALLEST_RECORD = 4 + 2 + 28 + 1;

void put_u32(Archive &archive, uint32_t value)
{
    archive.checked_write(&value, 4); // the host is little-endian, as the format
}

uint32_t get_u32(Archive &archive)
{
    uint32_t value = 0;
    archive.checked_read(&value, 4);
    return value;
}

// The block's strings go through the table for as long as this lives.
class StringTableScope {
public:
    StringTableScope(ScriptSerializer &serializer, XmlReferenceTable &table) : _serializer(serializer)
    {
        serializer.set_string_table(&table);
    }
    ~StringTableScope() { _serializer.set_string_table(nullptr); }
    StringTableScope(const StringTableScope &) = delete;
    StringTableScope &operator=(const StringTableScope &) = delete;

private:
    ScriptSerializer &_serializer;
};

// Raw floats keep the unit's own pose exact, unlike the body poses, which are quantised. The run
// starts on a byte boundary.
void write_vector(Packer &packer, const Vector3 &v)
{
    const float raw[3] = {v.x, v.y, v.z};
    packer.write_bytes(raw, sizeof raw);
}

void write_rotation(Packer &packer, const GQuat &q)
{
    const float raw[4] = {q.x, q.y, q.z, q.w};
    packer.write_bytes(raw, sizeof raw);
}

Vector3 read_vector(BitReader &reader)
{
    float raw[3];
    reader.read_bytes(raw, sizeof raw);
    return Vector3(raw[0], raw[1], raw[2]);
}

GQuat read_rotation(BitReader &reader)
{
    float raw[4];
    reader.read_bytes(raw, sizeof raw);
    return GQuat(raw[0], raw[1], raw[2], raw[3]);
}

void write_quantised(Packer &packer, const FloatQuantiser &quantiser, const Vector3 &v)
{
    quantiser.write(packer, v.x);
    quantiser.write(packer, v.y);
    quantiser.write(packer, v.z);
}

Vector3 read_quantised(BitReader &reader, const FloatQuantiser &quantiser)
{
    // Separate statements fix the order of the reads. C++ leaves the order of function arguments
    // open, so three reads inside the call could swap the axes.
    const float x = quantiser.read(reader);
    const float y = quantiser.read(reader);
    return Vector3(x, y, quantiser.read(reader));
}

void write_body(Packer &packer, const SavedBodyState &body)
{
    packer.write_bits(body.enabled, 1);
    packer.write_bits(body.awake, 1);
    MOTION.write(packer, body.motion);
    // The reader asks the same question with only these three fields filled in, so the answer may
    // depend on nothing else. A body that keeps its motion takes 4 + 54 + 26 + 33 + 30 = 147 bits,
    // any other just 4.
    if (!body.keeps_motion())
        return;
    write_quantised(packer, POSITION_QUANTISER, body.position);
    packer.write_bits(quantise_rotation(body.rotation), ROTATION_BITS);
    write_quantised(packer, VELOCITY_QUANTISER, body.linear_velocity);
    write_quantised(packer, ANGULAR_VELOCITY_QUANTISER, body.angular_velocity);
}

SavedBodyState read_body(BitReader &reader)
{
    SavedBodyState body;
    body.enabled = reader.read_bits(1) != 0;
    body.awake = reader.read_bits(1) != 0;
    body.motion = MOTION.read(reader);
    if (!body.keeps_motion())
        return body;
    body.position = read_quantised(reader, POSITION_QUANTISER);
    body.rotation = dequantise_rotation(reader.read_bits(ROTATION_BITS));
    body.linear_velocity = read_quantised(reader, VELOCITY_QUANTISER);
    body.angular_velocity = read_quantised(reader, ANGULAR_VELOCITY_QUANTISER);
    return body;
}

// lua_next starts from the nil key and returns 0 at once for an empty table. Otherwise it leaves a
// key and a value on the stack, which are left to the guard.
bool has_entries(const ScriptTable &table)
{
    lua_State *L = table.state();
    ScriptStackGuard guard(L);
    table.push(L);
    lua_pushnil(L);
    return lua_next(L, -2) != 0;
}

// The table's value written with the serializer; false, logged under the
// writer's name, when it could not be.
bool write_guarded(Archive &archive, ScriptSerializer &serializer, const ScriptTable &table, const char *function)
{
    bool written = false;
    // An exception and a false result end the same way, as one logged line and false, so callers
    // handle a single kind of failure.
    try {
        lua_State *L = table.state();
        ScriptStackGuard guard(L);
        table.push(L);
        written = serializer.write_value(archive, L, -1);
    } catch (const std::exception &) {
    }
    if (!written)
        ERR << "[Save] Serialisation error when writing data in function " << function << "\n";
    return written;
}

} // namespace

SavedUnitData::SavedUnitData(lua_State *L) : saved_data(L)
{
}

// Returns false only when the script data could not be written; the packed part has been written
// by then.
bool SavedUnitData::save(Archive &archive, XmlReferenceTable &strings, ScriptSerializer &serializer) const
{
    put_u32(archive, id);
    strings.write_reference(archive, type.s());
    Packer packer(PACKED_LIMIT);
    write_vector(packer, position);
    write_rotation(packer, rotation);
    packer.write_bits(enabled, 1);
    packer.write_bits(mass_unit, 1);
    NETWORK_ID.write(packer, network_unit_id);
    EDITOR_ID.write(packer, editor_id);
    // Past the count's range the first entries go, as many as the count says.
    const size_t constraint_count = std::min(constraints.size(), MAX_ENTRIES);
    ENTRY_COUNT.write(packer, static_cast<int64_t>(constraint_count));
    for (size_t i = 0; i < constraint_count; ++i)
        packer.write_bits(constraints[i], 1);
    const size_t body_count = std::min(bodies.size(), MAX_ENTRIES);
    ENTRY_COUNT.write(packer, static_cast<int64_t>(body_count));
    for (size_t i = 0; i < body_count; ++i)
        write_body(packer, bodies[i]);
    // The flag is the last bit of the block and tells load whether a script value follows. An
    // empty table costs this one bit.
    const bool has_data = has_entries(saved_data);
    packer.write_bits(has_data, 1);
    archive.checked_write(packer.data(), static_cast<uint32_t>(packer.size()));
    return !has_data || write_guarded(archive, serializer, saved_data, "SavedUnitData::save");
}

// Data that ends inside the packed block throws out of here, while a failure in the script data is
// logged and the fields already read are kept.
void SavedUnitData::load(Archive &archive, XmlReferenceTable &strings, ScriptSerializer &serializer)
{
    id = get_u32(archive);
    type = idstring(strings.read_reference(archive));
    INF << type.c_str() << "\n";

    const uint64_t start = archive.position();
    // The block's length is not known yet, so this takes as much as a block may hold, or less near
    // the end of the archive. Bytes of later data may be among them.
    const size_t available = static_cast<size_t>(std::min<uint64_t>(PACKED_LIMIT, archive.size() - start));
    std::vector<uint8_t> packed(available);
    archive.checked_read(packed.data(), static_cast<uint32_t>(available));
    BitReader reader(packed.data(), packed.size());
    position = read_vector(reader);
    rotation = read_rotation(reader);
    enabled = reader.read_bits(1) != 0;
    mass_unit = reader.read_bits(1) != 0;
    network_unit_id = NETWORK_ID.read(reader);
    editor_id = EDITOR_ID.read(reader);
    // The count comes from 7 bits, so damaged data can ask for 127 entries at most.
    constraints.assign(static_cast<size_t>(ENTRY_COUNT.read(reader)), false);
    for (size_t i = 0; i < constraints.size(); ++i)
        constraints[i] = reader.read_bits(1) != 0;
    bodies.resize(static_cast<size_t>(ENTRY_COUNT.read(reader)));
    for (SavedBodyState &body : bodies)
        body = read_body(reader);
    const bool has_data = reader.read_bits(1) != 0;
    // Goes back to the first byte after the block. A partly read byte counts as used, which
    // matches the whole bytes that save wrote.
    archive.set_position(start + reader.bytes_used(), 0);
    if (!has_data)
        return;

    lua_State *L = saved_data.state();
    ScriptStackGuard guard(L);
    try {
        const ScriptVar value = serializer.read_value(archive, L);
        // A value that is not a table is passed over, and saved_data stays as it was.
        if (value.is_table())
            saved_data = ScriptTable(L, value.index);
    } catch (const SerializerError &error) {
        ERR << error.what() << "\n";
    } catch (const std::exception &) {
        ERR << "[Save] Serialisation error when reading data in function SavedUnitData::load\n";
    }
}

SavedGame::SavedGame(lua_State *L, ScriptSerializer &serializer)
    : _state(L), _serializer(serializer), _global_data(L)
{
}

SavedGame::~SavedGame() = default;

// Returns true only if the units, the global data and the string table were all written.
bool SavedGame::save(Archive &archive)
{
    put_u32(archive, VERSION);
    const uint64_t offset_at = archive.position();
    // Holds the place of the table's offset, which is known only once everything that adds strings
    // has been written.
    put_u32(archive, 0);
    XmlReferenceTable strings(2);
    const StringTableScope scope(_serializer, strings);
    put_u32(archive, static_cast<uint32_t>(_units.size()));
    bool saved = true;
    // The call stands before `&& saved` so that it still runs after an earlier failure. The other
    // way round, later units would be skipped although the count already includes them.
    for (const std::unique_ptr<SavedUnitData> &unit : _units)
        saved = unit->save(archive, strings, _serializer) && saved;
    if (!write_guarded(archive, _serializer, _global_data, "SavedGame::save"))
        return false; // the offset stays 0, and no string table follows
    try {
        const uint64_t table_at = archive.position();
        // Fills in the offset, then returns to the end, where the table itself goes.
        archive.set_position(offset_at, 0);
        put_u32(archive, static_cast<uint32_t>(table_at));
        archive.set_position(table_at, 0);
        strings.write(archive);
    } catch (const std::exception &) {
        ERR << "[Save] Serialisation error when writing data in function SavedGame::save\n";
        return false;
    }
    return saved;
}

// Units are added to those already held. One that throws while loading stays in the list as its
// last entry.
void SavedGame::load(Archive &archive)
{
    if (get_u32(archive) != VERSION)
        VKO_ASSERT_AT(SAVE_SOURCE, UNKNOWN_VERSION_LINE, 0, "Unknown save file version.");
    const uint32_t table_at = get_u32(archive);
    const uint64_t back = archive.position();
    // The table lies at the end but is needed first, since type names are read as references into
    // it. Reading then resumes at the unit count.
    archive.set_position(table_at, 0);
    XmlReferenceTable strings(2);
    strings.read(archive);
    archive.set_position(back, 0);
    const StringTableScope scope(_serializer, strings);

    const uint32_t count = get_u32(archive);
    // Checked before any unit is created. With 350 bytes left, for example, at most 350 / 35 = 10
    // units are accepted.
    if (count > (archive.size() - archive.position()) / SMALLEST_RECORD)
        archive.raise_past_end("checked_read", "read");
    for (uint32_t i = 0; i < count; ++i) {
        _units.push_back(std::make_unique<SavedUnitData>(_state));
        _units.back()->load(archive, strings, _serializer);
    }

    ScriptStackGuard guard(_state);
    // A failure here is only logged, so the units loaded above are kept.
    try {
        const ScriptVar value = _serializer.read_value(archive, _state);
        if (value.is_table())
            _global_data = ScriptTable(_state, value.index);
    } catch (const std::exception &) {
        ERR << "[Save] Serialisation error when reading data in function SavedGame::load\n";
    }
}

} // namespace vko
