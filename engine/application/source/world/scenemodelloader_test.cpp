// The scene-model loader reads object files over model files written by the
// persistent-object fixture writer: the vocabulary, the reader's failures
// and one-time adjustments, model-file loading, and the caches' release and
// purge.

#include "world/scenemodelloader.h"

#include "animation/blendedcontroller.h"
#include "animation/animationblender.h"
#include "animation/scenemodelanimator.h"
#include "physics/physicssettings.h"
#include "scene/scenemodel.h"

#include "physics/collisionmeshdb.h"
#include "physics/constraint.h"
#include "veskox/config/database.h"
#include "veskox/config/databaseentry.h"
#include "veskox/device/rendertemplatedatabase.h"
#include "veskox/render/atombatcher.h"
#include "veskox/render/atombatchermanager.h"
#include "veskox/xml/xmldocument.h"
#include "world/unitdatabase.h"
#include "world/unitfactory.h"
#include "scene/materialconfigurationcache.h"
#include "scene/texturecache.h"
#include "veskox/device/geometry.h"
#include "veskox/device/geometryproducer.h"
#include "veskox/device/renderdevice.h"
#include "veskox/device/renderdeviceresourceinterface.h"
#include "veskox/device/renderingenvironment.h"
#include "veskox/device/texture.h"
#include "veskox/render/material.h"
#include "veskox/render/model.h"
#include "veskox/render/modelinstance.h"
#include "veskox/scene/authortag.h"
#include "veskox/scene/light.h"
#include "veskox/scene/object3d.h"
#include "veskox/utility/bytesize.h"
#include "veskox/utility/debugstream.h"
#include "veskox/utility/error.h"
#include "veskox/vesko.h"
#include "world/dynamicobjectdata.h"
#include "world/vkodatabase.h"

#include "tests/support/animationtree.h"
#include "tests/support/channelcapture.h"
#include "tests/support/databasetesting.h"
#include "tests/support/diskvfs.h"
#include "tests/support/memoryarchive.h"
#include "tests/support/memoryfilesystem.h"
#include "tests/support/modelfile.h"
#include "tests/support/errortext.h"
#include "tests/support/objectfile.h"
#include "tests/support/scenerecords.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <functional>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using namespace vko::testing;
using vko::idstring;
using vko::ObjectSettings;
using Data = vko::SceneModelLoader::DynamicObjectData;

// Logs each geometry producer handed to the device, in call order, and does nothing else with it.
// The stored pointers are only for comparing, so a test can match the whole list and catch a
// producer prepared twice or one that should have been left alone.
struct CountingDevice : vko::NilRenderDevice {
    void prepare_geometry_producer(vko::GeometryProducer *producer) override { prepared.push_back(producer); }
    void release_geometry_producer(vko::GeometryProducer *producer) override { released.push_back(producer); }
    std::vector<vko::GeometryProducer *> prepared, released;
};

// Gives each test a fresh loader over a directory tree that already holds the crate model file.
// Tests write object files into the tree, read them through the loader and inspect either the
// returned data or the objects of the shared model file. The destructor's body runs before the
// members go, so the collision meshes are cleared while the loader still holds its model files.
class Loader : public ::testing::Test {
public:
    Loader() { write_model("models/crate.vesko", crate_file()); }
    ~Loader() override { vko::CollisionMeshDB::clear_for_tests(); }

    // The bytes are taken at the call, so meshes or nodes added to the model file afterwards do
    // not reach the file in the tree.
    void write_model(const std::string &path, const ModelFile &file) const { files.dir.write(path, file.bytes()); }
    // An object file under the objects directory: the vesko element, then the body.
    void write_object(const std::string &name, const std::string &body,
                      const std::string &vesko = R"(<vesko file="models/crate.vesko" orientation_object="root"/>)") const
    {
        // The loader is asked for the name below data/objects, so units/cube.xml here lies at
        // data/objects/units/cube.xml. The vesko element goes first because the reader refuses an
        // object or body element before it; a body that brings its own vesko therefore makes a
        // second one.
        files.dir.write("data/objects/" + name, "<dynamic_object>" + vesko + body + "</dynamic_object>");
    }
    // Goes straight to the read, past the cached-entry check of a preload, so a second call with
    // the same name replaces the entry. The loader keeps ownership of the data; don't use a
    // pointer from an earlier read of that name, or one from before a purge.
    const Data *read(const std::string &name, const std::string &body)
    {
        write_object(name, body);
        return loader.read_object_file(name, false, idstring("crate"));
    }
    // Finds the model file through the data's own key, which covers both file and material
    // configuration. The at call throws when the model file is no longer cached, so call it only
    // while the data is cached too.
    vko::SceneModelLoader::VkoDatabase &model_file(const Data &data)
    {
        return *loader.vesko_cache().at(data.model_file_key());
    }
    // Null means either that the model file has no object of the name or that the object is of
    // another type. Tests rely on the second: an object that became a model instance is found as
    // one only if the map was changed to point at the replacement.
    template <class T> T *object(const Data &data, const char *name)
    {
        const auto &map = model_file(data).object_map;
        const auto found = map.find(idstring(name));
        return found != map.end() ? dynamic_cast<T *>(found->second) : nullptr;
    }

    // The order of these members matters. The loader is declared last and so is destroyed first,
    // and its destructor's purge runs while the files, the device and the environment still exist.
    vko::Vesko root;
    vko::RenderingEnvironment environment{false};
    vko::RenderDeviceResourceInterface resources;
    CountingDevice device;
    DiskVFS files;
    vko::SceneModelLoader loader;
};

// Null tells an object that no element touched from one whose settings merely hold default values;
// the pattern cases depend on that difference.
const ObjectSettings *settings(const Data &data, const char *name)
{
    const auto found = data.object_settings.find(idstring(name));
    return found != data.object_settings.end() ? &found->second : nullptr;
}

