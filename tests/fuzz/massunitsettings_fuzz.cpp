// The "mass_unit" entry of the main database's settings, as the mass-unit
// manager reads it when it is made: each child gives one category on one
// level its spawn method and its in and out distances. Any bytes must give
// settings or leave every type with the defaults, never a crash, a hang or
// a huge allocation; with them, a level's records of four types (categories
// of this level and of another, a type of its own distances, a type of no
// category) must load whole, spawn no more units than they have records as a
// camera crosses them, and save and load again as the same records.

#include "scene/massunitfile.h"
#include "scene/massunitmanager.h"
#include "scene/massunitworld.h"

#include "tests/fuzz/quietlog.h"
#include "tests/fuzz/replaycheck.h"
#include "tests/support/databasetesting.h"
#include "tests/support/writablememoryfilesystem.h"
#include "veskox/collections/sparsearray.h"
#include "veskox/config/database.h"
#include "veskox/config/node.h"
#include "veskox/device/renderingenvironment.h"
#include "veskox/files/archive.h"
#include "veskox/files/virtualfilesystem.h"
#include "veskox/scene/camera.h"
#include "world/unit.h"

#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

void check(bool condition)
{
    if (!condition)
        std::abort();
}

// The World's side as the manager sees it, over plain units that only
// keep their place, their switches and their table.
class Units : public vko::MassUnitWorld {
public:
    Units() { publish_instance(); }

    vko::Unit *spawn_unit(vko::idstring type, const vko::Vector3 &position, const vko::GQuat &rotation) override
    {
        Placed &placed = _units.emplace_back();
        placed.unit = std::make_unique<vko::Unit>();
        placed.type = type;
        placed.position = position;
        placed.rotation = rotation;
        return placed.unit.get();
    }
    void delete_unit(vko::Unit &unit) override
    {
        std::erase_if(_units, [&](const Placed &p) { return p.unit.get() == &unit; });
    }
    void preload_unit(vko::idstring) override {}
    vko::WeakPointer<vko::Unit> weak(vko::Unit &unit) override { return vko::WeakPointer<vko::Unit>(&unit); }
    vko::Unit *live(const vko::WeakPointer<vko::Unit> &unit) override { return unit.get(); }
    bool garbage(vko::Unit &) override { return false; }
    vko::idstring name(vko::Unit &unit) override { return of(unit).type; }
    vko::Vector3 position(vko::Unit &unit) override { return of(unit).position; }
    vko::GQuat rotation(vko::Unit &unit) override { return of(unit).rotation; }
    void place(vko::Unit &unit, const vko::Vector3 &position, const vko::GQuat &rotation) override
    {
        of(unit).position = position;
        of(unit).rotation = rotation;
    }
    void set_enabled(vko::Unit &unit, bool enabled) override { of(unit).enabled = enabled; }
    void set_visible(vko::Unit &, bool) override {}
    void set_mass_unit(vko::Unit &) override {}
    vko::SparseArray &table(vko::Unit &unit) override { return unit.sparse_array(); }
    ps3_name_collision::SceneModel *scene_model(vko::Unit &) override { return nullptr; }
    void push_unit(lua_State *, vko::Unit *) override {}
    vko::Unit *unit_argument(lua_State *, int) override { return nullptr; }

    // Units of the type that stand in the world, enabled.
    size_t enabled(vko::idstring type) const
    {
        size_t count = 0;
        for (const Placed &p : _units)
            count += p.type == type && p.enabled;
        return count;
    }
    void clear() { _units.clear(); }

private:
    struct Placed {
        std::unique_ptr<vko::Unit> unit;
        vko::idstring type;
        vko::Vector3 position;
        vko::GQuat rotation;
        bool enabled = true;
    };
    Placed &of(vko::Unit &unit)
    {
        for (Placed &p : _units)
            if (p.unit.get() == &unit)
                return p;
        std::abort();
    }
    std::vector<Placed> _units;
};

// The types of the level and how their <mass> elements name them.
const char *const TYPES[][2] = {
    {"tree", R"(<mass category="forest"/>)"},
    {"rock", R"(<mass category="stone" method="enable"/>)"},
    {"bush", R"(<mass category="forest"><spawn in="300"/></mass>)"},
    {"crate", R"(<mass/>)"},
};
constexpr int RECORDS = 12; // of each type, 400 cm apart along x, a row per type

