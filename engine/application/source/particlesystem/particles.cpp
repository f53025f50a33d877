/*
 * Looks up channel names and sizes, checks that operators write channels before reading them, and
 * turns access lists into a record layout and an allocated block. derive_channel_layout merges the
 * three stacks' lists into one channel order; a Particles block given that order places slot s of
 * a record at offsets()[s]. check_access_lists carries one set of written channels across the
 * three stacks, while Accessor::consistent judges a single list on its own. Failed lookups and
 * checks go to vko::raise_assertion with fixed source names and line numbers.
 */
#include "particlesystem/particles.h"

#include "veskox/utility/error.h"

#include <algorithm>
#include <array>
#include <new>
#include <string>

namespace effects_tng {

namespace {

// Effect tools match these errors by their source and line.
constexpr const char *PARTICLES_SOURCE = "engine/application/source/particlesystem/particles";
constexpr const char *SYSTEM_SOURCE = "engine/application/source/particlesystem/particlesystem";
// These numbers become part of the error text and do not follow the position of the checks in this
// file, so they stay as they are when code moves.
constexpr int CHANNEL_TEXT_LINE = 24;
constexpr int CHANNEL_TEXT_HOLE_LINE = 26;
constexpr int CHANNEL_SIZE_LINE = 57;
constexpr int CHANNEL_SIZE_HOLE_LINE = 59;
constexpr int EMPTY_LAYOUT_LINE = 83;
constexpr int BLOCK_SIZE_LINE = 91;
constexpr int PATTERN_TEXT_LINE = 1241;
constexpr int INITIALIZER_CHECK_LINE = 1362;
constexpr int SIMULATOR_CHECK_LINE = 1366;
constexpr int VISUALIZER_CHECK_LINE = 1371;

// The limit is inclusive: 2^27 records of 16 bytes make exactly 2^31 bytes and still pass.
constexpr int64_t MAX_BLOCK_BYTES = int64_t(1) << 31;

struct ChannelEntry {
    const char *text; // null for the number that is no channel
    // Bytes the channel fills, which can be fewer than its alignment: COLOR takes 12 at alignment
    // 16, so a 4-byte channel can follow it at offset 12.
    int32_t size;
    int32_t alignment;
};

// Indexed by channel number; the texts come from here and nowhere else.
constexpr std::array<ChannelEntry, 58> CHANNELS = {{
    {"POSITION", 16, 16},
    {"ROTATION", 16, 16},
    {"WORLD_ROTATION", 16, 16},
    {"VELOCITY", 16, 16},
    {"AGE", 4, 4},
    {"SIZE", 8, 8},
    {"OPACITY", 4, 4},
    {"COLOR", 12, 16},
    {"ANGLE", 4, 4},
    {"ANGLE_VELOCITY", 4, 4},
    {"UV_OFFSET", 8, 8},
    {"LOCAL_POSITION", 16, 16},
    {"MULTIPLIER", 4, 4},
    {"FAR_RANGE", 4, 4},
    {"POSITION0", 16, 16},
    {"POSITION1", 16, 16},
    {"POSITION2", 16, 16},
    {"POSITION3", 16, 16},
    {"POSITION4", 16, 16},
    {"POSITION5", 16, 16},
    {"POSITION6", 16, 16},
    {"POSITION7", 16, 16},
    {"POSITION8", 16, 16},
    {"POSITION9", 16, 16},
    {"POSITION10", 16, 16},
    {"POSITION11", 16, 16},
    {"POSITION12", 16, 16},
    {"POSITION13", 16, 16},
    {"POSITION14", 16, 16},
    {"POSITION15", 16, 16},
    {"POSITION16", 16, 16},
    {"POSITION17", 16, 16},
    {"POSITION18", 16, 16},
    {"POSITION19", 16, 16},
    {"POSITION20", 16, 16},
    {nullptr, 0, 0},
    {"WORLD_ROTATION0", 16, 16},
    {"WORLD_ROTATION1", 16, 16},
    {"WORLD_ROTATION2", 16, 16},
    {"WORLD_ROTATION3", 16, 16},
    {"WORLD_ROTATION4", 16, 16},
    {"WORLD_ROTATION5", 16, 16},
    {"WORLD_ROTATION6", 16, 16},
    {"WORLD_ROTATION7", 16, 16},
    {"WORLD_ROTATION8", 16, 16},
    {"WORLD_ROTATION9", 16, 16},
    {"WORLD_ROTATION10", 16, 16},
    {"WORLD_ROTATION11", 16, 16},
    {"WORLD_ROTATION12", 16, 16},
    {"WORLD_ROTATION13", 16, 16},
    {"WORLD_ROTATION14", 16, 16},
    {"WORLD_ROTATION15", 16, 16},
    {"WORLD_ROTATION16", 16, 16},
    {"WORLD_ROTATION17", 16, 16},
    {"WORLD_ROTATION18", 16, 16},
    {"WORLD_ROTATION19", 16, 16},
    {"WORLD_ROTATION20", 16, 16},
    {"WIDTH", 4, 4},
}};

// Ties the row order to the enum: a dropped row would shift the later ones and leave a zero-filled
// last entry, so WIDTH would have size 0 and the build would stop.
static_assert(CHANNELS[WIDTH].size == 4 && CHANNELS[POSITION20].size == 16 && CHANNELS[35].text == nullptr);

// Indexed by Accessor::Pattern, so the order must follow the enum's values 0 to 5.
constexpr std::array<const char *, 6> PATTERNS = {"READ", "WRITE", "READ_WRITE", "READ_WRITE_SOME", "WRITE_READ",
                                                  "WRITE_SOME"};

// The entry of a channel; the hole and numbers past the table raise at the
// lines of the asking function.
const ChannelEntry &channel_entry(int32_t channel, int outside_line, const char *outside_text, int hole_line)
{
    // The sign is tested before the cast to size_t, which would turn -1 into a huge index.
    if (channel < 0 || channel >= static_cast<int32_t>(CHANNELS.size()))
        vko::raise_assertion(PARTICLES_SOURCE, outside_line, "false", outside_text);
    const ChannelEntry &entry = CHANNELS[static_cast<size_t>(channel)];
    // Catches 35, which lies inside the table but has no text, and reports it apart from the
    // out-of-range numbers.
    if (!entry.text)
        vko::raise_assertion(PARTICLES_SOURCE, hole_line, "false", "Programmer error");
    return entry;
}

// Expects a value of zero or more and a positive multiple: 36 with 16 gives 51 / 16 * 16 = 48, and
// 48 stays 48.
int32_t round_up(int32_t value, int32_t multiple) { return (value + multiple - 1) / multiple * multiple; }

// Appends each entry's slot, giving a channel seen first the next one. A
// channel's slot is its place in the layout's few channels: a scan finds it
// without a map to build for every atom.
void add_slots(const AccessList &list, ChannelLayout &layout, std::vector<int32_t> &indices)
{
    indices.reserve(indices.size() + list.size());
    for (const AccessEntry &entry : list) {
        const auto found = std::find(layout.channels.begin(), layout.channels.end(), entry.channel);
        // For a new channel found is end(), so the distance equals the current count, the very
        // index push_back gives it. It is taken first because push_back may invalidate the
        // iterator.
        const int32_t slot = static_cast<int32_t>(found - layout.channels.begin());
        if (found == layout.channels.end())
            layout.channels.push_back(entry.channel);
        indices.push_back(slot);
    }
}

// Scans the list, adding the channels it writes to written; true at the
// first entry that reads a channel not written before it.
bool first_unwritten_read(const AccessList &list, std::vector<int32_t> &written)
{
    for (const AccessEntry &entry : list) {
        const bool was_written = std::find(written.begin(), written.end(), entry.channel) != written.end();
        // READ_WRITE and READ_WRITE_SOME add nothing to written: they get past their check only
        // when the channel is already there.
        switch (entry.pattern) {
        case Accessor::WRITE:
        case Accessor::WRITE_READ:
            if (!was_written)
                written.push_back(entry.channel);
            break;
        case Accessor::READ:
        case Accessor::READ_WRITE:
        case Accessor::READ_WRITE_SOME:
            if (!was_written)
                return true;
            break;
        default: // WRITE_SOME
            break;
        }
    }
    return false;
}

// part is the stack's place in check_access_lists: 0 initializer, 1 simulator, 2 visualizer. Both
// tables must keep that order.
[[noreturn]] void raise_unwritten_read(size_t part)
{
    static constexpr int LINES[] = {INITIALIZER_CHECK_LINE, SIMULATOR_CHECK_LINE, VISUALIZER_CHECK_LINE};
    static constexpr const char *TEXTS[] = {"Initializer reads from channels before they have been written",
                                            "Simulator reads from channels before they have been written",
                                            "Visualizer reads from channels before they have been written"};
    vko::raise_assertion(SYSTEM_SOURCE, LINES[part], "Accessor::consistent(pattern)", TEXTS[part]);
}

} // namespace

const char *channel_text(int32_t channel)
{
    return channel_entry(channel, CHANNEL_TEXT_LINE, "Unhandled particle component enum", CHANNEL_TEXT_HOLE_LINE).text;
}

ChannelSize channel_size_alignment(int32_t channel)
{
    const ChannelEntry &entry =
        channel_entry(channel, CHANNEL_SIZE_LINE, "No size/alignment set for channel type", CHANNEL_SIZE_HOLE_LINE);
    return {entry.size, entry.alignment};
}

const char *access_pattern_text(int32_t pattern)
{
    if (pattern < 0 || pattern >= static_cast<int32_t>(PATTERNS.size()))
        vko::raise_assertion(SYSTEM_SOURCE, PATTERN_TEXT_LINE, "false", "Unhandled Accessor enum");
    return PATTERNS[static_cast<size_t>(pattern)];
}

bool Accessor::consistent(const AccessList &list)
{
    std::vector<int32_t> written;
    return !first_unwritten_read(list, written);
}

ChannelLayout derive_channel_layout(const AccessList &initializer, const AccessList &simulator,
                                    const AccessList &visualizer)
{
    ChannelLayout layout;
    // An upper bound, reached when no channel repeats.
    layout.channels.reserve(initializer.size() + simulator.size() + visualizer.size());
    // The order of these calls fixes the slot numbers; a channel keeps the slot of its first use
    // when a later stack names it again.
    add_slots(initializer, layout, layout.initializer_indices);
    add_slots(simulator, layout, layout.simulator_indices);
    add_slots(visualizer, layout, layout.visualizer_indices);
    return layout;
}

void check_access_lists(const AccessList &initializer, const AccessList &simulator, const AccessList &visualizer)
{
    // One pass over the three lists in turn: the first entry read before it is
    // written names the list it is in, as checking each longer prefix would.
    const AccessList *lists[] = {&initializer, &simulator, &visualizer};
    static thread_local std::vector<int32_t> written; // kept from atom to atom: no allocation per check
    // Drops what the previous call on this thread left, also when that call raised; old entries
    // would let an unwritten read pass.
    written.clear();
    for (size_t part = 0; part < 3; ++part) {
        // written is not cleared between lists, so the simulator may read what the initializer
        // wrote, and the visualizer what either wrote.
        if (first_unwritten_read(*lists[part], written))
            raise_unwritten_read(part);
    }
}

Particles::Particles(int32_t capacity, const std::vector<int32_t> &components)
{
    if (components.size() == 0)
        vko::raise_assertion(PARTICLES_SOURCE, EMPTY_LAYOUT_LINE, "components.size() != 0",
                             "Cannot create particles with empty component list");
    int32_t size = 0;
    _offsets.reserve(components.size());
    for (const int32_t channel : components) {
        const ChannelSize c = channel_size_alignment(channel);
        // Pads up to the channel's alignment. For AGE, POSITION, OPACITY the offsets are 0, 16 (4
        // rounded up) and 32, and size ends at 36.
        size = round_up(size, c.alignment);
        _offsets.push_back(size);
        size += c.size;
        _alignment = std::max(_alignment, c.alignment);
    }
    // Padding the record's end keeps later records aligned too: 36 becomes 48, whereas a stride of
    // 36 would put POSITION of the second record at 52.
    _stride = round_up(size, _alignment);
    // Widened before multiplying, as the product can exceed 32 bits.
    const int64_t bytes = static_cast<int64_t>(capacity) * _stride;
    // A negative capacity gives a negative byte count that would pass the upper limit, so it is
    // tested by itself, before the cast to size_t.
    if (capacity < 0 || bytes > MAX_BLOCK_BYTES)
        vko::raise_assertion(PARTICLES_SOURCE, BLOCK_SIZE_LINE, "capacity >= 0 && bytes <= 2^31",
                             "Particle block too large");
    _capacity = capacity;
    // Allocated last, so an error raised above leaves no block behind. The bytes are not
    // initialized.
    _memory = static_cast<uint8_t *>(
        ::operator new(static_cast<size_t>(bytes), std::align_val_t(static_cast<size_t>(_alignment))));
}

// Aligned delete needs the same alignment that was given to new, so _alignment must not change
// after construction.
Particles::~Particles() { ::operator delete(_memory, std::align_val_t(static_cast<size_t>(_alignment))); }

} // namespace effects_tng
