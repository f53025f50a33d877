/*
 * Checks the saved-game block both byte by byte and by writing it and reading it back. The fixture
 * makes records in the Lua state of its base class, fills their tables by running script code, and
 * turns them into bytes either alone or inside a whole game. The layout tests read those bytes at
 * fixed offsets or through a BitReader; the round-trip tests compare the values that a second
 * SavedGame loads from them. One serializer serves both directions, so a string table lent to it
 * for a single record has to be taken back before that table dies.
 */
#include "network/savedgame.h"

#include "network/packer.h"

#include "veskox/xml/scriptserializer.h"
#include "veskox/xml/xmlreferencetable.h"
#include "tests/support/mathscripts.h"
#include "tests/support/memoryarchive.h"

#include "lua.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>

namespace {

using vko::Archive;
using vko::SavedBodyState;
using vko::SavedGame;
using vko::SavedUnitData;
using vko::testing::archive_bytes;
using vko::testing::file_archive;
using vko::testing::writable_archive;

// The four bytes as they lie in memory, so an expected block built from them follows the byte
// order of the machine running the test.
std::string u32(uint32_t value) { return std::string(reinterpret_cast<const char *>(&value), 4); }

// Copies instead of casting, since a value may start at an odd offset: with 7 packed bytes the
// saved data begins at 34 + 7 = 41. There is no bounds check, so the caller makes sure that at + 4
// bytes exist.
uint32_t u32_at(const std::string &bytes, size_t at)
{
    uint32_t value = 0;
    std::memcpy(&value, bytes.data() + at, 4);
    return value;
}

// The id, the type reference and the 28 raw bytes of a record's pose.
constexpr size_t RECORD_HEAD = 4 + 2 + 28;

// Enabled with motion 1, so keeps_motion() holds and the pose and velocities are stored. Tests
// that need other values change single fields of the result.
SavedBodyState dynamic_body()
{
    SavedBodyState body;
    body.enabled = true;
    body.awake = true;
    body.motion = 1;
    body.position = vko::Vector3(120.0f, -40.0f, 7.0f);
    body.rotation = vko::GQuat(0.0f, 0.0f, 0.0f, 1.0f);
    body.linear_velocity = vko::Vector3(100.0f, 0.0f, -50.0f);
    body.angular_velocity = vko::Vector3(0.0f, 1.5f, 0.0f);
    return body;
}

// Pose and velocities stay at their defaults. Unless it is called with true and 1, the body does
// not keep its motion and packs to four bits.
SavedBodyState still_body(bool enabled, int32_t motion)
{
    SavedBodyState body;
    body.enabled = enabled;
    body.motion = motion;
    return body;
}

class SavedGameTest : public vko::testing::MathScriptTest {
protected:
    lua_State *L() { return state(); }

    // The ids other than the record's own stay at -1, the body and constraint lists are empty and
    // the saved-data table is new, so a test sets just the part it is about.
    std::unique_ptr<SavedUnitData> record(uint32_t id, const char *type)
    {
        auto unit = std::make_unique<SavedUnitData>(L());
        unit->id = id;
        unit->type = vko::idstring(type);
        return unit;
    }

    // The record alone with a string table of its own; the strings go after it.
    std::string record_bytes(const SavedUnitData &unit)
    {
        Archive out = writable_archive();
        vko::XmlReferenceTable strings(2);
        serializer.set_string_table(&strings);
        EXPECT_TRUE(unit.save(out, strings, serializer));
        // The table is a local of this function while the serializer lives as long as the fixture,
        // so the pointer is cleared before it would dangle.
        serializer.set_string_table(nullptr);
        return archive_bytes(out);
    }

    // A block written and read back whole.
    std::unique_ptr<SavedGame> round_trip(SavedGame &game, std::string *bytes = nullptr)
    {
        Archive out = writable_archive();
        EXPECT_TRUE(game.save(out));
        const std::string written = archive_bytes(out);
        if (bytes != nullptr)
            *bytes = written;
        // The second game gets its own global table in the same Lua state, so what a test finds
        // there came out of the bytes and not from the game that was saved.
        auto read = std::make_unique<SavedGame>(L(), serializer);
        Archive in = file_archive(written, "save1.sav");
        read->load(in);
        return read;
    }

    // Pushes the table itself under the global name data, so fields that the code sets stay in the
    // record or game the table belongs to. The guard puts the stack back; the global stays until
    // the next call replaces it.
    void set_data(const vko::ScriptTable &table, const char *code)
    {
        lua_State *state = table.state();
        vko::ScriptStackGuard guard(state);
        table.push(state);
        lua_setglobal(state, "data");
        run(code);
    }

