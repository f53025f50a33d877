/*
 * Checks how network unit ids are handed out, given back and announced. The first fixture drives
 * the synchronizer with a fake spawner, the second with a real World whose unit types are
 * registered from XML. On the server path the unit is made first and then asks for an id; on the
 * client path the caller brings the id and the synchronizer calls the spawner. Tests set the role
 * on the fixture's Network, then read the unit's id, the synchronizer's id table and its
 * announcements.
 */
#include "network/synchronizer.h"

#include "network/network.h"
#include "scene/massunitmanager.h"
#include "scene/scenemodel.h"
#include "veskox/config/node.h"
#include "world/unit.h"

#include "veskox/utility/debugstream.h"

#include "tests/support/channelcapture.h"
#include "tests/support/unitworld.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <vector>

namespace {

using vko::GQuat;
using vko::idstring;
using vko::Network;
using vko::Synchronizer;
using vko::Unit;
using vko::Vector3;

// Sync modes as the unit files name them.
enum : int32_t { NONE, SPAWN, BODIES, CLIENT, HUSK, UNIT, SAVE };

// A world of a few unit types that spawns plain units and keeps them.
struct FakeWorld : Synchronizer::Spawner {
    // The sync mode decides whether a client spawns the type; alternative names a type to spawn in
    // its place.
    struct Type {
        int32_t sync;
        const char *alternative;
    };
    // tank has a synchronised mode while its alternative tank_client has NONE, so a client spawn
    // of tank succeeds only if the mode is read from the requested type and not from the
    // alternative.
    std::map<idstring, Type> types{{idstring("crate"), {BODIES, ""}},    {idstring("lamp"), {NONE, ""}},
                                   {idstring("flare"), {SPAWN, ""}},     {idstring("ghost"), {CLIENT, ""}},
                                   {idstring("husk"), {HUSK, ""}},       {idstring("soldier"), {UNIT, ""}},
                                   {idstring("chest"), {SAVE, ""}},      {idstring("tank"), {BODIES, "tank_client"}},
                                   {idstring("tank_client"), {NONE, ""}}};
    // Owns the units; the synchronizer and the tests hold plain pointers, which stay valid because
    // nothing is removed before the fixture ends.
    std::vector<std::unique_ptr<Unit>> units;
    std::vector<idstring> asked; // the types it was asked to spawn, unknown ones too
    std::vector<Unit *> mass_units;

    bool unit_type(idstring type, int32_t &sync_mode, idstring &alternative) const override
    {
        // An unknown type answers false and leaves both outputs untouched.
        const auto found = types.find(type);
        if (found == types.end())
            return false;
        sync_mode = found->second.sync;
        alternative = idstring(found->second.alternative);
        return true;
    }
    Unit *spawn(idstring type, const Vector3 &, const GQuat &, int32_t id) override
    {
        // Recorded before the type is looked up, so a test can tell a refusal made here from one
        // made before the spawner was reached.
        asked.push_back(type);
        if (types.count(type) == 0)
            return nullptr;
        units.push_back(std::make_unique<Unit>(nullptr, type, 0, nullptr));
        units.back()->set_network_unit_id(id);
        return units.back().get();
    }
    void adopt_mass_unit(Unit &unit) override { mass_units.push_back(&unit); }

    // What the World's spawn does on any network: the synchronizer names the id.
    Unit *server_spawn(Synchronizer &sync, const char *type)
    {
        // assign_id needs the unit itself, so the unit is made without an id and gets the result
        // afterwards.
        Unit *unit = spawn(idstring(type), {}, {}, Synchronizer::NO_ID);
        // The fixed position is the one the announcement test looks for. Where assign_id gives no
        // id, the unit is left with -1.
        unit->set_network_unit_id(
            sync.assign_id(unit, types.at(idstring(type)).sync, idstring(type), {1, 2, 3}, GQuat()));
        return unit;
    }
};

struct SynchronizerTest : ::testing::Test {
    // Members are destroyed in reverse order: the world and its units go first, then the
    // synchronizer, then the network.
    Network network;
    Synchronizer sync;
    FakeWorld world;

