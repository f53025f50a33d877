// The type id and the type name of every script class bound so far: the ids
// are fixed (saved games and scripts read them), so each class joins this
// table when it is bound. It lives in the application layer because that
// layer sees every class, the engine library's and its own.

#include "application.h"
#include "animation/animationmanager.h"
#include "animation/cutscene.h"
#include "animation/displacementmodifier.h"
#include "animation/dynamiclinkmodifier.h"
#include "animation/groupmodifier.h"
#include "animation/ikmodifier.h"
#include "animation/shouldermodifier.h"
#include "animation/standmodifier.h"
#include "animation/statemachine.h"
#include "animation/statemachineinstance.h"
#include "camera/popcontroller.h"
#include "input/controller.h"
#include "input/emptykeyboard.h"
#include "input/emptymouse.h"
#include "input/input.h"
#include "input/inputrecorder.h"
#include "input/virtualcontroller.h"
#include "input/xboxcontroller.h"
#include "loading/loadingenvironment.h"
#include "loading/oldloadingenvironment.h"
#include "navigation/navpoint.h"
#include "navigation/scriptsearch.h"
#include "network/http.h"
#include "network/network.h"
#include "network/savedunits.h"
#include "network/scoreboardmanager.h"
#include "particlesystem/effectmanager.h"
#include "particlesystem/scriptevent.h"
#include "physics/body.h"
#include "physics/clothmanagerquellan.h"
#include "physics/deflectionmanager.h"
#include "physics/slotmask.h"
#include "physics/vehicle.h"
#include "physics/wind.h"
#include "render/brush.h"
#include "render/draw.h"
#include "render/lightmapmanager.h"
#include "render/meshdumper.h"
#include "render/pen.h"
#include "render/silhouettetexturizer.h"
#include "scene/texturecache.h"
#include "scene/level.h"
#include "scene/massunitmanager.h"
#include "scene/save.h"
#include "scene/scriptabletexture.h"
#include "scene/underlay.h"
#include "utility/localizer.h"
#include "utility/scriptopt.h"
#include "utility/scriptutility.h"
#include "world/unitdatabase.h"
#include "world/world.h"

#include "openal/deviceinfo.h"
#include "openal/soundbase.h"
#include "openal/soundinstance.h"
#include "openal/soundobject.h"
#include "qrn/lightfx.h"
#include "qrn/scriptsteamid.h"
#include "qrn/steamgameserverhandler.h"
#include "qrn/steam.h"
#include "utility/systeminfo.h"

#include "tests/support/scripttesting.h"
#include "veskox/config/database.h"
#include "veskox/config/databaseentry.h"
#include "veskox/config/node.h"
#include "veskox/config/scriptfilesystem.h"
#include "veskox/device/globaltexturemanager.h"
#include "veskox/device/rendertemplate.h"
#include "veskox/device/rendertemplatedatabase.h"
#include "veskox/profiling/benchmark.h"
#include "veskox/profiling/profiler.h"
#include "veskox/scene/camera.h"
#include "veskox/scene/object3d.h"
#include "veskox/scene/occlusionmanager.h"
#include "veskox/script/interpreter.h"
#include "veskox/script/scriptclass.h"
#include "veskox/script/scriptcolor.h"
#include "veskox/script/scriptgquat.h"
#include "veskox/script/scriptoobb.h"
#include "veskox/script/scriptpolar.h"
#include "veskox/script/scriptpolygon2d.h"
#include "veskox/script/scriptvalue.h"
#include "veskox/script/scriptvector3.h"
#include "veskox/script/variant.h"
#include "veskox/time/timer.h"
#include "veskox/time/timermanager.h"
#include "veskox/xml/xmlnode.h"

#include "lua.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>