    // The counterpart of set_data: evaluates an expression over data and hands back its result as
    // text, so numbers and booleans are compared as strings too.
    std::string data_text(const vko::ScriptTable &table, const char *expression)
    {
        lua_State *state = table.state();
        vko::ScriptStackGuard guard(state);
        table.push(state);
        lua_setglobal(state, "data");
        return run(std::string("return ") + expression);
    }

    vko::ScriptSerializer serializer;
};

TEST_F(SavedGameTest, AnEmptyGameIsTheHeaderTheGlobalValueAndTheStringTable)
{
    SavedGame game(L(), serializer);
    std::string bytes;
    round_trip(game, &bytes);
    const std::string empty_table = u32(vko::ScriptSerializer::TABLE_TAG) + u32(0);
    // The header is 12 bytes and the empty global table 8, a tag and a zero count, so the offset
    // must be 20, where the string table's own zero count stands.
    EXPECT_EQ(bytes, u32(2) + u32(12 + empty_table.size()) + u32(0) + empty_table + u32(0));
}

TEST_F(SavedGameTest, StringsAreSharedInOrderOfFirstUseAndTheOffsetPointsAtThem)
{
    SavedGame game(L(), serializer);
    game.units().push_back(record(7, "crate"));
    game.units().push_back(record(8, "crate"));
    set_data(game.global_data(), "data.level = 'dock'");
    std::string bytes;
    auto read = round_trip(game, &bytes);

    const uint32_t table_at = u32_at(bytes, 4);
    // Two records of type crate add the text once. The records are written before the global
    // table, so crate comes first, then the key level, then its value dock: 6 + 6 + 5 = 17 bytes
    // with the terminators.
    EXPECT_EQ(bytes.substr(table_at), u32(3) + std::string("crate\0level\0dock\0", 17));
    ASSERT_EQ(read->units().size(), 2u);
    EXPECT_EQ(read->units()[1]->id, 8u);
    EXPECT_EQ(read->units()[1]->type, vko::idstring("crate"));
    EXPECT_EQ(data_text(read->global_data(), "data.level"), "dock");
}

TEST_F(SavedGameTest, RecordFieldsReadBackAsTheirRangesStoreThem)
{
    // An id is stored as id + 1, clamped to its field, so -1 becomes 0 and 5 becomes 6. With 12
    // bits, 5000 is held at 4095 and reads back as 4094; with 16 bits, 70000 is held at 65535 and
    // reads back as 65534.
    struct Case {
        const char *name;
        int32_t network_id, editor_id;
        uint32_t stored_network, stored_editor; // the packed fields
        int32_t read_network, read_editor;
    } cases[] = {
        {"none in both", -1, -1, 0, 0, -1, -1},
        {"small ids", 5, 300, 6, 301, 5, 300},
        {"below the range", -9, -9, 0, 0, -1, -1},
        {"above the range", 5000, 70000, 4095, 65535, 4094, 65534},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        auto unit = record(1, "crate");
        unit->network_unit_id = c.network_id;
        unit->editor_id = c.editor_id;
        unit->enabled = false;
        unit->mass_unit = true;
        unit->position = vko::Vector3(1.5f, -2.0f, 300000.0f);
        unit->rotation = vko::GQuat(0.0f, 0.6f, 0.0f, 0.8f);
        const std::string bytes = record_bytes(*unit);
        vko::BitReader bits(reinterpret_cast<const uint8_t *>(bytes.data()) + RECORD_HEAD, bytes.size() - RECORD_HEAD);
        EXPECT_EQ(bits.read_bits(1), 0u); // enabled
        EXPECT_EQ(bits.read_bits(1), 1u); // mass unit
        EXPECT_EQ(bits.read_bits(12), c.stored_network);
        EXPECT_EQ(bits.read_bits(16), c.stored_editor);

        SavedUnitData read(L());
        vko::XmlReferenceTable strings(2);
        // Stands in for the string table of the block: the first string indexed gets 0, the
        // reference that record_bytes wrote for this type.
        strings.index("crate");
        Archive in = file_archive(bytes, "record");
        read.load(in, strings, serializer);
        // The load must stop exactly behind the record, since in a block the next record starts at
        // that byte.
        EXPECT_EQ(in.position(), bytes.size());
        EXPECT_EQ(read.network_unit_id, c.read_network);
        EXPECT_EQ(read.editor_id, c.read_editor);
        EXPECT_FALSE(read.enabled);
        EXPECT_TRUE(read.mass_unit);
        EXPECT_EQ(read.position.z, 300000.0f); // the unit's own pose is kept raw
        EXPECT_EQ(read.rotation, unit->rotation);
    }
}

TEST_F(SavedGameTest, BodiesTakeFourBitsUnlessEnabledAndDynamic)
{
    // After the pose: 44 bits of flags, ids and the two counts, then the
    // bodies, then the saved-data bit, here set and the last bit used.
    struct Case {
        const char *name;
        std::vector<SavedBodyState> bodies;
        unsigned data_bit;
    } cases[] = {
        {"no body", {}, 44},
        {"one disabled", {still_body(false, 1)}, 48},
        {"disabled keyframed", {still_body(false, 2)}, 48},
        {"enabled fixed", {still_body(true, 3)}, 48},
        {"four still", std::vector<SavedBodyState>(4, still_body(false, 0)), 60},
        {"one dynamic", {dynamic_body()}, 44 + 147},
        {"dynamic then disabled", {dynamic_body(), still_body(false, 0)}, 44 + 147 + 4},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        auto unit = record(1, "crate");
        unit->bodies = c.bodies;
        set_data(unit->saved_data, "data.hp = 3");
        const std::string bytes = record_bytes(*unit);
        // The data bit has the zero-based index data_bit, so the state ends in byte data_bit / 8:
        // bit 44 needs 6 bytes, bit 60 needs 8 and bit 191 needs 24.
        const size_t packed_bytes = c.data_bit / 8 + 1;
        ASSERT_GE(bytes.size(), RECORD_HEAD + packed_bytes + 4);
        // The saved data starts on the next whole byte after the packed state, so finding its tag
        // here proves the size of the state.
        EXPECT_EQ(u32_at(bytes, RECORD_HEAD + packed_bytes), vko::ScriptSerializer::TABLE_TAG);
        vko::BitReader bits(reinterpret_cast<const uint8_t *>(bytes.data()) + RECORD_HEAD, packed_bytes);
        // Reads at most 32 bits at a time: 191 bits go as five reads of 32 and one of 31.
        for (unsigned skipped = 0; skipped < c.data_bit; skipped += std::min(32u, c.data_bit - skipped))
            bits.read_bits(std::min(32u, c.data_bit - skipped));
        EXPECT_EQ(bits.read_bits(1), 1u);
    }
}

TEST_F(SavedGameTest, BodyStatesComeBackQuantised)
{
    SavedGame game(L(), serializer);
    auto unit = record(3, "barrel");
    SavedBodyState flipped = dynamic_body();
    // The negated quaternion turns a body the same way as the positive one, so the sign need not
    // survive the packing.
    flipped.rotation = vko::GQuat(0.0f, 0.0f, 0.0f, -1.0f);
    SavedBodyState far = dynamic_body();
    // Two components lie outside the stored range of 100000 either way and must be clamped; the
    // third checks rounding to whole centimetres.
    far.position = vko::Vector3(100001.0f, -250000.0f, 12.4f);
    far.linear_velocity = vko::Vector3(20000.0f, 14.0f, -16.0f);
    far.angular_velocity = vko::Vector3(50.0f, 0.26f, -0.04f);
    far.awake = false;
    unit->bodies = {flipped, far, still_body(true, 2)};
    unit->constraints = {true, false, true};
    game.units().push_back(std::move(unit));
    auto read = round_trip(game);

    const SavedUnitData &back = *read->units().at(0);
    EXPECT_EQ(back.constraints, (std::vector<bool>{true, false, true}));
    ASSERT_EQ(back.bodies.size(), 3u);
    const vko::GQuat &q = back.bodies[0].rotation; // the same rotation, w positive
    EXPECT_GT(q.w, 0.9999f);
    for (float c : {q.x, q.y, q.z})
        EXPECT_NEAR(c, 0.0f, 0.003f); // half a step of the component quantiser
    const SavedBodyState &b = back.bodies[1];
    EXPECT_FALSE(b.awake);
    EXPECT_EQ(b.position.x, 100000.0f);
    EXPECT_EQ(b.position.y, -100000.0f);
    EXPECT_EQ(b.position.z, 12.0f);
    EXPECT_EQ(b.linear_velocity.x, 10000.0f);
    // Linear velocity has steps of about 10 within a limit of 10000, so 14 goes down to 10 and -16
    // goes to -20.
    EXPECT_NEAR(b.linear_velocity.y, 10.0f, 1e-3f);
    EXPECT_NEAR(b.linear_velocity.z, -20.0f, 1e-3f);
    EXPECT_NEAR(b.angular_velocity.x, 40.0f, 1e-4f);
    // Angular velocity has steps of about 0.1 within a limit of 40, so 0.26 becomes 0.3.
    EXPECT_NEAR(b.angular_velocity.y, 0.3f, 1e-4f);
    EXPECT_TRUE(back.bodies[2].enabled);
    EXPECT_EQ(back.bodies[2].motion, 2);
    EXPECT_EQ(back.bodies[2].position.x, 0.0f); // a keyframed body keeps no pose
}

TEST_F(SavedGameTest, AnEmptySavedDataTableWritesItsBitClearAndNoValue)
{
    auto unit = record(1, "crate");
    const std::string bytes = record_bytes(*unit);
    // 44 bits of flags, ids and counts and the data bit make 45 bits, which round up to 6 bytes;
    // no value follows them.
    EXPECT_EQ(bytes.size(), RECORD_HEAD + 6);
    EXPECT_EQ(static_cast<uint8_t>(bytes.back()), 0); // the data bit, 44, is the last byte's bit 4

    SavedGame game(L(), serializer);
    unit = record(1, "crate");
    set_data(unit->saved_data, "data.hp = 3 data.name = 'lid'");
    game.units().push_back(std::move(unit));
    game.units().push_back(record(2, "crate"));
    auto read = round_trip(game);
    EXPECT_EQ(data_text(read->units()[0]->saved_data, "data.hp .. data.name"), "3lid");
    EXPECT_EQ(data_text(read->units()[1]->saved_data, "next(data) == nil"), "true");
}

TEST_F(SavedGameTest, PastTheCountsRangeTheFirstEntriesAreWritten)
{
    SavedGame game(L(), serializer);
    auto unit = record(1, "crate");
    unit->constraints.assign(200, false);
    // Index 126 is the last of the 127 entries kept. Its value differs from its neighbours', so a
    // count or position that is off by one shows up.
    unit->constraints[126] = true;
    unit->bodies.assign(130, still_body(true, 3));
    unit->bodies[126] = still_body(false, 2);
    game.units().push_back(std::move(unit));
    auto read = round_trip(game);
    const SavedUnitData &back = *read->units()[0];
    ASSERT_EQ(back.constraints.size(), 127u);
    EXPECT_TRUE(back.constraints[126]);
    ASSERT_EQ(back.bodies.size(), 127u);
    EXPECT_EQ(back.bodies[126].motion, 2);
}

TEST_F(SavedGameTest, BrokenBlocksRaiseBeforeAnythingIsTrusted)
{
    SavedGame game(L(), serializer);
    game.units().push_back(record(1, "crate"));
    std::string good;
    round_trip(game, &good);

    // The cases are cut from the good block by its offsets: version at 0, string-table offset at
    // 4, unit count at 8, then the record with its id at 12 and its type reference at 16. An empty
    // error text is found in any message, so those cases check just that something is raised.
    struct Case {
        const char *name;
        std::string bytes;
        const char *error; // a piece of the message
    } cases[] = {
        {"another version", u32(3) + good.substr(4), "Unknown save file version."},
        {"an offset beyond the end", good.substr(0, 4) + u32(5000) + good.substr(8), "past end"},
        {"a unit count beyond the data", good.substr(0, 8) + u32(100000) + good.substr(12), "past end"},
        {"a type beyond the string table", good.substr(0, 16) + std::string("\x05\x00", 2) + good.substr(18),
         ""},
        // The string table read from the count on: one text, "\x01", which
        // the record's reference 0 names; then the packed state ends early.
        {"a packed state cut short", u32(2) + u32(8) + u32(1) + good.substr(12, RECORD_HEAD + 2), ""},
        {"the header alone", good.substr(0, 6), "past end"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        SavedGame read(L(), serializer);
        Archive in = file_archive(c.bytes, "save2.sav");
        bool raised = false;
        try {
            read.load(in);
        } catch (const std::exception &e) {
            raised = true;
            EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
        }
        EXPECT_TRUE(raised);
        // The serializer outlives the failed load, so a load that raises must also leave it
        // without a string table.
        EXPECT_EQ(serializer.string_table(), nullptr);
    }
}

TEST_F(SavedGameTest, AGlobalValueThatCannotBeWrittenFailsTheSaveAndLeavesTheOffsetZero)
{
    SavedGame game(L(), serializer);
    // A function is a value the serializer cannot write, which makes the save fail at the global
    // table, after the header.
    set_data(game.global_data(), "data.f = function() end");
    Archive out = writable_archive();
    EXPECT_FALSE(game.save(out));
    const std::string bytes = archive_bytes(out);
    EXPECT_EQ(u32_at(bytes, 4), 0u);
    // Just the version, the offset still at zero and the unit count were written; the offset is
    // filled in only once the string table's place is known.
    EXPECT_EQ(bytes.size(), 12u);
}

} // namespace
