#pragma once

// Particle records: the channels a particle may carry, how operators declare
// their use of them, the layout an atom derives from those declarations and
// the block of records each atom instance owns.
//
// Records are stored particle by particle, each channel at its natural
// alignment, so that the 16-byte channels can be moved with aligned
// four-lane operations in every record of a block.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace effects_tng {

// Channel numbers. The history slots of trails are numbered from their
// first slot (position_slot, world_rotation_slot); 35 is no channel.
enum ParticleComponent : int32_t {
    POSITION = 0,
    ROTATION = 1,
    WORLD_ROTATION = 2,
    VELOCITY = 3,
    AGE = 4,
    SIZE = 5,
    OPACITY = 6,
    COLOR = 7,
    ANGLE = 8,
    ANGLE_VELOCITY = 9,
    UV_OFFSET = 10,
    LOCAL_POSITION = 11,
    MULTIPLIER = 12,
    FAR_RANGE = 13,
    POSITION0 = 14,
    POSITION20 = 34,
    WORLD_ROTATION0 = 36,
    WORLD_ROTATION20 = 56,
    WIDTH = 57,
};

constexpr int32_t HISTORY_SLOTS = 21;
constexpr int32_t position_slot(int32_t k) { return POSITION0 + k; }
constexpr int32_t world_rotation_slot(int32_t k) { return WORLD_ROTATION0 + k; }

struct ChannelSize {
    int32_t size;
    int32_t alignment;
};

// Both raise the engine's internal error for 35 and for numbers outside
// 0 to 57.
const char *channel_text(int32_t channel);
ChannelSize channel_size_alignment(int32_t channel);

struct AccessEntry {
    int32_t pattern; // an Accessor::Pattern
    int32_t channel;
};
// In the order the operator consumes the channels at run time.
using AccessList = std::vector<AccessEntry>;

// What every particle operator declares about the channels it uses.
class Accessor {
public:
    enum Pattern : int32_t {
        READ = 0,            // needs the channel written before
        WRITE = 1,           // marks it written
        READ_WRITE = 2,      // needs it written before
        READ_WRITE_SOME = 3, // needs it written before
        WRITE_READ = 4,      // marks it written
        WRITE_SOME = 5,      // a partial write neither needs nor marks it
    };

    virtual ~Accessor() = default;
    // Appends the operator's entries; a stack appends its members' in order.
    virtual void access_pattern(AccessList &list) const = 0;

    // True when no entry reads a channel before an entry wrote all of it.
    static bool consistent(const AccessList &list);
};

// Raises the engine's internal error outside 0 to 5.
const char *access_pattern_text(int32_t pattern);

// An atom's channels in the order of their first use by the initializer,
// then the simulator, then the visualizer; each index list holds one slot
// (a place in `channels`) per entry of its stack's access list.
struct ChannelLayout {
    std::vector<int32_t> channels;
    std::vector<int32_t> initializer_indices;
    std::vector<int32_t> simulator_indices;
    std::vector<int32_t> visualizer_indices;
};

ChannelLayout derive_channel_layout(const AccessList &initializer, const AccessList &simulator,
                                    const AccessList &visualizer);

// The three checks of a mold being read, on growing lists (the
// initializer's, then with the simulator's, then with the visualizer's);
// the first that fails raises the engine's internal error naming its stack.
void check_access_lists(const AccessList &initializer, const AccessList &simulator, const AccessList &visualizer);

// One atom instance's particle records. The value of slot s of particle i
// lies at memory() + i * stride() + offsets()[s].
class Particles {
public:
    // Raises for an empty layout, and for a block of a negative capacity or
    // of more than 2^31 bytes.
    Particles(int32_t capacity, const std::vector<int32_t> &components);
    ~Particles();
    Particles(const Particles &) = delete;
    Particles &operator=(const Particles &) = delete;

    uint8_t *memory() { return _memory; }
    const uint8_t *memory() const { return _memory; }
    int32_t capacity() const { return _capacity; }
    int32_t stride() const { return _stride; }
    const std::vector<int32_t> &offsets() const { return _offsets; }
    // The largest alignment of the layout's channels.
    int32_t alignment() const { return _alignment; }

    template <class T> T &at(int32_t particle, int32_t slot)
    {
        return *reinterpret_cast<T *>(_memory + static_cast<ptrdiff_t>(particle) * _stride + _offsets[slot]);
    }

private:
    uint8_t *_memory = nullptr;
    int32_t _capacity = 0;
    int32_t _stride = 0;
    std::vector<int32_t> _offsets;
    int32_t _alignment = 1;
};

} // namespace effects_tng