// Each row is the body of one object file over the crate model, with a check of what the reader
// made of it. The checks get the fixture as well as the data, because bounding volumes and light
// values end up on the model file's objects and not in the object data.
TEST_F(Loader, TheVocabularyGivesEachElementsSettings)
{
    const struct Case {
        const char *what;
        std::string body;
        std::function<void(const Data &, Loader &)> check;
        // An empty text is a check in itself: the read must then leave the error channel silent.
        const char *err = "";
    } cases[] = {
        {"a prefix pattern selects every object it begins", R"(<object name="g_*" shadow_caster="true"/>)",
         [](const Data &d, Loader &) {
             // The bare g_ is matched too, since nothing needs to follow the prefix. The box gets
             // no entry at all, not an entry with default values.
             for (const char *name : {"g_a", "g_b", "g_"})
                 EXPECT_TRUE(settings(d, name) && settings(d, name)->shadow_caster) << name;
             EXPECT_EQ(settings(d, "box"), nullptr);
         }},
        {"without the asterisk only the object of that name", R"(<ghost name="g_" hidden="true"/>)",
         [](const Data &d, Loader &) {
             // The size of one shows that g_a and g_b were left alone, although both begin with
             // the name given.
             EXPECT_EQ(d.object_settings.size(), 1u);
             EXPECT_TRUE(settings(d, "g_")->hidden);
         }},
        {"the object attribute names when the name is missing", R"(<object object="box" max_distance="40"/>)",
         [](const Data &d, Loader &) { EXPECT_EQ(settings(d, "box")->max_distance, 40.0f); }},
        {"hidden stays set", R"(<object name="box" hidden="true"/><object name="box" hidden="false"/>)",
         [](const Data &d, Loader &) { EXPECT_TRUE(settings(d, "box")->hidden); }},
        {"the draw minimum is raised to the update minimum", R"(<object name="box" lod="2" min_draw_lod="0"/>)",
         [](const Data &d, Loader &) {
             // The element gives only lod 2 and a draw minimum of 0. The single level fills the
             // update range and the draw maximum with 2, and the draw minimum of 0, being below
             // the update minimum, is raised to 2 as well.
             const ObjectSettings &s = *settings(d, "box");
             EXPECT_EQ(std::vector<int32_t>({s.min_update_lod, s.max_update_lod, s.min_draw_lod, s.max_draw_lod}),
                       std::vector<int32_t>({2, 2, 2, 2}));
         }},
        {"a level-of-detail root draws at level 0 only", R"(<object name="box" lod_root="true" max_update_lod="3"/>)",
         [](const Data &d, Loader &) {
             // The update range stays 0 to 3 as the element asks; only the draw range is narrowed,
             // to 0 and 0.
             const ObjectSettings &s = *settings(d, "box");
             EXPECT_EQ(std::vector<int32_t>({s.min_update_lod, s.max_update_lod, s.min_draw_lod, s.max_draw_lod}),
                       std::vector<int32_t>({0, 3, 0, 0}));
         }},
        {"a random start keeps the start time",
         R"(<animation_group name="idle" start_time="random"><member name="box"/></animation_group>)",
         [](const Data &d, Loader &) {
             // The word random is no number: it sets the flag and leaves the start time at 0.
             // Membership is also recorded the other way round, from object to group.
             ASSERT_EQ(d.animation_groups.size(), 1u);
             EXPECT_EQ(d.animation_groups[0].start_time, 0.0f);
             EXPECT_TRUE(d.animation_groups[0].random_start);
             EXPECT_EQ(d.object_animation_groups.at(idstring("box")), idstring("idle"));
         }},
        {"a light naming a non-light is ignored", R"(<light name="marker" type="spot" far_range="5"/>)",
         [](const Data &d, Loader &) { EXPECT_TRUE(d.object_settings.empty()); }},
        {"a sweeper without a group is skipped",
         R"(<sweepers><trail group_name="a" from_local="0 0 0" to_local="0 0 2" aspect="4" alpha="0.5" color="ff0000"/>
            <spark life="2"/><trail group_name="b"/></sweepers>)",
         [](const Data &d, Loader &) {
             // Of the three elements, spark has no group_name, logs the error below and is
             // skipped. The list closes up behind it, so group b sits at index 1 and not 2.
             ASSERT_EQ(d.sweepers.size(), 2u);
             // The aspect is divided by the distance between the two local points: 4 over a length
             // of 2 gives 2.
             EXPECT_EQ(d.sweepers[0]->aspect_per_length, 2.0f);
             // The alpha goes into the top byte, rounded down: 0.5 of 255 is 127.5, stored as
             // 0x7F, in front of the color ff0000.
             EXPECT_EQ(d.sweepers[0]->color, 0x7FFF0000u);
             EXPECT_EQ(d.sweepers[1]->group, idstring("b"));
             // With neither color nor alpha given, a sweeper is opaque white.
             EXPECT_EQ(d.sweepers[1]->color, 0xFFFFFFFFu);
         },
         "[XML] Required parameter group_name is missing from node spark\n"},
        {"an inherited bounding volume", R"(<object name="box" inherit_bounding_volume="marker"/>)",
         [](const Data &d, Loader &l) { EXPECT_EQ(l.object<vko::Model>(d, "box")->bounding_volume.flags, 0u); }},
        {"an explicit box", R"(<object name="box" bounding_volume="2 4 4"/>)",
         [](const Data &d, Loader &l) {
             // The three numbers are full side lengths, centred on the origin: 2 4 4 gives corners
             // at 1, 2 and 2 either way. The radius is the corner's distance from the origin, the
             // root of 1 + 4 + 4, which is 3.
             const vko::BoundingVolume &v = l.object<vko::Model>(d, "box")->bounding_volume;
             EXPECT_EQ(v.min, vko::Vector3(-1, -2, -2));
             EXPECT_EQ(v.max, vko::Vector3(1, 2, 2));
             EXPECT_FLOAT_EQ(v.radius, 3.0f);
             EXPECT_EQ(v.flags, 6u);
         }},
        {"corners moved out by half the increase", R"(<object name="box" increase_bounding_volume="2"/>)",
         [](const Data &d, Loader &l) {
             // The mesh's far corner is 1, 2, 3 from the origin, so its length is the root of 14,
             // about 3.742. An increase of 2 lengthens it by 1, which scales the corner by about
             // 1.267: z goes from 3 to about 3.80, x from -1 to about -1.27, and the radius
             // becomes about 4.742.
             const vko::BoundingVolume &v = l.object<vko::Model>(d, "box")->bounding_volume;
             const float grown = (std::sqrt(14.0f) + 1.0f) / std::sqrt(14.0f);
             EXPECT_FLOAT_EQ(v.max.z, 3.0f * grown);
             EXPECT_FLOAT_EQ(v.min.x, -1.0f * grown);
             EXPECT_FLOAT_EQ(v.radius, std::sqrt(14.0f) + 1.0f);
         }},
        {"a corner at the origin stays",
         R"(<object name="box" bounding_volume="0.00005 0 0"/><object name="box" increase_bounding_volume="2"/>)",
         [](const Data &d, Loader &l) {
             // The first element leaves a corner at 0.000025, too near the origin to give a
             // direction to push along. Scaling it like any other corner would multiply by
             // (0.000025 + 1) / 0.000025 and throw it out to about 1, so the second element must
             // not move it.
             EXPECT_FLOAT_EQ(l.object<vko::Model>(d, "box")->bounding_volume.max.x, 0.000025f);
         }},
        {"a named multiplier comes from the intensity table", R"(<light name="lamp" type="omni" multiplier="sun"/>)",
         [](const Data &d, Loader &l) {
             // A multiplier that is not a number is looked up by name. The specular value of 0
             // shows that the lookup took place, since a plain number leaves it at 1, as the next
             // case expects.
             EXPECT_EQ(l.object<vko::Light>(d, "lamp")->specular_multiplier(), 0.0f) << "the table's entry";
         }},
        {"a number multiplies", R"(<light name="lamp" type="omni" multiplier="2.5" enabled="false"/>)",
         [](const Data &d, Loader &l) {
             const vko::Light &lamp = *l.object<vko::Light>(d, "lamp");
             EXPECT_EQ(lamp.multiplier(), 2.5f);
             EXPECT_EQ(lamp.specular_multiplier(), 1.0f);
             EXPECT_FALSE(lamp.enabled());
         }},
        {"a spot's falloff of 1 becomes 2", R"(<light name="lamp" type="spot" falloff="1.0" far_range="7"/>)",
         [](const Data &d, Loader &l) {
             // A falloff of 1 for a spot is replaced by 2, while the other attributes of the same
             // element, here the far range of 7, are taken as given.
             const vko::Light &lamp = *l.object<vko::Light>(d, "lamp");
             EXPECT_EQ(lamp.kind(), vko::Light::SPOT);
             EXPECT_EQ(lamp.falloff_exponent(), 2.0f);
             EXPECT_EQ(lamp.far_range(), 7.0f);
         }},
        {"graphic-group members once, not top level",
         R"(<graphic_group name="lights" start_active="false"><object name="g_a"/><object name="g_a"/><lod_object name="far"/></graphic_group>)",
         [](const Data &d, Loader &) {
             // Naming g_a twice gives one member, in the place of its first mention, and an
             // lod_object counts as a member beside plain objects. The objects inside the group
             // still get settings of their own, with top_level cleared.
             ASSERT_EQ(d.graphic_groups.size(), 1u);
             EXPECT_EQ(d.graphic_groups[0].members, std::vector<idstring>({idstring("g_a"), idstring("far")}));
             EXPECT_FALSE(d.graphic_groups[0].start_active);
             EXPECT_FALSE(settings(d, "g_a")->top_level);
         }},
        {"effect spawners and surfaces by name, without their object kept",
         R"(<effect_spawner name="smoke" object="box" effect="fx/smoke"/><effect_spawner effect="lost"/>
            <effect_surface name="wet" effect="e" object="box"/>)",
         [](const Data &d, Loader &l) {
             // The second spawner has no object: it logs the error below, adds nothing to the
             // collected effects and is left among the elements the reader keeps. The complete
             // spawner and the surface are taken up and indexed by name, so one kept child
             // remains.
             EXPECT_EQ(d.effect_spawner_index.at(idstring("smoke")), 0);
             EXPECT_EQ(l.loader.collect_spawner_effects(d.object_file), std::set<idstring>({idstring("fx/smoke")}));
             EXPECT_EQ(d.effect_surface_index.at(idstring("wet")), 0);
             ASSERT_EQ(d.object_node.num_children(), 1u);
             EXPECT_EQ(d.object_node.child(0).name(), idstring("effect_spawner"));
         },
         "[XML] Required parameter object is missing from node effect_spawner\n"},
        {"occluders and search maps are object elements too",
         R"(<occluder name="box" hidden="true"/><map name="nav" max_distance="9"><object name="g_a"/><other name="x"/></map>)",
         [](const Data &d, Loader &) {
             // An occluder is recorded in its own list and still has its attributes read as an
             // object's settings, here hidden. A search map collects only its object children, so
             // the element called other adds nothing.
             EXPECT_EQ(d.occluders, std::vector<idstring>({idstring("box")}));
             ASSERT_EQ(d.search_maps.size(), 1u);
             EXPECT_EQ(d.search_maps[0].objects, std::vector<idstring>({idstring("g_a")}));
             EXPECT_TRUE(settings(d, "box")->hidden);
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // The purge is forced, so the crate is loaded afresh for the next row. Without that, the
        // case that grows the bounding volume could start from the explicit box 2 4 4 set just
        // before it, and not from the mesh's own corner 1, 2, 3.
        loader.purge_all({}); // each case changes the model file's objects
        // Made after the purge, so that the text holds only what this row's read logs and can be
        // compared as a whole.
        ChannelCapture err(vko::ERR);
        const Data *data = read("case.xml", c.body);
        ASSERT_NE(data, nullptr) << err.text();
        c.check(*data, *this);
        EXPECT_EQ(err.text(), c.err);
    }
}