    void serve() { network.set_mode(Network::SERVER); }
};

TEST_F(SynchronizerTest, AServerGivesSynchronisedUnitsTheLowestFreeId)
{
    serve();
    std::vector<Unit *> crates;
    for (int i = 0; i < 3; ++i)
        crates.push_back(world.server_spawn(sync, "crate"));
    // Ids start at 0 and the table answers the same unit for each.
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(crates[i]->network_unit_id(), i);
        EXPECT_EQ(sync.unit(i), crates[i]);
    }
    EXPECT_EQ(world.server_spawn(sync, "lamp")->network_unit_id(), -1) << "a type of sync mode none";

    // With 0 and 2 still held, the next crate must fill the gap at 1 and not go on to 3.
    sync.release_id(crates[1], 1);
    EXPECT_EQ(sync.unit(1), nullptr);
    EXPECT_EQ(world.server_spawn(sync, "crate")->network_unit_id(), 1);

    // The lamp got no id, so it must not add an entry; otherwise there would be six.
    ASSERT_EQ(sync.announcements().size(), 5u); // 3 spawns, a deletion, a spawn
    const Synchronizer::Announcement &deletion = sync.announcements()[3];
    EXPECT_EQ(deletion.kind, Synchronizer::Announcement::DELETE);
    EXPECT_EQ(deletion.id, 1);
    // The announcement carries the type and position that were handed to assign_id.
    const Synchronizer::Announcement &spawn = sync.announcements()[0];
    EXPECT_EQ(spawn.kind, Synchronizer::Announcement::SPAWN);
    EXPECT_EQ(spawn.type, idstring("crate"));
    EXPECT_EQ(spawn.position, Vector3(1, 2, 3));
}

TEST_F(SynchronizerTest, WithoutAServerNoIdIsGivenAndNothingAnnounced)
{
    // Neither having no network nor being a client lets a spawn take an id by itself.
    for (Network::Mode mode : {Network::NONE, Network::CLIENT}) {
        network.set_mode(mode);
        EXPECT_EQ(world.server_spawn(sync, "crate")->network_unit_id(), -1);
    }
    EXPECT_TRUE(sync.announcements().empty());
}

TEST_F(SynchronizerTest, OutOfIdsAUnitIsSpawnedWithoutOneAndOneLineSaysSo)
{
    serve();
    // Takes the ids from 0 to ID_COUNT - 1. ASSERT stops at the first wrong id instead of failing
    // for the rest of the range.
    for (int32_t i = 0; i < Synchronizer::ID_COUNT; ++i)
        ASSERT_EQ(world.server_spawn(sync, "crate")->network_unit_id(), i);
    // Opened after the ids have run out, so the text holds just what the one spawn too many
    // writes.
    vko::testing::ChannelCapture wrn(vko::WRN);
    EXPECT_EQ(world.server_spawn(sync, "crate")->network_unit_id(), -1);
    EXPECT_EQ(wrn.text(), "[Synchronizer] No network unit id is free: crate is spawned without one\n");
}

TEST_F(SynchronizerTest, WhileTheSaveLoadCounterIsRaisedNothingIsRecorded)
{
    serve();
    // Raised twice and lowered once leaves 1: the counter nests, so one lowering must not start
    // the recording again.
    sync.raise_save_load_counter();
    sync.raise_save_load_counter();
    sync.lower_save_load_counter();
    Unit *held = world.server_spawn(sync, "crate");
    EXPECT_EQ(held->network_unit_id(), 0) << "ids are still given";
    // The deletion has to go unrecorded as well as the spawn.
    sync.release_id(held, 0);
    EXPECT_TRUE(sync.announcements().empty());
    sync.lower_save_load_counter();
    // If the count went to -1 here, the next raise would only bring it to 0 and recording would go
    // on.
    sync.lower_save_load_counter(); // not below zero
    EXPECT_EQ(sync.save_load_counter(), 0);
    world.server_spawn(sync, "crate");
    EXPECT_EQ(sync.announcements().size(), 1u);
}

