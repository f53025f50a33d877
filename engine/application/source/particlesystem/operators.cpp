/*
 * Places particle operators in memory and runs several operators of one family as one. While a
 * Filling scope lives on a thread, Configurable's operator new takes memory from that scope's
 * arena, otherwise from the heap, and a tag in front of the object tells operator delete which it
 * was. The stacks forward calls to their members in insertion order, passing one shared cursor or
 * context along. That order is a contract: a member finds its settings element, channel indices
 * and state block only through what the members before it consumed.
 */
#include "particlesystem/operators.h"

#include "veskox/config/node.h"
#include "veskox/utility/error.h"

#include <algorithm>
#include <cstddef>
#include <new>

namespace effects_tng {

namespace {

// The line the unavailable kinds report.
constexpr int UNAVAILABLE_LINE = 1;

// Every operator's placement starts with this tag: its delete must tell an
// arena's object, whose memory stays, from a heap object of its own.
struct alignas(16) PlacementTag {
    // Null for a heap object.
    MoldArena *arena;
};

constexpr size_t FIRST_BLOCK_BYTES = 1024; // an atom's usual operators, tags included
constexpr size_t ARENA_ALIGNMENT = 16;

thread_local MoldArena *t_filling = nullptr;

// Rounds up to a multiple of 16: 1 gives 16, 16 stays 16, 17 gives 32.
size_t aligned(size_t size) { return (size + ARENA_ALIGNMENT - 1) / ARENA_ALIGNMENT * ARENA_ALIGNMENT; }

} // namespace

// The header sits directly in front of its bytes. Its 16-byte alignment also makes its size a
// multiple of 16, so bytes() keeps the alignment of the header.
struct alignas(16) MoldArena::Block {
    Block *previous;
    size_t size; // bytes after the header
    std::byte *bytes() { return reinterpret_cast<std::byte *>(this + 1); }
};

MoldArena::~MoldArena()
{
    // The link is read before the block that holds it is freed. No operator's destructor runs
    // here.
    while (Block *block = _blocks) {
        _blocks = block->previous;
        ::operator delete(block);
    }
}

MoldArena::Filling::Filling(MoldArena &arena) : _outer(t_filling) { t_filling = &arena; }
MoldArena::Filling::~Filling() { t_filling = _outer; }

MoldArena *MoldArena::filling() { return t_filling; }

void *MoldArena::allocate(size_t size)
{
    size = aligned(size);
    // Only the newest block is tried, so the rest of an older one stays unused. Without a large
    // request the blocks grow 1024, 2048, 4096; a request above twice the last size gets a block
    // of exactly its own size.
    if (_blocks == nullptr || _blocks->size - _used < size) {
        const size_t bytes = std::max(size, _blocks == nullptr ? FIRST_BLOCK_BYTES : 2 * _blocks->size);
        _blocks = new (::operator new(sizeof(Block) + bytes)) Block{_blocks, bytes};
        _used = 0;
    }
    void *place = _blocks->bytes() + _used;
    _used += size;
    return place;
}

size_t MoldArena::block_count() const
{
    size_t count = 0;
    for (const Block *block = _blocks; block != nullptr; block = block->previous)
        ++count;
    return count;
}

void *Configurable::operator new(size_t size)
{
    // The scope open now decides the placement; the tag keeps that decision for the delete.
    MoldArena *arena = MoldArena::filling();
    const size_t bytes = sizeof(PlacementTag) + size;
    void *place = arena != nullptr ? arena->allocate(bytes) : ::operator new(bytes);
    PlacementTag *tag = new (place) PlacementTag{arena};
    return tag + 1;
}

void Configurable::operator delete(void *object, size_t)
{
    if (object == nullptr)
        return;
    // The tag is asked, not filling(), since an operator may be deleted after its scope closed or
    // inside another one.
    PlacementTag *tag = static_cast<PlacementTag *>(object) - 1;
    if (tag->arena == nullptr) // an arena's memory goes with the arena
        ::operator delete(tag);
}

bool ElementCursor::at_end() const { return _index >= _stack->num_children(); }

const vko::Node &ElementCursor::element() const
{
    // Static, so the returned reference stays valid after the call.
    static const vko::Node nothing;
    return at_end() ? nothing : _stack->child(_index);
}

ElementCursor &ElementCursor::operator++()
{
    if (!at_end()) // at the end it stays: what is missing reads as absent, not past the end
        ++_index;
    return *this;
}

void ParticleBounds::widen(const Vec4 &p)
{
    for (size_t lane = 0; lane < 4; ++lane) {
        // The bounds start inverted, so the first point sets both corners.
        min[lane] = std::min(min[lane], p[lane]);
        max[lane] = std::max(max[lane], p[lane]);
    }
}

std::string stack_type_name(const std::vector<std::string> &members)
{
    std::string name = "[STACK]:";
    for (size_t i = 0; i < members.size(); ++i)
        name += (i == 0 ? "" : " + ") + members[i];
    return name;
}

namespace {

template <class Members> std::string members_type_name(const Members &members)
{
    std::vector<std::string> names;
    for (const auto &member : members)
        names.push_back(member->type_name());
    return stack_type_name(names);
}

template <class Members> void members_access(const Members &members, AccessList &list)
{
    // The order of these entries is the order in which a run later takes its channel indices.
    for (const auto &member : members)
        member->access_pattern(list);
}

template <class Members>
void members_configure(const Members &members, ElementCursor &cursor, const MoldContext &context)
{
    for (const auto &member : members)
        member->configure(cursor, context); // one cursor: each member leaves it at the next member's element
}

} // namespace

void InitializerStack::access_pattern(AccessList &list) const { members_access(_members, list); }
void InitializerStack::configure(ElementCursor &cursor, const MoldContext &context)
{
    members_configure(_members, cursor, context);
}
std::string InitializerStack::type_name() const { return members_type_name(_members); }
void InitializerStack::initialize(InitializerContext &context) const
{
    // The context points at the caller's index cursor, so each member continues where the previous
    // one stopped.
    for (const std::unique_ptr<Initializer> &member : _members)
        member->initialize(context);
}

void SimulatorStack::access_pattern(AccessList &list) const { members_access(_members, list); }
void SimulatorStack::configure(ElementCursor &cursor, const MoldContext &context)
{
    members_configure(_members, cursor, context);
}
std::string SimulatorStack::type_name() const { return members_type_name(_members); }
void SimulatorStack::simulate(SimulatorContext &context) const
{
    // Must visit the members in the order of declare_variables: the context's state cursor hands
    // out the blocks one after another, without names.
    for (const std::unique_ptr<Simulator> &member : _members)
        member->simulate(context);
}
bool SimulatorStack::needs_world_slice() const
{
    for (const std::unique_ptr<Simulator> &member : _members) {
        if (member->needs_world_slice())
            return true;
    }
    return false;
}
void SimulatorStack::declare_variables(SimulatorStateDefs &defs) const
{
    for (const std::unique_ptr<Simulator> &member : _members)
        member->declare_variables(defs);
}

void VisualizerStack::access_pattern(AccessList &list) const { members_access(_members, list); }
void VisualizerStack::configure(ElementCursor &cursor, const MoldContext &context)
{
    members_configure(_members, cursor, context);
}
std::string VisualizerStack::type_name() const { return members_type_name(_members); }
void VisualizerStack::visualize(VisualizerContext &context) const
{
    for (const std::unique_ptr<Visualizer> &member : _members)
        member->visualize(context);
}
void VisualizerStack::reserve_set(ReserveContext &context) const
{
    for (const std::unique_ptr<Visualizer> &member : _members)
        member->reserve_set(context);
}
float VisualizerStack::max_radius() const
{
    float radius = 0.0f; // members that report nothing positive leave 0
    for (const std::unique_ptr<Visualizer> &member : _members)
        radius = std::max(radius, member->max_radius());
    return radius;
}

void require_setting(bool present, const char *source, int line, const char *message)
{
    if (!present)
        vko::raise_assertion(source, line, "had", message);
}

void raise_operator_unavailable(const char *source, const char *element)
{
    // Reported in the form of a missing setting, with the element's name in the message.
    vko::raise_assertion(source, UNAVAILABLE_LINE, "had", std::string("Operator ") + element + " is not available yet");
}

} // namespace effects_tng
