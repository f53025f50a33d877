#pragma once

// The root record of a compiled animation: one block holding the
// animation's length, the names of the bones it moves, its beat and trigger
// events and one position and one rotation channel per bone, connected by
// 32-bit offsets from the block's start. A loaded blob keeps those offsets
// (base 0) and is sampled where it lies; the class word of each channel
// holds its type id while loaded.
//
// Blob files are untrusted: `relocate` checks every count, offset, name and
// channel type against the used size before anything is sampled.

#include "animationdata/animationdata.h"
#include "veskox/collections/inplacearray.h"
#include "veskox/collections/inplaceblob.h"

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

namespace animation {

// A channel table entry: the type id of the channel's class and the offset
// of the channel record. Entry k of either table belongs to bone k.
template <class Kind> struct ChannelEntry {
    uint32_t type_id;
    uint32_t channel;

    template <class Space> auto &data(Space &space) const
    {
        return *static_cast<vko::inplace_detail::ElementOf<Kind, Space> *>(space.resolve(channel));
    }
    // Moves the record's offset and, when the record lies in the blob, its
    // keys' offset with it.
    void relocate(uint32_t delta, vko::InplaceBlob &blob)
    {
        if (channel == 0)
            return;
        channel += delta;
        if (blob.holds(channel, 1, sizeof(ChannelHead), alignof(ChannelHead)))
            static_cast<ChannelHead *>(blob.resolve(channel))->keys += delta;
    }
};

struct AnimationBlob {
    static constexpr uint32_t TYPE_TAG = 0x0883cc85;
    static constexpr uint32_t VERSION = 0;

    // A beat or trigger: time as a fraction of the length, and its name.
    struct Event {
        float time;
        vko::InplaceString name;

        template <class From, class To> void copy_from(const Event &source, const From &from, To &to)
        {
            time = source.time;
            name.copy_from(source.name, from, to);
        }
        bool valid(const vko::InplaceBlob &blob) const { return name.valid(blob); }
        template <class Space> void relocate(uint32_t delta, Space &space) { name.relocate(delta, space); }
    };

    float length;  // seconds
    vko::InplaceArray<vko::InplaceString> bones;
    vko::InplaceArray<Event> beats;
    vko::InplaceArray<Event> triggers;
    vko::InplaceArray<ChannelEntry<PositionData>> positions;
    vko::InplaceArray<ChannelEntry<RotationData>> rotations;

    // index[name] = the position of the bone of that name; a name that is
    // there twice keeps its last position.
    template <class Space> void build_name_index(std::map<std::string, uint32_t> &index, Space &space) const
    {
        uint32_t position = 0;
        for (const vko::InplaceString &name : bones.span(space)) {
            const char *text = name.c_str(space);
            index[text ? text : ""] = position++;
        }
    }

    // What makes the records unusable, or empty when everything they reach
    // lies in the blob, the channel tables match the bones and every channel
    // type is one of its kind.
    std::string fault(const vko::InplaceBlob &blob) const;
    bool valid(const vko::InplaceBlob &blob) const { return fault(blob).empty(); }
    void relocate(uint32_t delta, vko::InplaceBlob &blob);
};
static_assert(sizeof(AnimationBlob) == 44);

// The smallest blob: the header and the root record.
inline constexpr uint32_t MIN_BLOB_SIZE = 16 + sizeof(AnimationBlob);

// Settles a blob read from a file (its addresses become offsets, base 0),
// checks it and installs every channel's class from its type id. Refuses a
// damaged blob with a DataError "Damaged animation blob " + name + ": " +
// the reason.
void relocate(vko::InplaceBlob &blob, const std::string &name);
// Inflates the file form (a zlib stream and the blob's size as a 32-bit
// little-endian trailer) into a relocated blob. A trailer below the
// smallest blob or above what zlib can make of the stored bytes is refused
// before anything is allocated; the stream must inflate to exactly the
// trailer's size.
vko::InplaceBlob read_blob(const void *stored, size_t size, const std::string &name);

// Turns a copy of a loaded blob into the form written to a file: class
// words 0, and with `swap` every word byte-reversed for a target of the
// other byte order (never names, hold bytes or padding).
void prepare_for_write(vko::InplaceBlob &copy, bool swap);

// The index of the first bone of that name, byte for byte, or -1.
int find_bone(const vko::InplaceBlob &blob, std::string_view name);
const AnimationBlob &root_of(const vko::InplaceBlob &blob);

} // namespace animation
