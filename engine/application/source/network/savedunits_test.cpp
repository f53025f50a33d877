/*
 * Checks saving and loading of a World's units from end to end. Scripts spawn units and fill
 * tables, a save turns them into a byte string, and a load of that string, sometimes patched
 * first, is judged by the units and tables it leaves. Script globals carry the state between
 * steps: `given` feeds a save, while `loaded` and `global_loaded` receive what a load hands back.
 * One test sends a save through the synchronizer in pieces, and the last checks the cutting and
 * joining of pieces without a World.
 */
#include "network/savedunits.h"

#include "network/network.h"
#include "network/savedgametransfer.h"
#include "network/synchronizer.h"
#include "physics/physicsqueue.h"
#include "scene/save.h"

#include "veskox/utility/debugstream.h"

#include "tests/support/channelcapture.h"
#include "tests/support/memoryarchive.h"
#include "tests/support/unitworld.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <set>
#include <string>
#include <vector>

namespace {

using vko::Archive;
using vko::Network;
using vko::Unit;
using vko::idstring;
using vko::testing::archive_bytes;
using vko::testing::file_archive;
using vko::testing::writable_archive;

// Each crate's extension keeps what the test gives it under the crate, and
// the load hands every table to the test's lists.
const char *const SCRIPTS = R"(
Keeper = {}
given = {}
loaded = {}
function Keeper:save(t)
    for key, value in pairs(given[self.unit] or {}) do t[key] = value end
end
function Keeper:load(t)
    t.unit = self.unit
    loaded[#loaded + 1] = t
end
function save(g) g.first = first g.note = 'kept' end
function load(g) global_loaded = g end
)";

class SavedUnitsTest : public vko::testing::WorldPhysics {
protected:
    void SetUp() override
    {
        vko::ScriptReference<Unit>::record_class();
        // A load puts placeholders of this class into script tables before it swaps them for
        // units, so scripting has to know the class too.
        vko::ScriptReference<vko::UnitReference>::record_class();
        vko::ScriptReference<Network>::record_class();
        start();
        run(SCRIPTS);
        // The crate alone has an extension, so it alone has script data and callbacks. The barrel
        // is synchronised without any, and the rock has no network_sync, so a load leaves rocks
        // standing.
        unit_types({{"crate", R"(<unit network_sync="bodies"><extension name="keeper" class="Keeper"/></unit>)"},
                    {"barrel", R"(<unit network_sync="bodies"/>)"},
                    {"rock", ""}});
        network.push(state());
        host->main().set_global("Network");
        save = std::make_unique<vko::Save>();
        save->set_units(&units);
    }
    void TearDown() override
    {
        // Units go while the World and the physics still exist, and the queue is run afterwards so
        // that whatever the deletes left in it is handled before the base class tears down.
        world->unit_manager()->delete_all_units();
        vko::PhysicsQueue::instance()->run();
        save.reset();
        WorldPhysics::TearDown();
    }

    // The whole save as raw bytes, zeros included, so that a test can search and patch it before
    // loading. A failed save is reported but does not stop the test.
    std::string saved_block()
    {
        Archive out = writable_archive("memory");
        EXPECT_TRUE(save->save_game(out));
        return archive_bytes(out);
    }
    // Loads into whatever World is current. The load has to report success even when a record in
    // the block cannot be restored, since the tests with patched blocks come through here too.
    void load_block(const std::string &bytes)
    {
        Archive in = file_archive(bytes, "memory");
        EXPECT_TRUE(save->load_game(in));
    }
    // The list is a snapshot of plain pointers: a load deletes synchronised units, so ask again
    // after one instead of keeping the result.
    std::vector<Unit *> units_of(const char *type) const
    {
        std::vector<Unit *> out;
        for (Unit *unit : world->unit_manager()->units())
            if (unit->type() == idstring(type))
                out.push_back(unit);
        return out;
    }
    // The world again, empty, as on a machine that joins.
    void new_world()
    {
        world->unit_manager()->delete_all_units();
        vko::PhysicsQueue::instance()->run();
        // Reset before the next line builds the new World: assigning alone would construct the
        // second while the first still existed.
        world.reset();
        world = std::make_unique<vko::World>("textures/world/");
        world->set_up_level({-10000, -10000, -10000}, {10000, 10000, 10000});
        // The script global still names the old World until this replaces it.
        world->push(state());
        host->main().set_global("World");
    }