// The mask is 1 when the list contains default or when there is no viewports attribute at all. An
// attribute that is present but empty gives 0, the same as a list without default.
TEST_F(Loader, TheViewportListGivesTheMask)
{
    const struct {
        const char *attribute;
        int32_t mask;
    } cases[] = {{R"( viewports="a|default|b")", 1}, {R"( viewports="a|b")", 0}, {"", 1}, {R"( viewports="")", 0}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.attribute);
        // The mask and the attribute's length together give each row its own file, such as
        // viewports124.xml for the first and viewports013.xml for the empty list, so no row meets
        // the cache entry of another.
        const std::string name = std::string("viewports") + std::to_string(c.mask) + std::to_string(strlen(c.attribute)) + ".xml";
        write_object(name, "",
                     std::string(R"(<vesko file="models/crate.vesko" orientation_object="root")") + c.attribute + "/>");
        const Data *data = loader.read_object_file(name, false, idstring());
        ASSERT_NE(data, nullptr);
        EXPECT_EQ(data->viewport_mask, c.mask);
    }
}

// Nothing of a failed read stays in the object cache.
TEST_F(Loader, ReadsThatFailSayWhyAndKeepNothing)
{
    // The rows hold whole documents, because several of them are wrong in the root element or in
    // the order of elements, which the fixture's writer would put right. All of these failures are
    // logged by the preload and do not raise, unlike those of the next test.
    const struct {
        const char *what;
        std::string document;
        const char *err;
    } cases[] = {
        {"a vesko without its orientation object", R"(<dynamic_object><vesko file="models/crate.vesko"/></dynamic_object>)",
         "[XML] Required parameter orientation_object is missing from node vesko\n"
         "[SceneModelLoader]Failed preloading object with filename: bad.xml\n"},
        {"another root", "<unit/>",
         "[SceneModelLoader] Unknown xml file.\n[SceneModelLoader]Failed preloading object with filename: bad.xml\n"},
        {"an object before the vesko",
         R"(<dynamic_object><object name="box"/><vesko file="models/crate.vesko" orientation_object="root"/></dynamic_object>)",
         "[SceneModelLoader] Element object before vesko tag in file bad.xml\n"
         "[SceneModelLoader]Failed preloading object with filename: bad.xml\n"},
        {"a body and no vesko", R"(<dynamic_object><body name="b"><object name="box"/></body></dynamic_object>)",
         "[SceneModelLoader] Element body before vesko tag in file bad.xml\n"
         "[SceneModelLoader]Failed preloading object with filename: bad.xml\n"},
        {"a rope without radius",
         R"(<dynamic_object><vesko file="models/crate.vesko" orientation_object="root"/><rope name="r" material_object_name="box"/></dynamic_object>)",
         "[SceneModelLoader] Bad rope r in file bad.xml\n[SceneModelLoader]Failed preloading object with filename: bad.xml\n"},
        {"a rope naming no object",
         R"(<dynamic_object><vesko file="models/crate.vesko" orientation_object="root"/><rope name="r" radius="2" material_object_name="nothing"/></dynamic_object>)",
         "[SceneModelLoader] Bad rope r in file bad.xml\n[SceneModelLoader]Failed preloading object with filename: bad.xml\n"},
        {"a model file that is not there",
         R"(<dynamic_object><vesko file="models/none.vesko" orientation_object="root"/></dynamic_object>)",
         "[SceneModelLoader] Unable to load vesko data from bad.xml\n"
         "[SceneModelLoader]Failed preloading object with filename: bad.xml\n"},
        {"a model file that does not load",
         R"(<dynamic_object><vesko file="models/broken.vesko" orientation_object="root"/></dynamic_object>)",
         "[SceneModelLoader] Unable to load vesko data from bad.xml\n"
         "[SceneModelLoader]Failed preloading object with filename: bad.xml\n"},
    };
    // The explicit length keeps the zero bytes; without it the string would end after its first
    // byte.
    files.dir.write("models/broken.vesko", std::string("\x05\0\0\0\x01", 5));
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // The same name is rewritten for each row. This works only because a failed read caches
        // nothing: an entry left behind would make the next preload return without reading the new
        // document.
        files.dir.write("data/objects/bad.xml", c.document);
        ChannelCapture err(vko::ERR), wrn(vko::WRN);
        loader.preload("bad.xml", false, idstring());
        // Only the end is compared, since lower layers may log lines of their own first. The last
        // line comes from the preload, after the one that gives the reason.
        EXPECT_TRUE(err.text().ends_with(c.err)) << err.text();
        EXPECT_TRUE(loader.object_cache().empty());
    }
    // The absent model file once more, this time for the warning, which gives the path with a
    // backslash although the object file writes it with a forward slash.
    files.dir.write("data/objects/bad.xml", R"(<dynamic_object><vesko file="models/none.vesko" orientation_object="root"/></dynamic_object>)");
    ChannelCapture wrn(vko::WRN), err(vko::ERR);
    loader.preload("bad.xml", false, idstring());
    EXPECT_EQ(wrn.text(), "[SceneModelLoader]Failed opening vesko file: models\\none.vesko not found. \n");
}

