#include "physics/physicssettings.h"

#include "physics/bodytemplate.h"
#include "physics/clothdesc.h"
#include "physics/freezepools.h"
#include "physics/physics.h"
#include "physics/physicsscene.h"
#include "settings/context.h"
#include "utility/databound.h"
#include "veskox/config/node.h"
#include "veskox/utility/debugstream.h"
#include "veskox/utility/error.h"
#include "veskox/utility/text.h"

#include <algorithm>
#include <ostream>

namespace vko {

namespace {

// Where the ray-type check has always been reported from.
constexpr const char *RAY_TYPE_CHECK_SOURCE = "physicssettings";
constexpr int RAY_TYPE_CHECK_LINE = 151;

constexpr uint32_t ALL_RAY_TYPES = 0xFFFFFFFFu;

// Tweaks that count a frame's work, with the bounds their users keep.
struct BoundedTweak {
    const char *parameter;
    float low, high;
};
const BoundedTweak BOUNDED_TWEAKS[] = {
    {"max_substeps", 1.0f, float(PhysicsScene::MAX_SUBSTEPS)}, // as World:set_physics_timing keeps them
    // No cloth takes more passes than its file may ask for, whatever it asks.
    {"cloth_iterations_multiplier", 0.0f, float(ClothDesc::MAX_SOLVER_ITERATIONS)},
};

// The value within the tweak's bounds, or the nearer bound with the line that
// refuses it; other tweaks as they are.
float bounded_tweak(idstring parameter, float value, const std::string &path)
{
    for (const BoundedTweak &tweak : BOUNDED_TWEAKS)
        if (parameter == idstring(tweak.parameter))
            return bounded(DataNumber{"[PhysicsSettings]", std::string("tweak ") + tweak.parameter, path}, value,
                           tweak.low, tweak.high, value > tweak.high ? tweak.high : tweak.low);
    return value;
}

// The words of a list between spaces.
std::vector<std::string> words(const std::string &text)
{
    std::vector<std::string> found;
    split_string(found, text, " ", false);
    return found;
}

// The level the running program was started for; none without a context.
idstring current_level()
{
    const ::Context *context = ::Context::instance();
    return context != nullptr ? context->current_program() : idstring();
}

} // namespace

PhysicsSettings::PhysicsSettings()
{
    publish_instance();
    // Scripts pass slot masks to everything built on the settings, from the
    // first program on.
    script::register_value_class_once<SlotMask>();
    _ray_types = {idstring("body"), idstring("phantom")};
    _normal_mask_group = allocate_mask_group();
    _materials = {{"none", 0.0f}, {"default", 900.0f}};
}

PhysicsSettings::~PhysicsSettings() = default;

void PhysicsSettings::load(const std::string &path)
{
    if (path.empty())
        return;  // the context names no settings file
    Node root;
    if (Node::load_document(root, path))
        read(root, path);
}

void PhysicsSettings::read(const Node &root, const std::string &path)
{
    for (const Node &node : root.children()) {
        const std::string name = node.name().s();
        if (name == "havok" || name == "physics")
            read_parameter(node, path);
        else if (name == "material")
            read_material(node);
        else if (name == "body_templates")
            read_body_templates(node);
        else if (name == "pool")
            read_pool(node);
        else if (name == "tweak")
            read_tweak(node, path);
        else if (name == "collision_class")
            read_collision_class(node);
        else if (name == "enable_collision")
            enable_collision(node);
        else if (name == "frustum_freeze_pools")
            read_frustum_freeze_pools(node);
        else if (name == "accelerate_raycast")
            accelerate_raycast(node);
        else
            ERR << "[PhysicsSettings] Unknown tag " << name << std::endl;
    }
}

void PhysicsSettings::read_parameter(const Node &node, const std::string &path)
{
    const std::string &parameter = node.parameter_ref(idstring("parameter"));
    float *targets[] = {&_skin_width, &_linear_damping, &_angular_damping, &_friction, &_restitution};
    const char *names[] = {"skin_width", "linear_damping", "angular_damping", "friction", "restitution"};
    for (size_t i = 0; i < std::size(names); ++i) {
        if (parameter == names[i]) {
            node.read_float(*targets[i], idstring("value"));
            return;
        }
    }
    if (parameter != "collision_tolerance" && parameter != "collision_radius") // known, with no use here: no error
        ERR << "[PhysicsSettings] No such physics parameter " << parameter << " in file " << path << std::endl;
}

void PhysicsSettings::read_material(const Node &node)
{
    float density = 0.0f;  // none given: the shapes of the material fall back to their builder's own
    node.read_float(density, idstring("density"));
    add_material(node.parameter_ref(idstring("name")), density);
}

void PhysicsSettings::read_body_templates(const Node &node)
{
    for (const Node &element : node.children()) {
        if (element.name() != idstring("template")) {
            ERR << "[BodyTemplates] Unknown tag " << element.name().c_str() << std::endl;
            continue;
        }
        const idstring name = element.parameter_idstring(idstring("name"));
        auto body = std::make_unique<BodyTemplate>();
        try {
            body->read(element);
            for (const Node &part : element.children())
                body->read(part);
        } catch (const DataError &error) { // read at start-up: the others still count
            ERR << "[BodyTemplates] Skipped template " << name.c_str() << ": " << error.what() << std::endl;
            continue;
        }
        std::unique_ptr<BodyTemplate> &slot = _body_templates[name];
        if (slot != nullptr)
            ERR << "[PhysicsSettings] Multiple body templates with the name " << name.c_str() << std::endl;
        slot = std::move(body);
    }
}

void PhysicsSettings::read_pool(const Node &node)
{
    if (node.read_int(_pool_size, idstring("size")))
        _pool_low_size = _pool_size; // a low size of its own, read next, overrides it
    node.read_int(_pool_low_size, idstring("low_size"));
    node.read_int(_pool_high_size, idstring("high_size"));
}

void PhysicsSettings::read_tweak(const Node &node, const std::string &path)
{
    const idstring parameter = node.parameter_idstring(idstring("parameter"));
    const idstring level = node.parameter_idstring(idstring("level"));
    const struct {
        const char *attribute;
        int slot;
    } columns[] = {{"value", 1}, {"low", 0}, {"high", 2}}; // the slots by physics quality: low, normal, high
    for (const auto &column : columns) {
        float value = 0.0f;
        if (node.read_float(value, idstring(column.attribute)))
            set_tweak(level, parameter, column.slot, bounded_tweak(parameter, value, path));
    }
}

void PhysicsSettings::read_collision_class(const Node &node)
{
    CollisionClass added;
    added.name = node.parameter_idstring(idstring("name"));
    added.mask_group = allocate_mask_group();
    added.member_slots = SlotMask::parse(node.parameter_ref(idstring("auto_slots")), SlotMask());
    if (!read_optional_bool(node, idstring("ignore_normal"))) // "normal": the bodies in no class
        added.collide_with.push_back(_normal_mask_group);
    _collision_classes.push_back(std::move(added));
}

CollisionClass *PhysicsSettings::find_collision_class(idstring name)
{
    for (auto it = _collision_classes.rbegin(); it != _collision_classes.rend(); ++it) {
        if (it->name == name)
            return &*it;  // the last class of the name wins
    }
    return nullptr;
}

void PhysicsSettings::enable_collision(const Node &node)
{
    CollisionClass *first = find_collision_class(node.parameter_idstring(idstring("between")));
    CollisionClass *second = find_collision_class(node.parameter_idstring(idstring("and")));
    if (first == nullptr || second == nullptr)
        return;
    const int first_group = first->mask_group;
    first->collide_with.push_back(second->mask_group);
    second->collide_with.push_back(first_group);
}

void PhysicsSettings::accelerate_raycast(const Node &node)
{
    AcceleratedRaycast added;
    added.mask_group = allocate_mask_group();
    added.ray_types = ray_type_bits(node.parameter_ref(idstring("ray_types")));
    added.slots = SlotMask::parse(node.parameter_ref(idstring("slots")), SlotMask::all());
    _accelerated_raycasts.push_back(added);
}

const BodyTemplate *PhysicsSettings::body_template(idstring name) const
{
    auto found = _body_templates.find(name);
    if (found != _body_templates.end())
        return found->second.get();
    ERR << "[Map] Could not find " << name.c_str() << " -- " << "no such body template" << std::endl;
    return nullptr;
}

int PhysicsSettings::find_material(const std::string &name) const
{
    for (size_t i = 0; i < _materials.size(); ++i) {
        if (_materials[i].name == name)
            return static_cast<int>(i);
    }
    return -1;
}

int PhysicsSettings::material_index(const std::string &name) const
{
    const int found = find_material(name);
    return found >= 0 ? found : find_material("default"); // an unknown name weighs as the default, never as none
}

void PhysicsSettings::add_material(const std::string &name, float density) { _materials.push_back({name, density}); }

int PhysicsSettings::ray_type_index(idstring name)
{
    for (size_t i = 0; i < _ray_types.size(); ++i) {
        if (_ray_types[i] == name)
            return static_cast<int>(i);
    }
    // Checked before the name goes in: a 33rd type would have no bit.
    if (_ray_types.size() >= MAX_RAY_TYPES)
        raise_assertion(RAY_TYPE_CHECK_SOURCE, RAY_TYPE_CHECK_LINE, "_ray_types.size() <= 32", "Too may ray types.");
    _ray_types.push_back(name);
    return static_cast<int>(_ray_types.size() - 1);
}

uint32_t PhysicsSettings::ray_type_bits(const std::string &text)
{
    if (text == "all")
        return ALL_RAY_TYPES;
    uint32_t bits = 0;
    for (const std::string &word : words(text))
        bits |= 1u << ray_type_index(idstring(word));
    return bits;
}

void PhysicsSettings::ray_type_mask(const std::string &text, uint32_t &include, uint32_t &exclude)
{
    include = 0;
    exclude = 0;
    if (text == "all") {
        include = ALL_RAY_TYPES;
        return;
    }
    for (const std::string &word : words(text)) {
        if (word[0] == '-')
            exclude |= 1u << ray_type_index(idstring(word.substr(1)));
        else
            include |= 1u << ray_type_index(idstring(word[0] == '+' ? word.substr(1) : word));
    }
}

std::string PhysicsSettings::ray_types_to_text(uint32_t include, uint32_t exclude) const
{
    std::string text;
    auto append = [&](uint32_t bits, const char *prefix) {
        // Only registered types have names; other bits are left out.
        for (size_t bit = 0; bit < _ray_types.size(); ++bit) {
            if ((bits >> bit & 1u) == 0)
                continue;
            if (!text.empty())
                text += ' ';
            text += prefix;
            text += _ray_types[bit].c_str();
        }
    };
    append(include, "");
    append(exclude, "-");
    return text;
}

float PhysicsSettings::tweak(idstring parameter, float default_value)
{
    const PhysicsTweak *found = _tweaks.find_for_level(current_level(), parameter);
    if (found == nullptr) {
        _tweak_defaults.set_all(idstring(), parameter, default_value);
        return default_value;
    }
    const int column = _physics_quality == 1 || _physics_quality == 2 ? _physics_quality : 0; // other levels read low
    return found->values[column];
}

bool PhysicsSettings::tweak_flag(idstring parameter, bool default_value)
{
    return tweak(parameter, default_value ? 1.0f : 0.0f) != 0.0f;
}

void PhysicsSettings::set_tweak(idstring level, idstring parameter, int slot, float value)
{
    _tweaks.set(level, parameter, slot, value);
    _tweak_defaults.set(level, parameter, slot, value);
}

// ---- the mask-group cover

namespace {

// Every colliding body is in group 0 (word 0, bit 0), so a query that sets it
// meets them all. The normal group handed out at construction is not it: the
// counter starts at 10.
constexpr int CATCH_ALL_MASK_GROUP = 0;

// One rectangle of the region still to cover.
struct Cell {
    uint32_t ray_types;
    SlotMask slots;
};

bool no_slots(const SlotMask &s) { return s == SlotMask(); }

bool shares(const Cell &cell, const AcceleratedRaycast &group)
{
    return (cell.ray_types & group.ray_types) != 0 && !no_slots(cell.slots & group.slots);
}

// The cell less the group's rectangle, as at most two cells.
void subtract(const Cell &cell, const AcceleratedRaycast &group, std::vector<Cell> &into)
{
    std::vector<Cell> parts;
    if ((cell.ray_types & ~group.ray_types) == 0) {
        parts.push_back({cell.ray_types, cell.slots - group.slots});
    } else if (no_slots(cell.slots - group.slots)) {
        parts.push_back({cell.ray_types & ~group.ray_types, cell.slots});
    } else {
        parts.push_back({cell.ray_types & ~group.ray_types, cell.slots});
        parts.push_back({cell.ray_types & group.ray_types, cell.slots - group.slots});
    }
    for (const Cell &part : parts)
        if (part.ray_types != 0 && !no_slots(part.slots))
            into.push_back(part);
}

void set_group_bit(px::GroupsMask &mask, int group, bool upper)
{
    uint32_t &word = group < 32 ? (upper ? mask.w2 : mask.w0) : (upper ? mask.w3 : mask.w1);
    word |= 1u << (group & 31);
}

} // namespace

bool PhysicsSettings::cover_mask_groups(uint32_t ray_types, const SlotMask &slots, px::GroupsMask &mask,
                                        bool upper) const
{
    if (_accelerated_raycasts.empty()) { // no group to cover with: only the catch-all, and no region to build
        if (ray_types == 0 && no_slots(slots))
            return true;
        set_group_bit(mask, CATCH_ALL_MASK_GROUP, upper);
        return false;
    }
    std::vector<Cell> region;
    if (ray_types != 0 || !no_slots(slots)) // only a cell with neither is empty: a half-empty one takes the catch-all
        region.push_back({ray_types, slots});
    for (const AcceleratedRaycast &group : _accelerated_raycasts) {
        if (region.empty()) // covered: later groups would only add bits
            break;
        if (std::none_of(region.begin(), region.end(), [&](const Cell &c) { return shares(c, group); }))
            continue;
        set_group_bit(mask, group.mask_group, upper); // groups in the order the settings list them
        std::vector<Cell> rest;
        for (const Cell &cell : region) {
            if (shares(cell, group))
                subtract(cell, group, rest);
            else
                rest.push_back(cell);
        }
        region = std::move(rest);
    }
    if (region.empty())
        return true;
    set_group_bit(mask, CATCH_ALL_MASK_GROUP, upper);
    return false;
}

px::GroupsMask PhysicsSettings::query_groups_mask(uint32_t ray_types, const SlotMask &slots) const
{
    px::GroupsMask mask;
    cover_mask_groups(ray_types, slots, mask, true);
    return mask;
}

} // namespace vko
