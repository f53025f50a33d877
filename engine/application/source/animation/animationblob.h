#pragma once

// The root record of a compiled animation: one block holding the
// animation's length, the names of the bones it moves, its beat and trigger
// events and one position and one rotation channel per bone, connected by
// 32-bit offsets from the block's start.

#include "veskox/collections/inplacearray.h"

#include <cstdint>
#include <map>
#include <string>

namespace animation {

struct AnimationBlob {
    static constexpr uint32_t TYPE_TAG = 0x0883cc85;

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
    // A channel object of the class with this type id; entry k of either
    // table belongs to bone k. The channel classes copy, check and move
    // their objects themselves, by type id.
    struct ChannelEntry {
        uint32_t type_id;
        uint32_t channel;
    };

    float length;  // seconds
    vko::InplaceArray<vko::InplaceString> bones;
    vko::InplaceArray<Event> beats;
    vko::InplaceArray<Event> triggers;
    vko::InplaceArray<ChannelEntry> positions;
    vko::InplaceArray<ChannelEntry> rotations;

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
};
static_assert(sizeof(AnimationBlob) == 44);

} // namespace animation
