/*
 * Turns a cloth's node into a physics description with a cooked mesh, and makes cloths from it.
 * read takes attributes, children and mesh in that order: cooking needs the tearable flag, and
 * sorting vertices by colour needs the groups. The mesh is a model's own triangles or a generated
 * grid; both ways fill positions in metres, with their indices, and end in cook. After that
 * create_cloth sets the valid bounds and builds the cloth, and apply_attachments pins it to bodies
 * or places. The description owns the cooked mesh and releases it.
 */
#include "physics/clothdesc.h"

#include "physics/body.h"
#include "physics/bodyowner.h"
#include "physics/cloth.h"
#include "physics/physics.h"
#include "platform/physx/mesh.h"
#include "veskox/config/node.h"
#include "veskox/device/geometryaccessor.h"
#include "veskox/device/geometryproducer.h"
#include "veskox/device/renderdeviceresourceinterface.h"
#include "veskox/device/vertexstream.h"
#include "veskox/render/model.h"
#include "veskox/scene/boundingvolume.h"
#include "veskox/utility/autoptr.h"
#include "veskox/utility/error.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

namespace vko {

namespace {

// The checks of the model mesh report these, as handlers expect them.
const char *const SOURCE = "physics/cloth";
constexpr int NO_ACCESS_LINE = 105;
constexpr int NOT_TRIANGLES_LINE = 108;
constexpr uint32_t TRIANGLE_LIST = 3;
// Files and models measure in centimetres, the physics in metres; every length crosses over by
// this factor exactly once.
constexpr float CM = 0.01f;

// Own classes 0 and 7, colliding with class 0; explicit ones are class 7 alone.
constexpr px::GroupsMask GROUPS_MASK{129, 0, 1, 0};
// 129 is 128 + 1, the bits of classes 7 and 0, while 128 is the bit of class 7 alone. The third
// word goes from 1 to 0 as well, so no class is left to collide with.
constexpr px::GroupsMask EXPLICIT_GROUPS_MASK{128, 0, 0, 0};

idstring id(const char *name) { return idstring(name); }

px::Vec3 metres(const Vector3 &cm) { return {cm.x * CM, cm.y * CM, cm.z * CM}; }

// Always throws, so callers use it as a guard and go on below without a return. The message
// carries the cloth's name, which read therefore fetches first.
[[noreturn]] void refuse(const ClothDesc &desc, const std::string &reason)
{
    throw ErrorWithCStack("[ClothDesc] Cloth " + desc.name.s() + " " + reason);
}

// A colour component as the file writes it, truncated; what no integer
// holds counts as 0.
uint32_t component(float value)
{
    // Converting a float that an int32_t cannot hold is undefined in C++, so the range is checked
    // before the cast. NaN and infinity fail isfinite. A negative value passes and wraps: -1
    // becomes 0xFFFFFFFF.
    const bool fits = std::isfinite(value) && std::fabs(value) < 2147483648.0f;
    return fits ? uint32_t(int32_t(value)) : 0u;
}

uint32_t group_color(const Node &element)
{
    // Starts black, so a group without a colour attribute matches opaque black vertices.
    Vector3 rgb(0.0f, 0.0f, 0.0f);
    element.read_vector3(rgb, id("color"));
    // For (255, 128, 0) this gives 0xFFFF8000. The parts are added and not masked, so a component
    // above 255 carries into the next one: a blue of 256 raises green by 1.
    return 0xFF000000u + component(rgb.x) * 65536u + component(rgb.y) * 256u + component(rgb.z);
}

int32_t group_index(const std::vector<ClothDesc::VertexGroup> &groups, idstring name)
{
    // The first match wins, so of two groups with the same name the later one cannot be reached by
    // name.
    const auto found = std::find_if(groups.begin(), groups.end(), [name](const auto &g) { return g.name == name; });
    return found != groups.end() ? int32_t(found - groups.begin()) : -1;
}

// The flag words: present and exactly "true".
struct FlagWord {
    const char *attribute;
    uint32_t flag;
    // Turns the word around: software="true" takes the HARDWARE flag off instead of raising a
    // flag.
    bool clears;
};
constexpr FlagWord FLAG_WORDS[] = {
    {"no_collision", ClothDesc::DISABLE_COLLISION, false},
    {"self_collision", ClothDesc::SELF_COLLISION, false},
    {"orthogonal_bending", ClothDesc::BENDING_ORTHO, false},
    {"triangle_collision", ClothDesc::TRIANGLE_COLLISION, false},
    {"com_damping", ClothDesc::COMDAMPING, false},
    {"software", ClothDesc::HARDWARE, true},
};

// Values whose presence also raises a flag.
struct FlaggedValue {
    const char *attribute;
    // A pointer to the member, so one loop can read any of these attributes into its own field.
    float px::ClothDesc::*field;
    uint32_t flag;
};
// It is the presence that counts, not the value: bending_stiffness="0" still switches bending on.
// Entries with flag 0 raise nothing.
constexpr FlaggedValue FLAGGED_VALUES[] = {
    {"attachment_response", &px::ClothDesc::attachment_response_coefficient, 0},
    {"attachment_tear", &px::ClothDesc::attachment_tear_factor, 0},
    {"density", &px::ClothDesc::density, 0},
    {"friction", &px::ClothDesc::friction, 0},
    {"stretching_stiffness", &px::ClothDesc::stretching_stiffness, 0},
    {"bending_stiffness", &px::ClothDesc::bending_stiffness, ClothDesc::BENDING},
    {"collision_response", &px::ClothDesc::collision_response_coefficient, ClothDesc::COLLISION_TWOWAY},
    {"damping", &px::ClothDesc::damping_coefficient, ClothDesc::DAMPING},
    {"pressure", &px::ClothDesc::pressure, ClothDesc::PRESSURE},
    {"tear_factor", &px::ClothDesc::tear_factor, ClothDesc::TEARABLE},
};

// Values the file gives in centimetres.
struct ScaledValue {
    const char *attribute;
    float px::ClothDesc::*field;
};
// Kept apart from the table above because these are lengths or speeds and need the conversion to
// metres.
constexpr ScaledValue SCALED_VALUES[] = {
    {"sleep_velocity", &px::ClothDesc::sleep_linear_velocity},
    {"thickness", &px::ClothDesc::thickness},
};

} // namespace

ClothDesc::ClothDesc()
{
    physx.solver_iterations = 1; // the file raises it; the tweak's multiplier scales it when simulated
    const Physics *physics = Physics::instance();
    // Hardware is asked for only if Physics exists and reports it. Gravity is on from the start,
    // so the file can only switch it off.
    physx.flags = GRAVITY | (physics != nullptr && physics->has_hardware() ? uint32_t(HARDWARE) : 0u);
}

ClothDesc::~ClothDesc()
{
    Physics *physics = Physics::instance();
    // The mesh belongs to Physics' allocation, so without a Physics instance there is nothing to
    // release it through and it is left alone.
    if (physx.cloth_mesh != nullptr && physics != nullptr)
        physics->release_cloth_mesh(*static_cast<px::ClothMesh *>(physx.cloth_mesh));
}

void ClothDesc::read(const Node &element, const ObjectMap &objects)
{
    element.read_idstring(name, id("name"));
    read_attributes(element);
    read_children(element);
    // Comes after the attributes and children, as it cooks with the tearable flag and fills the
    // groups read there.
    read_mesh(element, objects);
    physx.name = name.c_str();
    element.read_float(wind_coefficient, id("wind_coefficient"));
    element.read_float(bounds_scale, id("scale_bounds"));
    element.read_bool(in_master_scene, id("in_master_scene"));
    element.read_bool(only_explicit_collisions, id("only_explicit_collisions"));
    element.read_bool(cannot_freeze, id("cannot_freeze"));
    physx.collision_group = 0;
    // Chosen after only_explicit_collisions has been read; a cloth for explicit collisions only
    // stays out of class 0 altogether.
    physx.groups_mask = only_explicit_collisions ? EXPLICIT_GROUPS_MASK : GROUPS_MASK;
}

void ClothDesc::read_attributes(const Node &element)
{
    for (const FlaggedValue &value : FLAGGED_VALUES)
        if (element.read_float(physx.*value.field, id(value.attribute)))
            physx.flags |= value.flag;
    Vector3 acceleration;
    // Converted only if the file gives one; otherwise the field keeps its default, which is
    // already in metres.
    if (element.read_vector3(acceleration, id("external_acceleration")))
        physx.external_acceleration = metres(acceleration);
    // The scaling sits inside the check for the same reason: a default must not be multiplied by
    // 0.01.
    for (const ScaledValue &value : SCALED_VALUES)
        if (element.read_float(physx.*value.field, id(value.attribute)))
            physx.*value.field *= CM;
    int32_t iterations = 0;
    if (element.read_int(iterations, id("solver_iterations"))) {
        // Too many iterations are refused aloud, while too few are quietly raised to 0 below.
        if (iterations > MAX_SOLVER_ITERATIONS)
            refuse(*this, "has " + std::to_string(iterations) + " solver iterations, above its bound " +
                              std::to_string(MAX_SOLVER_ITERATIONS));
        physx.solver_iterations = uint32_t(std::max(iterations, 0)); // none or fewer: the one the layer needs
    }
    for (const FlagWord &word : FLAG_WORDS) {
        bool on = false;
        // An absent word and one set to false are the same: neither takes away a flag that is
        // already raised.
        if (!element.read_bool(on, id(word.attribute)) || !on)
            continue;
        physx.flags = word.clears ? physx.flags & ~word.flag : physx.flags | word.flag;
    }
    bool gravity = true;
    if (element.read_bool(gravity, id("gravity")) && !gravity)
        physx.flags &= ~uint32_t(GRAVITY);
}

void ClothDesc::read_children(const Node &element)
{
    for (const Node &child : element.children()) {
        if (child.name() == id("vertex_group")) {
            // The group starts without vertices. They are added by colour once a model's mesh has
            // been read; for a grid the group stays empty.
            groups.push_back({child.parameter_idstring(id("name")), group_color(child), {}});
        } else if (child.name() == id("attach")) {
            Attachment attachment;
            child.read_idstring(attachment.body, id("body"));
            // In file order: a group not read above the attachment is -1.
            attachment.group = group_index(groups, child.parameter_idstring(id("group")));
            // Without a vertex and without a known group the attachment stands for the whole
            // cloth, see apply_attachments.
            child.read_int(attachment.vertex, id("vertex"));
            child.read_bool(attachment.two_way, id("two_way"));
            child.read_bool(attachment.tearable, id("tearable"));
            child.read_bool(attachment.transform, id("transform"));
            attachments.push_back(attachment);
        }
    }
}

void ClothDesc::read_mesh(const Node &element, const ObjectMap &objects)
{
    Vector3 offset(0.0f, 0.0f, 0.0f);
    // A mesh attribute takes precedence: the cloth is then the model's own triangles, and the grid
    // attributes below are not read.
    if (element.read_idstring(mesh_object, id("mesh"))) {
        const auto found = objects.find(mesh_object);
        // An object of the right name that is no Model counts as not found.
        Model *model = found != objects.end() ? dynamic_cast<Model *>(found->second) : nullptr;
        if (model == nullptr)
            throw ErrorWithCStack("Could not find cloth mesh " + mesh_object.s());
        element.read_vector3(offset, id("offset"));
        make_mesh_cloth(*model, offset);
        return;
    }
    element.read_idstring(mesh_object, id("object"));
    // With these defaults a grid has 1 + 10 = 11 cells each way, so 144 vertices.
    float height = 100.0f, width = 100.0f, distance = 10.0f;
    element.read_float(height, id("height"));
    element.read_float(width, id("width"));
    element.read_float(distance, id("distance"));
    element.read_vector3(offset, id("offset"));
    const auto found = objects.find(mesh_object);
    Model *shown = found != objects.end() ? dynamic_cast<Model *>(found->second) : nullptr;
    if (shown == nullptr) // the cloth is drawn as a copy of it
        throw ErrorWithCStack("Could not find cloth mesh " + mesh_object.s());
    if (shown->materials().size() != 1)
        refuse(*this, "needs a source model with one material");
    make_grid_cloth(width, height, distance, offset);
}

void ClothDesc::make_grid_cloth(float width, float height, float distance, const Vector3 &offset)
{
    // Written as a negation so that NaN, which compares false, is refused as well.
    if (!(distance > 0.0f) || !std::isfinite(distance))
        refuse(*this, "needs a grid distance above 0");
    // 1 - trunc(-w / d): one cell more than fits for positive sizes. What no
    // vertex count can hold is refused below, so the counts stay in doubles.
    const double across = 1.0 - std::trunc(double(-width) / distance);
    // 100 at a distance of 20 gives 1 - (-5) = 6 cells, and 5 at a distance of 10 still gives 1. A
    // size of -100 at a distance of 10 gives 1 - 10 = -9 and is refused below.
    const double rows = 1.0 - std::trunc(double(-height) / distance);
    const double vertices = (across + 1.0) * (rows + 1.0);
    // Both tests are negated so that NaN from an odd size fails them too. Passing them is what
    // makes the conversion to uint32_t below well defined.
    if (!(across >= 1.0 && rows >= 1.0) || !(vertices <= double(VERTEX_LIMIT)))
        refuse(*this, "has a grid of more than " + std::to_string(VERTEX_LIMIT) + " vertices or of no cell");
    const uint32_t n = uint32_t(across), m = uint32_t(rows);
    positions.clear();
    indices.clear();
    // Row by row: x grows within a row, z from row to row, y stays flat. Vertex j of row i has the
    // number i * (n + 1) + j, which the indices and the attachments in files count on.
    for (uint32_t i = 0; i <= m; ++i)
        for (uint32_t j = 0; j <= n; ++j)
            positions.push_back({(offset.x + float(j) * distance) * CM, offset.y * CM,
                                 (float(i) * distance + offset.z) * CM});
    for (uint32_t r = 0; r < m; ++r) {
        for (uint32_t c = 0; c < n; ++c) {
            // The corners of a cell: a and b on its lower row, cc and d above them. For the first
            // cell with n = 6 these are 0, 1, 7 and 8. Indices are 16 bits wide, so VERTEX_LIMIT
            // must not exceed what they can number.
            const uint16_t a = uint16_t(r * (n + 1) + c), b = uint16_t(a + 1), cc = uint16_t(a + n + 1),
                           d = uint16_t(a + n + 2);
            // Neighbouring cells are split along opposite diagonals, like a chessboard, so the
            // folds do not all run the same way. Both splits keep the same winding.
            if ((r + c) % 2 == 0)
                indices.insert(indices.end(), {a, cc, d, a, d, b}); // split by A-D
            else
                indices.insert(indices.end(), {a, cc, b, b, cc, d}); // split by B-C
        }
    }
    cook();
}

void ClothDesc::make_mesh_cloth(Model &model, const Vector3 &offset)
{
    // Checked before the atom is taken: with no material there would be no atom, and front() on an
    // empty list is undefined.
    if (model.materials().size() != 1)
        refuse(*this, "needs a source model with one material");
    const RenderAtomRecord &atom = model.atoms().front(); // as many atoms as materials
    GeometryProducer *producer = atom.geometry_producers.empty() ? nullptr : atom.geometry_producers.front();
    if (producer != nullptr && producer->stored_geometry() != nullptr)
        producer->stored_geometry()->release_cpu_copy_allowed = false; // read again by the cloth's extra channels
    RenderDeviceResourceInterface *resources = RenderDeviceResourceInterface::instance();
    // Stays empty if the resource interface or the producer is missing, so the one check below
    // covers every way of having no data.
    AutoPtr<GeometryAccessor> ga(resources != nullptr && producer != nullptr
                                     ? resources->create_geometry_accessor(producer, atom.index_producer)
                                     : nullptr);
    if (!ga || !ga->has_vertices() || !ga->has_indices())
        raise_assertion(SOURCE, NO_ACCESS_LINE, "ga",
                        "[ClothDesc::make_mesh_cloth] Failed getting access to vertex and index data from model.");
    const GeometryAccessor::Indices &index_list = *ga->indices();
    if (index_list.primitive_kind != TRIANGLE_LIST)
        raise_assertion(SOURCE, NOT_TRIANGLES_LINE, "index_list->type() == vko::IndexProducer::TRIANGLE_LIST", "");
    // A mesh without positions gives a count of 0 and leaves the list empty; cook then refuses it
    // with the cloth's name.
    const ChannelView *found = ga->vertices()->find(SEM_POSITION);
    const uint32_t count = found != nullptr ? found->count : 0;
    if (count > VERTEX_LIMIT)
        refuse(*this, "has a mesh of more than " + std::to_string(VERTEX_LIMIT) + " vertices");
    positions.clear();
    if (count > 0) {
        ChannelElements<Vector3> source(ga->vertices()->channel(SEM_POSITION));
        // The offset is in centimetres like the model's vertices, so it is added before the
        // conversion.
        for (uint32_t i = 0; i < count; ++i)
            positions.push_back(metres(source.get(i) + offset));
    }
    indices.assign(index_list.data, index_list.data + index_list.count);
    cook();
    // Last, because it matches colours to the positions just filled and must not go past their
    // number.
    fill_groups_by_color(*ga);
}

// A vertex joins every group of its exact colour.
void ClothDesc::fill_groups_by_color(GeometryAccessor &accessor)
{
    // Without vertex colours the groups stay empty, and an attachment to one of them then pins
    // nothing.
    if (groups.empty() || !accessor.vertices()->has(SEM_MORPH))
        return;
    ChannelElements<uint32_t> colors(accessor.vertices()->channel(SEM_MORPH));
    // The colour channel may be longer or shorter than the positions; only vertices that have both
    // are sorted in.
    const uint32_t count = std::min<uint32_t>(colors.size(), uint32_t(positions.size()));
    for (uint32_t i = 0; i < count; ++i)
        for (VertexGroup &group : groups)
            if (colors.get(i) == group.color)
                group.vertices.push_back(i);
}

void ClothDesc::check_mesh() const
{
    if (positions.empty() || indices.size() < 3)
        refuse(*this, "has a mesh without a vertex or a triangle");
    if (positions.size() > VERTEX_LIMIT)
        refuse(*this, "has a mesh of more than " + std::to_string(VERTEX_LIMIT) + " vertices");
    // Every index is looked at, also the leftover ones that cook cuts off afterwards, so a bad
    // index at the very end still refuses the mesh.
    for (uint16_t index : indices)
        if (index >= positions.size())
            refuse(*this, "has an index past its " + std::to_string(positions.size()) + " vertices");
}

void ClothDesc::cook()
{
    check_mesh();
    Physics *physics = Physics::instance();
    if (physics == nullptr)
        refuse(*this, "has no physics to cook its mesh");
    // 8 indices become 6; check_mesh has made sure that at least one triangle is left.
    indices.resize(indices.size() / 3 * 3); // whole triangles only
    px::ClothMesh *mesh = physics->cook_cloth_mesh(positions, indices, (physx.flags & TEARABLE) != 0);
    if (mesh == nullptr)
        refuse(*this, "has a mesh that could not be cooked");
    // The old mesh goes only once the new one exists, so a failed cooking leaves the description
    // with the mesh it had.
    if (physx.cloth_mesh != nullptr)
        physics->release_cloth_mesh(*static_cast<px::ClothMesh *>(physx.cloth_mesh));
    physx.cloth_mesh = mesh;
}

const std::vector<uint32_t> &ClothDesc::vertex_group(idstring group_name) const
{
    // Gives callers something to refer to when the name is unknown, so they can ask for the size
    // without a check. It is shared and must stay empty.
    static const std::vector<uint32_t> none;
    const int32_t index = group_index(groups, group_name);
    return index >= 0 ? groups[size_t(index)].vertices : none;
}

// m takes the mesh from its own space to the world. Attachments are applied in file order, so one
// for the whole cloth belongs at the end.
void ClothDesc::apply_attachments(ps3_name_collision::Cloth &cloth, const Matrix4 &m) const
{
    for (const Attachment &attachment : attachments) {
        if (attachment.vertex == -1 && attachment.group == -1) { // the whole cloth, and the last one applied
            // If the body is not found nothing is attached, and the attachments after this one are
            // left out all the same.
            if (ps3_name_collision::Body *body = cloth.model_body(attachment.body))
                cloth.attach_to_body(*body, attachment.two_way, attachment.tearable);
            return;
        }
        std::vector<uint32_t> single;
        if (attachment.group == -1)
            single.push_back(uint32_t(attachment.vertex));
        // A group takes precedence over a vertex given with it. The reference is to the group's
        // own list or to the single entry above, which lives until the end of this round.
        const std::vector<uint32_t> &vertices = attachment.group != -1 ? groups[size_t(attachment.group)].vertices : single;
        ps3_name_collision::Body *body = attachment.body == idstring() ? nullptr : cloth.model_body(attachment.body);
        for (uint32_t vertex : vertices) {
            // Also catches negative numbers such as -2, which became huge when converted to
            // uint32_t.
            if (vertex >= positions.size())
                continue; // names no vertex of the mesh
            const px::Vec3 &p = positions[vertex];
            // Positions are kept in metres while m and the cloth work in centimetres, hence the
            // factor of 100 before the transform.
            const Vector3 world = m.transform_point(Vector3(p.x, p.y, p.z) * 100.0f);
            // Asks for the name and not for the pointer: a null body means either that none was
            // named, which pins to the place in the world, or that the named one is missing.
            if (attachment.body == idstring())
                cloth.attach_vertex_to_position(int32_t(vertex), world);
            else if (body != nullptr) // a missing body skips the vertex
                cloth.attach_vertex_to_body(int32_t(vertex), *body, world, attachment.two_way, attachment.tearable,
                                            attachment.transform);
        }
    }
}

std::unique_ptr<ps3_name_collision::Cloth> ClothDesc::create_cloth(PhysicsScene *scene, Model &source)
{
    const BoundingVolume &volume = source.local_bounding_volume();
    const Vector3 &b0 = volume.min, &b1 = volume.max;
    // The farthest reach of the box from the model's origin along any axis, times the scale. A box
    // from (-1, -2, 0) to (3, 4, 5) at a scale of 2 gives 10.
    const float radius = bounds_scale * std::max({b1.x, b1.y, b1.z, -b0.x, -b0.y, -b0.z});
    const Vector3 p = source.position();
    physx.valid_bounds.min = metres(p - Vector3(radius, radius, radius));
    physx.valid_bounds.max = metres(p + Vector3(radius, radius, radius));
    // A scale of 100 or more stands for no bounds at all. The flag is set or cleared on every
    // call, so the result does not depend on an earlier one.
    if (bounds_scale >= 100.0f)
        physx.flags &= ~uint32_t(VALIDBOUNDS);
    else
        physx.flags |= VALIDBOUNDS;
    // The cloth is built over this description, so the description has to outlive it; the caller
    // owns the cloth.
    return std::make_unique<ps3_name_collision::Cloth>(scene, *this, source, radius);
}

} // namespace vko
