/*
 * Writes unit files to a test disk, loads them through the database and compares three results:
 * the lines on ERR, the types found by name, and what the mass-unit manager received. The fixture
 * holds the disk, the manager and the database; a test writes its files first and calls load
 * after, since load reads the directory as it stands at that moment. The refused and accepted
 * files share one directory, so one load shows that a refusal does not stop the rest.
 */
#include "world/unitdatabase.h"

#include "scene/massunitmanager.h"
#include "tests/support/channelcapture.h"
#include "tests/support/diskvfs.h"
#include "veskox/utility/debugstream.h"

#include <gtest/gtest.h>

#include <iterator>
#include <string>

namespace {

using unit_database::NetworkSync;
using unit_database::UnitData;
using vko::idstring;

// A unit directory on disk, read the way the application reads the
// context's, with a mass-unit manager to receive the `mass` elements.
class UnitFiles : public ::testing::Test {
protected:
    void write(const std::string &name, const std::string &text) { files.dir.write("data/units/" + name, text); }
    // What the load wrote on "ERR".
    std::string load()
    {
        // Made anew for each call, so the returned text belongs to this load alone.
        vko::testing::ChannelCapture err(vko::ERR);
        database.load("\\data\\units\\");
        return err.text();
    }
    const UnitData *type(const std::string &name) const { return database.unit_data(idstring(name)); }

