/*
 * Exercises the manager that keeps large numbers of units cheap by having real, enabled ones only
 * near a viewer. A "pool" type is stored as position records that borrow idle units from a fixed
 * pool, while an "enable" type keeps its own unit in the World and has it switched on and off. The
 * fixture builds a database, a manager and unit types for each test. Its frames() renders a
 * camera, which the manager collects as a viewer, and then updates the World, where the distances
 * are acted on. Small helpers assemble save files byte by byte, so that the load tests can feed in
 * old versions, odd counts and cut-off data.
 */
#include "scene/massunitmanager.h"

#include "render/applicationviewport.h"
#include "scene/massunitfile.h"
#include "veskox/collections/sparsearray.h"
#include "veskox/config/database.h"
#include "veskox/device/renderingenvironment.h"
#include "veskox/files/archive.h"
#include "veskox/files/datastore.h"
#include "veskox/scene/camera.h"
#include "veskox/script/scriptmemory.h"
#include "veskox/utility/debugstream.h"
#include "world/unit.h"
#include "world/unitmanager.h"

#include "tests/support/channelcapture.h"
#include "tests/support/databasetesting.h"
#include "tests/support/unitworld.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace vko {
namespace {

constexpr float FRAME = 1.0f / 60.0f;
const GQuat IDENTITY(0, 0, 0, 1);

// A World with the manager, the unit types of the test, and a world
// viewport whose camera the World's render hands to the manager as a
// viewport's render would.
class MassUnits : public testing::WorldPhysics {
protected:
    // The manager is not created here. A test must call make() or standard_types() before it
    // touches manager, which is null until then.
    void SetUp() override
    {
        ScriptReference<Unit>::record_class();
        ScriptReference<MassUnitManagerInterface>::record_class();
        start();
    }
    // The manager goes first because it works on the database's settings and on the World, then
    // the database, and the World last with the base class.
    void TearDown() override
    {
        manager.reset();
        database.reset();
        WorldPhysics::TearDown();
    }

    // The "mass_unit" settings entry (none for empty text), then the
    // manager on that level and the types.
    void make(const std::map<std::string, std::string> &types, const std::string &settings = "",
              const std::string &level = "level_a")
    {
        // The database has to exist before the manager is constructed, because the constructor is
        // what reads the "mass_unit" settings.
        database = std::make_unique<MainDatabase>(false, VirtualFileSystem::instance(), "db");
        if (!settings.empty()) {
            const DatabaseEntry entry = testing::letter_entry("settings", "mass_unit", testing::props({}), "xml");
            database->add_entry(entry, false, true);
            physics->dir.write(database->file_path(entry), settings);
            // The file was written behind the virtual file system's back, so its entry is
            // refreshed before anything looks for it.
            VirtualFileSystem::instance()->refresh(database->file_path(entry));
        }
        manager = std::make_unique<MassUnitManager>();
        // The level is known before the types are made, because a category's settings can differ
        // from level to level.
        manager->set_level_name(level);
        unit_types(types);
        manager->push(state());
        // The manager just pushed on the Lua stack becomes the global that the script cases call.
        host->main().set_global("MassUnitManager");
    }
    // One type of each kind: tree is a pool type with the default distances of 1000 in and 2000
    // out, rock is an enable type with 500 and 800, and crate is not managed at all. The distances
    // in the tests are chosen around these numbers.
    void standard_types()
    {
        make({{"tree", R"(<unit><mass/></unit>)"},
              {"rock", R"(<unit><mass method="enable" in="500" out="800"/></unit>)"},
              {"crate", ""}});
    }

    // A frame: the camera's viewport rendered (when there is a camera),
    // then the World's update.
    void frames(int count, std::optional<Vector3> camera_at)
    {
        for (int i = 0; i < count; ++i) {
            // Without a camera the update runs with no new viewer, which is a case of its own:
            // units then stay as they are.
            if (camera_at)
                render_camera(*camera_at);
            world->update(FRAME);
        }
    }
    // Each call hands over one more viewer for the next update, so two calls before a single
    // update give two viewers.
    void render_camera(const Vector3 &at)
    {
        camera.set_local_position(at);
        // The local position reaches the camera's world transform only through this call, so it
        // has to come before the render.
        camera.update_world_transform();
        environment.current().camera = &camera;
        environment.current().viewport = &viewport;
        world->render(nullptr);
        // The slots are emptied again so that the camera counts for this one render and is not
        // found by a later one.
        environment.current() = RenderingEnvironment::Slots{};
    }

    // Counts every unit in the World, enabled or not, so idle pool units and dormant enable units
    // are included.
    size_t world_units() const { return world->unit_manager()->units().size(); }
    size_t live_enabled(idstring type) const
    {
        size_t count = 0;
        for (Unit *unit : world->unit_manager()->units())
            count += unit->name() == type && unit->enabled();
        return count;
    }
    // Returns null for a pool type while the manager is enabled, since only a record is added
    // then. Null is therefore not a sign of failure.
    Unit *spawn(const char *type, const Vector3 &at) { return manager->spawn_unit(idstring(type), at, IDENTITY); }
    void write_file(const std::string &name, const std::string &bytes)
    {
        physics->dir.write(name, bytes);
        VirtualFileSystem::instance()->refresh(name);
    }

