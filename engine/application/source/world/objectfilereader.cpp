// The object-file reader: one walk over the root's children, bodies after
// it, then the one-time adjustments of the shared model file. Files are
// data: names are looked up, and a document that cannot be made sense of
// leaves nothing in the caches but a line on ERR. What fails a check of the
// file (a second vesko element, a body element its builder refuses) is a
// DataError naming the file, and caches nothing either.

#include "world/scenemodelloader.h"

#include "physics/bodydatabase.h"
#include "physics/builder.h"
#include "physics/constraint.h"
#include "render/applicationviewport.h"
#include "scene/materialmanager.h"
#include "scene/texturecache.h"
#include "scene/watersampler.h"
#include "settings/context.h"
#include "settings/datapath.h"
#include "veskox/config/database.h"
#include "veskox/config/databaseentry.h"
#include "veskox/device/geometryproducer.h"
#include "veskox/device/renderdeviceresourceinterface.h"
#include "veskox/files/archive.h"
#include "veskox/files/compiledpath.h"
#include "veskox/files/virtualfilesystem.h"
#include "veskox/render/model.h"
#include "veskox/render/modelinstance.h"
#include "veskox/scene/light.h"
#include "veskox/scene/object3d.h"
#include "veskox/scene/renderstatefreezer.h"
#include "veskox/utility/bytesize.h"
#include "veskox/utility/debugstream.h"
#include "veskox/utility/error.h"
#include "veskox/utility/objectnamegroup.h"
#include "veskox/utility/path.h"
#include "world/dynamicobjectdata.h"
#include "world/vkodatabase.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ostream>
#include <stdexcept>

namespace vko {

namespace {

// A document the reader gives up on: the message goes to ERR and nothing
// of the read is kept.
struct ReadFailure {
    // May be empty. read_object_file then returns null without writing a line to ERR, which is how
    // vesko() gives up on an element that lacks a required attribute.
    std::string message;
};

// Level-of-detail steps above this share of the previous step's bytes save
// too little to be worth drawing.
constexpr double BAD_LOD_RATIO = 0.65;
// The same limit as BAD_LOD_RATIO, used only in the text of the warning. Change the two together,
// or the message will name a limit that is not the one applied.
constexpr int BAD_LOD_PERCENT = 65;
// Corners closer to the origin than this are not grown. Growing divides by the corner's distance,
// so the limit also keeps a zero out of that division.
constexpr float UNMOVED_CORNER = 0.0001f;
// The two kinds of ThrowOut record. THROW_AWAY drops the geometry of a rejected level-of-detail
// step, and PREPARE hands a pair of producers to the render device. Both wait in one list until
// throw_out() runs at the end of the read.
constexpr uint32_t THROW_AWAY = 0, PREPARE = 1;

idstring id(const char *name) { return idstring(name); }

// An attribute of type "path": '\' separators, doubled ones collapsed.
std::string path_attribute(const std::string &text)
{
    const bool leading = !text.empty() && (text[0] == '/' || text[0] == '\\');
    return to_native_path(text, false, leading);
}

float length(const Vector3 &v) { return std::sqrt(v.x * v.x + v.y * v.y + v.z * v.z); }

// The first render step's first vertex producer, when it stores geometry.
GeometryProducer *stored_producer(const Model &model)
{
    // A model without render steps, or whose first step has no geometry producer, gives null, as
    // does a producer without stored geometry. Callers may therefore use stored_geometry() of a
    // non-null result without a further check, until throw_out() clears it.
    if (model.atoms().empty() || model.atoms()[0].geometry_producers.empty())
        return nullptr;
    GeometryProducer *producer = model.atoms()[0].geometry_producers[0];
    return producer != nullptr && producer->stored_geometry() != nullptr ? producer : nullptr;
}

} // namespace

// Reads one document, once: the lists it gathers are not reset between reads, so read_object_file
// makes a new reader each time. Handlers run in document order and write into _data, while bodies
// and geometry to drop or prepare are only queued. read() then works through those queues in a
// fixed order. The loader, the data and the root node belong to the caller and must outlive the
// reader.
class ObjectFileReader {
public:
    ObjectFileReader(SceneModelLoader &loader, SceneModelLoader::DynamicObjectData &data, bool prepare, idstring owner)
        : _loader(loader), _data(data), _prepare(prepare), _owner(owner)
    {
    }

    void read(const Node &root, const std::string &cooked_path);

private:
    struct ThrowOut {
        uint32_t kind;
        GeometryProducer *geometry;
        IndexProducer *indices;
        // queue_preparation searches the list with this, so that models sharing the same producers
        // put only one PREPARE record in it. Kind, geometry and indices must all match.
        bool operator==(const ThrowOut &) const = default;
    };
    using Handler = void (ObjectFileReader::*)(const Node &);

    static const std::map<idstring, Handler> &handlers();
    void child(const Node &element);
    void require_model_file(const Node &element) const;

    void vesko(const Node &element);
    void object(const Node &element) { object_like(element, true); }
    void object_like(const Node &element, bool top_level);
    void merge(Object3D &object, ObjectSettings &settings, const Node &element, bool top_level);
    void bounding_volume(Model &model, const Node &element);
    void lod_object(const Node &element);
    bool bad_lod_step(idstring name, int64_t &previous_bytes, int64_t &previous_count);
    void body(const Node &element) { _bodies.push_back(&element); }
    void body_children(const Node &element);
    void cloth(const Node &element);
    void rope(const Node &element);
    void morph_target(const Node &element);
    void constraints(const Node &element);
    void sweepers(const Node &element);
    void light(const Node &element);
    void graphic_group(const Node &element);
    void decal_surfaces(const Node &element);
    void vehicle(const Node &element);
    void animation_set(const Node &element);
    void animation_group(const Node &element);
    void occluder(const Node &element);
    void map(const Node &element);
    void ambient(const Node &element);
    void custom_geometry(const Node &element);
    void water_sampler(const Node &element);
    void effect_surface(const Node &element);
    void effect_spawner(const Node &element);
    // Copies an element the reader does not interpret under object_node. Besides unknown names,
    // effect surfaces and effect spawners that lack a required attribute end up here.
    void keep(const Node &element) { _data.object_node.add_child(element); }

