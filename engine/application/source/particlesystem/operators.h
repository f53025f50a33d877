#pragma once

// The three families of particle operators (initializers, simulators,
// visualizers), what every operator shares, and the stacks that run several
// operators of one family as one.
//
// A kind is a class template over the class it extends. On its family's tag
// (InitializerStackBase and its two siblings) it is a single operator; on
// another kind it is a fused kind, one object doing its own part first and
// then the inner kind's: its access entries come first, its pass over the
// particles runs first, it configures from the element under the cursor and
// leaves the next element to the inner kind, and its type name wraps the
// inner kind's ("BoxRandomPosition<BoxRandomRotation<>>").
//
// Runs take their channels through a cursor into the atom's index list: one
// index per declared access entry, in declaration order, also when the range
// is empty. The particle system checks that a run left the cursor at the end.

#include "particlesystem/particles.h"
#include "particlesystem/simulatorstate.h"
#include "veskox/collections/symboltable.h"
#include "veskox/math/matrix4.h"
#include "veskox/math/quaternion.h"
#include "veskox/math/vector3.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace vko {
class Node;
struct WindData;
}

namespace effects_tng {

class EffectManager;

// What an atom's stacks are configured with: the manager and the atom's
// culling distances in centimetres.
struct MoldContext {
    EffectManager *manager = nullptr;
    float fade_in_start = 0.0f;
    float fade_in_length = 0.0f;
    float fade_out_start = 3.4028235e38f; // no fade-out
    float fade_out_margin = 1.0f;
};

// A place among a stack element's children. At the end every attribute
// reads as absent, so a kind missing its element reports what it misses.
class ElementCursor {
public:
    explicit ElementCursor(const vko::Node &stack, size_t index = 0) : _stack(&stack), _index(index) {}

    bool at_end() const;
    // The element under the cursor; an element without attributes at the end.
    const vko::Node &element() const;
    // Stays at the end once there.
    ElementCursor &operator++();
    size_t index() const { return _index; }
    bool operator==(const ElementCursor &other) const
    {
        return _stack == other._stack && _index == other._index;
    }

private:
    const vko::Node *_stack;
    size_t _index;
};

// The memory of one atom's operators. While an arena fills on a thread
// (an atom being read), every operator made there is placed in it, one
// after another, and deleting it only runs its destructor: the blocks go
// with the arena, all at once, so an arena must outlive its operators (an
// atom mold declares its arena before them). An operator made while no
// arena fills is a heap object of its own. Placements are 16-aligned.
class MoldArena {
public:
    MoldArena() = default;
    ~MoldArena();
    MoldArena(const MoldArena &) = delete;
    MoldArena &operator=(const MoldArena &) = delete;

    // The arena fills on this thread while the scope lives; scopes nest.
    class Filling {
    public:
        explicit Filling(MoldArena &arena);
        ~Filling();
        Filling(const Filling &) = delete;
        Filling &operator=(const Filling &) = delete;

    private:
        MoldArena *_outer;
    };

    // The arena that fills on this thread; null for none.
    static MoldArena *filling();
    void *allocate(size_t size);
    size_t block_count() const;

private:
    struct Block;
    Block *_blocks = nullptr; // the newest first, each linking to the one before
    size_t _used = 0;         // bytes taken of the newest
};

// Storage for containers of an operator: from the arena that filled on the
// thread when the container was made, or from the heap.
template <class T> class ArenaAllocator {
public:
    using value_type = T;
    ArenaAllocator() : _arena(MoldArena::filling()) {}
    template <class U> ArenaAllocator(const ArenaAllocator<U> &other) : _arena(other.arena()) {}

    T *allocate(size_t count)
    {
        const size_t bytes = count * sizeof(T);
        return static_cast<T *>(_arena != nullptr ? _arena->allocate(bytes) : ::operator new(bytes));
    }
    void deallocate(T *items, size_t)
    {
        if (_arena == nullptr) // an arena's memory goes with the arena
            ::operator delete(items);
    }
    MoldArena *arena() const { return _arena; }
    friend bool operator==(const ArenaAllocator &a, const ArenaAllocator &b) { return a._arena == b._arena; }

private:
    MoldArena *_arena;
};

class Configurable {
public:
    // Operators live in the arena that fills on the thread, if any.
    static void *operator new(size_t size);
    static void operator delete(void *object, size_t size);