// A file that fails a check of its reader raises a DataError whose text
// names the file by its data-tree path, and caches nothing; so does a body
// element its builder refuses, which no longer drops just that body.
TEST_F(Loader, FilesThatFailTheirChecksRaiseDataErrorsNamingThem)
{
    // Has to outlive the reads in the loop below. Within this test the name hides the helper
    // function settings.
    const vko::PhysicsSettings settings; // what body templates start from
    // The symbol table requires a length below BUFFER_SIZE, so a name of exactly that many
    // characters is the shortest it refuses.
    const std::string too_long(vko::SymbolTable::BUFFER_SIZE, 'n');
    const struct {
        const char *file;
        std::string body;
        std::string error;
    } cases[] = {
        {"twice.xml", R"(<vesko file="models/crate.vesko" orientation_object="root"/>)",
         "data/objects/twice.xml: [SceneModelLoader] Encountered vesko tag more than once for file twice.xml"},
        {"units/cube.xml", R"(<body name="b"><object name="box" collision_type="cube"/></body>)",
         "data/objects/units/cube.xml: [BodyBuilder] Unknown collision_type \"cube\" of object box"},
        {"slippery.xml", R"(<body name="b" friction="inf"><object name="box" collision_type="box"/></body>)",
         "data/objects/slippery.xml: [BodyTemplate] friction=\"inf\" of body b is not a finite number"},
        {"padded.xml", R"(<body name="b"><object name="box" collision_type="box" padding="nan"/></body>)",
         "data/objects/padded.xml: [BodyBuilder] Could not create a valid shape from box in models/crate.vesko"},
        {"long.xml", R"(<object name=")" + too_long + R"("/>)",
         "data/objects/long.xml: collections/symboltable:44 len < BUFFER_SIZE idstring too long"},
    };
    // The part after the path comes from whichever reader found the fault: the loader, the body
    // builder, the body template or even the symbol table. Each arrives as a DataError with the
    // data-tree path in front, so units/cube.xml is reported as data/objects/units/cube.xml.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.file);
        // The writer already puts a vesko element first; the body of twice.xml adds the second one
        // that its check is about.
        write_object(c.file, c.body);
        EXPECT_EQ(message_of<vko::DataError>([&] { loader.preload(c.file, false, idstring()); }), c.error);
        EXPECT_TRUE(loader.object_cache().empty());
    }
}

TEST_F(Loader, UnknownElementsAreKeptInOrderAndRopesAndPartsAreRead)
{
    // The two sound elements stand apart, with known elements between them, so the checks below
    // can show that the known ones are taken out and the rest keep their order.
    const Data *data = read("kept.xml", R"(<sound name="a"/><rope name="r" radius="2" material_object_name="box"/>
        <morph_target base="box"><expression name="smile" object="g_a"/></morph_target>
        <constraints><hinge name="h"/></constraints><sound name="b"/><animation_set name="walk"/>
        <ambient source="box" cue="hum"/><custom_geometry name="c" material="m"/>)");
    ASSERT_NE(data, nullptr);
    ASSERT_EQ(data->object_node.num_children(), 2u);
    EXPECT_EQ(data->object_node.child(1).parameter_ref(idstring("name")), "b");
    // The file is cached, so this returns the node inside the cached data and not a copy or a
    // second read.
    EXPECT_EQ(loader.object_node("kept.xml"), &data->object_node);
    ASSERT_EQ(data->ropes.size(), 1u);
    EXPECT_EQ(data->ropes[0]->radius, 2.0f);
    // The value a rope gets when its element names no texture period.
    EXPECT_EQ(data->ropes[0]->texture_period, 50.0f);
    // The rope's object name is resolved while reading, to a pointer into the shared model file,
    // so the rope's data depends on that model file staying loaded.
    EXPECT_EQ(data->ropes[0]->material_object, object<vko::Object3D>(*data, "box"));
    ASSERT_EQ(data->morph_targets.size(), 1u);
    EXPECT_EQ(data->morph_targets[0]->expressions.size(), 1u);
    ASSERT_NE(data->constraints, nullptr);
    EXPECT_EQ(data->constraints->templates().size(), 1u);
    EXPECT_EQ(loader.animation_set_name("kept.xml"), idstring("walk"));
    EXPECT_EQ(data->ambient_sounds.at(0).cue, idstring("hum"));
    EXPECT_EQ(data->custom_geometry.at(0).material, idstring("m"));
    // The author's tag and text come from the model file and are copied to the object data; the
    // object file says nothing about them.
    EXPECT_EQ(data->author_tag, idstring("ann"));
    EXPECT_EQ(data->author_text, "made by hand");
    EXPECT_NE(message_of<vko::ErrorWithCStack>([&] { loader.animation_set_name("other.xml"); }).find("od"),
              std::string::npos);
}

// A step must be clearly smaller than the last step that was kept. Of 50, 35 and 30 vertices,
// middle has 70% of near, above the limit of 65%, and goes. Then far is measured against near, at
// 60%, and stays; against middle it would have been 86% and gone too.
TEST_F(Loader, BadlyOptimizedLodStepsAreThrownOut)
{
    ModelFile file;
    const uint32_t root = file.node("root");
    for (const auto &[name, vertices] : {std::pair{"near", 50u}, {"middle", 35u}, {"far", 30u}})
        file.mesh({.name = name, .vertices = vertices, .channels = {vko::CT_FLOAT3, vko::CT_FLOAT2}, .parent = root});
    // The warning about a thrown-out step quotes this tag, so that the message leads to whoever
    // made the model.
    file.author("ann", "");
    write_model("models/lod.vesko", file);
    // A step naming no object of the file stays a step but is no object to
    // take a thrown-out step's reach.
    write_object("lod.xml", R"(<lod_object name="crate_lod"><step name="near" max_distance="10"/><step name="missing"/>
        <step name="middle" max_distance="20"/><step name="far"/></lod_object>)",
                 R"(<vesko file="models/lod.vesko" orientation_object="root"/>)");
    ChannelCapture wrn(vko::WRN), inf(vko::INF);
    const Data *data = loader.read_object_file("lod.xml", false, idstring());
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(data->lod_objects.at(idstring("crate_lod")).steps,
              std::vector<idstring>({idstring("near"), idstring("missing"), idstring("far")}));
    EXPECT_EQ(wrn.text(), "[SceneModelLoader] Throwing out badly optimized LOD step: middle larger than 65% (70%) of "
                          "previous LOD. Author tag: ann\n");
    // The saving is middle's geometry: 35 vertices of 20 bytes, 12 for the three floats and 8 for
    // the two, make 700, and its three indices of two bytes add 6.
    EXPECT_NE(inf.text().find("[SceneModelLoader] By throwing out bad LOD-steps we saved: " +
                              vko::format_byte_size(700 + 6, 1, 1000000000) + "\n"),
              std::string::npos)
        << inf.text();
    // Throwing a step out takes more than removing it from the list: the object gets a hidden
    // setting, is made invisible in the model file and loses its stored geometry, while the
    // producer itself remains.
    EXPECT_TRUE(settings(*data, "middle")->hidden);
    // Near was written with 10 and takes over middle's 20, so no gap opens between 10 and 20 where
    // nothing would be drawn. The step called missing stands between the two in the file but has
    // no object to receive the distance.
    EXPECT_EQ(settings(*data, "near")->max_distance, 20.0f) << "the previous good step reaches as far";
    EXPECT_EQ(data->object_settings.count(idstring("missing")), 0u);
    EXPECT_FALSE(object<vko::Model>(*data, "middle")->visibility());
    EXPECT_EQ(object<vko::Model>(*data, "middle")->geometry_producers()[0]->stored_geometry(), nullptr);
}