    void read_bodies(const std::string &cooked_path);
    void hide_objects();
    void prepare_models();
    void replace_instanced(Model &model, const ObjectSettings &settings);
    void queue_preparation(const Model &model);
    void throw_out();

    Object3D *find(idstring name) const;

    SceneModelLoader &_loader;
    SceneModelLoader::DynamicObjectData &_data;
    bool _prepare;
    idstring _owner;
    // Null until vesko() has opened the file. Handlers that look up objects call
    // require_model_file() first, and the steps after the walk either do the same or test for
    // null.
    SceneModelLoader::VkoDatabase *_model_file = nullptr;
    // True when the model file was in the loader's cache before this read. The atoms were then
    // reordered and the texture coordinates duplicated by an earlier read, and read() skips
    // prepare_models().
    bool _model_file_was_cached = false;
    std::vector<Object3D *> _objects; // the model file's, in file order
    // Points at the root's own children, not at copies, so the document must stay alive and
    // unchanged until read_bodies() has finished.
    std::vector<const Node *> _bodies;
    std::vector<ThrowOut> _throw_outs;
};

const std::map<idstring, ObjectFileReader::Handler> &ObjectFileReader::handlers()
{
    // Built on the first call and shared by every reader. Several names may lead to one handler:
    // "ghost" is read exactly like "object", and "phantom" exactly like "body". Adding an element
    // type takes a row here; without one, child() passes the element on through keep().
    static const std::map<idstring, Handler> table{
        {id("vesko"), &ObjectFileReader::vesko},
        {id("object"), &ObjectFileReader::object},
        {id("ghost"), &ObjectFileReader::object},
        {id("lod_object"), &ObjectFileReader::lod_object},
        {id("body"), &ObjectFileReader::body},
        {id("phantom"), &ObjectFileReader::body},
        {id("cloth"), &ObjectFileReader::cloth},
        {id("rope"), &ObjectFileReader::rope},
        {id("morph_target"), &ObjectFileReader::morph_target},
        {id("constraints"), &ObjectFileReader::constraints},
        {id("sweepers"), &ObjectFileReader::sweepers},
        {id("light"), &ObjectFileReader::light},
        {id("graphic_group"), &ObjectFileReader::graphic_group},
        {id("decal_surfaces"), &ObjectFileReader::decal_surfaces},
        {id("vehicle"), &ObjectFileReader::vehicle},
        {id("animation_set"), &ObjectFileReader::animation_set},
        {id("animation_group"), &ObjectFileReader::animation_group},
        {id("occluder"), &ObjectFileReader::occluder},
        {id("map"), &ObjectFileReader::map},
        {id("ambient"), &ObjectFileReader::ambient},
        {id("custom_geometry"), &ObjectFileReader::custom_geometry},
        {id("water_sampler"), &ObjectFileReader::water_sampler},
        {id("effect_surface"), &ObjectFileReader::effect_surface},
        {id("effect_spawner"), &ObjectFileReader::effect_spawner},
    };
    return table;
}

void ObjectFileReader::read(const Node &root, const std::string &cooked_path)
{
    // Document order matters. A vesko element must come before any element whose handler calls
    // require_model_file(), and where two elements set the same value on an object, the later one
    // usually wins.
    for (const Node &element : root.children())
        child(element);
    read_bodies(cooked_path); // after the walk: bodies name objects any element may have set up
    // Comes after the bodies because their children can still mark objects as hidden, and before
    // the loop below, so that it acts on the models themselves and not on the instances that may
    // replace them.
    hide_objects();
    if (!_model_file_was_cached) // a model file another object file read is prepared already
        prepare_models();
    if (_model_file != nullptr) {
        // A copy of the list on purpose: replace_instanced() swaps entries in the file's own list
        // while this loop is running.
        const std::vector<PersistentObject *> objects = _model_file->objects->objects();
        for (PersistentObject *object : objects) {
            auto *model = dynamic_cast<Model *>(object);
            if (model == nullptr || model->is_instanced())
                continue;
            // Looked up with find so that a model no element mentioned gets no settings entry
            // merely by being asked about. Such a model goes to queue_preparation(), like one
            // whose settings name no instance_struct.
            const auto settings = _data.object_settings.find(model->name());
            if (settings != _data.object_settings.end() && settings->second.instance_struct != idstring())
                replace_instanced(*model, settings->second);
            else
                queue_preparation(*model);
        }
    }
    // Last, because the loop above still adds PREPARE records, and because dropping geometry
    // earlier would leave stored_producer() without anything to find.
    throw_out();
}

void ObjectFileReader::child(const Node &element)
{
    const auto found = handlers().find(element.name());
    if (found == handlers().end()) // the unit code reads these itself
        keep(element);
    else
        (this->*found->second)(element);
}

// Elements that name objects of the model file need it read first.
void ObjectFileReader::require_model_file(const Node &element) const
{
    if (_model_file == nullptr)
        throw ReadFailure{"[SceneModelLoader] Element " + element.name().s() + " before vesko tag in file " +
                          _data.object_file};
}

Object3D *ObjectFileReader::find(idstring name) const
{
    // Dereferences _model_file without a check, so callers must know that it is set. A name the
    // map lacks and an entry that is not an Object3D both give null, and a dynamic_cast of that
    // null by the caller is null again.
    const auto found = _model_file->object_map.find(name);
    return found != _model_file->object_map.end() ? dynamic_cast<Object3D *>(found->second) : nullptr;
}

void ObjectFileReader::vesko(const Node &element)
{
    if (_model_file != nullptr)
        throw DataError("[SceneModelLoader] Encountered vesko tag more than once for file " + _data.object_file);
    // Both attributes are asked for before the test, so that a file lacking the two has each of
    // them checked in one read instead of stopping at the first.
    const bool has_file = element.require_parameter(id("file"));
    const bool has_orientation = element.require_parameter(id("orientation_object"));
    if (!has_file || !has_orientation)
        throw ReadFailure{};
    _data.model_file = path_attribute(element.parameter_ref(id("file")));
    _data.orientation_object = element.parameter_idstring(id("orientation_object"));
    if (element.has_parameter(id("materials")))
        _data.material_config = idstring(path_attribute(element.parameter_ref(id("materials"))));
    if (element.has_parameter(id("viewports")))
        _data.viewport_mask = WorldViewPort::viewport_mask(element.parameter_ref(id("viewports")));
    // Must be asked before the open on the next line. Afterwards a file that was just loaded could
    // not be told from one that an earlier object file had brought in.
    _model_file_was_cached = _loader.vesko_cache().count(_data.model_file_key()) != 0;
    _model_file = _loader.open_model_file(_data, _prepare, _owner);
    if (_model_file == nullptr)
        throw ReadFailure{"[SceneModelLoader] Unable to load vesko data from " + _data.object_file};
    SceneModelLoader::register_orientation(*_model_file, _data.orientation_object, _data.object_file);
    _data.author_tag = _model_file->author_tag;
    _data.author_text = _model_file->author_text;
    _data.memory_estimate = _model_file->memory_estimate;
    // Lent to the loader for the length of this read only. read_object_file sets it back to null
    // on each way out after the reader has started, including the exceptions.
    _loader._current_object_map = &_model_file->object_map;
    // Keeps only the scene objects of the file. This list, and not the object map, is what name
    // patterns are matched against and what the shape builder receives.
    for (PersistentObject *object : _model_file->objects->objects()) {
        if (auto *node = dynamic_cast<Object3D *>(object))
            _objects.push_back(node);
    }
}

void ObjectFileReader::object_like(const Node &element, bool top_level)
{
    require_model_file(element);
    // The "name" attribute wins, and "object" is read only when name is missing or empty. The
    // result is a pattern, so one element can set up several objects, or none at all without an
    // error.
    idstring pattern = element.parameter_idstring(id("name"));
    if (pattern == idstring())
        pattern = element.parameter_idstring(id("object"));
    std::vector<Object3D *> matches;
    objects_by_pattern(_objects, pattern, matches);
    for (Object3D *match : matches) {
        if (match->name() != idstring()) // a nameless object has no settings entry to keep
            merge(*match, _data.object_settings[match->name()], element, top_level);
    }
}

// Folds one element into the settings an object has gathered so far. Several elements may name the
// same object, so most attributes are stored only when they say something, and silence keeps what
// an earlier element set. Some values go straight into the shared model, where other object files
// using that model file see them as well.
void ObjectFileReader::merge(Object3D &object, ObjectSettings &settings, const Node &element, bool top_level)
{
    auto *model = dynamic_cast<Model *>(&object);
    // Shared by the bool attributes below. Each test takes read_bool's result first, so a true
    // left over from one attribute is not mistaken for the value of the next when that one is
    // absent.
    bool flag = false;
    if (element.read_bool(flag, id("shadow_caster")) && flag) {
        settings.shadow_caster = true; // a later false never clears it
        if (model != nullptr)
            model->flags |= Model::CASTS_SHADOWS;
    }
    if (element.read_bool(flag, id("hidden")) && flag)
        settings.hidden = true;
    if (model != nullptr && element.read_bool(flag, id("has_opacity")) && flag)
        model->flags |= Model::HAS_OPACITY;
    float max_distance = -1.0f;
    element.read_float(max_distance, id("max_distance"));
    if (max_distance != -1.0f) // -1 is "not given": an earlier element's distance stays
        settings.max_distance = max_distance;

    // Each later attribute overrides the earlier ones.
    int32_t min_update = 0, max_update = ObjectSettings::NO_LIMIT, min_draw = 0, max_draw = ObjectSettings::NO_LIMIT;
    int32_t level = 0;
    if (element.read_int(level, id("lod")))
        min_update = max_update = min_draw = max_draw = level;
    // Narrows drawing to level 0 and leaves the update range alone, so the object can go on being
    // updated at levels where it is not drawn.
    if (element.read_bool(flag, id("lod_root")) && flag)
        min_draw = max_draw = 0;
    if (element.read_int(level, id("min_lod")))
        min_update = min_draw = level;
    if (element.read_int(level, id("max_lod")))
        max_update = max_draw = level;
    element.read_int(min_update, id("min_update_lod"));
    element.read_int(max_update, id("max_update_lod"));
    element.read_int(min_draw, id("min_draw_lod"));
    element.read_int(max_draw, id("max_draw_lod"));
    min_draw = std::max(min_draw, min_update); // nothing is drawn that is not updated
    max_draw = std::min(max_draw, max_update);
    // Only bounds that narrow are stored: an element that says nothing leaves the earlier ones.
    const auto store_min = [](int32_t value, int32_t &field) { if (value > 0) field = value; };
    // Here 0 is a real bound, meaning level 0 only, and is stored. NO_LIMIT stands for "not given"
    // and is skipped, so a later element cannot lift an earlier maximum.
    const auto store_max = [](int32_t value, int32_t &field) {
        if (value >= 0 && value < ObjectSettings::NO_LIMIT)
            field = value;
    };
    store_min(min_update, settings.min_update_lod);
    store_max(max_update, settings.max_update_lod);
    store_min(min_draw, settings.min_draw_lod);
    store_max(max_draw, settings.max_draw_lod);

    float fadeout = 0.0f;
    if (element.read_float(fadeout, id("skin_start_fadeout")) && fadeout > 0.0f)
        settings.skin_start_fadeout = fadeout;
    idstring name;
    if (element.read_idstring(name, id("instance_struct")) && name != idstring())
        settings.instance_struct = name;
    name = idstring();
    if (element.read_idstring(name, id("instance_group")) && name != idstring())
        settings.instance_group = name;
    // Overwritten by every element, unlike the values above, so the last element that names the
    // object decides. Children of bodies are read after the walk and therefore have the final
    // word.
    settings.top_level = top_level;
    if (model != nullptr) {
        element.read_float(model->fixed_view_depth, id("force_sort_depth"));
        bounding_volume(*model, element);
    }
}

// The first rule that applies: a volume inherited from another object, an
// explicit box, or the model's own box grown at its corners.
void ObjectFileReader::bounding_volume(Model &model, const Node &element)
{
    // An unknown source name yields null and falls through to the next rule, just as a missing
    // attribute does.
    if (const Object3D *source = find(element.parameter_idstring(id("inherit_bounding_volume")))) {
        model.set_bounding_volume(source->local_bounding_volume());
        return;
    }
    Vector3 box;
    element.read_vector3(box, id("bounding_volume"));
    if (box.x != 0.0f || box.y != 0.0f || box.z != 0.0f) {
        // Starts from the model's current volume so that members not assigned here keep their
        // values. The attribute gives full edge lengths centred on the origin: 2 4 4 becomes min
        // (-1, -2, -2) and max (1, 2, 2), with radius 3.
        BoundingVolume volume = model.bounding_volume;
        volume.max = box * 0.5f;
        volume.min = box * -0.5f;
        volume.radius = std::max(length(volume.min), length(volume.max));
        model.set_bounding_volume(volume);
        return;
    }
    float grow = 0.0f;
    element.read_float(grow, id("increase_bounding_volume"));
    if (grow <= 0.0f)
        return;
    BoundingVolume volume = model.bounding_volume;
    for (Vector3 *corner : {&volume.min, &volume.max}) {
        const float distance = length(*corner);
        // Moves the corner outward along its own direction by half the growth. With grow 2, the
        // corner (3, 4, 0) at distance 5 is scaled by 6/5 to (3.6, 4.8, 0) at distance 6.
        if (distance >= UNMOVED_CORNER) // a corner at the origin has no outward direction
            *corner = *corner * ((distance + grow * 0.5f) / distance);
    }
    volume.radius = std::max(length(volume.min), length(volume.max));
    model.set_bounding_volume(volume);
}

// Builds the list of steps of one level-of-detail object and leaves out those that bad_lod_step()
// rejects. An element with a name seen before adds its steps to the same entry.
void ObjectFileReader::lod_object(const Node &element)
{
    require_model_file(element);
    LodObjectDesc &lod = _data.lod_objects[element.parameter_idstring(id("name"))];
    element.read_idstring(lod.orientation_object, id("orientation_object"));
    int64_t previous_bytes = -1, previous_count = -1;
    idstring previous_good;
    for (const Node &step : element.children()) {
        const idstring name = step.parameter_idstring(id("name"));
        const bool bad = bad_lod_step(name, previous_bytes, previous_count);
        // Runs for rejected steps too, because the code below needs the step's max_distance merged
        // into its settings before it can be handed on.
        object_like(step, false);
        if (!bad) {
            lod.steps.push_back(name);
            if (find(name) != nullptr) // a name of no object takes no reach
                previous_good = name;
            continue;
        }
        ObjectSettings &settings = _data.object_settings[name];
        settings.hidden = true;
        // With instance_struct cleared, read() does not replace the rejected model with an
        // instance.
        settings.instance_struct = settings.instance_group = idstring();
        // The step before takes over the thrown-out step's reach, so nothing pops out of view.
        if (previous_good != idstring())
            _data.object_settings[previous_good].max_distance = settings.max_distance;
    }
}

// Returns true when the step should be left out. The two previous values start at -1 and describe
// the last step that passed, so the caller must hand in the same pair for each step of one object,
// in file order.
bool ObjectFileReader::bad_lod_step(idstring name, int64_t &previous_bytes, int64_t &previous_count)
{
    auto *model = dynamic_cast<Model *>(find(name));
    GeometryProducer *producer = model != nullptr ? stored_producer(*model) : nullptr;
    // Nothing to measure, so the step is kept. The previous values stay as they are, and the next
    // step is compared with the last one that could be measured.
    if (producer == nullptr)
        return false;
    const Geometry &geometry = *producer->stored_geometry();
    // Only the first vertex producer of the first render step is measured. The sum is done in 64
    // bits so that large meshes do not overflow.
    const int64_t bytes = int64_t(geometry.vertex_count()) * geometry.vertex_size();
    const int64_t count = int64_t(model->atoms().size());
    if (bytes == 0) // a step with no geometry draws nothing at its distances
        return true;
    // Judged only against a step with no more render steps: fewer draw calls can be worth the bytes.
    if (previous_bytes > 0 && previous_count >= 0 && count >= previous_count) {
        const double ratio = double(bytes) / double(previous_bytes);
        // After a step of 1000 bytes, one of 700 gives 0.70 and is thrown out, while 650 gives
        // exactly the limit and is kept. A step thrown out does not become the new reference, so
        // the one after it is again compared with the 1000.
        if (ratio > BAD_LOD_RATIO) {
            WRN << "[SceneModelLoader] Throwing out badly optimized LOD step: " << name.s() << " larger than "
                << BAD_LOD_PERCENT << "% (" << std::lround(ratio * 100.0) << "%) of previous LOD. Author tag: "
                << _data.author_tag.s() << std::endl;
            // Only queued here; throw_out() drops the geometry at the end of the read. A step
            // rejected for having no bytes returns earlier and is not queued, as there is nothing
            // to free.
            _throw_outs.push_back({THROW_AWAY, producer, model->atoms()[0].index_producer});
            return true;
        }
    }
    previous_bytes = bytes;
    previous_count = count;
    return false;
}

// Children of bodies and decal surfaces are objects, or the two elements
// that group objects.
void ObjectFileReader::body_children(const Node &element)
{
    for (const Node &child : element.children()) {
        if (child.name() == id("lod_object"))
            lod_object(child);
        else if (child.name() == id("graphic_group"))
            graphic_group(child);
        else
            object_like(child, true);
    }
}

void ObjectFileReader::cloth(const Node &element)
{
    require_model_file(element);
    auto cloth = std::make_unique<ClothDesc>();
    try {
        cloth->read(element, _model_file->object_map);
    } catch (const ErrorWithCStack &error) { // bad content fails this file, never the server
        throw ReadFailure{"[SceneModelLoader] Bad cloth " + element.parameter_idstring(id("name")).s() + " in file " +
                          _data.object_file + ": " + error.what()};
    }
    // Copied out before the move on the next line, which leaves the local pointer null.
    const idstring shown = cloth->mesh_object;
    _data.cloths.push_back(std::move(cloth));
    object_like(element, true);
    // The bare operator[] is there for its side effect: it creates a default entry if the object
    // has none.
    _data.object_settings[shown]; // the object the cloth copies is cloned with the model, mentioned or not
}

void ObjectFileReader::rope(const Node &element)
{
    require_model_file(element);
    auto rope = std::make_unique<RopeDescription>();
    element.read_idstring(rope->name, id("name"));
    element.read_float(rope->texture_period, id("texture_period"));
    element.read_int(rope->subdivision, id("subdivision"));
    element.read_idstring(rope->material, id("material"));
    element.read_idstring(rope->orientation_object, id("orientation_object"));
    const bool has_radius = element.read_float(rope->radius, id("radius"));
    element.read_float(rope->near_lod_distance, id("near_lod_distance"));
    element.read_float(rope->far_lod_distance, id("far_lod_distance"));
    element.read_bool(rope->put_origo_first, id("put_origo_first"));
    // A missing name, an unknown one and an object that is not an Object3D all give null here, and
    // the whole file is then refused, as it is without a radius.
    rope->material_object = find(element.parameter_idstring(id("material_object_name")));
    if (!has_radius || rope->material_object == nullptr)
        throw ReadFailure{"[SceneModelLoader] Bad rope " + rope->name.s() + " in file " + _data.object_file};
    // A preparing read loads the textures now rather than at their first use;
    // a material the configuration lacks (or none) leaves the rope without one.
    MaterialManager *configuration = _model_file->material_configuration;
    if (_prepare && configuration != nullptr && configuration->find(rope->material) != nullptr)
        configuration->prepare_config_textures(rope->material);
    _data.ropes.push_back(std::move(rope));
}

void ObjectFileReader::morph_target(const Node &element)
{
    _data.morph_targets.push_back(std::make_unique<MorphTargetDefinition>());
    _data.morph_targets.back()->read(element);
}

void ObjectFileReader::constraints(const Node &element)
{
    require_model_file(element);
    // A later constraints element replaces the whole set read from an earlier one.
    _data.constraints = std::make_shared<const ConstraintsInit>(ConstraintsInit::from_node(element));
}

// Each child becomes one sweeper. A child without group_name is skipped and the others are still
// read.
void ObjectFileReader::sweepers(const Node &element)
{
    for (const Node &child : element.children()) {
        if (!child.require_parameter(id("group_name")))
            continue;
        auto sweeper = std::make_unique<SweeperDesc>();
        child.read_vector3(sweeper->from_local, id("from_local"));
        child.read_vector3(sweeper->to_local, id("to_local"));
        child.read_float(sweeper->life, id("life"));
        // White stays in place when the attribute is missing or does not start with a hexadecimal
        // number, since sscanf then leaves the variable alone.
        unsigned color = 0xFFFFFF;
        if (child.has_parameter(id("color")))
            std::sscanf(child.parameter_ref(id("color")).c_str(), "%x", &color);
        float alpha = 1.0f, aspect = 1.0f;
        child.read_float(alpha, id("alpha"));
        child.read_float(aspect, id("aspect"));
        // Dividing by the length here makes aspect independent of how long the sweeper is: from
        // (0, 0, 0) to (0, 4, 0) with aspect 2 gives 0.5 per unit of length.
        const float span = length(sweeper->to_local - sweeper->from_local);
        sweeper->aspect_per_length = span > 0.0f ? aspect / span : aspect; // a sweeper of no length keeps it whole
        // Alpha goes into the top byte above the 24 colour bits. Colour FF8000 with alpha 0.5
        // gives 127, or 7F, and so 7FFF8000. The clamp keeps an alpha outside 0 to 1 from spilling
        // over, and the mask drops extra digits of the colour.
        sweeper->color = (color & 0xFFFFFFu) | (uint32_t(int32_t(std::clamp(alpha, 0.0f, 1.0f) * 255.0f)) << 24);
        child.read_bool(sweeper->follow, id("follow"));
        if (child.read_idstring(sweeper->texture, id("texture")) && sweeper->texture != idstring())
            sweeper->image = TextureCache::create_texture(sweeper->texture, true, TextureCache::NORMAL);
        child.read_idstring(sweeper->render_template, id("rendertemplate"));
        child.read_idstring(sweeper->object, id("object"));
        child.read_idstring(sweeper->group, id("group_name"));
        _data.sweepers.push_back(std::move(sweeper));
    }
}

void ObjectFileReader::light(const Node &element)
{
    require_model_file(element);
    if (!element.has_parameter(id("name")) || !element.has_parameter(id("type")))
        return;
    // A name that matches no object, or an object that is not a light, leaves the element without
    // effect and without a message.
    auto *light = dynamic_cast<Light *>(find(element.parameter_idstring(id("name"))));
    if (light == nullptr)
        return;
    const std::string &type = element.parameter_ref(id("type"));
    light->set_properties(type);
    float value = 0.0f;
    if (element.read_float(value, id("far_range")))
        light->set_far_range(value);
    if (element.read_float(value, id("near_range")))
        light->set_near_range(value);
    if (element.read_float(value, id("falloff")))
        light->set_falloff_exponent(value);
    if (element.has_parameter(id("multiplier")))
        light->set_multiplier_attribute(element.parameter_ref(id("multiplier")));
    // An element that does not mention enabled switches the light on, whatever state the model
    // file gave it.
    bool enabled = true;
    element.read_bool(enabled, id("enabled"));
    light->set_enabled(enabled);
    const idstring texture = element.parameter_idstring(id("texture"));
    size_t start = 0;
    // Splits the type at each bar. For "spot|cube_projection" the first round takes "spot" and the
    // second the rest, where find returns npos and ends the loop. It runs after the falloff
    // attribute was applied because the "spot" case tests the resulting exponent; a falloff
    // written out as 1 is also turned into 2.
    for (size_t bar = 0; bar != std::string::npos; start = bar + 1) {
        bar = type.find('|', start);
        const std::string word = type.substr(start, bar == std::string::npos ? std::string::npos : bar - start);
        if (word == "spot" && light->falloff_exponent() == 1.0f) // a spot left at the default falls off squared
            light->set_falloff_exponent(2.0f);
        else if ((word == "cube_projection" || word == "plane_projection") && texture != idstring())
            light->set_projection_texture(_loader.projection_texture(
                texture, _prepare, word == "cube_projection" ? TextureCache::CUBEMAP : TextureCache::NORMAL));
    }
    // Once, at the end, after the type, multiplier and enabled state have been set.
    light->update_final_color();
}

void ObjectFileReader::graphic_group(const Node &element)
{
    require_model_file(element);
    GraphicGroupDesc group;
    element.read_idstring(group.name, id("name"));
    element.read_idstring(group.culling_object, id("culling_object"));
    element.read_bool(group.start_active, id("start_active"));
    for (const Node &member : element.children()) {
        if (member.name() == id("lod_object")) {
            if (member.num_children() > 0) // an empty one names a level-of-detail object set up elsewhere
                lod_object(member);
        } else {
            object_like(member, false);
        }
        const idstring name = member.parameter_idstring(id("name"));
        // Keeps the first mention of a name, so each member appears once and in document order.
        // Empty level-of-detail elements are listed as well, although they were not read above.
        if (std::find(group.members.begin(), group.members.end(), name) == group.members.end())
            group.members.push_back(name);
    }
    _data.graphic_groups.push_back(std::move(group));
}

void ObjectFileReader::decal_surfaces(const Node &element)
{
    require_model_file(element);
    _data.decal_mesh_table = std::make_unique<DecalManager::MeshTable>(_data.model_file);
    _data.decal_mesh_table->fill(element, _model_file->object_map);
    body_children(element);
}

void ObjectFileReader::vehicle(const Node &element)
{
    _data.vehicle = VehicleInfo::create(element); // a later element replaces an earlier one
}

void ObjectFileReader::animation_set(const Node &element)
{
    if (element.require_parameter(id("name")))
        _data.animation_set = element.parameter_idstring(id("name"));
}

void ObjectFileReader::animation_group(const Node &element)
{
    AnimationGroupDesc group;
    element.read_idstring(group.name, id("name"));
    element.read_bool(group.playing, id("playing"));
    // The word "random" is caught before the attribute is read as a number; start_time then keeps
    // its default.
    if (element.parameter_ref(id("start_time")) == "random")
        group.random_start = true;
    else
        element.read_float(group.start_time, id("start_time"));
    for (const Node &member : element.children())
        _data.object_animation_groups[member.parameter_idstring(id("name"))] = group.name; // a later group wins
    _data.animation_groups.push_back(group);
}

void ObjectFileReader::occluder(const Node &element)
{
    object_like(element, true);
    _data.occluders.push_back(element.parameter_idstring(id("name")));
}

void ObjectFileReader::map(const Node &element)
{
    object_like(element, true);
    SearchMapDesc map;
    map.name = element.parameter_idstring(id("name"));
    for (const Node &member : element.children()) {
        // Other kinds of children are passed over here, and none of the children get settings from
        // this element. Only the map object itself does, through object_like().
        if (member.name() == id("object"))
            map.objects.push_back(member.parameter_idstring(id("name")));
    }
    _data.search_maps.push_back(std::move(map));
}

void ObjectFileReader::ambient(const Node &element)
{
    _data.ambient_sounds.push_back({element.parameter_idstring(id("source")), element.parameter_idstring(id("cue")),
                                    element.parameter_idstring(id("bank"))});
}

void ObjectFileReader::custom_geometry(const Node &element)
{
    _data.custom_geometry.push_back({element.parameter_idstring(id("name")), element.parameter_idstring(id("material"))});
}

void ObjectFileReader::water_sampler(const Node &element)
{
    _data.water_samplers.push_back(std::make_unique<WaterSamplerDesc>());
    _data.water_samplers.back()->read(element); // kept whatever its wave model
}

void ObjectFileReader::effect_surface(const Node &element)
{
    const bool named = element.require_parameter(id("name"));
    const bool has_effect = element.require_parameter(id("effect"));
    const bool has_object = element.require_parameter(id("object"));
    if (!named || !has_effect || !has_object)
        return keep(element);
    // The size before the push is the position the new entry will get. When a name comes twice,
    // the index leads to the later entry and the earlier one stays in the list.
    _data.effect_surface_index[element.parameter_idstring(id("name"))] = int32_t(_data.effect_surfaces.size());
    _data.effect_surfaces.push_back(std::make_unique<EffectSurfaceEntry>());
}

void ObjectFileReader::effect_spawner(const Node &element)
{
    if (!element.require_parameter(id("object")))
        return keep(element);
    auto spawner = std::make_unique<effects_tng::EffectSpawnerDesc>();
    spawner->read(element);
    // Taken before the entry is appended, so it is that entry's position.
    _data.effect_spawner_index[element.parameter_idstring(id("name"))] = int32_t(_data.effect_spawners.size());
    _data.effect_spawners.emplace_back(element.parameter_idstring(id("object")), std::move(spawner));
}

// Bodies wait for the whole document; a file read by database name brings
// its cooked meshes, one read by path cooks them at run time.
void ObjectFileReader::read_bodies(const std::string &cooked_path)
{
    if (!_bodies.empty())
        require_model_file(*_bodies.front());
    VirtualFileSystem *files = VirtualFileSystem::instance();
    // Without a cooked path or a file system this is an empty Archive. load_element receives a
    // pointer to it, so it must not be closed before the loop is done.
    Archive cooked = !cooked_path.empty() && files != nullptr ? files->open(data_path(cooked_path), "r", "", 0) : Archive();
    for (const Node *element : _bodies) {
        auto builder = std::make_unique<ShapeBuilder>(_data.model_file);
        try {
            // Each body gets a builder of its own, and the builder is handed to the database only
            // when load_element reports success.
            if (builder->load_element(*element, _objects, &cooked))
                register_body_description(*_data.body_database, std::move(builder));
        } catch (const DataError &) {
            // This handler has to stand before the general one, because handlers are tried in
            // order and the first that fits is taken. Any other error costs only the one body, and
            // the loop goes on with the next.
            throw; // what the element itself says is wrong fails the whole file
        } catch (const ErrorWithCStack &error) {
            ERR << "[SceneModelLoader] Dropped " << element->name().s() << " of " << _data.object_file << ": "
                << error.what() << std::endl;
        }
    }
    cooked.close();
    // Runs over every queued body, including one that was dropped above, so the objects it names
    // still get their settings.
    for (const Node *element : _bodies) // their objects' settings once every body is registered
        body_children(*element);
}

void ObjectFileReader::hide_objects()
{
    if (_model_file == nullptr)
        return;
    // Must live until the end of the function; each set_visibility call below relies on it being
    // in scope.
    ImmediateRenderState immediate; // the shared objects are hidden on the render side at once, not at a flush
    for (const auto &[name, settings] : _data.object_settings) {
        if (auto *renderable = dynamic_cast<RenderableObject3D *>(settings.hidden ? find(name) : nullptr))
            renderable->set_visibility(false);
    }
}

// Once per model file: later object files naming it find it prepared.
void ObjectFileReader::prepare_models()
{
    if (_model_file == nullptr)
        return;
    // Comes before read() looks at the first render step of each model, since reordering the steps
    // can change which one is first.
    for (const auto &[name, object] : _model_file->object_map) {
        if (auto *model = dynamic_cast<Model *>(object)) {
            model->optimize_atom_order();
            model->add_uv_duplications();
        }
    }
}

// The instance stands where the model stood, in the hierarchy, the object
// map and the file's list; the model is kept until the file goes.
void ObjectFileReader::replace_instanced(Model &model, const ObjectSettings &settings)
{
    auto instance = std::make_unique<atombatcher::ModelInstance>(model, settings.instance_struct, settings.instance_group);
    instance->take_place_of(model);
    // The map is keyed by name, and the entry may belong to another object of the same name, so it
    // is changed only if it really points at this model.
    if (const auto entry = _model_file->object_map.find(model.name());
        entry != _model_file->object_map.end() && entry->second == &model)
        entry->second = instance.get();
    // The casts give both arguments the type of the list's elements; std::replace needs the old
    // and the new value to have one common type.
    std::replace(_objects.begin(), _objects.end(), static_cast<Object3D *>(&model),
                 static_cast<Object3D *>(instance.get()));
    _model_file->objects->replace(&model, instance.get());
    // The file's object list holds the instance from here on, so the local owner lets go without
    // deleting it. The model takes the opposite way and passes into replaced_models.
    instance.release();
    _model_file->replaced_models.emplace_back(&model);
}

// Single-step models of the drawn-object prefixes get their device data at
// load time instead of at first draw.
void ObjectFileReader::queue_preparation(const Model &model)
{
    if (object_name_group(model.name().s()) != 1 || model.atoms().empty())
        return;
    const RenderAtomRecord &first = model.atoms()[0];
    if (first.geometry_producers.size() != 1 || first.index_producer == nullptr)
        return;
    GeometryProducer *geometry = stored_producer(model);
    Topology *topology = first.index_producer->stored_topology();
    if (geometry == nullptr || geometry->stored_geometry()->vertex_count() == 0 || topology == nullptr ||
        topology->index_count() == 0)
        return;
    // Only the pointers are kept. The device work is done in throw_out(), so the producers must
    // stay alive until then.
    const ThrowOut record{PREPARE, geometry, first.index_producer};
    if (std::find(_throw_outs.begin(), _throw_outs.end(), record) != _throw_outs.end()) {
        INF << model.name().s() << " already queued for throwing away..." << std::endl;
        return;
    }
    _throw_outs.push_back(record);
}

void ObjectFileReader::throw_out()
{
    RenderDeviceResourceInterface *device = RenderDeviceResourceInterface::instance();
    int64_t saved = 0;
    for (const ThrowOut &record : _throw_outs) {
        if (record.kind == PREPARE) {
            // Without a render device the preparation is skipped. Rejected geometry is still
            // dropped below in that case, and its bytes are still counted.
            if (device != nullptr) {
                device->prepare_geometry_producer(record.geometry);
                device->prepare_index_producer(record.indices);
            }
            continue;
        }
        Geometry *geometry = record.geometry->stored_geometry();
        if (geometry == nullptr)
            continue; // thrown out already, by an earlier record
        // The device copies go first, while the producers still hold the geometry and topology
        // they were made from.
        if (device != nullptr) {
            device->release_geometry_producer(record.geometry);
            device->release_index_producer(record.indices);
        }
        Topology *topology = record.indices != nullptr ? record.indices->stored_topology() : nullptr;
        // Added up before the pointers are cleared below. Indices count as two bytes each: 100
        // vertices of 32 bytes and 300 indices give 3200 + 600 = 3800 bytes.
        saved += int64_t(geometry->vertex_count()) * geometry->vertex_size() +
                 (topology != nullptr ? int64_t(topology->index_count()) * 2 : 0);
        record.geometry->set_geometry(nullptr);
        record.geometry->set_topology(nullptr);
        if (auto *indices = dynamic_cast<TopologyIP *>(record.indices))
            indices->set_topology(nullptr);
    }
    _throw_outs.clear();
    if (saved > 0)
        INF << "[SceneModelLoader] By throwing out bad LOD-steps we saved: " << format_byte_size(saved, 1, 1000000000)
            << std::endl;
}

SceneModelLoader::DynamicObjectData *SceneModelLoader::read_object_file(const std::string &name, bool prepare,
                                                                        idstring owner)
{
    Node root;
    std::string cooked_path, shown;
    // The length test comes first so that size() - 4 cannot wrap around for short names. The
    // comparison is case-sensitive, so "a.XML" is looked up in the database.
    if (name.size() >= 4 && name.compare(name.size() - 4, 4, ".xml") == 0) {
        shown = data_path(Context::current_settings().objects_path + name);
        if (!Node::load_document(root, shown))
            return nullptr;
        if (root.name() != idstring("dynamic_object")) {
            ERR << "[SceneModelLoader] Unknown xml file." << std::endl;
            return nullptr;
        }
    } else {
        const DatabaseEntry *entry = MainDatabase::lookup(idstring("object"), idstring(name));
        if (entry == nullptr || !entry->valid())
            return nullptr;
        shown = data_path(MainDatabase::instance()->file_path(*entry));
        read_data_file(shown, [&] { MainDatabase::instance()->read_node(DatabaseEntry(*entry), root); });
        // Set only on this branch. For an .xml file it stays empty, which tells read_bodies() not
        // to open an archive.
        cooked_path = cooked_file_path(entry->path(), 0);
    }
    auto data = std::make_unique<DynamicObjectData>();
    data->object_file = name;
    data->data_tree_path = shown;
    ObjectFileReader reader(*this, *data, prepare, owner);
    try {
        read_data_file(shown, [&] { reader.read(root, cooked_path); });
    } catch (const ReadFailure &failure) {
        _current_object_map = nullptr;
        if (!failure.message.empty())
            ERR << failure.message << std::endl;
        return nullptr;
    } catch (...) {
        // Other errors travel on to the caller, but the loader must not keep a pointer to the
        // object map of a read that has ended.
        _current_object_map = nullptr;
        throw;
    }
    _current_object_map = nullptr;
    // A name that was read before is replaced. The old entry has to go first, because emplace does
    // not overwrite an existing key.
    if (const auto old = _object_cache.find(name); old != _object_cache.end())
        erase_object_data(old);
    // Counted only now, so a read that failed earlier has not added a reference to the model file.
    if (const auto file = _vesko_cache.find(data->model_file_key()); file != _vesko_cache.end())
        ++file->second->reference_count;
    return _object_cache.emplace(name, std::move(data)).first->second.get();
}

} // namespace vko