TEST_F(SynchronizerTest, ClientSpawnsFollowTheTypesSyncMode)
{
    network.set_client("127.0.0.1:1", true);
    // Modes NONE and SPAWN give a client no unit; the other five do, and tank arrives as its
    // alternative.
    const struct {
        const char *type;
        bool spawned;
        const char *spawned_type;
    } cases[] = {
        {"lamp", false, ""},          {"flare", false, ""},   {"crate", true, "crate"},
        {"ghost", true, "ghost"},     {"husk", true, "husk"}, {"soldier", true, "soldier"},
        {"chest", true, "chest"},     {"tank", true, "tank_client"},
    };
    // Advances for refused types too, so no case can fail because an earlier one took its id.
    int32_t id = 100;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.type);
        Unit *unit = sync.client_spawn(world, idstring(c.type), {}, {}, id, false);
        // Also ends the test before a wrongly null unit could be read.
        ASSERT_EQ(unit != nullptr, c.spawned);
        if (unit != nullptr) {
            EXPECT_EQ(unit->type(), idstring(c.spawned_type));
            EXPECT_EQ(unit->network_unit_id(), id);
            EXPECT_EQ(sync.unit(id), unit);
        }
        ++id;
    }
    EXPECT_TRUE(world.mass_units.empty());
    // Only this spawn passes true as its last argument, so it alone may reach adopt_mass_unit.
    Unit *mass = sync.client_spawn(world, idstring("crate"), {}, {}, 200, true);
    EXPECT_EQ(world.mass_units, std::vector<Unit *>{mass});
    EXPECT_TRUE(sync.announcements().empty());
}

TEST_F(SynchronizerTest, AClientRefusesIdsOutOfRangeOrTakenAndUnknownTypes)
{
    network.set_client("127.0.0.1:1", true);
    // Takes id 7, which the third case below then finds occupied.
    ASSERT_NE(sync.client_spawn(world, idstring("crate"), {}, {}, 7, false), nullptr);
    // An empty line marks the case that the synchronizer passes on to the spawner without a
    // warning of its own.
    const struct {
        const char *type;
        int32_t id;
        const char *line;
    } cases[] = {
        {"crate", 4094, "[Synchronizer] Refused a spawn of crate under network unit id 4094: out of range\n"},
        {"crate", -1, "[Synchronizer] Refused a spawn of crate under network unit id -1: out of range\n"},
        {"crate", 7, "[Synchronizer] Refused a spawn of crate under network unit id 7: already taken\n"},
        {"nothing", 8, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.id);
        // Made anew in each round, so the text belongs to that case alone.
        vko::testing::ChannelCapture wrn(vko::WRN);
        const size_t asked = world.asked.size();
        EXPECT_EQ(sync.client_spawn(world, idstring(c.type), {}, {}, c.id, false), nullptr);
        EXPECT_EQ(wrn.text(), c.line);
        // The comparison adds 0 or 1. The spawner was asked once for the crate above, so the count
        // stays at 1 through the three bad ids, which are refused before any spawn, and reaches 2
        // for the unknown type.
        EXPECT_EQ(world.asked.size(), asked + (c.line[0] == '\0')) << "an unknown type is the World's to refuse";
    }
    // A spawn that came back null must not leave its id taken.
    EXPECT_EQ(sync.unit(8), nullptr);
}

TEST_F(SynchronizerTest, AClientsDeletionFreesTheIdWithoutAnAnnouncement)
{
    network.set_client("127.0.0.1:1", true);
    Unit *unit = sync.client_spawn(world, idstring("crate"), {}, {}, 9, false);
    // Clears the entry for id 9 only; the unit itself lives on in FakeWorld.
    sync.drop(unit, 9);
    EXPECT_EQ(sync.unit(9), nullptr);
    EXPECT_TRUE(sync.announcements().empty());
    EXPECT_NE(sync.client_spawn(world, idstring("crate"), {}, {}, 9, false), nullptr) << "the id is free again";
}