// The read is told not to prepare, so what reaches the device is decided by the object's name:
// gfx_lamp is prepared and box is not. Comparing the whole list also catches a second preparation
// of the same producer.
TEST_F(Loader, OnlyDrawnObjectPrefixesWithOneProducerArePreparedAtLoad)
{
    ModelFile file;
    const uint32_t root = file.node("root");
    file.mesh({.name = "gfx_lamp", .parent = root});
    file.mesh({.name = "box", .parent = root});
    write_model("models/prefixes.vesko", file);
    write_object("prefixes.xml", "", R"(<vesko file="models/prefixes.vesko" orientation_object="root"/>)");
    const Data *data = loader.read_object_file("prefixes.xml", false, idstring());
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(device.prepared, std::vector<vko::GeometryProducer *>(
                                   {object<vko::Model>(*data, "gfx_lamp")->geometry_producers()[0]}));
}

// The instance stands where the model stood, in the hierarchy, the object
// map and the file's list.
TEST_F(Loader, AnInstanceStructObjectBecomesAModelInstanceInPlace)
{
    // Giving a model an instance_struct makes the reader put a model instance in its place.
    // Whatever can reach the object, be it the parent's children, the object map or the file's
    // object list, must then lead to the instance, or later code would still work on the old
    // model.
    const Data *data = read("instanced.xml", R"(<object name="g_b" instance_struct="S" instance_group="crates"/>)");
    ASSERT_NE(data, nullptr);
    auto *instance = object<vko::atombatcher::ModelInstance>(*data, "g_b");
    ASSERT_NE(instance, nullptr);
    EXPECT_EQ(instance->instance_struct(), idstring("S"));
    EXPECT_EQ(instance->instance_group(), idstring("crates"));
    const vko::Object3D *root_node = object<vko::Object3D>(*data, "root");
    ASSERT_EQ(instance->parent(), root_node);
    // Exactly one entry, together with the child count below, shows a replacement: the instance
    // was not simply added beside the model it stands for.
    EXPECT_EQ(std::count(root_node->children().begin(), root_node->children().end(), instance), 1);
    EXPECT_EQ(root_node->children().size(), 5u) << "the model left";
    const auto &objects = model_file(*data).objects->objects();
    EXPECT_NE(std::find(objects.begin(), objects.end(), instance), objects.end());
    EXPECT_EQ(model_file(*data).replaced_models.size(), 1u);
}

// Two object files that agree on model file and configuration share one loaded model file; another
// configuration of the same file gets its own copy, since a configuration changes the materials of
// the loaded objects. A configuration that cannot be found logs an error but does not stop the
// load.
TEST_F(Loader, ModelFilesAreSharedByFileAndConfiguration)
{
    vko::MaterialConfigurationCache configurations;
    ChannelCapture err(vko::ERR); // the configurations named here have no file
    const auto vesko = [](const char *materials) {
        return std::string(R"(<vesko file="models/crate.vesko" orientation_object="root" materials=")") + materials + "\"/>";
    };
    write_object("red.xml", "", vesko("red"));
    write_object("red_too.xml", "", vesko("red"));
    write_object("blue.xml", "", vesko("blue"));
    for (const char *name : {"red.xml", "red_too.xml"})
        loader.preload(name, false, idstring());
    EXPECT_EQ(loader.vesko_cache().size(), 1u);
    loader.preload("blue.xml", false, idstring());
    EXPECT_EQ(loader.vesko_cache().size(), 2u);
    // Asking for the configuration of a file that is not cached gives an empty name, whereas
    // asking for its animation set raises.
    EXPECT_EQ(loader.material_config("red.xml"), idstring("red"));
    EXPECT_EQ(loader.material_config("unknown.xml"), idstring());
    // The key is the path with backslashes followed directly by the configuration's name, here
    // models\crate.vesko and red.
    EXPECT_EQ(loader.vesko_cache().count("models\\crate.veskored"), 1u);
}

// A vertex takes 12 + 12 + 8 = 32 bytes, so 100 of them make 3200. The first index list and the
// mesh's own indices count six bytes for each of their 50 and 3, giving 300 and 18; the second
// list of 50 gives 104. In all, 3622.
TEST_F(Loader, TheMemoryEstimateCountsVerticesAndIndices)
{
    ModelFile file;
    file.node("root");
    file.mesh({.name = "body", .vertices = 100, .channels = {vko::CT_FLOAT3, vko::CT_FLOAT3, vko::CT_FLOAT2}});
    file.indices(3, 50);
    file.indices(1, 50);
    write_model("models/estimate.vesko", file);
    write_object("estimate.xml", "", R"(<vesko file="models/estimate.vesko" orientation_object="root"/>)");
    const Data *data = loader.read_object_file("estimate.xml", false, idstring());
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(data->memory_estimate, 3200 + 3 * 6 + 300 + 104) << "the mesh's own three indices count too";
}

// Works on a model file put together by hand, whose map merely points at objects on the stack,
// because an object vanishing from a loaded file is easier to stage this way.
TEST_F(Loader, AnOrientationObjectThatVanishedRaises)
{
    vko::SceneModelLoader::VkoDatabase file;
    vko::Object3D root, arm;
    root.set_name(idstring("root"));
    arm.set_name(idstring("arm"));
    file.object_map = {{idstring("root"), &root}, {idstring("arm"), &arm}};
    vko::SceneModelLoader::register_orientation(file, idstring("root"), "a.xml");
    vko::SceneModelLoader::register_orientation(file, idstring("arm"), "b.xml");
    EXPECT_EQ(file.orientation_registrations.at(idstring("arm")), "b.xml");
    // The root was registered first and now goes, while arm stays. The next call asks only for arm
    // and still raises, which shows that a registration checks all earlier ones and not just the
    // object it is given.
    file.object_map.erase(idstring("root"));
    EXPECT_NE(message_of<vko::ErrorWithCStack>([&] {
                  vko::SceneModelLoader::register_orientation(file, idstring("arm"), "c.xml");
              }).find("Unable to find node which existed previously"),
              std::string::npos);
}

