/*
 * Turns the stored form of an animation into a block that can be sampled in place, and a loaded
 * block back into its written form. Loading runs from `read_blob`, which bounds the claimed size
 * and inflates the stream, into `relocate`, which checks the header, settles the offsets and
 * restores the channel classes in two passes with a check after each. The fault helpers share one
 * convention: an empty string means nothing was found, otherwise it is the text of the refusal.
 * Writing goes from the channel records up to the header, since an offset must stay readable until
 * what it names has been handled.
 */
#include "animationdata/animationblob.h"

#include "veskox/streaming/blockcompression.h"
#include "veskox/utility/error.h"

#include <cstring>
#include <memory>
#include <set>
#include <sstream>
#include <string>

namespace animation {

namespace {

// zlib never makes more than 1032 bytes of one stored byte.
constexpr uint64_t MAX_INFLATE_RATIO = 1032;

// Data the file brought: the call that first plays the animation fails, not the run.
[[noreturn]] void refuse(const std::string &name, const std::string &reason)
{
    throw vko::DataError("Damaged animation blob " + name + ": " + reason);
}

std::string numbered(const char *what, size_t index, const char *fault)
{
    std::ostringstream s;
    s << what << ' ' << index << ' ' << fault;
    return s.str();
}

std::string names_fault(const vko::InplaceArray<vko::InplaceString> &names, const vko::InplaceBlob &blob)
{
    if (!blob.holds(names.address(), names.size(), sizeof(vko::InplaceString), 4))
        return "bone names lie outside the blob";
    size_t index = 0;
    for (const vko::InplaceString &name : names.span(blob)) {
        if (!name.valid(blob))
            return numbered("bone name", index, "does not end inside the blob");
        ++index;
    }
    return {};
}

std::string events_fault(const char *what, const vko::InplaceArray<AnimationBlob::Event> &events,
                         const vko::InplaceBlob &blob)
{
    if (!blob.holds(events.address(), events.size(), sizeof(AnimationBlob::Event), 4))
        return std::string(what) + "s lie outside the blob";
    size_t index = 0;
    for (const AnimationBlob::Event &event : events.span(blob)) {
        if (!event.valid(blob))
            return numbered(what, index, "has a name that does not end inside the blob");
        ++index;
    }
    return {};
}

// Goes from table to record to keys, because each step yields the address the next one checks.
// `key_size` gives 0 for an id that is not of this table's kind, so a rotation id among the
// positions is refused too.
template <class Kind>
std::string table_fault(const char *what, const vko::InplaceArray<ChannelEntry<Kind>> &table,
                        size_t (*key_size)(uint32_t), const vko::InplaceBlob &blob)
{
    if (!blob.holds(table.address(), table.size(), sizeof(ChannelEntry<Kind>), 4))
        return std::string(what) + " channel table lies outside the blob";
    size_t index = 0;
    for (const ChannelEntry<Kind> &entry : table.span(blob)) {
        const size_t size = key_size(entry.type_id);
        if (size == 0) {
            std::ostringstream s;
            s << what << " channel " << index << " has the unknown type 0x" << std::hex << entry.type_id;
            return s.str();
        }
        if (!blob.holds(entry.channel, 1, sizeof(ChannelHead), alignof(ChannelHead)))
            return numbered(what, index, "channel lies outside the blob");
        const ChannelHead &head = entry.data(blob);
        // The start of the keys and their count are checked together: keys that begin inside the
        // blob can still run past its end when the count is too large.
        if (!blob.holds(head.keys, head.count, size, 4))
            return numbered(what, index, "channel's keys lie outside the blob");
        ++index;
    }
    return {};
}

template <class Kind>
void restore_table(const vko::InplaceArray<ChannelEntry<Kind>> &table, vko::InplaceBlob &blob,
                   bool (*restore)(ChannelHead &, uint32_t, uint32_t, uint32_t))
{
    for (const ChannelEntry<Kind> &entry : table.span(blob))
        restore(entry.data(blob), entry.type_id, 0, 0);
}

// T may hold nothing but 4-byte fields: bytes are reversed in groups of four, which would scramble
// anything narrower.
template <class T> void swap_words(std::span<T> records)
{
    static_assert(sizeof(T) % 4 == 0);
    reverse_words(records.data(), records.size_bytes() / 4);
}

// Each channel record once, however many entries name it.
template <class Kind>
void prepare_table(std::span<ChannelEntry<Kind>> table, bool swap, std::set<uint32_t> &done, vko::InplaceBlob &blob)
{
    for (ChannelEntry<Kind> &entry : table) {
        // A second swap would turn a shared record's words back again. `done` therefore spans both
        // tables, not just one.
        if (done.insert(entry.channel).second)
            entry.data(blob).prepare_for_write(0, swap, blob);
    }
}

} // namespace

// The first reason found is the one reported. The counts are compared before the tables are
// walked, so 3 bones with 2 rotation entries are refused even when both entries are sound.
std::string AnimationBlob::fault(const vko::InplaceBlob &blob) const
{
    std::string why = names_fault(bones, blob);
    if (why.empty())
        why = events_fault("beat event", beats, blob);
    if (why.empty())
        why = events_fault("trigger event", triggers, blob);
    if (why.empty() && (positions.size() != bones.size() || rotations.size() != bones.size()))
        why = "the channel tables do not match the bones";
    if (why.empty())
        why = table_fault("position", positions, &position_key_size, blob);
    if (why.empty())
        why = table_fault("rotation", rotations, &rotation_key_size, blob);
    return why;
}

// Unsigned wrap lets a delta also move offsets down: 0x10018 + 0xFFFF0000 is 0x18.
void AnimationBlob::relocate(uint32_t delta, vko::InplaceBlob &blob)
{
    bones.relocate(delta, blob);
    beats.relocate(delta, blob);
    triggers.relocate(delta, blob);
    positions.relocate(delta, blob);
    rotations.relocate(delta, blob);
}

namespace {

// Restoring writes each channel's class word; where a damaged blob lets a
// record overlap a table or another record, that write can move an offset
// that was checked, and nothing may be read through it unchecked.
void check_after_restoring(vko::InplaceBlob &blob, const std::string &name)
{
    if (blob.validate_after_writes<AnimationBlob>())
        return;
    // The records may read as sound again although the validation failed, so an empty answer here
    // still ends in a refusal, with a general reason.
    const std::string why = blob.root<AnimationBlob>().fault(blob);
    refuse(name, why.empty() ? "its channel records overlap what names them" : why);
}

} // namespace

const AnimationBlob &root_of(const vko::InplaceBlob &blob)
{
    return blob.root<AnimationBlob>();
}

void relocate(vko::InplaceBlob &blob, const std::string &name)
{
    // Comes before `header()` is used, because a block of 8 bytes has no whole header to read.
    if (const char *fault = blob.header_fault())
        refuse(name, fault);
    const vko::InplaceHeader &header = blob.header();
    if (header.tag != AnimationBlob::TYPE_TAG || header.version != AnimationBlob::VERSION)
        refuse(name, "not an animation blob");
    if (header.size != blob.size())
        refuse(name, "its size word is not its size");
    // 16 bytes of header and 44 of root make 60. This must precede `settle` and `root_of`, which
    // work on the root record.
    if (header.size < MIN_BLOB_SIZE)
        refuse(name, "shorter than its root record");
    if (!blob.settle<AnimationBlob>())
        refuse(name, root_of(blob).fault(blob));
    AnimationBlob &root = blob.root<AnimationBlob>();
    restore_table(root.positions, blob, &restore_position_data);
    check_after_restoring(blob, name);
    // The position pass has written into the blob, so the rotation offsets are followed only after
    // the check above has passed.
    restore_table(root.rotations, blob, &restore_rotation_data);
    check_after_restoring(blob, name);
}

vko::InplaceBlob read_blob(const void *stored, size_t size, const std::string &name)
{
    // One byte of stream and four of trailer are the least; with fewer than 4 bytes, `size - 4`
    // would wrap around.
    if (size < 5)
        refuse(name, "shorter than a stream and its size");
    uint32_t inflated = 0;
    std::memcpy(&inflated, static_cast<const char *>(stored) + size - 4, 4);
    if (inflated < MIN_BLOB_SIZE)
        refuse(name, "its size is below the smallest blob");
    // The product is 64-bit, so it does not wrap at 4 GiB. A stream of 100 bytes may claim up to
    // 103200.
    if (inflated > MAX_INFLATE_RATIO * (size - 4))
        refuse(name, "its size " + std::to_string(inflated) + " is more than its stream of " +
                         std::to_string(size - 4) + " bytes can hold");
    // Held only as the stream fills it: a size its stream does not make is
    // refused before that much is allocated.
    vko::InflatedBlock made = vko::inflate_growing(stored, size - 4, inflated);
    if (made.size < inflated)
        refuse(name, "its size " + std::to_string(inflated) + " is more than the " + std::to_string(made.size) +
                         " bytes its stream inflates to");
    // Reached when the claimed size was filled but the stream had not ended, as with a trailer one
    // byte below the true size.
    if (!made.ended)
        refuse(name, "its stream does not inflate to its size");
    vko::InplaceBlob blob(std::move(made.data), inflated);
    relocate(blob, name);
    return blob;
}

void prepare_for_write(vko::InplaceBlob &copy, bool swap)
{
    AnimationBlob &root = copy.root<AnimationBlob>();
    std::set<uint32_t> done;
    prepare_table(root.positions.span(copy), swap, done, copy);
    prepare_table(root.rotations.span(copy), swap, done, copy);
    if (!swap)
        return;
    // Entries are swapped only now because their offsets led to the channel records above. The
    // root follows the arrays, since each `span` reads its address and count from it.
    swap_words(root.positions.span(copy));
    swap_words(root.rotations.span(copy));
    swap_words(root.beats.span(copy));
    swap_words(root.triggers.span(copy));
    swap_words(root.bones.span(copy));
    swap_words(std::span<AnimationBlob>(&root, 1));
    swap_words(std::span<vko::InplaceHeader>(reinterpret_cast<vko::InplaceHeader *>(copy.begin()), 1));
}

int find_bone(const vko::InplaceBlob &blob, std::string_view name)
{
    int index = 0;
    for (const vko::InplaceString &bone : root_of(blob).bones.span(blob)) {
        const char *text = bone.c_str(blob);
        // A null text counts as the empty name. Among duplicates the first bone wins here, while
        // `build_name_index` keeps the last.
        if (std::string_view(text ? text : "") == name)
            return index;
        ++index;
    }
    return -1;
}

} // namespace animation
