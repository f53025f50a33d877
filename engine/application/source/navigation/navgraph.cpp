#include "navigation/navgraph.h"

#include "physics/physicssettings.h"
#include "veskox/math/nice.h"
#include "veskox/scene/object3d.h"
#include "veskox/script/scriptvector3.h"
#include "veskox/time/timermanager.h"
#include "veskox/utility/debugstream.h"
#include "veskox/utility/error.h"

#include <algorithm>
#include <cfloat>
#include <cmath>

#include "lua.h"

namespace vko {

namespace {

// The checks report this place and these lines: scripts compare the text.
constexpr const char SOURCE[] = "engine/application/source/navigation";
constexpr int REMOVE_NODE_LINE = 401;
constexpr int ERASE_NODE_LINE = 1422;

// The renaming of two used slots passes through this value, which no node has.
constexpr int32_t SWAP_TEMPORARY = -2;
// How far below the raised sample point a walk ray looks for the floor.
constexpr float WALK_RAY_LENGTH = 350.0f;
// Below this a length or axis counts as zero.
// Beyond this |forward.z| a segment counts as vertical and its box turns.
constexpr float VERTICAL_Z = 0.9f;
// A walk of more rays than this is refused: a script's far-apart points
// would otherwise keep the frame casting for minutes.
constexpr int32_t MAX_WALK_RAYS = 1000000;

// Surfaces steeper than 60 degrees are no floor, unless the body says otherwise.
const float DEFAULT_WALK_COS = std::cos(60.0f * 3.14159265f / 180.0f);

bool later(const NavGraph::TemporaryDisable &a, const NavGraph::TemporaryDisable &b) { return a.expiry > b.expiry; }

float game_clock_time() { return static_cast<float>(TimerManager::instance()->game().time()); }

void swap_value(int32_t &value, int32_t a, int32_t b)
{
    if (value == a)
        value = b;
    else if (value == b)
        value = a;
}

// A side axis across a nearly vertical forward: the smallest component is
// dropped (x wins a tie with y; z only when strictly the smallest) and the
// other two are turned a quarter round.
Vector3 vertical_side(const Vector3 &forward)
{
    const float ax = std::fabs(forward.x), ay = std::fabs(forward.y), az = std::fabs(forward.z);
    int a = 0, b = 1, c = 2;
    if (az < std::min(ax, ay)) {
        a = 2;
        b = ax > ay ? 0 : 1; // y on a tie
        c = b == 0 ? 1 : 0;
    } else if (ay < ax) {
        a = 1;
        b = 0;
    }
    Vector3 side;
    side[a] = 0.0f;
    side[b] = forward[c];
    side[c] = -forward[b];
    return side.normalized();
}

} // namespace

NavGraph::NavGraph() : _min(FLT_MAX, FLT_MAX, FLT_MAX), _max(-FLT_MAX, -FLT_MAX, -FLT_MAX)
{
    if (PhysicsSettings *settings = PhysicsSettings::instance())
        settings->ray_type_mask("body", _ray_type_mask[0], _ray_type_mask[1]);
}

NavGraph::~NavGraph() = default;

void NavGraph::update()
{
    if (_temporary_disables.empty() || !(game_clock_time() > _temporary_disables.front().expiry))
        return;
    std::pop_heap(_temporary_disables.begin(), _temporary_disables.end(), later);
    const TemporaryDisable done = _temporary_disables.back();
    _temporary_disables.pop_back();
    const int32_t count = int32_t(_nodes.size());
    if (done.a < count && done.b < count && has_link(done.a, done.b)) {
        clear_link_flags(done.a, done.b, TEMPORARILY_DISABLED);
        clear_link_flags(done.b, done.a, TEMPORARILY_DISABLED);
    }
}

// ---- node storage

int32_t NavGraph::add_node(NodeType type, const Vector3 &position)
{
    int32_t index;
    if (_freelist.empty()) {
        index = int32_t(_nodes.size());
        _nodes.emplace_back();
    } else {
        index = _freelist.back();
        _freelist.pop_back();
    }
    _node_map.insert({position, index}); // after any equal keys
    Node &node = _nodes[size_t(index)];
    node = Node();
    node.type = type;
    node.position = position;
    _lookup.cell_of(position).items.push_back({position, index});
    _min = Vector3(std::min(_min.x, position.x), std::min(_min.y, position.y), std::min(_min.z, position.z));
    _max = Vector3(std::max(_max.x, position.x), std::max(_max.y, position.y), std::max(_max.z, position.z));
    return index;
}

void NavGraph::erase_node(int32_t index)
{
    VKO_ASSERT(index >= 0 && size_t(index) < _nodes.size(), "node index " << index << " of " << _nodes.size());
    Node &node = _nodes[size_t(index)];
    const auto it = entry_of(node.position, index);
    VKO_ASSERT_AT(SOURCE, ERASE_NODE_LINE, it != _node_map.end(), "");
    _node_map.erase(it);
    erase_first_by_key(_lookup.cell_of(node.position).items, index);
    for (int8_t i = 0; i < node.link_count; ++i)
        unlink(node.links[i].target, index);
    node.type = FREE;
    _freelist.push_back(index);
    // A freed slot is no static node waiting for its links any more.
    _statics_to_link.erase(std::remove(_statics_to_link.begin(), _statics_to_link.end(), index),
                           _statics_to_link.end());
}

NavGraph::NodeMap::iterator NavGraph::entry_of(const Vector3 &position, int32_t index)
{
    for (auto [at, end] = _node_map.equal_range(position); at != end; ++at)
        if (at->second == index)
            return at;
    return _node_map.end();
}

void NavGraph::replace_index(int32_t from, int32_t to)
{
    for (Node &node : _nodes)
        for (int8_t i = 0; i < node.link_count; ++i)
            swap_value(node.links[i].target, from, to);
    for (int32_t &slot : _freelist)
        swap_value(slot, from, to);
    for (int32_t &slot : _statics_to_link)
        swap_value(slot, from, to);
    for (TemporaryDisable &entry : _temporary_disables) {
        swap_value(entry.a, from, to);
        swap_value(entry.b, from, to);
    }
    for (auto &[key, obstacle] : _obstacles)
        for (int32_t &corner : obstacle.corners)
            swap_value(corner, from, to);
}

void NavGraph::swap_nodes(int32_t a, int32_t b)
{
    if (a == b)
        return;
    std::swap(_nodes[size_t(a)], _nodes[size_t(b)]);
    replace_index(a, b);
    const Node &was_a = _nodes[size_t(b)], &was_b = _nodes[size_t(a)];
    const bool a_used = was_a.type != FREE, b_used = was_b.type != FREE;
    if (a_used)
        _node_map.erase(entry_of(was_a.position, a));
    if (b_used)
        _node_map.erase(entry_of(was_b.position, b));
    if (a_used)
        _node_map.insert({was_a.position, b});
    if (b_used)
        _node_map.insert({was_b.position, a});
    if (a_used && b_used) { // through a value no node has, so the two renamings do not meet
        _lookup.replace_in_cell(was_a.position, a, SWAP_TEMPORARY);
        _lookup.replace_in_cell(was_b.position, b, a);
        _lookup.replace_in_cell(was_a.position, SWAP_TEMPORARY, b);
    } else if (a_used) {
        _lookup.replace_in_cell(was_a.position, a, b);
    } else if (b_used) {
        _lookup.replace_in_cell(was_b.position, b, a);
    }
}

void NavGraph::compress()
{
    _temporary_disables.clear(); // the links disabled now stay disabled
    while (!_freelist.empty()) {
        const int32_t last = int32_t(_nodes.size()) - 1;
        if (_nodes.back().type != FREE) {
            const int32_t free_slot = _freelist.back();
            _freelist.pop_back();
            swap_nodes(free_slot, last);
        } else {
            _freelist.erase(std::find(_freelist.begin(), _freelist.end(), last));
        }
        _nodes.pop_back();
    }
}

int32_t NavGraph::find_node(const Vector3 &position) const
{
    const auto found = _node_map.find(position);
    if (found == _node_map.end())
        return -1;
    return _node_map.lower_bound(position)->second; // the first of equal keys
}

// ---- links

void NavGraph::link_nodes(int32_t a, int32_t b)
{
    if (has_link(a, b))
        return;
    Node &from = _nodes[size_t(a)];
    from.links[from.link_count++] = {b, 0};
    Node &to = _nodes[size_t(b)];
    to.links[to.link_count++] = {a, 0};
}

void NavGraph::unlink(int32_t a, int32_t b)
{
    Node &node = _nodes[size_t(a)];
    for (int8_t i = 0; i < node.link_count; ++i) {
        if (node.links[i].target == b) {
            node.links[i] = node.links[node.link_count - 1];
            --node.link_count;
            return;
        }
    }
}

void NavGraph::set_direction(int32_t a, int32_t b)
{
    clear_link_flags(a, b, ONE_WAY_BLOCKED);
    set_link_flags(b, a, ONE_WAY_BLOCKED);
}

void NavGraph::set_link_flags(int32_t a, int32_t b, uint8_t bits)
{
    Node &node = _nodes[size_t(a)];
    for (int8_t i = 0; i < node.link_count; ++i) {
        if (node.links[i].target == b) {
            node.links[i].flags |= bits;
            return;
        }
    }
}

void NavGraph::clear_link_flags(int32_t a, int32_t b, uint8_t bits)
{
    Node &node = _nodes[size_t(a)];
    for (int8_t i = 0; i < node.link_count; ++i) {
        if (node.links[i].target == b) {
            node.links[i].flags &= uint8_t(~bits);
            return;
        }
    }
}

int32_t NavGraph::link_flags(int32_t a, int32_t b) const
{
    const Node &node = _nodes[size_t(a)];
    for (int8_t i = 0; i < node.link_count; ++i)
        if (node.links[i].target == b)
            return node.links[i].flags;
    return -1;
}

bool NavGraph::has_link(int32_t a, int32_t b) const { return link_flags(a, b) >= 0; }

// ---- frames

const Matrix4 *NavGraph::reference_matrix() const
{
    const Object3D *reference = _reference_object.get();
    if (reference == nullptr)
        return nullptr;
    const Matrix4 &matrix = reference->world_matrix();
    if (nice(matrix)) {
        _last_finite_reference = matrix;
        _reference_reported = false;
    } else if (!_reference_reported) {
        ERR << "[NavGraph] Reference object matrix is not finite -- using the last finite one" << std::endl;
        _reference_reported = true;
    }
    return &_last_finite_reference;
}

bool NavGraph::local_mode() const { return _local_mode == 1 || _reference_object.get() == nullptr; }

Vector3 NavGraph::to_graph(const Vector3 &world) const { return local_mode() ? world : world_to_local(world); }

Vector3 NavGraph::to_world(const Vector3 &graph) const { return local_mode() ? graph : local_to_world(graph); }

Vector3 NavGraph::local_to_world(const Vector3 &p) const
{
    const Matrix4 *matrix = reference_matrix();
    return matrix != nullptr ? matrix->transform_point(p) : p;
}

Vector3 NavGraph::world_to_local(const Vector3 &p) const
{
    const Matrix4 *matrix = reference_matrix();
    if (matrix == nullptr)
        return p;
    Matrix4 inverse = *matrix; // afresh each time: the object may have moved
    inverse.invert();
    return inverse.transform_point(p);
}

void NavGraph::set_reference_object(Object3D *object)
{
    _reference_object.assign(object);
    _last_finite_reference = Matrix4();
    _reference_reported = false;
}

// ---- editing

void NavGraph::add_link(const Vector3 &a, const Vector3 &b)
{
    const Vector3 pa = to_graph(a), pb = to_graph(b);
    int32_t na = find_node(pa);
    if (na < 0)
        na = add_node(MANUAL, pa);
    int32_t nb = find_node(pb);
    if (nb < 0)
        nb = add_node(MANUAL, pb);
    // A node linked to itself takes two of its own slots.
    const int32_t room = na == nb ? MAX_LINKS - 1 : MAX_LINKS;
    if (_nodes[size_t(na)].link_count < room && _nodes[size_t(nb)].link_count < room) {
        link_nodes(na, nb);
        return;
    }
    WRN << "[NavGraph] Cannot add link -- reached maximum node link count " << MAX_LINKS << std::endl;
}

void NavGraph::remove_link(const Vector3 &a, const Vector3 &b)
{
    const int32_t na = find_node(to_graph(a)), nb = find_node(to_graph(b));
    if (na < 0 || nb < 0) {
        ERR << "[NavGraph] Cannot remove link " << a << "->" << b << " -- link not found." << std::endl;
        return;
    }
    unlink(na, nb);
    unlink(nb, na);
}

void NavGraph::set_one_way(const Vector3 &a, const Vector3 &b)
{
    const int32_t na = find_node(to_graph(a)), nb = find_node(to_graph(b));
    if (na < 0 || nb < 0) {
        ERR << "[NavGraph] Cannot set one way link " << a << "->" << b << " -- link not found." << std::endl;
        return;
    }
    set_direction(na, nb);
}

void NavGraph::remove_node(const Vector3 &p)
{
    VKO_CHECK_ARGUMENT_AT(SOURCE, REMOVE_NODE_LINE, local_mode(), "remove_node can only be called in local mode");
    const int32_t n = find_node(p);
    if (n < 0) {
        ERR << "[NavGraph] Cannot remove node " << p << " -- node not found." << std::endl;
        return;
    }
    erase_node(n);
}

namespace {

void erase_of_type(NavGraph &graph, NavGraph::NodeType type)
{
    for (size_t i = 0; i < graph.nodes().size(); ++i)
        if (graph.nodes()[i].type == type)
            graph.erase_node(int32_t(i));
    graph.compress();
}

} // namespace

void NavGraph::clear_manual() { erase_of_type(*this, MANUAL); }

void NavGraph::clear_static() { erase_of_type(*this, STATIC); }

void NavGraph::disable_temporary(const Vector3 &a, const Vector3 &b, float seconds)
{
    const int32_t na = find_node(to_graph(a)), nb = find_node(to_graph(b));
    if (na < 0 || nb < 0) {
        ERR << "[NavGraph] disable_temporary -- did not find nodes" << std::endl;
        return;
    }
    set_link_flags(na, nb, TEMPORARILY_DISABLED);
    set_link_flags(nb, na, TEMPORARILY_DISABLED);
    _temporary_disables.push_back({na, nb, game_clock_time() + seconds}); // even when they are not linked
    std::push_heap(_temporary_disables.begin(), _temporary_disables.end(), later);
}

// ---- physics tests

NavigationQuery NavGraph::make_shape_query(const char *label) const
{
    NavigationQuery query;
    query.slots = _slot_mask;
    query.required_ray_types = _ray_type_mask[0];
    query.excluded_ray_types = _ray_type_mask[1];
    query.ignored = _ignore_object;
    query.label = label;
    return query;
}

NavigationRaycast NavGraph::make_raycast(const char *label, bool radius) const
{
    return {make_shape_query(label), radius ? _sphere_cast_radius : 0.0f};
}

NavigationBox NavGraph::clearance_box(const Vector3 &a, const Vector3 &b, bool rounded) const
{
    NavigationBox box;
    box.rounded = rounded;
    box.centre = (a + b) * 0.5f + Vector3(0, 0, (_ray_height_low + _ray_height_high) * 0.5f);
    const float length = (b - a).length();
    Vector3 forward = (b - a).normalized();
    if (forward.length_squared() == 0.0f)
        forward = Vector3(0, 1, 0);
    Vector3 side, up;
    float up_extent;
    if (std::fabs(forward.z) <= VERTICAL_Z) {
        up = (Vector3(0, 0, 1) - forward * forward.z).normalized();
        side = cross(forward, up);
        up_extent = (_ray_height_high - _ray_height_low) * 0.5f + _sphere_cast_radius;
    } else {
        side = vertical_side(forward);
        up = cross(forward, side);
        up_extent = _sphere_cast_radius;
    }
    box.axes[0] = side;
    box.axes[1] = forward;
    box.axes[2] = up;
    box.half_extents = Vector3(_sphere_cast_radius, length * 0.5f, up_extent);
    return box;
}

bool NavGraph::clearance_test(const NavigationQuery &query, const Vector3 &a, const Vector3 &b, bool rounded) const
{
    NavigationWorld *world = NavigationWorld::instance();
    return world == nullptr || !world->box_overlaps(query, clearance_box(a, b, rounded));
}

bool NavGraph::walk_test(const NavigationRaycast &raycast, const Vector3 &a, const Vector3 &b) const
{
    float previous = a.z + _walk_radius;
    const float count = (b - a).length() / _walk_step_length + 2.0f;
    if (!(count <= float(MAX_WALK_RAYS))) { // too far to count (NaN too) is no walk either
        ERR << "[NavGraph] Walk test of " << count << " rays from " << a << " to " << b << " is above the limit of "
            << MAX_WALK_RAYS << std::endl;
        return false;
    }
    const int32_t steps = truncated(count);
    if (steps <= 0)
        return true;
    NavigationWorld *world = NavigationWorld::instance();
    if (world == nullptr)
        return false; // no floor anywhere
    // Every sample is a sphere of the walk radius, whatever radius the cast
    // was made with: heights are where the walker's sphere rests.
    const std::unique_ptr<NavigationLineCasts> casts = world->line_casts(raycast.query, _walk_radius);
    for (int32_t i = 0; i < steps; ++i) {
        const float t = float(i) / float(steps + 1);
        const Vector3 p = a * (1.0f - t) + b * t;
        const float z0 = p.z + _ray_height_low;
        const NavigationHit hit = casts->cast(Vector3(p.x, p.y, z0), Vector3(p.x, p.y, z0 - WALK_RAY_LENGTH));
        if (!hit.hit)
            return false;
        float h = hit.position.z;
        if (p.z - (h - _walk_radius) > _walk_max_drop)
            return false; // the floor lies too far below the straight line
        if (i == steps - 1)
            h = b.z + _walk_radius;
        const float d = h - previous;
        if (d > _walk_step_up || d < -_walk_max_drop)
            return false;
        if (hit.normal.z >= hit.walk_cos.value_or(DEFAULT_WALK_COS))
            previous = h; // a steep surface is no new reference height
    }
    return true;
}

Vector3 NavGraph::slam(const Vector3 &p) const
{
    const Vector3 lower = p - Vector3(0, 0, _slam_down);
    NavigationWorld *world = NavigationWorld::instance();
    if (world == nullptr)
        return lower;
    NavigationRaycast ray; // its own slots and the default ray type, nothing ignored, thin
    ray.query.slots = _slam_slot_mask;
    ray.query.label = "NavGraph::slam";
    const NavigationHit hit = world->line_cast(ray.query, p + Vector3(0, 0, _slam_up), lower, ray.radius);
    return hit.hit ? hit.position : lower;
}

bool NavGraph::can_link(int32_t i, int32_t j) const
{
    const Node &a = _nodes[size_t(i)], &b = _nodes[size_t(j)];
    if (a.link_count >= MAX_LINKS || b.link_count >= MAX_LINKS)
        return false;
    // The raycast's query is the shape query of the same label.
    const NavigationRaycast raycast = make_raycast("NavGraph::can_link", true);
    if (!clearance_test(raycast.query, a.position, b.position, true))
        return false;
    return walk_test(raycast, a.position, b.position);
}

bool NavGraph::shape_cast(const Vector3 &a, const Vector3 &b) const
{
    return clearance_test(make_shape_query("NavGraph::script_shape_cast"), a, b, true);
}

bool NavGraph::step_test(const Vector3 &a, const Vector3 &b) const
{
    return walk_test(make_raycast("NavGraph::script_step_test", true), a, b);
}

// ---- settings

void NavGraph::set_ray_height(float low, float high, int32_t count)
{
    _ray_height_low = low;
    _ray_height_high = high;
    _ray_count = count;
}

void NavGraph::set_slam(float up, float down)
{
    _slam_up = up;
    _slam_down = down;
}

void NavGraph::set_autolink(float radius, float max_alignment)
{
    _autolink_radius = radius;
    _autolink_max_alignment = max_alignment;
}

void NavGraph::set_walk_test_parameters(float step_length, float step_up, float max_drop, float radius)
{
    // NaN fails too: its walk would cast an unbounded number of rays.
    VKO_CHECK_ARGUMENT(step_length >= 1.0f, "[NavGraph] Walk step length must be at least 1");
    _walk_step_length = step_length;
    _walk_step_up = step_up;
    _walk_max_drop = max_drop;
    _walk_radius = radius;
}

void NavGraph::set_ray_type(const std::string &text)
{
    if (PhysicsSettings *settings = PhysicsSettings::instance())
        settings->ray_type_mask(text, _ray_type_mask[0], _ray_type_mask[1]);
}

std::string NavGraph::ray_type() const
{
    const PhysicsSettings *settings = PhysicsSettings::instance();
    return settings != nullptr ? settings->ray_types_to_text(_ray_type_mask[0], _ray_type_mask[1]) : std::string();
}

// ---- script methods

namespace {

Vector3 position_at(lua_State *L, int index) { return script::vector3_at(L, index); }

int script_local_to_world(lua_State *L, NavGraph &self)
{
    return script::return_vector3(L, self.local_to_world(position_at(L, 2)));
}

int script_world_to_local(lua_State *L, NavGraph &self)
{
    return script::return_vector3(L, self.world_to_local(position_at(L, 2)));
}

int script_add_link(lua_State *L, NavGraph &self)
{
    const Vector3 a = position_at(L, 2), b = position_at(L, 3);
    // Positions are the keys of the node map, whose order NaN would break.
    VKO_CHECK_ARGUMENT(nice(a) && nice(b), "[NavGraph] add_link: " << a << " to " << b << " is not finite");
    self.add_link(a, b);
    return 0;
}

int script_remove_link(lua_State *L, NavGraph &self)
{
    self.remove_link(position_at(L, 2), position_at(L, 3));
    return 0;
}

int script_set_one_way(lua_State *L, NavGraph &self)
{
    self.set_one_way(position_at(L, 2), position_at(L, 3));
    return 0;
}

int script_remove_node(lua_State *L, NavGraph &self)
{
    self.remove_node(position_at(L, 2));
    return 0;
}

int script_disable_temporary(lua_State *L, NavGraph &self)
{
    self.disable_temporary(position_at(L, 2), position_at(L, 3), float(lua_tonumber(L, 4)));
    return 0;
}

int script_set_walk_test_parameters(lua_State *L, NavGraph &self)
{
    self.set_walk_test_parameters(float(lua_tonumber(L, 2)), float(lua_tonumber(L, 3)), float(lua_tonumber(L, 4)),
                                  float(lua_tonumber(L, 5))); // an absent or nil radius reads as 0
    return 0;
}

int script_set_slot_mask(lua_State *L, NavGraph &self)
{
    self.set_slot_mask(SlotMask::from_script_args(L, 2, lua_gettop(L)));
    return 0;
}

int script_set_slam_slot_mask(lua_State *L, NavGraph &self)
{
    self.set_slam_slot_mask(SlotMask::from_script_args(L, 2, lua_gettop(L)));
    return 0;
}

int script_shape_cast(lua_State *L, NavGraph &self)
{
    lua_pushboolean(L, self.shape_cast(position_at(L, 2), position_at(L, 3)));
    return 1;
}

int script_step_test(lua_State *L, NavGraph &self)
{
    lua_pushboolean(L, self.step_test(position_at(L, 2), position_at(L, 3)));
    return 1;
}

} // namespace

void ScriptBinding<NavGraph>::methods(ScriptMethods<NavGraph> &m)
{
    m.method<&NavGraph::set_reference_object>("set_reference_object"); // set_reference_object(Object3D or nil)
    m.custom<&script_local_to_world>("local_to_world");                 // local_to_world(p) -> Vector3
    m.custom<&script_world_to_local>("world_to_local");                 // world_to_local(p) -> Vector3
    m.method<&NavGraph::set_local_mode>("set_local_mode");              // set_local_mode(on)
    m.custom<&script_add_link>("add_link");                             // add_link(a, b)
    m.custom<&script_remove_link>("remove_link");                       // remove_link(a, b)
    m.custom<&script_remove_node>("remove_node");                       // remove_node(p), in local mode only
    m.custom<&script_set_one_way>("set_one_way");                       // set_one_way(a, b): a to b only
    m.method<&NavGraph::clear_manual>("clear_manual");                  // clear_manual()
    m.method<&NavGraph::clear_static>("clear_static");                  // clear_static()
    m.custom<&script_disable_temporary>("disable_temporary");           // disable_temporary(a, b, seconds)
    m.custom<&script_set_slot_mask>("set_slot_mask");                   // set_slot_mask(slots...)
    m.custom<&script_set_slam_slot_mask>("set_slam_slot_mask");         // set_slam_slot_mask(slots...)
    m.method<&NavGraph::ray_type>("ray_type");                          // ray_type() -> text
    m.method<&NavGraph::set_ray_type>("set_ray_type");                  // set_ray_type(text)
    m.method<&NavGraph::set_ray_height>("set_ray_height");              // set_ray_height(low, high, count)
    m.method<&NavGraph::set_sphere_cast_radius>("set_sphere_cast_radius"); // set_sphere_cast_radius(r)
    m.method<&NavGraph::set_slam>("set_slam");                          // set_slam(up, down)
    m.method<&NavGraph::set_autolink>("set_autolink");                  // set_autolink(radius, max_alignment)
    // set_walk_test_parameters(step_length, step_up, max_drop[, radius])
    m.custom<&script_set_walk_test_parameters>("set_walk_test_parameters");
    m.method<&NavGraph::set_max_search_nodes>("set_max_search_nodes"); // set_max_search_nodes(n)
    m.custom<&script_shape_cast>("shape_cast"); // shape_cast(a, b) -> free, positions as given
    m.custom<&script_step_test>("step_test");   // step_test(a, b) -> walkable, positions as given
    NavGraph::bind_build(m);
    NavGraph::bind_queries(m);
    NavGraph::bind_file(m);
}

} // namespace vko