    vko::testing::DiskVFS files;
    // Has to exist before load runs: add_type asks for the manager's instance and registers
    // nothing when there is none.
    vko::MassUnitManager mass_units;
    vko::UnitDatabase database;
};

TEST_F(UnitFiles, EveryFileIsATypeOrOneErrLineAndTheOthersStillLoad)
{
    struct SyncCase {
        const char *word;
        NetworkSync number;
    };
    // Pairs each attribute word with the constant it must become; the word also names the file, so
    // "husk" is written as sync_husk.xml and found as the type sync_husk.
    const SyncCase syncs[] = {
        {"none", unit_database::SYNC_NONE},     {"spawn", unit_database::SYNC_SPAWN},
        {"bodies", unit_database::SYNC_BODIES}, {"client", unit_database::SYNC_CLIENT},
        {"husk", unit_database::SYNC_HUSK},     {"unit", unit_database::SYNC_UNIT},
        {"save", unit_database::SYNC_SAVE},
    };
    for (const SyncCase &sync : syncs)
        write(std::string("sync_") + sync.word + ".xml", std::string("<unit network_sync=\"") + sync.word + "\"/>");
    write("plain.xml", R"(<unit model="units/crate/crate.xml"/>)");
    // Sets each attribute to something other than its default, with slot 63 at the top of the
    // range. The extension, mass and mover elements are interleaved on purpose: the lists must
    // keep file order, and of the two mass elements the first must win.
    write("full.xml", R"(<unit model="tank" slot="63" network_sync="husk" alternative="tank_husk"
                               state_machine="tank_states">
        <extension name="base" class="TankBase"/>
        <mass category="vehicles" in="500"/>
        <mover name="ground" radius="40"/>
        <extension name="damage" class="TankDamage"/>
        <mover name="water"/>
        <mass category="second"/>
        <sound name="engine"/>
    </unit>)");
    struct Refusal {
        const char *file;
        const char *text;
        const char *line;
    };
    // Names no symbol table holds: the file fails as it is read.
    const std::string too_long(vko::SymbolTable::BUFFER_SIZE, 'n');
    // A name of BUFFER_SIZE characters is the shortest that breaks the rule len < BUFFER_SIZE.
    const std::string long_machine = "<unit state_machine=\"" + too_long + "\"/>";
    // The mass element is there so that the end of the test can show that a file failing on its
    // class name registers no mass.
    const std::string long_class = "<unit><extension name=\"e\" class=\"" + too_long + "\"/><mass/></unit>";
    // Each expected line is complete, from the tag to the line break, so a match also fixes the
    // path and the reason. Slots 64 and -1 lie just outside 0 to 63 on either side, and "Husk"
    // shows that the words are case-sensitive.
    const Refusal refusals[] = {
        {"long_machine.xml", long_machine.c_str(),
         "[UnitDatabase] Skipped data/units/long_machine.xml: collections/symboltable:44 len < BUFFER_SIZE idstring "
         "too long\n"},
        {"long_class.xml", long_class.c_str(),
         "[UnitDatabase] Skipped data/units/long_class.xml: collections/symboltable:44 len < BUFFER_SIZE idstring "
         "too long\n"},
        {"wrong_root.xml", R"(<units model="a"/>)",
         "[UnitDatabase] Skipped data/units/wrong_root.xml: the root element is units, not unit\n"},
        {"bad_sync.xml", R"(<unit network_sync="Husk"/>)",
         "[UnitDatabase] Skipped data/units/bad_sync.xml: unknown network_sync \"Husk\"\n"},
        {"high_slot.xml", R"(<unit slot="64"><mass/></unit>)",
         "[UnitDatabase] Skipped data/units/high_slot.xml: slot 64 is outside 0 to 63\n"},
        {"low_slot.xml", R"(<unit slot="-1"/>)",
         "[UnitDatabase] Skipped data/units/low_slot.xml: slot -1 is outside 0 to 63\n"},
        // No number at all would have read as slot 0.
        {"nan_slot.xml", R"(<unit slot="nan"/>)",
         "[UnitDatabase] Skipped data/units/nan_slot.xml: slot \"nan\" is no number from 0 to 63\n"},
        {"blank_slot.xml", R"(<unit slot=" "/>)",
         "[UnitDatabase] Skipped data/units/blank_slot.xml: slot \" \" is no number from 0 to 63\n"},
        {"broken.xml", "<unit", "[UnitDatabase] Skipped data/units/broken.xml: it cannot be read\n"},
    };
    for (const Refusal &refusal : refusals)
        write(refusal.file, refusal.text);
    // Neither is a unit file of the directory.
    write("notes.txt", "<unit/>");
    // Listing the directory must not descend: only files directly in it are types.
    write("nested/inner.xml", "<unit/>");

    const std::string err = load();
    for (const Refusal &refusal : refusals) {
        SCOPED_TRACE(refusal.file);
        EXPECT_EQ(vko::testing::count_of(err, refusal.line), 1u) << err;
        const std::string file = refusal.file;
        // Cuts the four characters of ".xml", as load does, so high_slot.xml is looked up as
        // high_slot.
        EXPECT_EQ(type(file.substr(0, file.size() - 4)), nullptr);
    }
    // Counting the bare tag catches lines for files that should have loaded: nine refusals must
    // give nine tags in all.
    EXPECT_EQ(vko::testing::count_of(err, "[UnitDatabase]"), std::size(refusals)) << err;
    // Seven sync files, plain.xml and full.xml make nine types.
    EXPECT_EQ(database.size(), std::size(syncs) + 2);
    EXPECT_EQ(type("notes"), nullptr);
    EXPECT_EQ(type("inner"), nullptr);

    for (const SyncCase &sync : syncs) {
        SCOPED_TRACE(sync.word);
        const UnitData *data = type(std::string("sync_") + sync.word);
        ASSERT_NE(data, nullptr);
        EXPECT_EQ(data->network_sync(), sync.number);
    }

    ASSERT_NE(type("plain"), nullptr);
    const UnitData &plain = *type("plain");
    EXPECT_EQ(plain.name(), idstring("plain"));
    EXPECT_EQ(database.file_of(idstring("plain")), "data/units/plain.xml");
    EXPECT_EQ(plain.model(), "units/crate/crate.xml");
    // From here the values are the defaults for attributes and elements that plain.xml leaves out.
    EXPECT_EQ(plain.slot(), 0);
    EXPECT_EQ(plain.network_sync(), unit_database::SYNC_NONE);
    EXPECT_EQ(plain.alternative(), idstring());
    EXPECT_EQ(plain.state_machine(), idstring());
    EXPECT_TRUE(plain.extensions().empty());
    EXPECT_FALSE(plain.has_mass());
    EXPECT_TRUE(plain.movers().empty());

    ASSERT_NE(type("full"), nullptr);
    const UnitData &full = *type("full");
    EXPECT_EQ(full.model(), "tank");
    EXPECT_EQ(full.slot(), 63);
    EXPECT_EQ(full.network_sync(), unit_database::SYNC_HUSK);
    EXPECT_EQ(full.alternative(), idstring("tank_husk"));
    EXPECT_EQ(full.state_machine(), idstring("tank_states"));
    ASSERT_EQ(full.extensions().size(), 2u);
    EXPECT_EQ(full.extensions()[0].name, idstring("base"));
    EXPECT_EQ(full.extensions()[0].class_name, idstring("TankBase"));
    EXPECT_EQ(full.extensions()[1].name, idstring("damage"));
    EXPECT_EQ(full.extensions()[1].class_name, idstring("TankDamage"));
    ASSERT_TRUE(full.has_mass());
    // "vehicles" comes from the first mass element; "second" would mean that the later one had
    // replaced it.
    EXPECT_EQ(full.mass()->parameter_ref(idstring("category")), "vehicles");
    ASSERT_EQ(full.movers().size(), 2u);
    EXPECT_EQ(full.movers()[0].parameter_ref(idstring("name")), "ground");
    EXPECT_EQ(full.movers()[0].parameter_ref(idstring("radius")), "40");
    EXPECT_EQ(full.movers()[1].parameter_ref(idstring("name")), "water");

    // Only the type that loaded reaches the manager, once, with its first
    // `mass` element; the refused file's never does.
    const auto full_type = mass_units.unit_type(idstring("full"));
    ASSERT_TRUE(full_type.has_value());
    // full.xml gives its mass element no method, so "pool" is the manager's default.
    EXPECT_EQ(full_type->method, idstring("pool"));
    EXPECT_EQ(full_type->in, 500.0f);
    EXPECT_FALSE(mass_units.unit_type(idstring("high_slot")).has_value());
    EXPECT_FALSE(mass_units.unit_type(idstring("long_class")).has_value());
}

TEST_F(UnitFiles, AMissingDirectoryHoldsNoTypes)
{
    // A directory that is not there lists no files, so the loop in load never runs and nothing is
    // written. The path is still remembered, because load stores it before it looks at the disk.
    EXPECT_EQ(load(), "");
    EXPECT_EQ(database.size(), 0u);
    EXPECT_EQ(database.directory(), "\\data\\units\\");
    EXPECT_EQ(type("crate"), nullptr);
}

} // namespace
