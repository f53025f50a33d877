// The navigation graph's save file: nodes with their links, the position
// index, the lookup grid, the bounds and the settings. Version 3 is written;
// versions 1 to 3 are read. Dynamic obstacles never survive: a save drops
// the queued obstacle work, a load erases every DYNAMIC node and every
// obstacle mark.
//
// Saving checks everything first and goes through a temporary file, so a
// refused or failed save leaves no file. Loading reads into a fresh graph
// and checks every count, index and text against the bytes before it is
// used; only a file that passes is swapped in, so a refused load leaves the
// graph as it was.

#include "navigation/navgraph.h"

#include "veskox/files/archive.h"
#include "veskox/files/compiledpath.h"
#include "veskox/files/virtualfilesystem.h"
#include "veskox/math/nice.h"
#include "veskox/script/scriptvector3.h"
#include "veskox/utility/error.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "lua.h"

namespace vko {

namespace {

// The checks report this place and these lines: scripts compare the text.
constexpr const char SOURCE[] = "engine/application/source/navigation";
constexpr int COMPRESS_LINE = 101;
constexpr int BUILT_LINE = 104;
constexpr int VERSION_LINE = 128;
constexpr int FREE_NODE_LINE = 1503;

constexpr int32_t WRITTEN_VERSION = 3;
// The ray-type text with its zero byte.
constexpr size_t MAX_RAY_TYPE_BYTES = 256;
// The least a node record takes: type, link count, position.
constexpr uint64_t NODE_RECORD_BYTES = 1 + 1 + 12;
constexpr uint64_t LINK_RECORD_BYTES = 4 + 1;
constexpr uint64_t INDEX_RECORD_BYTES = 12 + 4;

const std::string REFUSAL = "[NavGraph] Cannot read save file -- ";

static_assert(std::endian::native == std::endian::little, "the file's numbers are written as they lie in memory");

template <class T> void put(Archive &out, const T &value) { out.checked_write(&value, sizeof(value)); }

template <class T> T take(Archive &in)
{
    T value{};
    in.checked_read(&value, sizeof(value));
    return value;
}

void put_mask(Archive &out, const SlotMask &mask)
{
    put<uint32_t>(out, mask.word(0));
    put<uint32_t>(out, mask.word(1));
}

SlotMask take_mask(Archive &in)
{
    const uint32_t low = take<uint32_t>(in);
    return SlotMask(low, take<uint32_t>(in));
}

uint64_t bytes_left(Archive &in)
{
    const uint64_t size = in.size();
    return size > in.position() ? size - in.position() : 0;
}

[[noreturn]] void refuse(const std::string &reason) { throw DataError(REFUSAL + reason); }

// Text up to its zero byte, which must come within the bound.
std::string take_ray_type(Archive &in)
{
    std::string text;
    for (;;) {
        if (text.size() + 1 > MAX_RAY_TYPE_BYTES)
            refuse("ray type text without its zero byte within " + std::to_string(MAX_RAY_TYPE_BYTES) + " bytes.");
        if (bytes_left(in) == 0)
            refuse("ray type text without its zero byte at the end of the file.");
        const char c = take<char>(in);
        if (c == '\0')
            return text;
        text += c;
    }
}

// Node positions and index keys order the position index, which NaN would break.
void check_position(const Vector3 &p, const char *what, int64_t index)
{
    if (!nice(p))
        refuse(std::string(what) + " " + std::to_string(index) + " is not finite.");
}

// A name inside the folder it is saved to or loaded from: no absolute path,
// no drive, no step out through "..".
bool plain_file_name(const std::string &name)
{
    if (name.empty() || name[0] == '/' || name[0] == '\\' || name.find(':') != std::string::npos)
        return false;
    for (size_t start = 0; start <= name.size();) {
        size_t end = name.find_first_of("/\\", start);
        if (end == std::string::npos)
            end = name.size();
        if (name.compare(start, end - start, "..") == 0)
            return false;
        start = end + 1;
    }
    return true;
}

} // namespace

void NavGraph::write(Archive &out)
{
    compress();
    for (const Node &node : _nodes)
        VKO_ASSERT_AT(SOURCE, FREE_NODE_LINE, node.type != FREE, "[Navgraph] Graph not compressed for saving");
    VKO_ASSERT_AT(SOURCE, COMPRESS_LINE, _freelist.size() == 0, "[NavGraph] Compress not working before save");
    // The script's own order of calls: static nodes added since the last build.
    VKO_CHECK_ARGUMENT_AT(SOURCE, BUILT_LINE, _statics_to_link.size() == 0,
                          "[NavGraph] Navgraph not built before save");

    put<int32_t>(out, WRITTEN_VERSION);
    put<int32_t>(out, int32_t(_nodes.size()));
    for (const Node &node : _nodes) {
        put<uint8_t>(out, node.type);
        put<int8_t>(out, node.link_count);
        put(out, node.position);
        for (int8_t i = 0; i < node.link_count; ++i) {
            put<int32_t>(out, node.links[i].target);
            put<uint8_t>(out, node.links[i].flags); // as they are: a disabled link loads disabled
        }
    }
    put<int32_t>(out, int32_t(_node_map.size()));
    for (const auto &[position, index] : _node_map) {
        put(out, position);
        put<int32_t>(out, index);
    }
    _lookup.write(out);
    put(out, _min);
    put(out, _max);
    put_mask(out, _slot_mask);
    put_mask(out, _slam_slot_mask);
    out.write_cstring(ray_type());
    put(out, _slam_up);
    put(out, _slam_down);
    put(out, _autolink_radius);
    put(out, _autolink_max_alignment);
    put(out, _ray_height_low);
    put(out, _ray_height_high);
    put(out, _ray_count);
    put(out, _sphere_cast_radius);
    put(out, _walk_step_up);
    put(out, _walk_max_drop);
    put(out, _walk_step_length);
}

void NavGraph::read(Archive &in, const Vector3 &offset)
{
    NavGraph fresh;
    try {
        const int32_t version = take<int32_t>(in);
        VKO_CHECK_DATA_AT(SOURCE, VERSION_LINE, version >= 1 && version <= 3,
                          "[NavGraph] Cannot read save file -- version error.");
        fresh.read_contents(in, version, *this);
    } catch (const DataError &) {
        throw;
    } catch (const OOMException &) {
        throw;
    } catch (const ErrorWithCStack &error) { // the grid's checks
        refuse(error.what());
    } catch (const std::range_error &error) { // the bytes ended early
        refuse(error.what());
    }
    // Only the index keys move: node positions, grid and bounds stay as saved.
    if (!(offset == Vector3())) {
        NodeMap moved;
        for (const auto &[position, index] : fresh._node_map)
            moved.insert(moved.end(), {position + offset, index}); // a translation keeps the order
        fresh._node_map.swap(moved);
    }
    std::swap(_nodes, fresh._nodes);
    std::swap(_node_map, fresh._node_map);
    std::swap(_lookup, fresh._lookup);
    std::swap(_freelist, fresh._freelist);
    _temporary_disables.clear();
    _obstacles.clear();
    _statics_to_link.clear();
    _search_counter = 0;
    _min = fresh._min;
    _max = fresh._max;
    _slot_mask = fresh._slot_mask;
    _slam_slot_mask = fresh._slam_slot_mask;
    _ray_type_mask[0] = fresh._ray_type_mask[0];
    _ray_type_mask[1] = fresh._ray_type_mask[1];
    _slam_up = fresh._slam_up;
    _slam_down = fresh._slam_down;
    _autolink_radius = fresh._autolink_radius;
    _autolink_max_alignment = fresh._autolink_max_alignment;
    _ray_height_low = fresh._ray_height_low;
    _ray_height_high = fresh._ray_height_high;
    _ray_count = fresh._ray_count;
    _sphere_cast_radius = fresh._sphere_cast_radius;
    _walk_step_up = fresh._walk_step_up;
    _walk_max_drop = fresh._walk_max_drop;
    _walk_step_length = fresh._walk_step_length;
}

void NavGraph::read_contents(Archive &in, int32_t version, const NavGraph &current)
{
    const int32_t n = take<int32_t>(in);
    if (n < 0 || uint64_t(n) * NODE_RECORD_BYTES > bytes_left(in))
        refuse("node count " + std::to_string(n) + " does not fit the file.");
    _nodes.resize(size_t(n)); // fresh nodes: island -1, search stamp 0
    for (int32_t i = 0; i < n; ++i) {
        Node &node = _nodes[size_t(i)];
        node.type = take<uint8_t>(in);
        if (node.type < MANUAL || node.type > DYNAMIC)
            refuse("node " + std::to_string(i) + " has type " + std::to_string(node.type) + ".");
        node.link_count = take<int8_t>(in);
        if (node.link_count < 0 || node.link_count > MAX_LINKS)
            refuse("node " + std::to_string(i) + " has " + std::to_string(node.link_count) + " links.");
        node.position = take<Vector3>(in);
        check_position(node.position, "the position of node", i);
        for (int8_t k = 0; k < node.link_count; ++k) {
            node.links[k].target = take<int32_t>(in);
            node.links[k].flags = take<uint8_t>(in);
            if (node.links[k].target < 0 || node.links[k].target >= n)
                refuse("node " + std::to_string(i) + " links to node " + std::to_string(node.links[k].target) +
                       " of " + std::to_string(n) + ".");
        }
    }
    const int32_t m = take<int32_t>(in);
    if (m < 0 || uint64_t(m) * INDEX_RECORD_BYTES > bytes_left(in))
        refuse("index count " + std::to_string(m) + " does not fit the file.");
    // Every node has its one entry: renumbering and erasing look it up there.
    if (m != n)
        refuse("index count " + std::to_string(m) + " for " + std::to_string(n) + " nodes.");
    std::vector<uint8_t> indexed(size_t(n), 0);
    for (int32_t i = 0; i < m; ++i) {
        const Vector3 position = take<Vector3>(in);
        const int32_t index = take<int32_t>(in);
        check_position(position, "index entry", i);
        if (index < 0 || index >= n)
            refuse("index entry " + std::to_string(i) + " names node " + std::to_string(index) + " of " +
                   std::to_string(n) + ".");
        if (!(position == _nodes[size_t(index)].position) || indexed[size_t(index)]++ != 0)
            refuse("index entry " + std::to_string(i) + " does not match node " + std::to_string(index) + ".");
        _node_map.insert({position, index}); // after equal keys, as saved
    }
    _lookup.read(in);
    // Every node has its one item, in the cell of its position: erasing and
    // renumbering find it there, and queries index the nodes by its value.
    std::fill(indexed.begin(), indexed.end(), uint8_t(0));
    for (const Grid2D::Cell &cell : _lookup.cells()) {
        for (const Grid2D::Item &item : cell.items) {
            if (item.value < 0 || item.value >= n)
                refuse("the lookup grid names node " + std::to_string(item.value) + " of " + std::to_string(n) + ".");
            const Vector3 &position = _nodes[size_t(item.value)].position;
            if (!(item.position == position) || &_lookup.cell_of(position) != &cell ||
                indexed[size_t(item.value)]++ != 0)
                refuse("the lookup grid's item of node " + std::to_string(item.value) + " does not match it.");
        }
    }
    if (n > 0 && std::find(indexed.begin(), indexed.end(), uint8_t(0)) != indexed.end())
        refuse("the lookup grid lacks a node.");
    _min = take<Vector3>(in);
    _max = take<Vector3>(in);
    _slot_mask = take_mask(in);
    _slam_slot_mask = version >= 2 ? take_mask(in) : current._slam_slot_mask;
    std::string ray_type_text;
    _ray_type_mask[0] = current._ray_type_mask[0]; // kept when no physics settings read the text
    _ray_type_mask[1] = current._ray_type_mask[1];
    if (version <= 2) {
        _ray_type_mask[0] = take<uint32_t>(in);
        _ray_type_mask[1] = take<uint32_t>(in);
    } else {
        ray_type_text = take_ray_type(in);
    }
    _slam_up = take<float>(in);
    _slam_down = take<float>(in);
    _autolink_radius = take<float>(in);
    _autolink_max_alignment = take<float>(in);
    if (version == 1) {
        take<float>(in);
        take<float>(in);
        _ray_height_low = take<float>(in); // only the third of the old three heights is used
        _ray_height_high = current._ray_height_high;
        _ray_count = current._ray_count;
    } else {
        _ray_height_low = take<float>(in);
        _ray_height_high = take<float>(in);
        _ray_count = take<int32_t>(in);
    }
    _sphere_cast_radius = take<float>(in);
    _walk_step_up = take<float>(in);
    _walk_max_drop = take<float>(in);
    _walk_step_length = take<float>(in);
    // Dynamic obstacles are never kept: their corners go, their marks too.
    for (int32_t i = 0; i < n; ++i) {
        Node &node = _nodes[size_t(i)];
        if (node.type == DYNAMIC) {
            erase_node(i);
            continue;
        }
        for (Link &link : node.links)
            link.flags &= uint8_t(~OBSTACLE_BLOCKED);
    }
    // A link the erased corner did not list back (only a damaged file has
    // one) would name a slot that the next compress() drops.
    for (Node &node : _nodes) {
        if (node.type == FREE)
            continue;
        for (int8_t k = node.link_count; k-- > 0;)
            if (_nodes[size_t(node.links[k].target)].type == FREE)
                node.links[k] = node.links[--node.link_count];
    }
    // Last: naming ray types registers them with the physics settings.
    if (version == 3)
        set_ray_type(ray_type_text);
}

void NavGraph::save(const std::string &name)
{
    VKO_CHECK_ARGUMENT(plain_file_name(name), "[NavGraph] Cannot save " << name << " -- not a name inside the folder");
    VirtualFileSystem *files = VirtualFileSystem::instance();
    VKO_ASSERT(files, "[VirtualFileSystem] none exists");
    // The checks run before a byte is written, and the file goes in under a
    // temporary name: a refused or failed save leaves no file.
    if (!write_compiled_file(*files, name, "[NavGraph]", [this](Archive &out) { write(out); }))
        throw ArgumentError("[NavGraph] Cannot save " + name);
}

void NavGraph::load(const std::string &name, const Vector3 &offset)
{
    VKO_CHECK_ARGUMENT(plain_file_name(name), "[NavGraph] Cannot load " << name << " -- not a name inside the folder");
    read_data_file(name, [&] {
        Archive in;
        VirtualFileSystem::open(in, name, "r", std::string(), 0);
        if (!Archive::valid(in))
            refuse("cannot open it.");
        read(in, offset);
        in.close();
    });
}

namespace {

std::string file_name_at(lua_State *L, int index)
{
    VKO_CHECK_ARGUMENT(lua_isstring(L, index), "[NavGraph] A file name is needed");
    return lua_tostring(L, index);
}

int script_save(lua_State *L, NavGraph &self)
{
    self.save(file_name_at(L, 2));
    return 0;
}

int script_load(lua_State *L, NavGraph &self)
{
    const std::string name = file_name_at(L, 2);
    const Vector3 offset = lua_isnoneornil(L, 3) ? Vector3() : script::vector3_at(L, 3);
    VKO_CHECK_ARGUMENT(nice(offset), "[NavGraph] load: offset " << offset << " is not finite");
    self.load(name, offset);
    return 0;
}

} // namespace

void NavGraph::bind_file(ScriptMethods<NavGraph> &m)
{
    m.custom<&script_save>("save"); // save(name), into the user folder
    m.custom<&script_load>("load"); // load(name[, offset]): the offset moves the position index only
}

} // namespace vko