namespace {

// One expected binding: how to put the class into a Lua state and what its global table must then
// say. The fields are filled by position in reference_class and value_class, so their order here
// must match the braces there.
struct ClassRow {
    void (*registration)(lua_State *L);
    // Used both as the global to look up and as the expected type_name. The pointer is kept, not
    // the text, so rows pass string literals.
    const char *name;
    uint32_t type_id;
    // True for rows made by value_class; only those are asked of the type-id factory in the second
    // test.
    bool value;
};

// C cannot be deduced from the arguments, so each row names it. The name is passed separately
// because it may differ from the C++ one: vko::ScriptOOBB is bound as OOBB and qrn::ScriptSteamId
// as SteamId.
template <class C> ClassRow reference_class(const char *name, uint32_t type_id)
{
    // Compiles only if the class has a static register_script_class that takes a lua_State pointer
    // and returns nothing; a class without one fails at build time, not at run time.
    return {&C::register_script_class, name, type_id, false};
}

// For classes whose registration comes from the template value_class_registration instead of a
// member of their own. Entering a value class through reference_class would leave its flag false,
// and the factory test would pass over it.
template <class C> ClassRow value_class(const char *name, uint32_t type_id)
{
    return {&vko::script::value_class_registration<C>, name, type_id, true};
}

// Ids need not be unique among the reference classes: EmptyKeyboard, EmptyMouse and XboxController
// all expect 0xF19538B7, ShoulderModifierInstance and DisplacementModifierInstance both
// 0xB73C26FD. An id alone therefore does not tell which of these classes is meant. The value rows
// at the end each have an id of their own, which the factory needs, since it makes a value from
// nothing but the id.
const ClassRow BOUND_CLASSES[] = {
    reference_class<vko::Application>("Application", 0xE498749F),
    reference_class<vko::ClothManagerQuellan>("ClothManagerQuellan", 0xF8D4734D),
    reference_class<vko::DeflectionManager>("DeflectionManager", 0x2A46F84D),
    reference_class<openal::DeviceInfo>("DeviceInfo", 0x8A74F6C5),
    reference_class<vko::Draw>("Draw", 0x2D03C2D5),
    reference_class<vko::Http>("Http", 0x9D4D43DE),
    reference_class<vko::MeshDumper>("MeshDumper", 0x8FD5760C),
    reference_class<vko::ScoreBoardManager>("ScoreBoardManager", 0xC8C36ACF),
    reference_class<vko::ScriptOpt>("ScriptOpt", 0xFB736D20),
    reference_class<vko::ScriptUtility>("ScriptUtility", 0x70197F45),
    reference_class<vko::SilhouetteTexturizer>("SilhouetteTexturizer", 0x66002C5A),
    reference_class<vko::Wind>("Wind", 0x52258B9E),
    reference_class<ps3_name_collision::Body>("Body", 0x4A666905),
    reference_class<vko::Benchmark>("Benchmark", 0x6D61726B),
    reference_class<vko::Camera>("Camera", 0x46BF31A7),
    reference_class<vko::ChildTimer>("ChildTimer", 0xD2533B05),
    reference_class<vko::Database>("Database", 0xE307DB07),
    reference_class<vko::DatabaseEntry>("DatabaseEntry", 0xBA51A21F),
    reference_class<vko::Node>("Node", 0x6C3A6944),
    reference_class<vko::NullScriptFile>("NullScriptFile", 0x173E0D80),
    reference_class<vko::Object3D>("Object3D", 0x0FFCD100),
    reference_class<vko::ScriptOOBB>("OOBB", 0x9A116143),
    reference_class<vko::Profiler>("Profiler", 0x65B4C742),
    reference_class<vko::ScriptFile>("ScriptFile", 0x5D660A0A),
    reference_class<vko::ScriptFileSystem>("ScriptFileSystem", 0xCBB1A6DC),
    reference_class<vko::ScriptPolygon2D>("ScriptPolygon2D", 0x274B9294),
    reference_class<vko::SystemInfo>("SystemInfo", 0x747DBFF7),
    reference_class<vko::Timer>("Timer", 0xEFB47773),
    reference_class<vko::TimerManager>("TimerManager", 0x733DEFF4),
    reference_class<vko::VariantMap>("VariantMap", 0xCA580303),
    reference_class<vko::XMLNode>("XMLNode", 0x14C37EF0),
    reference_class<vko::Save>("Save", 0xC9CC8CCE),
    reference_class<vko::UnitReference>("UnitReference", 0xD33D5E91),
    reference_class<vko::ScriptableTexture>("ScriptableTexture", 0x9514FBC5),
    reference_class<ps3_name_collision::SceneManager>("SceneManager", 0x944A990D),
    reference_class<vko::Underlay>("Underlay", 0xA086C083),
    reference_class<vko::World>("World", 0xF5A7924E),
    reference_class<vko::OcclusionManager>("OcclusionManager", 0xFBD4CA49),
    reference_class<vko::Pen>("Pen", 0xEF829858),
    reference_class<vko::Input>("Input", 0x324118A6),
    reference_class<vko::InputRecorder>("InputRecorder", 0xBA5379A7),
    reference_class<vko::InputController>("InputController", 0x9BBF3737),
    reference_class<vko::EmptyKeyboard>("EmptyKeyboard", 0xF19538B7),
    reference_class<vko::EmptyMouse>("EmptyMouse", 0xF19538B7),
    reference_class<vko::XboxController>("XboxController", 0xF19538B7),
    reference_class<vko::VirtualController>("VirtualController", 0xAEA6F065),
    reference_class<vko::ScriptSearch>("ScriptSearch", 0xF2FD4145),
    reference_class<vko::SearchMap>("SearchMap", 0xB3566A1B),
    reference_class<vko::SearchMapObject>("SearchMapObject", 0x708ECD0E),
    reference_class<vko::SearchGraph>("SearchGraph", 0x9CDD5D38),
    reference_class<vko::NavGraph>("NavGraph", 0x582AB0AC),
    reference_class<vko::Navpoint>("Navpoint", 0x3BFD0510),
    reference_class<vko::NavpointVector>("NavpointVector", 0x7402AB5A),
    reference_class<vko::Localizer>("Localizer", 0x1D846E00),
    reference_class<vko::UnitDatabase>("UnitDatabase", 0x7279290B),
    reference_class<unit_database::UnitData>("UnitData", 0x62A015FA),
    reference_class<vko::MassUnitManagerInterface>("MassUnitManagerInterface", 0xAD116AFD),
    reference_class<vko::Network>("Network", 0xEEC89088),
    reference_class<vko::LightmapManager>("LightmapManager", 0x5E0154AE),
    reference_class<animation::AnimationManager>("AnimationManager", 0x8636D770),
    reference_class<animation::AnimationSet>("AnimationSet", 0xE1D2D9F9),
    reference_class<animation::ModifierInstance>("ModifierInstance", 0xA0D9D1C3),
    reference_class<animation::GroupModifierInstance>("GroupModifierInstance", 0xEA27BE5F),
    reference_class<animation::ShoulderModifierInstance>("ShoulderModifierInstance", 0xB73C26FD),
    reference_class<animation::DisplacementModifierInstance>("DisplacementModifierInstance", 0xB73C26FD),
    reference_class<animation::DynamicLinkModifierInstance>("DynamicLinkModifierInstance", 0xF15D95F1),
    reference_class<animation::IKModifierInstance>("IKModifierInstance", 0xEA27BE5E),
    reference_class<animation::StandModifierInstance>("StandModifierInstance", 0xDF7223C5),
    reference_class<animation::StateMachine>("StateMachine", 0x18A9AA12),
    reference_class<animation::State>("State", 0xB54552F1),
    reference_class<animation::StateMachineInstance>("StateMachineInstance", 0xD7F5EE61),
    reference_class<vko::TextureCache>("TextureCache", 0xCFB8C84D),
    reference_class<vko::GlobalTextureManager>("GlobalTextureManager", 0x34DD9FE1),
    reference_class<vko::RenderTemplate>("RenderTemplate", 0x4E141A80),
    reference_class<vko::RenderTemplateDatabase>("RenderTemplateDatabase", 0x44FF3E46),
    reference_class<vko::LoadingEnvironment>("LoadingEnvironment", 0x2E27888D),
    reference_class<vko::OldLoadingEnvironment>("OldLoadingEnvironment", 0xA65782C0),
    reference_class<vko::Level>("Level", 0xA0DB49BA),
    reference_class<vko::CutScene>("CutScene", 0x724764AD),
    reference_class<cameratools::SmoothPopController>("SmoothPopController", 0x8E43368B),
    reference_class<cameratools::SmootherPopController>("SmootherPopController", 0x8E43368C),
    reference_class<cameratools::FastSmootherPopController>("FastSmootherPopController", 0x8E43368D),
    reference_class<effects_tng::ScriptEvent>("ScriptEvent", 0x93FF37E4),
    reference_class<effects_tng::EffectManager>("EffectManager", 0x532A7410),
    reference_class<openal::SoundBase>("SoundBase", 0x9D07E0E0),
    reference_class<openal::SoundObject>("SoundObject", 0x90172CED),
    reference_class<openal::Instance>("Instance", 0x1CDA2F08),
    reference_class<openal::SilentInstance>("SilentInstance", 0xF9E09139),
    reference_class<openal::PlayingInstance>("PlayingInstance", 0x8EC52722),
    reference_class<openal::WaveInstance>("WaveInstance", 0x3154BDD9),
    reference_class<openal::SequenceInstance>("SequenceInstance", 0x3D2C635A),
    reference_class<openal::QueueInstance>("QueueInstance", 0xA622A916),
    reference_class<openal::ParametricInstance>("ParametricInstance", 0xE2AD0245),
    reference_class<openal::AmbientInstance>("AmbientInstance", 0xC254C9DD),
    reference_class<qrn::Steam>("Steam", 0x3BFD0511),
    reference_class<qrn::ScriptSteamId>("SteamId", 0x3BFD0518),
    reference_class<qrn::SteamGameServerHandler>("SteamGameServerHandler", 0x3BFD051A),
    reference_class<LightFX>("LightFX", 0x3BFD0711),
    reference_class<vko::Brush>("Brush", 0xA2574442),
    reference_class<vko::VehicleInterface>("VehicleInterface", 0x07654EA0),
    reference_class<vko::Vehicle>("Vehicle", 0xD6AF9C1E),
    value_class<vko::ScriptColor>("Color", 0x9CF6D6B8),
    value_class<vko::ScriptPolar>("Polar", 0xE266CFD6),
    value_class<vko::ScriptGQuat>("Rotation", 0x80A63668),
    value_class<vko::ScriptVector3>("Vector3", 0x02B4DAB5),
    value_class<vko::SlotMask>("SlotMask", 0x362752E8),
    value_class<vko::XMLNodeIterator>("XMLNodeIterator", 0xD69B029D),
};

// Adds nothing to ScriptTest; the class exists because TEST_F takes both its fixture and its suite
// name from it.
class ScriptClassTable : public vko::testing::ScriptTest {};

// Registers every row into one interpreter in table order and reads each class's global table
// straight after its own registration. A failed ASSERT ends the whole test, so rows after it go
// unchecked, while a failed EXPECT lets the loop go on.
TEST_F(ScriptClassTable, EveryBoundClassCarriesTheIdAndNameOfTheTable)
{
    vko::LuaInterpreter interpreter(vko::MAIN_THREAD, false, false, false,
                                    vko::LuaInterpreter::DEFAULT_HEAP_ALLOCATOR);
    lua_State *L = interpreter.state();
    for (const ClassRow &row : BOUND_CLASSES) {
        // All rows fail on the same source lines, so the trace adds the class name to the message.
        SCOPED_TRACE(row.name);
        row.registration(L);
        lua_getglobal(L, row.name);
        // Must stop here on failure: a missing global is nil, and lua_getfield on nil raises a Lua
        // error with no protected call around it to catch it.
        ASSERT_TRUE(lua_istable(L, -1));
        // Leaves the table at -2 and the text at -1, which is why the next lookup reads from -2.
        lua_getfield(L, -1, "type_name");
        // lua_tostring gives null for a value that is neither a string nor a number, and a
        // std::string must not be built from null; "(none)" turns a missing type_name into an
        // ordinary mismatch. Building the std::string also makes the comparison one of characters,
        // not of pointers.
        EXPECT_EQ(std::string(lua_tostring(L, -1) ? lua_tostring(L, -1) : "(none)"), row.name);
        lua_getfield(L, -2, "type_id");
        // The id is kept in Lua as the bits of a pointer, not as a number. For a number
        // lua_touserdata would return null and the id would read as 0, so the type is checked
        // first.
        ASSERT_TRUE(lua_islightuserdata(L, -1));
        // Undoes that: pointer to integer of the same width, then down to 32 bits. With 64-bit
        // pointers the upper half is dropped, so it takes no part in the comparison.
        EXPECT_EQ(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(lua_touserdata(L, -1))), row.type_id);
        // Drops the table, the name and the id. Without it each row would leave three values
        // behind, and the seventh row would pass the 20 free slots that Lua promises without
        // lua_checkstack.
        lua_settop(L, 0);
    }
}

// Streams (saves, levels, peers) may hold values of a class nothing in the
// process has made yet: the type-id factory knows every value class from
// the start. Each test runs in a process of its own, so this one sees the
// factory as the process began.
TEST(ValueTypeFactory, KnowsEveryValueClassFromProcessStart)
{
    // No interpreter is made and no registration called here, so what create_value finds must have
    // been in the factory already.
    for (const ClassRow &row : BOUND_CLASSES) {
        if (!row.value)
            continue;
        SCOPED_TRACE(row.name);
        // Owns the new value, so it is freed at the end of each pass, also when an ASSERT returns
        // early.
        std::unique_ptr<vko::ScriptValueBase> created(vko::script::create_value(row.type_id));
        // Stops before the next line would call through null.
        ASSERT_NE(created, nullptr);
        // Closes the circle from id to value and back: 0x9CF6D6B8 must give an object that itself
        // answers 0x9CF6D6B8, so a value filed under another class's id shows up here.
        EXPECT_EQ(created->type_id(), row.type_id);
    }
}

} // namespace