    virtual ~Configurable() = default;
    // Reads the settings from the element under the cursor and moves past it
    // (a fused kind past one element per part).
    virtual void configure(ElementCursor &cursor, const MoldContext &context) = 0;
};

class TypeNamed {
public:
    virtual ~TypeNamed() = default;
    virtual std::string type_name() const = 0;
};

// The effect's place: position and velocity (x, y, z, 0) and its rotation,
// rows 0 to 2 its axes, row 3 (0, 0, 0, 1).
struct EffectTransform {
    alignas(16) Vec4 position{0, 0, 0, 0};
    vko::Matrix4 rotation;
    alignas(16) Vec4 velocity{0, 0, 0, 0};
};

// The records a run visits: count records of stride bytes from base, the
// byte offset of layout slot s at offsets[s].
struct ParticleRange {
    uint8_t *base = nullptr;
    int32_t count = 0;
    int32_t stride = 0;
    const int32_t *offsets = nullptr;
};

// One channel of a range, as a run walks it.
struct ChannelView {
    uint8_t *first;
    int32_t count;
    int32_t stride;

    template <class T> T &at(int32_t particle) const
    {
        return *reinterpret_cast<T *>(first + static_cast<ptrdiff_t>(particle) * stride);
    }
};

// Takes the next index of the cursor: the channel of the run's next entry.
inline ChannelView take_channel(const ParticleRange &range, const int32_t *&cursor)
{
    const int32_t slot = *cursor++;
    return {range.base + (range.offsets != nullptr ? range.offsets[slot] : 0), range.count, range.stride};
}

struct InitializerContext {
    ParticleRange particles;
    const int32_t **i_it_ptr = nullptr; // into the atom's initializer_indices
    EffectTransform transform;
};

struct ParticleBounds {
    alignas(16) Vec4 min{3.4028235e38f, 3.4028235e38f, 3.4028235e38f, 3.4028235e38f};
    alignas(16) Vec4 max{-3.4028235e38f, -3.4028235e38f, -3.4028235e38f, -3.4028235e38f};

    void widen(const Vec4 &p);
};

// One event a simulator emits for a particle; the system fills in the
// effect's id before it dispatches.
struct ParticleEvent {
    int32_t effect = -1;
    int32_t particle = 0;
    vko::idstring name;
    vko::Vector3 position;
    vko::GQuat rotation;
    vko::Vector3 velocity;
};

// The effect's state data with a cursor into the atom's blocks: a
// declaring simulator takes one block per step.
struct StateCursor {
    uint8_t *data = nullptr;
    const SimulatorStateBlock *block = nullptr;

    // The values of the block under the cursor; moves to the next block.
    uint8_t *take() { return data + (block++)->offset; }
};

struct SimulatorContext {
    ParticleRange particles;
    ParticleBounds bounds;
    const int32_t **si_it_ptr = nullptr; // into the atom's simulator_indices
    StateCursor ss_it;
    alignas(16) Vec4 time{0, 0, 0, 0};
    alignas(16) Vec4 dt{0, 0, 0, 0};
    EffectTransform transform;
    std::vector<ParticleEvent> *events = nullptr;
    const vko::WindData *wind = nullptr;
};

struct VisualizerContext {
    ParticleRange particles;
    float time = 0.0f; // the atom's age
    const int32_t **cit_ptr = nullptr; // into the atom's visualizer_indices
    int32_t set_index = 0;
};

struct ReserveContext {
    int32_t count = 0; // live particles
    int32_t set_index = 0;
};

class Initializer : public Accessor, public Configurable, public TypeNamed {
public:
    // Fills the declared channels of newly spawned particles.
    virtual void initialize(InitializerContext &context) const = 0;
};

class Simulator : public Accessor, public Configurable, public TypeNamed {
public:
    // Advances the live particles by one step.
    virtual void simulate(SimulatorContext &context) const = 0;
    // Whether the atom's effects need the world's collision triangles.
    virtual bool needs_world_slice() const = 0;
    // Adds the simulator's blocks of effect variables, once per atom.
    virtual void declare_variables(SimulatorStateDefs &defs) const = 0;
};

class Visualizer : public Accessor, public Configurable, public TypeNamed {
public:
    virtual void visualize(VisualizerContext &context) const = 0;
    virtual void reserve_set(ReserveContext &context) const = 0;
    // The largest particle radius for the atom's bounds.
    virtual float max_radius() const = 0;
};

// The tags that end every chain of kinds: no data, no channels, no work,
// nothing read, the empty type name.
class InitializerStackBase : public Initializer {
public:
    void access_pattern(AccessList &) const override {}
    void configure(ElementCursor &, const MoldContext &) override {}
    std::string type_name() const override { return {}; }
    void initialize(InitializerContext &) const override {}
};

class SimulatorStackBase : public Simulator {
public:
    void access_pattern(AccessList &) const override {}
    void configure(ElementCursor &, const MoldContext &) override {}
    std::string type_name() const override { return {}; }
    void simulate(SimulatorContext &) const override {}
    bool needs_world_slice() const override { return false; }
    void declare_variables(SimulatorStateDefs &) const override {}
};

class VisualizerStackBase : public Visualizer {
public:
    void access_pattern(AccessList &) const override {}
    void configure(ElementCursor &, const MoldContext &) override {}
    std::string type_name() const override { return {}; }
    void visualize(VisualizerContext &) const override {}
    void reserve_set(ReserveContext &) const override {}
    float max_radius() const override { return 0.0f; }
};

// "[STACK]:" and the members' type names joined by " + ".
std::string stack_type_name(const std::vector<std::string> &members);

// Two or more operators run as one, each operation forwarded to the members
// in order; a stack owns its members.
class InitializerStack : public Initializer {
public:
    void add(std::unique_ptr<Initializer> member) { _members.push_back(std::move(member)); }
    void reserve(size_t count) { _members.reserve(count); }
    using Members = std::vector<std::unique_ptr<Initializer>, ArenaAllocator<std::unique_ptr<Initializer>>>;
    const Members &members() const { return _members; }