    Network network;
    vko::Synchronizer sync;
    vko::SavedUnits units;
    // Declared after `units`, which it points to, so it is destroyed first.
    std::unique_ptr<vko::Save> save;
};

TEST_F(SavedUnitsTest, ALoadReplacesTheSynchronisedUnitsAndGivesTheScriptsTheirTablesWithTheirUnits)
{
    // A unit in script data comes back in three ways here: c1 and c2 by their saved ids, r1 by its
    // editor id, and r2 as the nearest rock to its saved place. r2 stood at y 800 and r3 at 900,
    // so distance 0 wins over 100. Units also appear nested in tables and as a key, since
    // placeholders have to be replaced there as well.
    run("c1 = World:spawn_unit('crate', Vector3(100, 0, 0), Rotation())\n"
        "c2 = World:spawn_unit('crate', Vector3(200, 0, 0), Rotation())\n"
        "c3 = World:spawn_unit('crate', Vector3(300, 0, 0), Rotation())\n"
        "r1 = World:spawn_unit('rock', Vector3(0, 500, 0), Rotation()) r1:set_editor_id(5)\n"
        "r2 = World:spawn_unit('rock', Vector3(0, 800, 0), Rotation())\n"
        "r3 = World:spawn_unit('rock', Vector3(0, 900, 0), Rotation())\n"
        "given[c1] = {tag = 'one', friend = c2, placed = r1, near = r2, nested = {c2, {c1}}}\n"
        "given[c2] = {tag = 'two', [c1] = 'keyed'}\n"
        "first = c1\n"
        "Network:detach_unit(c3)");
    const std::string block = saved_block();
    // Moved after the save, so the final check of 100, 0, 0 proves that the place comes from the
    // block and not from the live unit.
    run("c1:set_local_position(Vector3(0, 0, 700))");
    load_block(block);

    // The detached crate is not saved but goes; units of no synchronisation stay.
    EXPECT_EQ(units_of("crate").size(), 2u);
    // The indices rely on load callbacks running in the order the crates were saved, c1 first. c1
    // itself still names the deleted unit, which is why it is no longer alive although its
    // replacement stands.
    const std::pair<const char *, const char *> cases[] = {
        {"#loaded", "2"},
        {"loaded[1].tag .. ' ' .. loaded[2].tag", "one two"},
        {"tostring(loaded[1].friend == loaded[2].unit)", "true"},
        {"loaded[1].friend.type_name", "Unit"},
        {"tostring(loaded[1].nested[1] == loaded[2].unit and loaded[1].nested[2][1] == loaded[1].unit)", "true"},
        {"loaded[2][loaded[1].unit]", "keyed"},
        {"tostring(loaded[1].placed == r1)", "true"},
        {"tostring(loaded[1].near == r2)", "true"},
        {"tostring(global_loaded.first == loaded[1].unit) .. ' ' .. global_loaded.note", "true kept"},
        {"tostring(c1:alive()) .. tostring(c3:alive()) .. tostring(r1:alive()) .. tostring(r3:alive())",
         "falsefalsetruetrue"},
        {"near(loaded[1].unit:position())", "100.0000 0.0000 0.0000"},
    };
    for (const auto &[code, expected] : cases) {
        SCOPED_TRACE(code);
        EXPECT_EQ(run(std::string("return ") + code), expected);
    }
    EXPECT_EQ(sync.save_load_counter(), 0);
}

TEST_F(SavedUnitsTest, AReferenceToAUnitThatCouldNotBeSpawnedReadsNil)
{
    run("b = World:spawn_unit('barrel', Vector3(), Rotation())\n"
        "c = World:spawn_unit('crate', Vector3(50, 0, 0), Rotation())\n"
        "given[c] = {friend = b}");
    std::string block = saved_block();
    // The barrel's type becomes one no unit file gives.
    const size_t at = block.rfind(std::string("barrel\0", 7));
    // The searched name includes its closing zero, so only a complete name matches, and the search
    // runs from the end. Without a match, the replace below would throw.
    ASSERT_NE(at, std::string::npos);
    // Both names have six letters, so everything after the name keeps its offset in the block.
    block.replace(at, 6, "barrow");
    vko::testing::ChannelCapture err(vko::ERR);
    load_block(block);
    EXPECT_NE(err.text().find("[Save] Could not spawn saved unit barrow\n"), std::string::npos) << err.text();
    // The crate's callback still runs, and the placeholder for the missing barrel is removed from
    // its table instead of being left there.
    EXPECT_EQ(run("return #loaded .. ' ' .. tostring(loaded[1].friend)"), "1 nil");
}

// Callbacks that delete other crates, ahead of them and behind them: a
// crate deleted before its callback is skipped, and one deleted during the
// save is not saved, so the load brings back only what the save left.
TEST_F(SavedUnitsTest, CallbacksThatDeleteOtherUnitsSkipThemAndTheSaveKeepsWhatRemains)
{
    // The save runs one, which deletes two before its turn; three saves its data, then four
    // deletes it; five follows. Records remain for one, four and five. On load, one deletes four
    // and five deletes one. The load wrapper reads its list from `t`, because `given` is keyed by
    // the old units.
    run("saved = {}\n"
        "local keep_save, keep_load = Keeper.save, Keeper.load\n"
        "function Keeper:save(t)\n"
        "    saved[#saved + 1] = given[self.unit].tag\n"
        "    for _, unit in ipairs(given[self.unit].delete_on_save or {}) do World:delete_unit(unit) end\n"
        "    keep_save(self, t)\n"
        "end\n"
        "function Keeper:load(t)\n"
        "    for _, unit in ipairs(t.delete_on_load or {}) do World:delete_unit(unit) end\n"
        "    keep_load(self, t)\n"
        "end\n"
        "c = {}\n"
        "for i = 1, 5 do c[i] = World:spawn_unit('crate', Vector3(i * 100, 0, 0), Rotation()) end\n"
        "given[c[1]] = {tag = 'one', delete_on_save = {c[2]}, friend = c[2], delete_on_load = {c[4]}}\n"
        "given[c[2]] = {tag = 'two'}\n"
        "given[c[3]] = {tag = 'three'}\n"
        "given[c[4]] = {tag = 'four', delete_on_save = {c[3]}}\n"
        "given[c[5]] = {tag = 'five', delete_on_load = {c[1]}}\n");
    const std::string block = saved_block();
    EXPECT_EQ(run("return table.concat(saved, ' ')"), "one three four five");
    EXPECT_EQ(units_of("crate").size(), 3u);

    load_block(block);
    // Respawned from the three records: the fourth went before its load,
    // the first after its own.
    EXPECT_EQ(units_of("crate").size(), 1u);
    // One was entered in `loaded` before five deleted it, so its table is still listed though its
    // unit is dead. Its friend was deleted during the save and has no record, hence nil.
    expect_results({
        {"return #loaded", "2"},
        {"return loaded[1].tag .. ' ' .. loaded[2].tag", "one five"},
        {"return tostring(loaded[1].friend)", "nil"},
        {"return tostring(loaded[1].unit:alive()) .. ' ' .. tostring(loaded[2].unit:alive())", "false true"},
        {"return near(loaded[2].unit:position())", "500.0000 0.0000 0.0000"},
        {"return global_loaded.note", "kept"},
    });
}

// A record at a place no unit can stand costs its own unit only: the
// others come back and every load callback runs.
TEST_F(SavedUnitsTest, ARecordThatCannotBeRestoredCostsOnlyItsOwnUnit)
{
    run("for i, x in ipairs({100, 12345.5, 300}) do\n"
        "    local c = World:spawn_unit('crate', Vector3(x, 0, 0), Rotation())\n"
        "    given[c] = {tag = i}\n"
        "end");
    const std::string block = saved_block();
    // A float holds 12345.5 exactly, so the same four bytes appear in the block and mark the
    // second crate's place.
    const float marker = 12345.5f;
    // The length is given because the value's lowest byte is zero, which would cut a string read
    // up to its terminator.
    const std::string marked(reinterpret_cast<const char *>(&marker), 4);
    const size_t at = block.find(marked);
    ASSERT_NE(at, std::string::npos);
    // A second match would leave it unclear which field the patch changes.
    ASSERT_EQ(block.find(marked, at + 1), std::string::npos);
    for (const float place : {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                              -std::numeric_limits<float>::infinity()}) {
        SCOPED_TRACE(place);
        std::string broken = block;
        broken.replace(at, 4, reinterpret_cast<const char *>(&place), 4);
        // Load callbacks append to `loaded`, so leftovers from the previous round would spoil the
        // count.
        run("loaded = {} global_loaded = nil");
        vko::testing::ChannelCapture err(vko::ERR);
        load_block(broken);
        // Comparing the whole text also proves that nothing else was logged. The record is named
        // by its saved id, 2 for the second crate.
        EXPECT_EQ(err.text(), "[Save] Could not restore saved unit 2 (crate): its place is not finite\n");
        EXPECT_EQ(units_of("crate").size(), 2u);
        EXPECT_EQ(run("return #loaded .. ' ' .. loaded[1].tag .. ' ' .. loaded[2].tag .. ' ' .. global_loaded.note"),
                  "2 1 3 kept");
    }

    // An init that fails for the third crate's place costs that record alone.
    run("function Keeper:init() if self.unit:position().x == 300 then error('no room at 300') end end\n"
        "loaded = {} global_loaded = nil");
    vko::testing::ChannelCapture err(vko::ERR);
    load_block(block);
    // Just the opening is counted, as the rest of the line carries the script's own error text.
    // The block is unpatched here, so the second crate returns and the third is lost, leaving tags
    // 1 and 2.
    EXPECT_EQ(vko::testing::count_of(err.text(), "[Save] Could not restore saved unit "), 1u) << err.text();
    EXPECT_NE(err.text().find("[Save] Could not restore saved unit 3 (crate): "), std::string::npos) << err.text();
    EXPECT_NE(err.text().find("no room at 300"), std::string::npos) << err.text();
    EXPECT_EQ(run("return #loaded .. ' ' .. loaded[1].tag .. ' ' .. loaded[2].tag .. ' ' .. global_loaded.note"),
              "2 1 2 kept");
}

TEST_F(SavedUnitsTest, AMassUnitComesThroughTheMassUnitsWithItsBodiesAndConstraintSwitches)
{
    std::vector<idstring> deleted;
    // The spawner builds the bodies and constraints itself, with both constraints on and the unit
    // disabled. A hinge that is off and a moved body can therefore only come from the saved
    // record.
    units.set_mass_units(
        [this](idstring type, const vko::Vector3 &position, const vko::GQuat &rotation) {
            Unit *unit = world->spawn_unit(type, position, rotation);
            unit->set_mass_unit(true);
            unit->push(state());
            lua_setglobal(state(), "respawned");
            run("respawned:add_body('box', 'box', Vector3(10, 10, 10))\n"
                "respawned:add_body('lid', 'box', Vector3(5, 5, 5))\n"
                "respawned:make_ball_and_socket('hinge', respawned:body(0), nil)\n"
                "respawned:make_ball_and_socket('latch', respawned:body(1), nil)\n"
                "respawned:set_enabled(false)"); // as the manager leaves a far unit
            return unit;
        },
        [&deleted](idstring type) { deleted.push_back(type); });
    // Same bodies and constraint names, in the same order, as the spawner makes, so that the
    // record's entries find their counterparts on the new unit.
    run("m = World:spawn_unit('crate', Vector3(0, 0, 100), Rotation())\n"
        "m:add_body('box', 'box', Vector3(10, 10, 10))\n"
        "m:add_body('lid', 'box', Vector3(5, 5, 5))\n"
        "m:make_ball_and_socket('hinge', m:body(0), nil)\n"
        "m:make_ball_and_socket('latch', m:body(1), nil)\n"
        "m:disable_constraint('hinge')\n"
        "m:body(0):set_position(Vector3(40, -30, 250))");
    // The only crate at this point is m. It has to be marked before the save for its record to go
    // through the mass-unit callbacks.
    units_of("crate").front()->set_mass_unit(true);
    vko::PhysicsQueue::instance()->run();
    const std::string block = saved_block();
    load_block(block);
    vko::PhysicsQueue::instance()->run();

    EXPECT_EQ(deleted, std::vector<idstring>{idstring("crate")}); // the old one is the mass units' to delete
    // The load sets the body's place on a disabled unit and leaves that unit disabled.
    const std::pair<const char *, const char *> cases[] = {
        {"tostring(respawned:is_constraint_enabled('hinge'))", "false"},
        {"tostring(respawned:is_constraint_enabled('latch'))", "true"},
        {"near(respawned:body(0):position())", "40.0000 -30.0000 250.0000"},
        {"tostring(respawned:enabled())", "false"},
    };
    for (const auto &[code, expected] : cases) {
        SCOPED_TRACE(code);
        EXPECT_EQ(run(std::string("return ") + code), expected);
    }
}

TEST_F(SavedUnitsTest, ADroppingInClientPutsTheServersPiecesTogetherAndSpawnsTheSameUnits)
{
    network.set_mode(Network::SERVER);
    // Places are compared without regard to spawn order, yet a crate lost or spawned twice would
    // still show.
    std::multiset<std::pair<float, float>> places;
    for (int i = 0; i < 200; ++i) {
        // A grid of 20 columns: i = 47 gives column 7 and row 2, so 1050, 300. No two crates share
        // a place.
        const vko::Vector3 place(static_cast<float>(i % 20) * 150.0f, static_cast<float>(i / 20) * 150.0f, 0.0f);
        ASSERT_NE(world->spawn_unit(idstring("crate"), place, vko::GQuat()), nullptr);
        places.insert({place.x, place.y});
    }
    std::vector<vko::SavedGameSegment> segments = sync.drop_in_segments();
    // With a single piece, neither the order of arrival nor an incomplete transfer would be
    // tested.
    ASSERT_GT(segments.size(), 1u);
    for (size_t i = 0; i < segments.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_LE(segments[i].bytes.size(), vko::SavedGameSegment::MAX_BYTES);
        EXPECT_EQ(segments[i].transfer_id, segments[0].transfer_id);
        EXPECT_EQ(segments[i].index, i);
        EXPECT_EQ(segments[i].count, segments.size());
    }

    // One process plays both machines: the server's World and transfer state are dropped, and only
    // the pieces are carried over to the client side.
    new_world();
    sync.cleanup();
    network.set_client("127.0.0.1:1", true);
    // Copied before the reversal, so it is the piece with index 0, the very one still missing when
    // it is offered. If the transfer id were ignored, it would complete the set. Flipping the
    // lowest bit always gives a different id.
    vko::SavedGameSegment stranger = segments[0];
    stranger.transfer_id ^= 1;
    std::reverse(segments.begin(), segments.end());
    // Stops one short, since each piece before the last has to report an unfinished transfer.
    for (size_t i = 0; i + 1 < segments.size(); ++i)
        EXPECT_FALSE(sync.receive_drop_in(segments[i]));
    EXPECT_FALSE(sync.receive_drop_in(stranger)) << "a piece of another transfer";
    EXPECT_TRUE(sync.receive_drop_in(segments.back()));

    std::multiset<std::pair<float, float>> spawned;
    for (Unit *crate : units_of("crate"))
        spawned.insert({crate->position().x, crate->position().y});
    EXPECT_EQ(spawned, places);
    EXPECT_EQ(units_of("crate").size(), 200u);
}

TEST(SavedGameAssembly, RefusesPiecesThatDoNotFitItsTransfer)
{
    const std::vector<uint8_t> block(2500, 7);
    const std::vector<vko::SavedGameSegment> pieces = vko::cut_saved_game(block);
    // 2500 bytes make two full pieces of 1100 and a rest of 300.
    ASSERT_EQ(pieces.size(), 3u);
    EXPECT_EQ(pieces[2].bytes.size(), 300u);
    vko::SavedGameSegment too_long = pieces[0];
    // One byte above a full piece.
    too_long.bytes.resize(1101);
    vko::SavedGameSegment outside = pieces[0];
    // Three pieces have indices 0 to 2, so 3 is the first one outside.
    outside.index = 3;
    vko::SavedGameSegment recounted = pieces[1];
    // Valid taken alone; it is refused because its count of 4 disagrees with the 3 of the piece
    // already accepted.
    recounted.count = 4;
    vko::SavedGameAssembly assembly;
    for (const vko::SavedGameSegment *refused : {&too_long, &outside}) {
        // A new capture each round, so each refusal has to log its own warning.
        vko::testing::ChannelCapture warnings(vko::WRN);
        EXPECT_FALSE(assembly.add(*refused));
        EXPECT_NE(warnings.text().find("[Network] Refused a piece of a saved game"), std::string::npos);
    }
    EXPECT_TRUE(assembly.add(pieces[2]));
    EXPECT_FALSE(assembly.add(recounted));
    EXPECT_TRUE(assembly.add(pieces[2])); // again: taken once
    EXPECT_FALSE(assembly.complete());
    EXPECT_TRUE(assembly.add(pieces[0]));
    EXPECT_TRUE(assembly.add(pieces[1]));
    ASSERT_TRUE(assembly.complete());
    // The repeated piece must not be joined twice, which would give 2800 bytes.
    EXPECT_EQ(assembly.bytes(), block);
    // An empty game still makes one piece, so a receiver has something to complete its transfer
    // with.
    EXPECT_EQ(vko::cut_saved_game({}).size(), 1u);
}

} // namespace