// A material configuration can only be applied to an object file that is already cached, hence the
// error raised at the start. The rest shows that neither a second preload nor a second application
// of the same configuration does its work again.
TEST_F(Loader, PreloadReadsOnceAndMaterialConfigurationsApplyOnce)
{
    vko::MaterialConfigurationCache configurations;
    EXPECT_NE(message_of<vko::ErrorWithCStack>([&] { loader.preload_material_config("crate.xml", idstring("paints")); })
                  .find("Need to preload unit before preloading a material config."),
              std::string::npos);
    write_object("crate.xml", "");
    loader.preload("crate.xml", false, idstring());
    const Data *first = loader.object_cache().at("crate.xml").get();
    // The file now holds a second vesko element without any attributes, which a read would reject,
    // so a preload that comes back with the same data did not open it.
    write_object("crate.xml", "<vesko/>");
    loader.preload("crate.xml", false, idstring());
    EXPECT_EQ(loader.object_cache().at("crate.xml").get(), first) << "not read again";

    ChannelCapture err(vko::ERR), inf(vko::INF);
    loader.preload_material_config("crate.xml", idstring("paints"));
    loader.preload_material_config("crate.xml", idstring("paints"));
    // The repeated call is only reported on the info channel. The configuration is held once by
    // the model file and its use count stays at 1, so giving it back once is enough.
    EXPECT_EQ(model_file(*first).held_configurations.size(), 1u);
    EXPECT_EQ(count_of(inf.text(), "Material configuration already preloaded: paints object file: crate.xml\n"), 1u);
    EXPECT_EQ(configurations.configurations().at(idstring("paints")).uses, 1u);
}

TEST_F(Loader, ReleaseKeepsWhatIsInUse)
{
    write_object("a.xml", "");
    write_object("b.xml", "");
    loader.preload("a.xml", false, idstring());
    loader.preload("b.xml", false, idstring());
    // The cache is only exposed as const, so the count is raised by a cast to stand in for a live
    // scene model. It has to be set back to 0 further down, or the last release would leave the
    // entry alone.
    const_cast<Data &>(*loader.object_cache().at("a.xml")).reference_count = 1; // a live scene model
    loader.release("a.xml");
    loader.release("unknown.xml");
    EXPECT_EQ(loader.object_cache().size(), 2u);
    loader.release("b.xml");
    EXPECT_EQ(loader.object_cache().size(), 1u);
    // Both object files name the crate, so releasing b.xml takes one naming away and leaves one.
    EXPECT_EQ(loader.vesko_cache().size(), 1u) << "a.xml still names the model file";
    // Asking for the mesh puts it into the collision mesh cache. Without this the count of 0 at
    // the end would hold even if nothing were ever cleared.
    ASSERT_NE(vko::CollisionMeshDB::mesh_geometry(*object<vko::Model>(*loader.object_cache().at("a.xml"), "box")), nullptr);
    const_cast<Data &>(*loader.object_cache().at("a.xml")).reference_count = 0;
    loader.release("a.xml");
    EXPECT_TRUE(loader.object_cache().empty());
    EXPECT_TRUE(loader.vesko_cache().empty());
    EXPECT_EQ(vko::CollisionMeshDB::cached_count(), 0u) << "the meshes went with their model file";
}

TEST_F(Loader, PurgesKeepTheKeptAndWhatTheyNeed)
{
    write_model("models/other.vesko", crate_file());
    const struct {
        const char *what;
        std::set<std::string> keep;
        bool force;
        bool a_in_use;
        std::set<std::string> objects_left;
        size_t model_files_left;
    } cases[] = {
        {"in use, not forced", {}, false, true, {"a.xml"}, 1},
        {"in use, forced", {}, true, true, {}, 0},
        {"kept, forced", {"b.xml"}, true, false, {"b.xml"}, 1},
        {"either sharer keeps the model file", {"a.xml"}, true, false, {"a.xml"}, 1},
        {"kept and the other file", {"a.xml", "c.xml"}, true, false, {"a.xml", "c.xml"}, 2},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        write_object("a.xml", "");
        write_object("b.xml", "");
        write_object("c.xml", "", R"(<vesko file="models/other.vesko" orientation_object="root"/>)");
        for (const char *name : {"a.xml", "b.xml", "c.xml"})
            loader.preload(name, false, idstring());
        ASSERT_EQ(loader.vesko_cache().size(), 2u);
        // Written in every row, also as 0, so the state of a.xml never depends on the row before.
        const_cast<Data &>(*loader.object_cache().at("a.xml")).reference_count = c.a_in_use ? 1 : 0;
        loader.purge(c.keep, c.force);
        std::set<std::string> left;
        for (const auto &[name, data] : loader.object_cache())
            left.insert(name);
        EXPECT_EQ(left, c.objects_left);
        EXPECT_EQ(loader.vesko_cache().size(), c.model_files_left);
        // This purge is forced, so it also drops an a.xml still marked as in use, and the next
        // row's preloads have to read all three files again.
        loader.purge_all({});
        EXPECT_TRUE(loader.object_cache().empty() && loader.vesko_cache().empty());
    }
}

// The file-access log of these tests: every open, by path.
struct LoggedFiles : MemoryFileSystem {
    std::vector<std::string> opens;
    vko::Archive open(const std::string &path, const std::string &mode, const std::string &text, int number) override
    {
        // Logged before the base class tries to open the file, so a path that turns out not to
        // exist is recorded as well.
        opens.push_back(path);
        return MemoryFileSystem::open(path, mode, text, number);
    }
};

// A data tree in memory behind a main database.
struct DatabaseTree : ::testing::Test {
    // The order of declaration carries the dependencies: the file system is there before the
    // virtual one that takes it as its root, and that one before the main database, which is given
    // its address.
    vko::Vesko root;
    LoggedFiles files;
    vko::VirtualFileSystem vfs;
    vko::MainDatabase main{false, &vfs, ""};
    vko::RenderDeviceResourceInterface resources;
    vko::NilRenderDevice device;

    DatabaseTree()
    {
        vfs.set_root(&files, false);
        read_info_text(main, "<database/>");
        add("model", "crate_model", "models/crate.vesko", crate_file().bytes());
    }
    // Registers the name and stores the bytes under the same path, so a lookup by type and name
    // ends at a file that really exists in memory.
    void add(const char *type, const char *name, const std::string &path, const std::string &bytes)
    {
        main.add_entry(vko::DatabaseEntry(idstring(type), idstring(name), {}, idstring(""), path), false, true);
        files.add(path, bytes);
    }
};