// The same through the World: its spawns and deletions reach the
// synchronizer, client spawns go through its unit database.
class WorldSynchronizer : public vko::testing::WorldPhysics {
protected:
    void SetUp() override
    {
        start();
        // crate and tank declare a network_sync and the other two do not. tank names tank_client
        // as its alternative, as in the fake world.
        unit_types({{"crate", R"(<unit network_sync="bodies"/>)"},
                    {"lamp", ""},
                    {"tank", R"(<unit network_sync="bodies" alternative="tank_client"/>)"},
                    {"tank_client", ""}});
    }
    void TearDown() override
    {
        // Runs before the fixture's members are destroyed, so the units are deleted while the
        // synchronizer and the network still exist.
        world->unit_manager()->delete_all_units();
        WorldPhysics::TearDown();
    }
    Unit *spawn(const char *type) { return world->spawn_unit(idstring(type), {}, GQuat()); }

    Network network;
    Synchronizer sync;
};

TEST_F(WorldSynchronizer, TheWorldsSpawnsAndDeletionsTakeAndGiveBackIds)
{
    network.set_mode(Network::SERVER);
    // A braced list is evaluated left to right, so the order of the elements is the order of the
    // spawns and of the ids.
    std::vector<Unit *> crates{spawn("crate"), spawn("crate"), spawn("crate")};
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(crates[i]->network_unit_id(), i);
    EXPECT_EQ(spawn("lamp")->network_unit_id(), -1);
    // The test releases nothing itself: deleting the unit through the World has to free id 1.
    world->delete_unit(crates[1]);
    EXPECT_EQ(sync.unit(1), nullptr);
    EXPECT_EQ(spawn("crate")->network_unit_id(), 1);
    EXPECT_EQ(sync.announcements().size(), 5u);
}

// A unit the server sent as a mass unit comes under the mass-unit manager
// when its type is an enable type there.
TEST_F(WorldSynchronizer, AClientSpawnAskedForAsAMassUnitIsAdoptedByTheManager)
{
    vko::MassUnitManager mass_units;
    vko::Node enable(idstring("mass"), false);
    enable.set_parameter(idstring("method"), "enable");
    // Registered under tank_client, since that is the type a client gets when it asks for tank.
    mass_units.register_unit_type(idstring("tank_client"), enable);
    network.set_client("127.0.0.1:1", true);
    // The type is the registered one, but without the mass-unit argument the manager must not
    // count it.
    Unit *plain = sync.client_spawn(idstring("tank"), {}, GQuat(), 6, false);
    ASSERT_NE(plain, nullptr);
    EXPECT_EQ(mass_units.enable_population().live, 0u);
    Unit *mass = sync.client_spawn(idstring("tank"), {}, GQuat(), 7, true);
    ASSERT_NE(mass, nullptr);
    EXPECT_TRUE(mass->mass_unit());
    EXPECT_EQ(mass_units.enable_population().live, 1u);
    EXPECT_EQ(mass_units.unit_positions(idstring("tank_client")).size(), 1u);
}

TEST_F(WorldSynchronizer, ClientSpawnsComeFromTheUnitDatabaseAndLeaveWithTheirUnit)
{
    network.set_client("127.0.0.1:1", true);
    Unit *crate = sync.client_spawn(idstring("crate"), {}, GQuat(), 5, false);
    ASSERT_NE(crate, nullptr);
    EXPECT_EQ(crate->network_unit_id(), 5);
    EXPECT_EQ(crate->type(), idstring("crate"));
    // This test makes no mass-unit manager, and the unit is still marked as a mass unit.
    Unit *tank = sync.client_spawn(idstring("tank"), {}, GQuat(), 6, true);
    ASSERT_NE(tank, nullptr);
    EXPECT_EQ(tank->type(), idstring("tank_client"));
    EXPECT_TRUE(tank->mass_unit());
    EXPECT_EQ(sync.client_spawn(idstring("lamp"), {}, GQuat(), 7, false), nullptr);
    vko::testing::ChannelCapture err(vko::ERR);
    // The World reports the unknown type on the error channel, while the synchronizer's own
    // refusals are warnings.
    EXPECT_EQ(sync.client_spawn(idstring("nothing"), {}, GQuat(), 8, false), nullptr);
    EXPECT_EQ(err.text(), "[World:spawn_unit] Unknown unit type: nothing\n");
    world->delete_unit(crate);
    EXPECT_EQ(sync.unit(5), nullptr);
    EXPECT_TRUE(sync.announcements().empty());
}

} // namespace
