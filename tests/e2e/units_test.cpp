// The boot program spawns and deletes units in the World through the
// executable, of the types the unit files of the data tree give.

#include "harness.h"
#include "startuptree.h"

#include "tests/support/modelfile.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using vko_e2e::ServerRun;
using vko_e2e::StartupTree;

// Starts the server on trees whose unit files and boot scripts the tests write, and compares the
// printed lines with the expected ones. The scripts cover a plain spawn and delete, units deleted
// from an extension's init while they are being made, and extension updates over three frames. A
// script reports only through its output, so each test first asserts exit code 0 and then reads
// the lines in order.
const char *const PROGRAM = R"(
function init()
    local data = UnitDatabase:unit_data('crate')
    show('crate data', data.type_name, data.type_id, data:model())
    local u = World:spawn_unit('crate', Vector3(10, 20, 30), Rotation())
    show('unit', u.type_name, u.type_id, getmetatable(u) == Unit)
    show('crate', u:name(), u:slot(), u:editor_id())
    show('unknown type', World:spawn_unit('nothing', Vector3(), Rotation()))
    show('empty type', World:spawn_unit('', Vector3(), Rotation()))
    show('methods', type(u.add_body), type(World.delete_unit))
    World:delete_unit(u)
    show('deleted', u:alive())
    World:delete_unit(u)
    show('deleted twice', u:alive())
end
)";

TEST(Units, TheBootProgramSpawnsUnitsOfTheUnitFilesAndDeletesThem)
{
    StartupTree server;
    server.add_application_data();
    // A spawn of 'crate' follows a chain of files: the type name leads to data/units/crate.xml,
    // its model to data/objects/units/props/crate.xml, and the vesko element there to
    // models/crate.vesko. The paths in these writes must be changed together.
    server.tree.write("data/units/crate.xml", R"(<unit model="units\props\crate.xml" slot="3"/>)");
    server.tree.write("data/units/barrel.xml", R"(<unit model="barrel"/>)");
    server.tree.write("data/objects/units/props/crate.xml",
                      R"(<dynamic_object><vesko file="models\crate.vesko" orientation_object="root"/>
                         <object name="root"/></dynamic_object>)");
    server.tree.write("models/crate.vesko", vko::testing::crate_file().bytes());
    server.tree.write(vko_e2e::BOOT_PROGRAM, std::string(vko_e2e::SHOW_ANSWERS) + PROGRAM +
                                                 vko_e2e::QUIT_AFTER_FIRST_FRAME);
    const ServerRun run = server.run(VKO_SERVER_BINARY, {});
    ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
    // The name is the type's name and slot 3 comes from the unit file, while -1 is the editor id
    // of a unit that was never given one. The second delete gets a unit that is already dead and
    // must leave it so without ending the run.
    vko_e2e::expect_in_order(run.out, {
                                          "crate data = UnitData, userdata: 0x62a015fa, units\\props\\crate.xml\n",
                                          "unit = Unit, userdata: 0x1b630b6f, true\n",
                                          "crate = crate, 3, -1\n",
                                          "unknown type = nil\n",
                                          "empty type = nil\n",
                                          "methods = function, function\n",
                                          "deleted = false\n",
                                          "deleted twice = false\n",
                                      });
    const std::string both = run.out + run.err;
    EXPECT_EQ(vko_e2e::count(both, "[World:spawn_unit] Unknown unit type: nothing\n"), 1u) << both;
    // The newline directly after the space keeps this search from also matching the message for
    // 'nothing', so each failed spawn accounts for exactly one line.
    EXPECT_EQ(vko_e2e::count(both, "[World:spawn_unit] Unknown unit type: \n"), 1u) << both;
}

// Inits that delete the unit being made: its own, and the one whose init
// spawned the unit whose init deletes it. Those spawns answer nil, the
// inits after the deleting one never run, and the frames go on.
const char *const DELETING_INIT_PROGRAM = R"(
Gone = {}
function Gone:init() World:delete_unit(self.unit) end
Witness = {}
function Witness:init() witnessed = witnessed + 1 end
Parent = {}
function Parent:init() parent = self.unit child = World:spawn_unit('orphan', Vector3(0, 0, 300), Rotation()) end
Orphan = {}
function Orphan:init() World:delete_unit(parent) end
frame = 0
function init()
    World:load('data/levels/sample.xml')
    witnessed = 0
    local made = 0
    for i = 1, 20 do
        if World:spawn_unit('fragile', Vector3(i * 200, 0, 100), Rotation()) ~= nil then made = made + 1 end
    end
    show('fragile', made, witnessed)
    show('parent', World:spawn_unit('parent', Vector3(0, 0, 100), Rotation()), parent:alive(), child:alive(), witnessed)
    crate = World:spawn_unit('crate', Vector3(0, 500, 100), Rotation())
    show('crate', crate:name(), witnessed)