// An object file found by database name brings its cooked meshes from the
// compiled folder; one read by path never opens a cooked file.
TEST_F(DatabaseTree, OnlyDatabaseObjectFilesOpenACookedFile)
{
    // The same document is stored twice, once behind the database name crate and once at its plain
    // path, so any difference in the files opened comes from how the object file was found.
    const std::string document = R"(<dynamic_object><vesko file="crate_model" orientation_object="root"/></dynamic_object>)";
    add("object", "crate", "units/crate.dyn", document);
    files.add("data/objects/units/crate.xml", document);
    // The cooked file's path is the database path with its extension changed, under
    // compiled/win32: units/crate.dyn becomes units/crate.cok. Here it is empty, and the read must
    // succeed all the same.
    files.add("compiled/win32/units/crate.cok", "");
    const struct {
        const char *name;
        std::vector<std::string> cooked;
    } cases[] = {{"units/crate.xml", {}}, {"crate", {"compiled/win32/units/crate.cok"}}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // A new loader for each row starts with empty caches; with a shared one, the second read
        // would find the model file loaded already. The log is cleared afterwards, just before the
        // read it is meant to cover.
        vko::SceneModelLoader loader;
        files.opens.clear();
        ASSERT_NE(loader.read_object_file(c.name, false, idstring()), nullptr);
        std::vector<std::string> cooked;
        std::copy_if(files.opens.begin(), files.opens.end(), std::back_inserter(cooked),
                     [](const std::string &path) { return path.ends_with(".cok"); });
        EXPECT_EQ(cooked, c.cooked) << ::testing::PrintToString(files.opens);
        // A model file named through the database is cached under that name, without path or
        // extension, whichever way the object file itself was found.
        EXPECT_EQ(loader.vesko_cache().count("crate_model"), 1u);
    }
}

// A light's projection texture comes from the texture cache once and is
// held by the loader until it goes.
TEST_F(DatabaseTree, ProjectionTexturesAreHeldOnceByTheLoader)
{
    // Declared before the loader because the loader gives its textures back to this cache when it
    // is destroyed.
    vko::TextureCache textures;
    add("texture", "glow", "textures/glow.dds", "bytes");
    // Two elements set the same texture on the same lamp. The first fetches it from the cache, the
    // second finds it in the loader's own table, and so the cache's count is 1 and not 2.
    files.add("data/objects/lamp.xml", R"(<dynamic_object><vesko file="crate_model" orientation_object="root"/>
        <light name="lamp" type="spot|cube_projection" texture="glow"/>
        <light name="lamp" type="spot|plane_projection" texture="glow"/></dynamic_object>)");
    auto loader = std::make_unique<vko::SceneModelLoader>();
    const Data *data = loader->read_object_file("lamp.xml", false, idstring());
    ASSERT_NE(data, nullptr);
    auto *lamp = dynamic_cast<vko::Light *>(loader->vesko_cache().at("crate_model")->object_map.at(idstring("lamp")));
    ASSERT_NE(lamp->projection_texture(), nullptr);
    EXPECT_EQ(lamp->projection_texture(), textures.cached_texture(idstring("glow")));
    EXPECT_EQ(textures.reference_count(idstring("glow")), 1);
    // Destroys the object data and the model file along with the lamp, so neither data nor lamp
    // may be used past this point; only the cache is asked afterwards.
    loader.reset();
    EXPECT_EQ(textures.reference_count(idstring("glow")), -1) << "given back, and no longer cached";
}

// A sweeper's texture is its own: made from the database's texture as the
// file is read, outside the cache's counts.
TEST_F(DatabaseTree, SweeperTexturesAreMadeForTheirSweepers)
{
    vko::TextureCache textures;
    add("texture", "trail", "textures/trail.dds", "bytes");
    // The three sweepers cover a texture that exists, one that does not and none at all. The
    // second logs an error but stays in the list without an image; the third stays without an
    // image and logs nothing.
    files.add("data/objects/trails.xml", R"(<dynamic_object><vesko file="crate_model" orientation_object="root"/>
        <sweepers><a group_name="g" texture="trail"/><b group_name="g" texture="none"/><c group_name="g"/></sweepers>
        </dynamic_object>)");
    ChannelCapture err(vko::ERR);
    vko::SceneModelLoader loader;
    const Data *data = loader.read_object_file("trails.xml", false, idstring());
    ASSERT_NE(data, nullptr);
    const struct {
        const char *texture; // the sweeper's texture when one is made
    } cases[] = {{"trail"}, {nullptr}, {nullptr}};
    ASSERT_EQ(data->sweepers.size(), std::size(cases));
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(i);
        const vko::SweeperDesc &sweeper = *data->sweepers[i];
        ASSERT_EQ(sweeper.image != nullptr, cases[i].texture != nullptr);
        if (cases[i].texture == nullptr)
            continue;
        ASSERT_NE(dynamic_cast<vko::SimpleTexture *>(sweeper.image->texture.get()), nullptr);
        EXPECT_EQ(sweeper.image->texture->name(), idstring(cases[i].texture));
        // The cache answers -1 for a name it does not hold, so the sweeper's texture was made
        // apart from it and lives and dies with the sweeper.
        EXPECT_EQ(textures.reference_count(idstring(cases[i].texture)), -1) << "not the cache's";
    }
    EXPECT_EQ(err.text(), "[TextureCache] Failed creating texture none\n");
}

// What models are read and built with, over the test character's tree.
struct AnimatedModels {
    // Tests create this before their loader and model, so those are destroyed first, while the
    // device and the animation tree still exist.
    vko::Vesko root;
    vko::RenderingEnvironment environment{false};
    vko::RenderDeviceResourceInterface resources;
    vko::NilRenderDevice device;
    AnimationTree tree;
};

// A preload loads the animation set its object file names, so that the
// first unit finds it in memory; a read alone asks for none.
TEST(LoaderAnimationSets, APreloadLoadsTheObjectFilesAnimationSet)
{
    // After the read, the definition file is overwritten with an empty one before the manager is
    // asked for the set. A set loaded earlier is still found in memory, whereas one not yet loaded
    // is now looked up in a file that defines nothing and comes back null.
    const struct {
        const char *what;
        bool preload;
    } cases[] = {{"preloaded", true}, {"only read", false}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // A new tree for each row; otherwise the set loaded by the preloading row would still be
        // in memory for the row that only reads.
        AnimatedModels models;
        AnimationTree &tree = models.tree;
        tree.add_entry("animation_definition", "soldier", R"(<anim_def><animation_set name="soldier"/></anim_def>)");
        tree.files.dir.write("models/crate.vesko", crate_file().bytes());
        tree.files.dir.write("data/objects/soldier.xml",
                             R"(<dynamic_object><vesko file="models/crate.vesko" orientation_object="root"/>
                                <animation_set name="soldier"/></dynamic_object>)");
        vko::SceneModelLoader loader;
        ChannelCapture err(vko::ERR);
        if (c.preload)
            loader.preload("soldier.xml", false, idstring());
        else
            ASSERT_NE(loader.read_object_file("soldier.xml", false, idstring()), nullptr);
        // What a later lookup would read from now defines nothing.
        tree.files.dir.write(tree.database.file_path(letter_entry("animation_definition", "soldier", props({}), "xml")),
                             "<anim_def/>");
        EXPECT_EQ(tree.manager.animation_set(idstring("soldier")) != nullptr, c.preload);
        EXPECT_EQ(err.text().find("[SceneModelLoader]"), std::string::npos) << err.text();
    }
}