    void access_pattern(AccessList &list) const override;
    void configure(ElementCursor &cursor, const MoldContext &context) override;
    std::string type_name() const override;
    void initialize(InitializerContext &context) const override;

private:
    Members _members; // in the arena of the stack's atom, with the members themselves
};

class SimulatorStack : public Simulator {
public:
    void add(std::unique_ptr<Simulator> member) { _members.push_back(std::move(member)); }
    void reserve(size_t count) { _members.reserve(count); }
    using Members = std::vector<std::unique_ptr<Simulator>, ArenaAllocator<std::unique_ptr<Simulator>>>;
    const Members &members() const { return _members; }

    void access_pattern(AccessList &list) const override;
    void configure(ElementCursor &cursor, const MoldContext &context) override;
    std::string type_name() const override;
    void simulate(SimulatorContext &context) const override;
    // True at the first member that needs one; later members are not asked.
    bool needs_world_slice() const override;
    void declare_variables(SimulatorStateDefs &defs) const override;

private:
    Members _members; // in the arena of the stack's atom, with the members themselves
};

class VisualizerStack : public Visualizer {
public:
    void add(std::unique_ptr<Visualizer> member) { _members.push_back(std::move(member)); }
    void reserve(size_t count) { _members.reserve(count); }
    using Members = std::vector<std::unique_ptr<Visualizer>, ArenaAllocator<std::unique_ptr<Visualizer>>>;
    const Members &members() const { return _members; }

    void access_pattern(AccessList &list) const override;
    void configure(ElementCursor &cursor, const MoldContext &context) override;
    std::string type_name() const override;
    void visualize(VisualizerContext &context) const override;
    void reserve_set(ReserveContext &context) const override;
    // The largest of 0 and the members' radii.
    float max_radius() const override;

private:
    Members _members; // in the arena of the stack's atom, with the members themselves
};

// A required setting the element lacks: "<source>:<line> had <message>".
void require_setting(bool present, const char *source, int line, const char *message);

// The kind of a later step: named and registered, but its configure raises
// "Operator <element> is not available yet" in the kinds' error form, so a
// definition that uses it fails to load instead of running without it.
[[noreturn]] void raise_operator_unavailable(const char *source, const char *element);

// Names gives `source`, `element` and the type-name `prefix` of the kind.
template <class Base, class Names> class PendingOperator : public Base {
public:
    void configure(ElementCursor &, const MoldContext &) override
    {
        raise_operator_unavailable(Names::source, Names::element);
    }
    std::string type_name() const override { return std::string(Names::prefix) + Base::type_name() + ">"; }
};

// A visualizer of a later step consumes its element and renders nothing, so
// that definitions which name it load and run their other operators.
template <class Base, class Names> class PendingVisualizer : public Base {
public:
    void configure(ElementCursor &cursor, const MoldContext &context) override
    {
        ++cursor;
        Base::configure(cursor, context);
    }
    std::string type_name() const override { return std::string(Names::prefix) + Base::type_name() + ">"; }
};

} // namespace effects_tng