end
function update()
    frame = frame + 1
    if frame == 3 then
        show('frames', frame, child:alive(), crate:alive())
        Application:quit()
    end
end
function render() end
)";

TEST(Units, AUnitDeletedByAnInitWhileItIsMadeSpawnsAsNil)
{
    StartupTree server;
    server.add_application_data();
    // The order of the extensions matters: Gone stands first, so its init deletes the unit before
    // Witness has its turn. Twenty such spawns must leave both made and witnessed at 0.
    server.tree.write("data/units/fragile.xml", R"(<unit model="units\sample\crate.xml">
        <extension name="gone" class="Gone"/><extension name="witness" class="Witness"/></unit>)");
    // Parent:init stores its own unit and spawns an orphan, whose init then deletes that stored
    // parent. The orphan itself survives, so the script sees nil for the spawn, a dead parent and
    // a live child. Witness comes after Parent here and must not run either, which keeps witnessed
    // at 0.
    server.tree.write("data/units/parent.xml", R"(<unit model="units\sample\crate.xml">
        <extension name="parent" class="Parent"/><extension name="witness" class="Witness"/></unit>)");
    server.tree.write("data/units/orphan.xml",
                      R"(<unit model="units\sample\crate.xml"><extension name="orphan" class="Orphan"/></unit>)");
    // The control case: nothing deletes this unit, so witnessed goes from 0 to 1. Without it the
    // zeros above could also come from a Witness that never runs.
    server.tree.write("data/units/crate.xml",
                      R"(<unit model="units\sample\crate.xml"><extension name="witness" class="Witness"/></unit>)");
    // No quitting snippet is appended, because the script quits by itself in frame 3. The frames
    // before that give anything left over from the deleted units a chance to fail.
    server.tree.write(vko_e2e::BOOT_PROGRAM, std::string(vko_e2e::SHOW_ANSWERS) + DELETING_INIT_PROGRAM);
    const ServerRun run = server.run(VKO_SERVER_BINARY, {});
    ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
    vko_e2e::expect_in_order(run.out, {
                                          "fragile = 0, 0\n",
                                          "parent = nil, false, true, 0\n",
                                          "crate = crate, 1\n",
                                          "frames = 3, true, true\n",
                                      });
}

// An enabled unit whose extension has an update runs it every frame, still
// model or not, inside the World's update or, when the context says so, in
// the late pass after it.
const char *const EXTENSION_PROGRAM = R"(
Ticker = {}
function Ticker:update(unit, t, dt) print('tick ' .. frame .. ' ' .. tostring(unit == crate) .. ' ' .. tostring(dt > 0)) end
frame = 0
function init()
    crate = World:spawn_unit('crate', Vector3(), Rotation())
    crate:set_local_position(Vector3(1, 2, 3))
end
function update() frame = frame + 1 end
function end_update() print('end ' .. frame) if frame == 3 then Application:quit() end end
function render() end
)";

TEST(Units, AnAwakeUnitsExtensionUpdatesOnceAFrameWithOrWithoutTheLatePass)
{
    // Both contexts must give the same lines, since the late pass also comes before end_update.
    // The number in each tick equals the one in the following end line, because the script's
    // update raises frame before the extension runs.
    for (const char *context : {"<context/>", R"(<context><script update_extensions_last="true"/></context>)"}) {
        SCOPED_TRACE(context);
        // A new tree for each context, so nothing one run writes can reach the other.
        StartupTree server(context);
        server.add_application_data();
        server.tree.write("data/units/crate.xml", R"(<unit><extension name="ticker" class="Ticker"/></unit>)");
        server.tree.write(vko_e2e::BOOT_PROGRAM, EXTENSION_PROGRAM);
        const ServerRun run = server.run(VKO_SERVER_BINARY, {});
        ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
        vko_e2e::expect_in_order(run.out, {"tick 1 true true\n", "end 1\n", "tick 2 true true\n", "end 2\n",
                                           "tick 3 true true\n", "end 3\n"});
        // Three frames make three ticks. An extension run both inside the World's update and in
        // the late pass would give six.
        EXPECT_EQ(vko_e2e::count(run.out, "tick"), 3u) << run.out;
    }
}

} // namespace