std::string level_file()
{
    std::vector<vko::MassUnitFile::Block> blocks;
    for (int t = 0; t < 4; ++t) {
        vko::MassUnitFile::Block &block = blocks.emplace_back();
        block.name = TYPES[t][0];
        block.cluster_count = 3;
        for (int i = 0; i < RECORDS; ++i)
            block.records.push_back({vko::Vector3(float(i) * 400.0f, float(t) * 300.0f, 0.0f), vko::GQuat()});
    }
    vko::Archive out("level.mu", new vko::MemoryDataStore(), 0, 0, true);
    vko::MassUnitFile::write(out, blocks);
    std::string bytes(out.size(), '\0');
    out.set_position(0, 0);
    out.checked_read(bytes.data(), static_cast<uint32_t>(bytes.size()));
    return bytes;
}

struct Engine {
    vko::testing::WritableMemoryFileSystem *files = new vko::testing::WritableMemoryFileSystem();
    vko::VirtualFileSystem vfs;
    std::unique_ptr<vko::MainDatabase> database;
    vko::RenderingEnvironment environment{false};
    vko::Camera camera;
    Units units;
    vko::DatabaseEntry settings = vko::testing::letter_entry("settings", "mass_unit", vko::testing::props({}), "xml");

    Engine()
    {
        vfs.set_root(files, true);
        database = std::make_unique<vko::MainDatabase>(false, &vfs, "db");
        vko::testing::read_info_text(*database, "<database/>");
        database->add_entry(settings, false, true);
        files->write("levels/a.mu", level_file());
        environment.current().camera = &camera;
    }

    // A frame with the camera at x.
    void frame(vko::MassUnitManager &manager, float x)
    {
        camera.set_local_position({x, 450.0f, 0.0f});
        camera.update_world_transform();
        manager.collect_camera_viewer();
        manager.update(1.0f / 30.0f);
    }
};

// The four types, as their unit files give them to the manager.
void register_types(vko::MassUnitManager &manager)
{
    for (const auto &[type, element] : TYPES) {
        vko::Node node;
        vko::Node::parse(node, element);
        manager.register_unit_type(vko::idstring(type), node);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    vko::fuzz::quiet_log({&vko::ERR, &vko::WRN, &vko::INF});
    static Engine *engine = new Engine();
    engine->files->write(engine->database->file_path(engine->settings),
                         std::string(reinterpret_cast<const char *>(data), size));
    {
        vko::Node probe;
        try {
            vko::Node::parse(probe, std::string(reinterpret_cast<const char *>(data), size));
        } catch (const std::exception &) {
        }
        if (probe.children().empty())
            vko::fuzz::missed_reader("no settings element to read");
    }
    std::map<std::string, size_t> saved;
    {
        vko::MassUnitManager manager;
        manager.set_level_name("level_a");
        register_types(manager);
        manager.load("levels/a.mu", vko::Vector3(), {});
        for (const auto &[type, element] : TYPES)
            if (manager.unit_type(vko::idstring(type)))
                check(manager.unit_positions(vko::idstring(type)).size() == RECORDS);
        // Across the rows and back.
        for (int step = 0; step <= 24; ++step) {
            engine->frame(manager, float(step < 12 ? step : 24 - step) * 400.0f);
            for (const auto &[type, element] : TYPES)
                check(engine->units.enabled(vko::idstring(type)) <= RECORDS);
        }
        for (const auto &[type, element] : TYPES)
            if (manager.unit_type(vko::idstring(type)))
                saved[type] = manager.unit_positions(vko::idstring(type)).size();
        manager.save("levels/b.mu");
        manager.delete_all_units();
    }
    engine->units.clear();
    {
        vko::MassUnitManager again;
        again.set_level_name("level_a");
        register_types(again);
        again.load("levels/b.mu", vko::Vector3(), {});
        for (const auto &[type, count] : saved)
            if (again.unit_type(vko::idstring(type)).value().method == vko::idstring("pool"))
                check(again.unit_positions(vko::idstring(type)).size() == count);
        again.delete_all_units();
    }
    engine->units.clear();
    return 0;
}