// A model whose object file names a known animation set owns its animator,
// enabled, with blended channels on the objects of the set's bones, those
// the build makes after the animator too (a water sampler); one without a
// set, or with an unknown one, has none.
TEST(LoaderAnimationSets, AModelOfAKnownSetOwnsAnEnabledAnimator)
{
    // An unknown set must not stop the model from being built: it only comes without an animator,
    // just like an object file that names no set.
    const struct {
        const char *what;
        const char *set;
        bool animated;
    } cases[] = {{"human", R"(<animation_set name="human"/>)", true}, {"no set", "", false},
                 {"unknown set", R"(<animation_set name="nope"/>)", false}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        AnimatedModels models;
        AnimationTree &tree = models.tree;
        tree.manager.load_animation_definitions("data/animation/def");
        tree.files.dir.write("models/crate.vesko", crate_file().bytes());
        tree.files.dir.write("data/objects/walker.xml",
                             std::string(R"(<dynamic_object><vesko file="models/crate.vesko" orientation_object="root"/>)") +
                                 R"(<object name="root"/><water_sampler name="spine" water_surface="root"/>)" + c.set +
                                 "</dynamic_object>");
        vko::SceneModelLoader loader;
        ChannelCapture err(vko::ERR);
        // A null physics scene is accepted here because the object file has no bodies; with bodies
        // the call would raise.
        auto model = loader.get_model(nullptr, "walker.xml", {}, vko::GQuat::identity(), idstring("w"), idstring());
        ASSERT_NE(model, nullptr);
        EXPECT_EQ(model->animator() != nullptr, c.animated);
        for (const char *bone : {"root", "spine"}) {
            SCOPED_TRACE(bone);
            // Both bones are checked against the same flag, so an unanimated model must not carry
            // a blended channel either. The spine is the water sampler's object, which the build
            // makes late, and so it tests that channels are also given to objects added after the
            // animator.
            const vko::Controller *channel = model->object(idstring(bone))->controller(0);
            EXPECT_EQ(channel != nullptr && channel->is_kind_of(animation::BlendedVector3Controller::TYPE_ID),
                      c.animated);
        }
        if (c.animated) {
            EXPECT_TRUE(model->animator()->enabled());
        }
        model.reset();
    }
}

// The animator is rooted at the placement itself, not at the placement
// with the orientation object's offset undone: here the orientation object
// stands 100 above the root, which the build moves 100 down.
TEST(LoaderAnimationSets, TheAnimatorIsRootedAtThePlacement)
{
    // The orientation object is what has to land on the placement, so the root is moved by its
    // offset. The animator must not inherit that shift, or its root would be 100 too low.
    AnimatedModels models;
    AnimationTree &tree = models.tree;
    tree.manager.load_animation_definitions("data/animation/def");
    vko::testing::ModelFile file;
    const uint32_t root = file.node("root");
    file.node("hips", root, {0, 0, 100});
    tree.files.dir.write("models/walker.vesko", file.bytes());
    tree.files.dir.write("data/objects/walker.xml", R"(<dynamic_object>
        <vesko file="models/walker.vesko" orientation_object="hips"/>
        <object name="root"/><object name="hips"/><animation_set name="human"/></dynamic_object>)");
    vko::SceneModelLoader loader;
    const vko::Vector3 at(100, 20, 0);
    // A turn of half a radian about the z axis. The offset of hips lies along z as well, so the
    // turn does not change it and the root is expected at z = 0 - 100.
    const vko::GQuat turned(0.0f, 0.0f, std::sin(0.25f), std::cos(0.25f));
    auto model = loader.get_model(nullptr, "walker.xml", at, turned, idstring("w"), idstring());
    ASSERT_NE(model, nullptr);
    ASSERT_NE(model->animator(), nullptr);
    // Confirms that the offset was really applied to the objects. Without it the comparison below
    // would pass even if the animator were rooted at the shifted matrix, as the two would be
    // equal.
    EXPECT_NEAR(model->object(idstring("root"))->world_matrix().translation().z, -100.0f, 1e-3f) << "placed";
    vko::Matrix4 placement;
    placement.set_rotation_translation(turned, at);
    const vko::Matrix4 &rooted = model->animator()->blender().root_transform();
    for (int row = 0; row < 4; ++row)
        for (int column = 0; column < 4; ++column)
            EXPECT_NEAR(rooted.m[row][column], placement.m[row][column], 1e-5f) << row << " " << column;
    model.reset();
}

// Reads in binary so that line ends come through unchanged. A file that cannot be opened gives an
// empty string and no error.
std::string file_text(const std::filesystem::path &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The World's unload: the loader keeps the preloaded files, the atom
// batchers keep only the meshes of the model files left.
TEST_F(Loader, AfterTheUnloadNoBatcherOfAPurgedModelFileIsLeft)
{
    // The render templates are copied to the top of the test's tree under their bare file names,
    // where the load of techniques.xml below looks for them.
    for (const auto &entry : std::filesystem::directory_iterator(std::string(VKO_TEST_DATA_DIR) + "/rendertemplates"))
        files.dir.write(entry.path().filename().string(), file_text(entry.path()));
    root.render_template_database().load_config(idstring("techniques.xml"), 1);
    vko::atombatcher::AtomBatcherManager batchers{""};
    vko::XMLDocument structs;
    vko::Archive in = file_archive(R"(<instance_structs><instance_struct name="S" instances_per_batch="4"/></instance_structs>)",
                                   "structs.xml");
    structs.parse(in);
    batchers.read_structs(structs);
    write_model("models/other.vesko", crate_file());
    const std::string instanced = R"(<object name="g_a" instance_struct="S"/>)";
    write_object("kept.xml", instanced);
    write_object("dropped.xml", instanced, R"(<vesko file="models/other.vesko" orientation_object="root"/>)");
    files.dir.write("data/units/kept.xml", R"(<unit model="kept.xml"/>)");
    files.dir.write("data/units/dropped.xml", R"(<unit model="dropped.xml"/>)");
    vko::UnitDatabase types;
    types.load("\\data\\units\\");
    // The factory owns a loader of its own. From here on the fixture's loader plays no part, and
    // the caches are reached through the factory.
    vko::UnitFactory factory;
    for (const char *type : {"kept", "dropped"})
        factory.preload(idstring(type));
    ASSERT_EQ(factory.loader().vesko_cache().size(), 2u);
    // Stands in for building a scene model, in the order the steps need: the materials get a
    // template name, the instance resolves the templates from those names, and only then can the
    // atoms be built that create the batchers.
    for (const auto &[key, file] : factory.loader().vesko_cache()) {
        for (vko::PersistentObject *object : file->objects->objects()) {
            if (auto *material = dynamic_cast<vko::Material *>(object))
                material->set_render_template_name(idstring("VertexColor"));
        }
        auto *instance = dynamic_cast<vko::atombatcher::ModelInstance *>(file->object_map.at(idstring("g_a")));
        ASSERT_NE(instance, nullptr);
        instance->resolve_render_templates();
        instance->build_technique_atoms(); // what a scene model's build does
    }
    // At least one batcher for each of the two model files, so that the purge has something to
    // take away.
    ASSERT_GE(batchers.batchers().size(), 2u);
    // Taken before the release, as the set of databases whose batchers may remain. It is only
    // compared by address afterwards.
    const std::set<vko::ObjectDatabase *> kept = factory.loader().collect_model_databases({"kept.xml"});
    ASSERT_EQ(kept.size(), 1u);
    // The release only concerns the dropped type; it is the purge after it that has to bring the
    // batchers in line with the model files still loaded.
    factory.release(idstring("dropped"));
    factory.purge_unloaded();
    EXPECT_EQ(factory.loader().object_cache().size(), 1u);
    // Without this the loop below would also pass if the purge had thrown out every batcher,
    // including those of the file that was kept.
    ASSERT_FALSE(batchers.batchers().empty());
    for (const auto &[key, batcher] : batchers.batchers())
        EXPECT_EQ(kept.count(key.database), 1u);
}

} // namespace