    RenderingEnvironment environment{false};
    Camera camera;
    WorldViewPort viewport{nullptr, 0, 0, 1, 1};
    std::unique_ptr<MainDatabase> database;
    std::unique_ptr<MassUnitManager> manager;
};

// Lowest byte first, whatever the machine's own order: 3 becomes 03 00 00 00.
std::string u32(uint32_t v) { return std::string{char(v), char(v >> 8), char(v >> 16), char(v >> 24)}; }
// Writes the bit pattern of the float, not a converted number: 1.0f is 0x3F800000 and becomes 00
// 00 80 3F.
std::string f32(float v) { return u32(std::bit_cast<uint32_t>(v)); }
// A record is seven floats, 28 bytes: the position, then a rotation as x, y, z, w, here the
// identity 0, 0, 0, 1.
std::string records(const std::vector<Vector3> &positions)
{
    std::string bytes;
    for (const Vector3 &p : positions)
        bytes += f32(p.x) + f32(p.y) + f32(p.z) + f32(0) + f32(0) + f32(0) + f32(1);
    return bytes;
}
// Eight bytes, the magic number and version 3. Blocks follow directly, with no count of them, so a
// header alone is a valid empty file.
std::string header() { return u32(MassUnitFile::MAGIC) + u32(3); }
// One type's block in version 3: the name with a closing zero byte, the cluster count, the record
// count and the records. The cluster count is passed separately from the positions so that a test
// can make the two disagree.
std::string block(const std::string &name, uint32_t clusters, const std::vector<Vector3> &positions)
{
    return name + std::string(1, '\0') + u32(clusters) + u32(uint32_t(positions.size())) + records(positions);
}

// Positions along the x axis starting at 0, so that a record's index can be worked back from its
// x.
std::vector<Vector3> row_of(int count, float spacing, float y = 0.0f)
{
    std::vector<Vector3> positions;
    for (int i = 0; i < count; ++i)
        positions.push_back({float(i) * spacing, y, 0.0f});
    return positions;
}

// Pins the order in which settings win: the type's own attributes, then its category's entry for
// the current level, then the entry for "default", then 1000 and 2000. A category listed only for
// another level counts as not listed, and a method that is neither pool nor enable leaves the type
// unmanaged.
TEST_F(MassUnits, TheMassElementAndTheLevelsSettingsMakeTheType)
{
    make({{"plain", "<unit><mass/></unit>"},
          {"spawned", R"(<unit><mass><spawn in="1950"/></mass></unit>)"},
          {"own_in", R"(<unit><mass in="1950"/></unit>)"},
          {"last_spawn", R"(<unit><mass method="enable" in="300" out="350"><spawn out="900"/><spawn/></mass></unit>)"},
          {"in_default", R"(<unit><mass category="trees"/></unit>)"},
          {"in_default_own", R"(<unit><mass category="trees" in="50"/></unit>)"},
          {"on_level", R"(<unit><mass category="rocks"/></unit>)"},
          {"other_level", R"(<unit><mass category="shrubs"/></unit>)"},
          {"no_settings", R"(<unit><mass category="unknown" method="enable"/></unit>)"},
          {"other_method", R"(<unit><mass method="stream"/></unit>)"},
          {"no_mass", "<unit/>"}},
         R"(<mass_unit>
              <type name="trees" level="default" method="enable" in="700" out="900"/>
              <type name="rocks" level="level_a" in="100" out="150"/>
              <type name="rocks" level="default" in="1" out="2"/>
              <type name="shrubs" level="level_b" method="enable" in="5" out="6"/>
            </mass_unit>)");
    struct Case {
        const char *type;
        const char *method; // null: unmanaged
        float in, out;
    };
    // In "spawned", an in of 1950 from a spawn element moves out to 2050, 100 beyond it, while the
    // same in on the mass element leaves out at 2000. In "last_spawn" the spawn's 900 replaces the
    // 350 of the mass element, and the empty spawn after it changes nothing.
    const Case cases[] = {
        {"plain", "pool", 1000, 2000},       {"spawned", "pool", 1950, 2050},
        {"own_in", "pool", 1950, 2000},      {"last_spawn", "enable", 300, 900},
        {"in_default", "enable", 700, 900},  {"in_default_own", "enable", 50, 900},
        {"on_level", "pool", 100, 150},      {"other_level", "pool", 1000, 2000},
        {"no_settings", "enable", 1000, 2000}, {"other_method", nullptr, 0, 0},
        {"no_mass", nullptr, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.type);
        const auto settings = manager->unit_type(idstring(c.type));
        EXPECT_EQ(manager->can_spawn_unit(idstring(c.type)), c.method != nullptr);
        if (c.method == nullptr) {
            EXPECT_FALSE(settings.has_value());
            continue;
        }
        // Stops the test here when there are no settings, since the lines below dereference them.
        ASSERT_TRUE(settings.has_value());
        EXPECT_EQ(settings->method.s(), c.method);
        EXPECT_EQ(settings->in, c.in);
        EXPECT_EQ(settings->out, c.out);
    }
}

// Covers text that is not complete XML and a database entry whose file was not written. Both must
// leave a usable manager, so bad settings cost the tuned distances but not the level.
TEST_F(MassUnits, SettingsThatCannotBeReadLeaveTheDefaultsWithOneErrLine)
{
    for (const char *settings : {"<mass_unit><type name=", ""}) {
        SCOPED_TRACE(settings);
        // The capture has to start before the manager is constructed, since the line is logged in
        // the constructor.
        testing::ChannelCapture err(ERR);
        database = std::make_unique<MainDatabase>(false, VirtualFileSystem::instance(), "db");
        const DatabaseEntry entry = testing::letter_entry("settings", "mass_unit", testing::props({}), "xml");
        database->add_entry(entry, false, true);
        if (*settings != '\0') {
            physics->dir.write(database->file_path(entry), settings);
            VirtualFileSystem::instance()->refresh(database->file_path(entry));
        }
        manager = std::make_unique<MassUnitManager>();
        EXPECT_EQ(testing::count_of(err.text(), "[MassUnit] "), 1u) << err.text();
        Node element(idstring("mass"), false);
        // The category would be looked up in the settings. Nothing was read, so the type falls
        // back to the default in distance of 1000.
        element.set_parameter(idstring("category"), "trees");
        manager->register_unit_type(idstring("tree"), element);
        EXPECT_EQ(manager->unit_type(idstring("tree"))->in, 1000.0f);
        manager.reset();
        database.reset();
    }
}

// While enabled, the method decides: a pool type adds a record, an enable type spawns a real unit,
// and an unmanaged type gives nothing. While disabled, every known type becomes a plain unit in
// the World that the manager does not track.
TEST_F(MassUnits, SpawningGoesByMethodAndThroughTheWorldWhileDisabled)
{
    standard_types();
    struct Case {
        const char *type;
        bool enabled;
        bool unit;         // a unit comes back
        size_t new_units;  // in the World
        int pool_records;  // added
        size_t enable_live;
    };
    const Case cases[] = {
        {"tree", true, false, 0, 1, 0},  {"rock", true, true, 1, 0, 1},  {"crate", true, false, 0, 0, 0},
        {"tree", false, true, 1, 0, 0},  {"rock", false, true, 1, 0, 0}, {"crate", false, true, 1, 0, 0},
        {"nothing", false, false, 0, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(::testing::Message() << c.type << (c.enabled ? " enabled" : " disabled"));
        // Both calls are needed for a clean count: the manager's own deletion leaves enable units
        // standing in the World, so the World is emptied after it.
        manager->delete_all_units();
        world->unit_manager()->delete_all_units();
        manager->set_enabled(c.enabled);
        Unit *unit = spawn(c.type, {10, 20, 30});
        EXPECT_EQ(unit != nullptr, c.unit);
        EXPECT_EQ(world_units(), c.new_units);
        EXPECT_EQ(manager->pool_population().bands.size(), c.pool_records);
        EXPECT_EQ(manager->enable_population().live, c.enable_live);
        if (c.enable_live != 0) {
            EXPECT_TRUE(unit->mass_unit());
            EXPECT_TRUE(unit->enabled());
            // Slots 8 and 9 of the unit hold the squares of in and out, 250000 and 640000 for
            // rock, so a squared distance can be compared without a square root.
            EXPECT_EQ(unit->sparse_array().get_float(8), 500.0f * 500.0f);
            EXPECT_EQ(unit->sparse_array().get_float(9), 800.0f * 800.0f);
            // A live unit keeps one record parked in the SPARE band, which is what it goes back to
            // when it leaves the range.
            EXPECT_EQ(manager->enable_population().bands.band(MassUnitBands::SPARE).size(), 1);
        }
    }
    // The last case left the manager disabled, and a disabled one would pass the spawn straight on
    // to the World.
    manager->set_enabled(true);
    EXPECT_THROW(spawn("rock", {1e10f, 0, 0}), ErrorWithCStack);
    EXPECT_EQ(world_units(), 0u); // refused before the World spawned anything
}

// Adoption takes a unit that the World has already spawned and manages it as if it had come from
// spawn_unit. A refusal must leave no trace: no live count, no spare record and no distance slot
// on the unit.
TEST_F(MassUnits, OnlyAnEnabledManagerAdoptsAUnitOfAnEnableType)
{
    standard_types();
    struct Case {
        const char *type;
        bool enabled;
        bool adopted;
    };
    const Case cases[] = {{"rock", true, true}, {"rock", false, false}, {"tree", true, false}, {"crate", true, false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(::testing::Message() << c.type << (c.enabled ? " enabled" : " disabled"));
        // Units of earlier cases stay in the World, so the checks below look at the manager's own
        // counts and not at the World's.
        manager->delete_all_units();
        manager->set_enabled(c.enabled);
        Unit *unit = world->spawn_unit(idstring(c.type), {0, 0, 0}, IDENTITY);
        ASSERT_NE(unit, nullptr);
        EXPECT_EQ(manager->adopt_unit(*unit), c.adopted);
        EXPECT_EQ(unit->mass_unit(), c.adopted);
        EXPECT_EQ(manager->enable_population().live, c.adopted ? 1u : 0u);
        EXPECT_EQ(manager->enable_population().bands.band(MassUnitBands::SPARE).size(), c.adopted ? 1 : 0);
        EXPECT_EQ(unit->sparse_array().present(9), c.adopted);
    }
    manager->set_enabled(true);
    Unit *rock = world->spawn_unit(idstring("rock"), {0, 0, 0}, IDENTITY);
    manager->adopt_unit(*rock);
    frames(3, Vector3(0, 5000, 0)); // an adopted unit goes dormant like a spawned one
    EXPECT_FALSE(rock->enabled());
}

// Both trees lie within the in distance of 1000, but the pool has one unit. The second record is
// removed rather than kept waiting, so the pool size limits how many units of a crowded spot
// survive.
TEST_F(MassUnits, APoolRecordReachedWithNoIdleUnitLeftIsDropped)
{
    standard_types();
    spawn("tree", {0, 0, 0});
    spawn("tree", {10, 0, 0});
    manager->set_pool_size(idstring("tree"), 1);
    frames(2, Vector3(0, 0, 0));
    EXPECT_EQ(manager->pool_population().live, 1u);
    EXPECT_EQ(manager->unit_positions(idstring("tree")).size(), 1u); // the other is gone, silently
}

// During program loading an enable type is spawned disabled and placed in the FARTHEST band,
// instead of starting live. The distances then show the gap between in and out: 400 switches the
// rock on, 700 leaves it on, and 900 switches it off.
TEST_F(MassUnits, AnEnableTypeSpawnedWhileAProgramStartsWaitsForAViewerWithinItsIn)
{
    standard_types();
    ScriptMemory::set_program_loading(true);
    Unit *rock = spawn("rock", {0, 0, 0});
    // The flag is global rather than part of the manager, so it must be cleared before the frames
    // run and before other tests start.
    ScriptMemory::set_program_loading(false);
    ASSERT_NE(rock, nullptr);
    EXPECT_FALSE(rock->enabled());
    const MassUnitBands &bands = manager->enable_population().bands;
    EXPECT_EQ(bands.band(MassUnitBands::FARTHEST).size(), 1);
    frames(3, std::nullopt); // no viewer: as spawned
    EXPECT_FALSE(rock->enabled());
    frames(3, Vector3(0, 900, 0)); // beyond in
    EXPECT_FALSE(rock->enabled());
    frames(1, Vector3(0, 400, 0));
    EXPECT_TRUE(rock->enabled());
    EXPECT_EQ(manager->enable_population().live, 1u);
    frames(3, Vector3(0, 700, 0)); // between in and out: stays
    EXPECT_TRUE(rock->enabled());
    frames(3, Vector3(0, 900, 0)); // beyond out
    EXPECT_FALSE(rock->enabled());
    EXPECT_EQ(rock->sparse_array().get_int(10), 1); // no body was awake
}

// A jump replaces all cameras of one update with a single point. It stays pending through updates
// that have no camera, and is used up by the first one that has.
TEST_F(MassUnits, AJumpUsesOneViewerOnceACameraIsCollected)
{
    standard_types();
    manager->jump({5, 6, 7});
    frames(2, std::nullopt); // no camera: the jump waits
    EXPECT_TRUE(manager->viewers().empty());
    render_camera({100, 0, 0});
    render_camera({200, 0, 0});
    world->update(FRAME);
    ASSERT_EQ(manager->viewers().size(), 1u);
    EXPECT_EQ(manager->viewers()[0].x, 5.0f);
    EXPECT_EQ(manager->viewers()[0].z, 7.0f);
    render_camera({100, 0, 0});
    render_camera({200, 0, 0});
    world->update(FRAME);
    ASSERT_EQ(manager->viewers().size(), 2u); // the jump was used up
    EXPECT_EQ(manager->viewers()[1].x, 200.0f);
    manager->freeze(true);
    // The camera is dropped at the moment of the render. Unfreezing before the update does not
    // bring it back, so that update has no viewer.
    render_camera({300, 0, 0});
    manager->freeze(false);
    world->update(FRAME);
    EXPECT_TRUE(manager->viewers().empty()); // a frozen manager collects no camera
}

// Adding the same unit twice gives one entry, while null takes an entry of its own, so four calls
// make three: crate, doomed and the empty one. The next update drops the dead and the empty entry
// and leaves one.
TEST_F(MassUnits, ExternalViewersBringUnitsNearThemAndDeadOnesLeave)
{
    standard_types();
    Unit *crate = world->spawn_unit(idstring("crate"), {50000, 0, 0}, IDENTITY);
    Unit *doomed = world->spawn_unit(idstring("crate"), {0, 0, 0}, IDENTITY);
    manager->add_external_viewer(crate);
    manager->add_external_viewer(crate);
    manager->add_external_viewer(doomed);
    manager->add_external_viewer(nullptr);
    EXPECT_EQ(manager->external_viewer_count(), 3u);
    world->delete_unit(doomed);
    // The tree is 100 from the crate and 50100 from the camera, so only the external viewer can
    // bring it to life.
    spawn("tree", {50100, 0, 0});
    manager->set_pool_size(idstring("tree"), 1);
    frames(3, Vector3(0, 0, 0));
    EXPECT_EQ(manager->external_viewer_count(), 1u);
    EXPECT_EQ(manager->pool_population().live, 1u); // near the crate, far from the camera
    manager->remove_external_viewer(crate);
    EXPECT_EQ(manager->external_viewer_count(), 0u);
}

TEST_F(MassUnits, DeletingAllLeavesEnableUnitsInTheWorldAndDeletesThePools)
{
    standard_types();
    Unit *rock = spawn("rock", {0, 0, 0});
    spawn("tree", {0, 0, 0});
    manager->set_pool_size(idstring("tree"), 2);
    frames(2, Vector3(0, 0, 0));
    EXPECT_EQ(manager->pool_population().live, 1u);
    // A weak pointer tells whether the rock survived without touching it. The plain pointer is
    // used only after that check.
    const WeakPointer<Unit> kept(rock);
    manager->delete_all_units();
    ASSERT_NE(kept.get(), nullptr);
    EXPECT_TRUE(rock->enabled()); // unchanged, now unmanaged
    EXPECT_EQ(world_units(), 1u);  // the pool's two units went
    EXPECT_EQ(manager->enable_population().bands.size(), 0);
    EXPECT_EQ(manager->enable_population().live, 0u);
    EXPECT_EQ(manager->pool_population().bands.size(), 0);
    EXPECT_EQ(manager->idle_units(idstring("tree")), 0u);
}

// With a viewer that does not move, the live units are checked in slices over several frames, so
// one that moves away by itself is noticed late. For 300 units a limit of 30 frames means at least
// 10 units a frame on average.
TEST_F(MassUnits, AStillViewerRechecksEveryLiveUnitWithinThirtyFrames)
{
    standard_types();
    std::vector<Unit *> rocks;
    for (int i = 0; i < 300; ++i)
        rocks.push_back(spawn("rock", {float(i % 20), float(i / 20), 0}));
    frames(1, Vector3(0, 0, 0));
    ASSERT_EQ(manager->enable_population().live, 300u);
    // First, middle and last unit spawned, so that a check that misses either end of the list
    // shows up.
    for (int moved : {0, 150, 299}) {
        SCOPED_TRACE(moved);
        rocks[size_t(moved)]->set_local_position({5000, 0, 0});
        int frame = 0;
        // The limit of 60 ends the loop when a unit is never noticed, so the test fails instead of
        // hanging.
        while (rocks[size_t(moved)]->enabled() && frame < 60) {
            frames(1, Vector3(0, 0, 0));
            ++frame;
        }
        EXPECT_LE(frame, 30);
        EXPECT_FALSE(rocks[size_t(moved)]->enabled());
    }
}

TEST_F(MassUnits, DeletingAnEnableTypeDeletesItsUnitsLiveOrDormant)
{
    make({{"rock", R"(<unit><mass method="enable" in="500" out="800"/></unit>)"},
          {"stone", R"(<unit><mass method="enable"/></unit>)"}});
    std::vector<WeakPointer<Unit>> rocks;
    for (float x : {0.0f, 10.0f, 20000.0f})
        rocks.emplace_back(spawn("rock", {x, 0, 0}));
    const WeakPointer<Unit> stone(spawn("stone", {0, 0, 0}));
    // Thirty frames are enough for every live unit to be checked once. Two rocks and the stone
    // stay live, which makes three.
    frames(30, Vector3(0, 0, 0)); // the far rock goes dormant
    EXPECT_EQ(manager->enable_population().live, 3u);
    manager->delete_units(idstring("rock"));
    EXPECT_EQ(rocks[0].get(), nullptr);
    EXPECT_EQ(rocks[1].get(), nullptr);
    EXPECT_NE(rocks[2].get(), nullptr); // a dormant unit is forgotten, not deleted
    EXPECT_FALSE(rocks[2]->enabled());
    EXPECT_NE(stone.get(), nullptr);
    EXPECT_EQ(manager->enable_population().live, 1u);
    EXPECT_TRUE(manager->unit_positions(idstring("rock")).empty());
    EXPECT_EQ(manager->unit_positions(idstring("stone")).size(), 1u);
    // Runs on after the deletion to show that no leftover record brings a deleted or forgotten
    // rock back into the count.
    frames(2, Vector3(0, 0, 0));
    EXPECT_EQ(manager->enable_population().live, 1u);
}

// Deleting one pool type's units leaves the spare records that the other
// type's live units need when they go back to records.
TEST_F(MassUnits, DeletingOnePoolTypeKeepsTheOthersRecords)
{
    make({{"tree", "<unit><mass/></unit>"}, {"bush", "<unit><mass/></unit>"}});
    // The bush goes live first, so that its deactivation takes the tree's spare record.
    spawn("bush", {10, 0, 0});
    spawn("tree", {0, 0, 0});
    manager->set_pool_size(idstring("tree"), 1);
    manager->set_pool_size(idstring("bush"), 1);
    frames(2, Vector3(0, 0, 0));
    ASSERT_EQ(manager->pool_population().live, 2u);
    manager->delete_units(idstring("bush"));
    EXPECT_TRUE(manager->unit_positions(idstring("bush")).empty());
    // At 50000 the camera is far past the tree's out distance of 2000, and going back needs a
    // spare record to write the position into.
    frames(30, Vector3(0, 50000, 0)); // the tree goes back to a record
    EXPECT_EQ(manager->pool_population().live, 0u);
    const std::vector<Vector3> trees = manager->unit_positions(idstring("tree"));
    ASSERT_EQ(trees.size(), 1u);
    // The tree stood at 0 and the bush at 10, so this also shows that the record carries the
    // tree's own position.
    EXPECT_EQ(trees[0].x, 0.0f);
}

// Takes saved records through a whole cycle: loaded, live near the camera, back to records, and
// live again, all with the units created at the load.
TEST_F(MassUnits, ALoadedFileIsActivatedNearTheCameraWithThePoolsOwnUnits)
{
    standard_types();
    std::mt19937 random(200);
    std::uniform_real_distribution<float> angle(0.0f, 6.2831853f);
    // Near ends at 800 and far starts at 1300, well clear of the in distance of 1000 on both
    // sides. Every fifth position is near, which gives exactly 40 of 200 whatever the random
    // values are.
    std::uniform_real_distribution<float> near(0.0f, 800.0f), far(1300.0f, 4000.0f);
    std::vector<Vector3> positions;
    for (int i = 0; i < 200; ++i) {
        const float r = i % 5 == 0 ? near(random) : far(random); // none close to the in distance
        const float a = angle(random);
        positions.push_back({r * std::cos(a), r * std::sin(a), 0.0f});
    }
    for (const Vector3 &p : positions)
        spawn("tree", p);
    manager->save("trees.mu");
    manager->delete_all_units();
    manager->load("trees.mu", {}, {});
    const size_t pool = world_units();
    ASSERT_EQ(pool, manager->idle_units(idstring("tree")));
    // The saved cluster count sizes the pool. A viewer at the origin has all 40 near trees within
    // the out distance, so the largest group cannot be smaller than 40.
    ASSERT_GE(pool, 40u);
    frames(30, Vector3(0, 0, 0));
    EXPECT_EQ(live_enabled(idstring("tree")), 40u);
    for (Unit *unit : world->unit_manager()->units()) {
        if (unit->enabled()) {
            EXPECT_LT(unit->position().length_squared(), 800.0f * 800.0f);
        }
    }
    // The trees lie in the plane z = 0, so from a height of 5000 each one is beyond the out
    // distance of 2000.
    frames(60, Vector3(0, 0, 5000));
    EXPECT_EQ(live_enabled(idstring("tree")), 0u);
    frames(30, Vector3(0, 0, 0));
    EXPECT_EQ(live_enabled(idstring("tree")), 40u);
    EXPECT_EQ(world_units(), pool); // reused, never spawned per activation
    // Live units are included in the positions, so the total stays at 200 if no record was dropped
    // or doubled on the way.
    EXPECT_EQ(manager->unit_positions(idstring("tree")).size(), 200u);
}

TEST_F(MassUnits, SavingWritesThePoolTypesAndLoadingGivesTheSameOrderBack)
{
    standard_types();
    manager->save("empty.mu");
    // The length is given explicitly because the first byte is zero, which would otherwise end the
    // string at once.
    EXPECT_EQ(physics->dir.read("empty.mu"), std::string("\x00\xEF\xCD\xAB\x03\x00\x00\x00", 8));
    EXPECT_TRUE(manager->list("empty.mu").empty());

    std::mt19937 random(1000);
    std::uniform_real_distribution<float> coordinate(-50000.0f, 50000.0f);
    for (int i = 0; i < 1000; ++i)
        spawn("tree", {coordinate(random), coordinate(random), coordinate(random)});
    spawn("rock", {0, 0, 0}); // enable types are not saved
    const std::vector<Vector3> before = manager->unit_positions(idstring("tree"));
    manager->save("trees.mu");
    EXPECT_EQ(manager->list("trees.mu"), std::vector<std::string>{"tree"});
    // Loading adds to what is already there, so the old records have to go before the two lists
    // can be compared.
    manager->delete_units(idstring("tree"));
    EXPECT_TRUE(manager->unit_positions(idstring("tree")).empty());
    manager->load("trees.mu", {}, {});
    const std::vector<Vector3> after = manager->unit_positions(idstring("tree"));
    ASSERT_EQ(after.size(), before.size());
    for (size_t i = 0; i < after.size(); ++i)
        ASSERT_TRUE(after[i] == before[i]) << i;
    EXPECT_EQ(manager->pool_spawned_types_loaded(), std::vector<idstring>{idstring("tree")});
}

// The pool is the block's cluster count scaled by the type's percentage and capped at the number
// of records. Files older than the cluster count get a pool of one unit.
TEST_F(MassUnits, PoolsAreSizedByTheClusterCountAndThePercentage)
{
    standard_types();
    const std::vector<Vector3> three = row_of(3, 10.0f);
    struct Case {
        const char *what;
        std::string file;
        float percentage;
        size_t pool;
        bool warned;
    };
    // Version 0 has no header and starts directly with the name; the first five bytes of a block
    // are just "tree" and its zero byte. In "half of it", 3 at 50 % is 1.5 and comes out as 1. In
    // "more than the records", 10 is cut to 3 with a warning.
    const Case cases[] = {
        {"version 0", block("tree", 0, three).substr(0, 5) + u32(3) + records(three), 100.0f, 1, false},
        {"version 2", u32(MassUnitFile::MAGIC) + u32(2) + "tree" + std::string(1, '\0') + u32(3) + records(three),
         100.0f, 1, false},
        {"the cluster count", header() + block("tree", 2, three), 100.0f, 2, false},
        {"half of it", header() + block("tree", 3, three), 50.0f, 1, false},
        {"more than the records", header() + block("tree", 10, three), 100.0f, 3, true},
        {"none", header() + block("tree", 3, three), 0.0f, 0, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        manager->delete_all_units();
        manager->set_frequency(idstring("tree"), c.percentage);
        write_file("pool.mu", c.file);
        testing::ChannelCapture wrn(WRN);
        manager->load("pool.mu", {}, {});
        EXPECT_EQ(manager->idle_units(idstring("tree")), c.pool);
        EXPECT_EQ(wrn.text().find("[MassUnit]") != std::string::npos, c.warned) << wrn.text();
        // Listing reads the names in the file and ignores percentages, so the type is named even
        // at 0 %.
        EXPECT_EQ(manager->list("pool.mu"), std::vector<std::string>{"tree"});
    }
}

// The choice of records must be repeatable, or a level would look different each time it is
// loaded. At 50 % four of the eight records stay, the same four in both rounds.
TEST_F(MassUnits, APercentageKeepsTheSameRecordsOnEveryLoad)
{
    standard_types();
    write_file("eight.mu", header() + block("tree", 1, row_of(8, 100.0f)));
    manager->set_frequency(idstring("tree"), 50.0f);
    for (int load = 1; load <= 2; ++load) {
        SCOPED_TRACE(load);
        // The records of the previous round are removed first, as they would otherwise be counted
        // along with the new ones.
        manager->delete_units(idstring("tree"));
        manager->load("eight.mu", {0, float(load), 0}, {});
        std::vector<float> kept;
        for (const Vector3 &p : manager->unit_positions(idstring("tree"))) {
            kept.push_back(p.x / 100.0f + 1.0f); // records counted from 1
            EXPECT_EQ(p.y, float(load));         // the offset
        }
        EXPECT_EQ(kept, (std::vector<float>{1, 2, 5, 7}));
    }
    manager->clear_frequencies();
    // The default percentage applies to a type without one of its own, so the tree's 50 % has to
    // be cleared before this can take effect.
    manager->set_default_frequency(0.0f);
    manager->delete_units(idstring("tree"));
    manager->load("eight.mu", {}, {});
    EXPECT_TRUE(manager->unit_positions(idstring("tree")).empty());
}

// The saved name is translated first, and everything after that goes by the new name. A name that
// is not a known type is skipped without an error, so a file may mention types that no longer
// exist.
TEST_F(MassUnits, ARenameMapsTheSavedNameBeforePercentagesAndPools)
{
    standard_types();
    write_file("oaks.mu", header() + block("oak", 2, row_of(4, 10.0f)));
    struct Case {
        const char *what;
        bool rename;
        const char *zero_percent; // the type given 0 %
        size_t trees;
        size_t pool;
    };
    const Case cases[] = {
        {"no rename: an unknown type", false, nullptr, 0, 0},
        {"renamed to tree", true, nullptr, 4, 2},
        {"the new name's percentage", true, "tree", 0, 0},
        {"the old name's percentage is not used", true, "oak", 4, 2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        manager->delete_all_units();
        // Percentages outlive a load and the deletion of all units, so each case starts by
        // clearing them.
        manager->clear_frequencies();
        if (c.zero_percent != nullptr)
            manager->set_frequency(idstring(c.zero_percent), 0.0f);
        MassUnitManagerInterface::Renames renames;
        if (c.rename)
            renames[idstring("oak")] = idstring("tree");
        manager->load("oaks.mu", {}, renames);
        EXPECT_EQ(manager->unit_positions(idstring("tree")).size(), c.trees);
        EXPECT_EQ(manager->idle_units(idstring("tree")), c.pool);
    }
}

// The whole file has to be parsed before the first unit is made. Most cases put a sound block in
// front of the damage, so a loader that spawned while reading would leave units or records behind.
TEST_F(MassUnits, ABrokenFileIsRefusedWholeBeforeAnythingIsSpawned)
{
    standard_types();
    const std::string good = block("tree", 1, row_of(2, 10.0f));
    // The cut at 20 bytes keeps the 13 bytes up to the record count and 7 bytes of the first
    // record. The last case has no magic number, so it is read as a name up to the first zero
    // byte; the next four bytes then give a count of over a thousand million with three bytes
    // left.
    const std::string cases[] = {
        header() + good + "tree",                                 // a name without its end
        header() + good + "tree" + std::string(1, '\0') + u32(1), // the record count is missing
        header() + good + block("tree", 1, row_of(3, 10.0f)).substr(0, 20), // fewer records than counted
        header() + "tree" + std::string(1, '\0') + u32(1) + u32(0xFFFFFFFF), // a count beyond the data
        "<world>\n    <load_scene/>\n</world>\n",                // another kind of file: a name without its end
        std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16),         // a count beyond the data
    };
    for (const std::string &file : cases) {
        SCOPED_TRACE(file.size());
        write_file("broken.mu", file);
        try {
            manager->load("broken.mu", {}, {});
            // Reached only when load() returns normally, which is the failure looked for here.
            ADD_FAILURE() << "loaded";
        } catch (const DataError &error) { // the file's fault: a script's call fails, the run goes on
            EXPECT_NE(std::string(error.what()).find("past end of archive"), std::string::npos) << error.what();
            EXPECT_NE(std::string(error.what()).find("broken.mu"), std::string::npos) << error.what();
        }
        // Listing walks through the same blocks and must refuse the same files.
        EXPECT_THROW(manager->list("broken.mu"), DataError);
        EXPECT_EQ(manager->idle_units(idstring("tree")), 0u);
        EXPECT_EQ(world_units(), 0u);
        EXPECT_TRUE(manager->unit_positions(idstring("tree")).empty());
    }
}

// Each block adds its pool units and its records, for thousands of blocks of
// one type as for one.
TEST_F(MassUnits, ManyOneRecordBlocksEachAddAPoolUnitAndARecordInFileOrder)
{
    standard_types();
    // Each block asks for a pool of one and has one record, so nothing is capped, and the sizes of
    // blocks of the same type add up to 20000.
    constexpr size_t BLOCKS = 20000;
    std::string file = header();
    for (size_t i = 0; i < BLOCKS; ++i)
        file += block("tree", 1, {{float(i), 0.0f, 0.0f}});
    write_file("many.mu", file);
    manager->load("many.mu", {}, {});
    EXPECT_EQ(manager->idle_units(idstring("tree")), BLOCKS);
    EXPECT_EQ(world_units(), BLOCKS);
    const std::vector<Vector3> positions = manager->unit_positions(idstring("tree"));
    ASSERT_EQ(positions.size(), BLOCKS);
    for (size_t i = 0; i < BLOCKS; ++i)
        ASSERT_EQ(positions[i].x, float(i)) << i;
}

// cluster_count is static and needs no World, so this is a plain test. It answers how many units
// one viewer can need at once, which is the pool size that save() writes.
TEST(MassUnitClusters, TheLargestGroupAViewerCanHaveWithinTheOutDistance)
{
    const float r = 2000.0f;
    std::vector<Vector3> tight;
    // Gives 100 different places with ten positions on each, across 900 by 360 units. The diagonal
    // is about 970, well within 2000, and positions that coincide still count separately.
    for (int i = 0; i < 1000; ++i)
        tight.push_back({float(i % 10) * 0.05f * r, float(i / 100) * 0.02f * r, 0.0f});
    std::vector<Vector3> two_groups;
    for (int i = 0; i < 600; ++i)
        two_groups.push_back({float(i % 20), float(i / 20), 0.0f});
    // The groups are almost 6000 apart. One viewer reaches 2000 to either side, so it can never
    // have both, and the answer is the larger group and not the sum.
    for (int i = 0; i < 400; ++i)
        two_groups.push_back({3.0f * r + float(i % 20), float(i / 20), 0.0f});
    struct Case {
        const char *what;
        std::vector<Vector3> positions;
        uint32_t count;
    };
    const Case cases[] = {
        {"none", {}, 0},
        {"1000 within 0.3 R", tight, 1000},
        {"two groups 3 R apart", two_groups, 600},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(MassUnitManager::cluster_count(c.positions, r), c.count);
    }
}

// Calls the manager through its Lua class and compares the results as text. It covers argument
// conversion and the optional arguments of load rather than the distance rules.
TEST_F(MassUnits, TheScriptClassReachesTheManager)
{
    standard_types();
    // The cases share one manager and depend on their order. The first adds the only tree record,
    // which later cases count, read and save; the load with an offset makes it 2, and the deletion
    // brings it to 0. The unit spawned while disabled is not a record and does not count.
    const std::pair<const char *, const char *> cases[] = {
        {"return tostring(MassUnitManager:spawn_unit('tree', Vector3(1, 2, 3), Rotation()))", "nil"},
        {"MassUnitManager:set_enabled(false) local u = MassUnitManager:spawn_unit('tree', Vector3(1, 2, 3), "
         "Rotation()) MassUnitManager:set_enabled(true) return u.type_name",
         "Unit"},
        {"return MassUnitManager:spawn_unit('rock', Vector3(), Rotation()):enabled()", "true"},
        {"return MassUnitManager:can_spawn_unit('rock') and not MassUnitManager:can_spawn_unit('crate')", "true"},
        {"return MassUnitManager:enabled()", "true"},
        {"MassUnitManager:set_visibility(false) return MassUnitManager:frozen()", "true"},
        {"MassUnitManager:set_visibility(true) return MassUnitManager:frozen()", "false"},
        {"return #MassUnitManager:unit_positions('tree')", "1"},
        {"return MassUnitManager:unit_positions('tree')[1].z", "3"},
        {"return near(MassUnitManager:unit_rotations('tree')[1]:z())", "0.0000 0.0000 1.0000"},
        {"return MassUnitManager:pool_spawned_types_loaded()[1]", "tree"},
        {"MassUnitManager:save('s.mu') return MassUnitManager:list('s.mu')[1]", "tree"},
        {"MassUnitManager:load('s.mu', Vector3(0, 0, 100), {tree = 'tree'}) return #MassUnitManager:unit_positions('tree')",
         "2"},
        {"MassUnitManager:delete_units('tree') return #MassUnitManager:unit_positions('tree')", "0"},
        {"MassUnitManager:set_frequency('tree', 0) MassUnitManager:load('s.mu') "
         "return #MassUnitManager:unit_positions('tree')",
         "0"},
        {"MassUnitManager:clear_frequencies() MassUnitManager:load('s.mu') "
         "return #MassUnitManager:unit_positions('tree')",
         "1"},
        {"MassUnitManager:set_full_physics_simulation(true) MassUnitManager:freeze(true) "
         "local f = MassUnitManager:frozen() MassUnitManager:freeze(false) return f",
         "true"},
        {"MassUnitManager:jump(Vector3(1, 2, 3)) MassUnitManager:delete_all_units() return "
         "#MassUnitManager:unit_positions('tree')",
         "0"},
    };
    for (const auto &[code, expected] : cases) {
        SCOPED_TRACE(code);
        EXPECT_EQ(run(code), expected);
    }
    Unit *crate = world->spawn_unit(idstring("crate"), {}, IDENTITY);
    // The script gets its reference while the crate is still alive. After the deletion the global
    // remains but refers to a dead unit, which is the argument wanted below.
    crate->push(state());
    lua_setglobal(state(), "crate");
    world->delete_unit(crate);
    run("MassUnitManager:add_external_viewer(crate)");
    EXPECT_EQ(manager->external_viewer_count(), 1u); // an empty entry
    frames(1, Vector3(0, 0, 0));
    EXPECT_EQ(manager->external_viewer_count(), 0u); // the dead unit left at the update
    // A number in place of the position must raise a script error rather than spawn the rock
    // somewhere.
    EXPECT_NE(error_of("MassUnitManager:spawn_unit('rock', 5, Rotation())"), "");
}

} // namespace
} // namespace vko
