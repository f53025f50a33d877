/*
 * Turns the objects of a scene file into one in-place animation blob, and moves such blobs to and
 * from their compressed file form. Building runs in a fixed order: load the objects, sort them by
 * type, draft a position and a rotation channel for each bone, work out the capacity, then fill
 * the blob. The bone list sets the index shared by the name, position and rotation tables. Loading
 * either builds a blob this way or reads a stored one, and saving works on a duplicate because
 * preparing a blob for writing changes it.
 */
#include "animation/animationfile.h"

#include "animation/animationholder.h"
#include "animationdata/animationblob.h"
#include "veskox/channels/compositecontroller.h"
#include "veskox/channels/constcontroller.h"
#include "veskox/channels/keyedcontroller.h"
#include "veskox/collections/inplaceallocator.h"
#include "veskox/collections/inplacebuffer.h"
#include "veskox/files/archive.h"
#include "veskox/persistent/objectdatabase.h"
#include "veskox/scene/animationdata.h"
#include "veskox/scene/keyevents.h"
#include "veskox/scene/object3d.h"
#include "veskox/streaming/blockcompression.h"
#include "veskox/utility/error.h"

#include <cstring>
#include <new>
#include <vector>

namespace animation {

namespace {

// The converter's checks report this source and these lines, as the tools
// that read their texts expect.
constexpr char FILE_SOURCE[] = "engine/application/source/animation/animationdata";
// The COUNT lines belong to the first pass over a composite's sub-channels and the COPY lines to
// the second. Both passes make the same check, so an unknown kind is reported by the first one,
// with 63 for positions or 147 for rotations.
constexpr int POSITION_COUNT_LINE = 63;
constexpr int POSITION_COPY_LINE = 86;
constexpr int ROTATION_COUNT_LINE = 147;
constexpr int ROTATION_COPY_LINE = 169;
constexpr int NO_ANIMATION_DATA_LINE = 360;

constexpr size_t DRAFT_CHUNK = 16384;

// The number in the text is the composite's own type id in decimal, not the id of the sub-channel
// that was refused.
[[noreturn]] void unknown_controller(int line, uint32_t composite)
{
    vko::raise_assertion(FILE_SOURCE, line, "false", "Unknown controller " + std::to_string(composite));
}

template <class Key, class Value> void append(std::vector<Key> &out, float time, const Value &value, uint8_t hold)
{
    // Value-initialised so that members not set below are zero: channel_in and copy_channel copy
    // whole keys byte for byte, and leftover bytes would end up in the blob.
    Key key{};
    key.time = time;
    key.value = value;
    key.hold = hold;
    out.push_back(key);
}

// The times and values are taken over unchanged; `hold` is the same for the whole channel, 0 for a
// linear one and 1 for a step one.
template <class Keyed, class Key> void append_keys(std::vector<Key> &out, const Keyed &channel, uint8_t hold)
{
    for (const auto &key : channel.keys.keys())
        append(out, key.time, key.value, hold);
}

// The samples of a linear or step channel; any other kind inside a
// composite raises at `line`.
template <class Linear, class Step, class Key>
void append_sub_channel(std::vector<Key> &out, vko::Controller *sub, uint32_t composite, int line)
{
    // A composite key without a channel is allowed and adds no samples.
    if (sub == nullptr)
        return;
    // The casts are unchecked, so the type id has to be compared first.
    if (sub->type_id() == Linear::TYPE_ID)
        append_keys(out, static_cast<const Linear &>(*sub), 0);
    else if (sub->type_id() == Step::TYPE_ID)
        append_keys(out, static_cast<const Step &>(*sub), 1);
    else
        unknown_controller(line, composite);
}

// The channel's samples, or false for a kind the converter leaves alone.
template <class Const, class Linear, class Step, class Composite, class Key>
bool samples_of(vko::Controller *controller, std::vector<Key> &out, int count_line, int copy_line)
{
    // No controller counts as a kind left alone: the convert functions then return null and
    // build_blob falls back to the object's local transform.
    if (controller == nullptr)
        return false;
    switch (controller->type_id()) {
    // A constant has no keys of its own, so it becomes a single held sample at time 0.
    case Const::TYPE_ID: append(out, 0.0f, static_cast<const Const &>(*controller).value, 1); return true;
    case Linear::TYPE_ID: append_keys(out, static_cast<const Linear &>(*controller), 0); return true;
    case Step::TYPE_ID: append_keys(out, static_cast<const Step &>(*controller), 1); return true;
    case Composite::TYPE_ID: {
        const auto &keys = static_cast<const Composite &>(*controller).keys.keys();
        // Every sub-channel is checked before anything is copied.
        std::vector<Key> counted;
        // This pass fills a scratch list that is thrown away. It is here so that an unknown
        // sub-channel raises while `out` is still untouched.
        for (const auto &key : keys)
            append_sub_channel<Linear, Step>(counted, key.channel, Composite::TYPE_ID, count_line);
        // Sub-channels are joined in the order of the composite's keys, each with its own key
        // times; the composite's key times are not used. Nothing is sorted here, so the result
        // rises in time only if the sub-channels follow one another in time.
        for (const auto &key : keys)
            append_sub_channel<Linear, Step>(out, key.channel, Composite::TYPE_ID, copy_line);
        // True even if no sample was added: a composite of empty channels becomes a channel
        // without keys, not the local transform.
        return true;
    }
    // A Bezier channel set directly on an object ends here and is replaced by the local transform,
    // while the same channel inside a composite raises.
    default: return false;
    }
}

// The channel head and its keys both lie in `space`, so the result is valid only as long as the
// allocator; `samples` is no longer needed afterwards.
template <class Channel, class Key> Channel *channel_in(const std::vector<Key> &samples, vko::InplaceAllocator &space)
{
    auto *channel = new (space.allocate(sizeof(Channel), 4)) Channel{};
    Key *keys = channel->allocate(static_cast<int32_t>(samples.size()), space);
    std::memcpy(static_cast<void *>(keys), samples.data(), samples.size() * sizeof(Key));
    return channel;
}

// The draft's channel copied into the blob, class word 0 as files hold it.
template <class Channel, class Kind>
void copy_channel(ChannelEntry<Kind> &to, const Channel &from, const vko::InplaceAllocator &draft,
                  vko::InplaceBuffer &blob)
{
    // The head is made anew instead of being copied, because the draft's head refers to its keys
    // by their place in the draft. Only the key bytes can be carried over as they are.
    auto *channel = new (blob.allocate(sizeof(Channel), 4)) Channel{};
    auto source = from.key_span(draft);
    auto *keys = channel->allocate(static_cast<int32_t>(source.size()), blob);
    std::memcpy(static_cast<void *>(keys), source.data(), source.size_bytes());
    channel->class_word = 0;
    to.type_id = Channel::TYPE_ID;
    to.channel = blob.address_of(channel);
}

// The pointers are borrowed from the object database and its KeyEvents, so a Scan must not outlive
// the database it was made from.
struct Scan {
    const vko::AnimationData *data = nullptr;
    std::vector<const vko::KeyEvent *> beats;
    std::vector<const vko::KeyEvent *> triggers;
    std::vector<const vko::Object3D *> bones;
};

// One pass in database order, which becomes the order of the bones and events in the blob. Of
// several AnimationData objects the last one wins, and none leaves `data` null for the caller to
// check.
Scan scan(const vko::ObjectDatabase &objects)
{
    Scan s;
    for (const vko::PersistentObject *object : objects.objects()) {
        switch (object->type_id()) {
        case vko::AnimationData::TYPE_ID: s.data = static_cast<const vko::AnimationData *>(object); break;
        case vko::KeyEvents::TYPE_ID:
            for (const auto &event : static_cast<const vko::KeyEvents *>(object)->events())
                (event->is_trigger() ? s.triggers : s.beats).push_back(event.get());
            break;
        case vko::Object3D::TYPE_ID: s.bones.push_back(static_cast<const vko::Object3D *>(object)); break;
        default: break;
        }
    }
    return s;
}

void copy_events(vko::InplaceArray<AnimationBlob::Event> &to, const std::vector<const vko::KeyEvent *> &events,
                 vko::InplaceBuffer &blob)
{
    // The record array is taken first and stays in use while the names are added to the same blob,
    // so the buffer must not move its contents in between.
    AnimationBlob::Event *records = to.allocate(static_cast<int32_t>(events.size()), blob);
    for (size_t i = 0; i < events.size(); ++i) {
        records[i].time = events[i]->time();
        records[i].name.assign(events[i]->name(), blob);
    }
}

} // namespace

namespace AnimationFile {

SampledPositionData *convert_position_channel(vko::Controller *controller, vko::InplaceAllocator &space)
{
    std::vector<SampledPositionKey> samples;
    // The order of these types matters: constant, linear, step, composite. samples_of derives both
    // the cast and the hold value from the position, so swapping linear and step would reverse the
    // holds.
    if (!samples_of<vko::ConstVector3Controller, vko::LinearVector3Controller, vko::StepVector3Controller,
                    vko::CompositeVector3Controller>(controller, samples, POSITION_COUNT_LINE, POSITION_COPY_LINE))
        return nullptr;
    return channel_in<SampledPositionData>(samples, space);
}

SampledRotationData *convert_rotation_channel(vko::Controller *controller, vko::InplaceAllocator &space)
{
    std::vector<SampledRotationKey> samples;
    if (!samples_of<vko::ConstRotationController, vko::QuatLinearRotationController, vko::QuatStepRotationController,
                    vko::CompositeRotationController>(controller, samples, ROTATION_COUNT_LINE, ROTATION_COPY_LINE))
        return nullptr;
    return channel_in<SampledRotationData>(samples, space);
}

// The blob comes back in file form, so a caller has to relocate it before use, as
// load_animation_holder does.
vko::InplaceBlob build_blob(vko::Archive &archive)
{
    // Owns the objects that the scan and the bone loops point to, so it has to live until the blob
    // is filled.
    vko::ObjectDatabase objects;
    objects.load_content(archive);
    const Scan s = scan(objects);
    // The assertion puts the text of its condition into the message, so this variable's name is
    // part of what readers of the message see.
    const bool animation_data = s.data != nullptr;
    VKO_ASSERT_AT(FILE_SOURCE, NO_ANIMATION_DATA_LINE, animation_data,
                  "[AnimationFile] File " << archive.name() << " did not contain animation data.");

    // The channels are drafted first; an object whose channel the converter
    // leaves alone holds its local transform from time 0.
    vko::InplaceAllocator draft(DRAFT_CHUNK);
    // Entry i of both lists belongs to s.bones[i]. The fallbacks below make sure that neither list
    // holds a null or skips a bone.
    std::vector<const SampledPositionData *> positions;
    std::vector<const SampledRotationData *> rotations;
    for (const vko::Object3D *bone : s.bones) {
        // Controller 0 of an object drives its position and controller 1 its rotation.
        const SampledPositionData *position = convert_position_channel(bone->controller(0), draft);
        if (!position)
            position = channel_in<SampledPositionData>(
                std::vector<SampledPositionKey>{{0.0f, bone->local_position(), 1, {}}}, draft);
        const SampledRotationData *rotation = convert_rotation_channel(bone->controller(1), draft);
        if (!rotation)
            rotation = channel_in<SampledRotationData>(
                std::vector<SampledRotationKey>{{0.0f, bone->local_rotation(), 1, {}}}, draft);
        positions.push_back(position);
        rotations.push_back(rotation);
    }
    // Bytes for the name texts, each with its ending zero: "hip" counts as 4.
    size_t names = 0;
    for (const vko::Object3D *bone : s.bones)
        names += bone->name().s().size() + 1;
    for (const auto *events : {&s.beats, &s.triggers}) {
        for (const vko::KeyEvent *event : *events)
            names += event->name().size() + 1;
    }
    // Every record on 4 bytes; the draft's chunks hold the keys and heads.
    const size_t capacity = sizeof(vko::InplaceHeader) + sizeof(AnimationBlob) + draft.total() + names +
                            (s.beats.size() + s.triggers.size()) * sizeof(AnimationBlob::Event) +
                            s.bones.size() * (4 + 2 * sizeof(ChannelEntry<PositionData>) + 8) + 64;
    // The capacity is settled before the first allocation, which is why the channels are drafted
    // beforehand: their total goes into it. The table pointers taken below are kept while more is
    // added to the blob.
    vko::InplaceBuffer blob(AnimationBlob::TYPE_TAG, AnimationBlob::VERSION, capacity);
    auto *root = new (blob.allocate(sizeof(AnimationBlob), 4)) AnimationBlob{};
    root->length = s.data->length;
    const auto bone_count = static_cast<int32_t>(s.bones.size());
    vko::InplaceString *bone_names = root->bones.allocate(bone_count, blob);
    for (size_t i = 0; i < s.bones.size(); ++i)
        bone_names[i].assign(s.bones[i]->name().s(), blob);
    copy_events(root->beats, s.beats, blob);
    copy_events(root->triggers, s.triggers, blob);
    ChannelEntry<PositionData> *position_table = root->positions.allocate(bone_count, blob);
    ChannelEntry<RotationData> *rotation_table = root->rotations.allocate(bone_count, blob);
    // Position and rotation i go to the table slots of bone_names[i]; the draft must still be
    // alive here.
    for (size_t i = 0; i < s.bones.size(); ++i) {
        copy_channel(position_table[i], *positions[i], draft, blob);
        copy_channel(rotation_table[i], *rotations[i], draft, blob);
    }
    // used() rather than the capacity, so the spare room at the end is not part of the blob.
    return vko::InplaceBlob(blob.begin(), blob.used());
}

} // namespace AnimationFile

std::unique_ptr<AnimationHolder> load_animation_holder(vko::Archive &archive, bool compiled)
{
    if (!compiled) {
        vko::InplaceBlob blob = AnimationFile::build_blob(archive);
        // build_blob leaves base-0 offsets and zero class words, so this has to come before the
        // holder gets the blob.
        relocate(blob, archive.name());
        return std::make_unique<AnimationHolder>(std::move(blob));
    }
    size_t count = 0;
    const std::unique_ptr<char[]> stored = archive.read_rest(count);
    return std::make_unique<AnimationHolder>(read_blob(stored.get(), count, archive.name()));
}

void save_animation_holder(const AnimationHolder &holder, vko::Archive &archive, bool swap)
{
    // prepare_for_write changes the blob it is given, so the work is done on a duplicate and the
    // holder stays usable. A null duplicate raises before anything is written.
    const std::unique_ptr<AnimationHolder> copy = AnimationCutter::duplicate(holder);
    VKO_ASSERT(copy, "[AnimationFile] The holder's blob was freed");
    vko::InplaceBlob blob(copy->blob().begin(), copy->blob().size());
    // Read before prepare_for_write, because with `swap` the words are in the other byte order
    // afterwards and this size would be wrong.
    const uint32_t size = blob.header().size;
    prepare_for_write(blob, swap);
    // Deflate can make data that does not compress slightly longer, so the room is generous: 2100
    // bytes for a blob of 1000. The cast comes before the doubling to keep it out of 32-bit
    // arithmetic.
    const size_t capacity = 2 * static_cast<size_t>(size) + 100;
    std::unique_ptr<char[]> stored(new char[capacity]);
    const int written = vko::compress_block(stored.get(), static_cast<unsigned>(capacity), blob.begin(),
                                            static_cast<int>(size));
    // This is the only write, so `written` covers both the zlib stream and the size word that
    // follows it.
    archive.checked_write(stored.get(), static_cast<uint32_t>(written));
}

} // namespace animation
