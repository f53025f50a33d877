// Any bytes as an animation blob file, read as the animation-file cache and
// the cutter read one: the trailer, the stream and every record are checked
// or refused, never read outside the blob. What loads is sampled in every
// channel (the sanitizers watch) and written again for both byte orders.

#include "animationdata/animationblob.h"
#include "tests/fuzz/quietlog.h"
#include "tests/fuzz/replaycheck.h"
#include "veskox/utility/error.h"

#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

void read_whole(vko::InplaceBlob &blob)
{
    const animation::AnimationBlob &root = animation::root_of(blob);
    const float times[] = {-1.0f, 0.0f, 0.37f, root.length, 1e9f};
    for (const auto &entry : root.positions.span(blob)) {
        for (float t : times)
            (void)entry.data(blob).sample(t, blob);
    }
    for (const auto &entry : root.rotations.span(blob)) {
        for (float t : times)
            (void)entry.data(blob).sample(t, blob);
    }
    for (const auto *events : {&root.beats, &root.triggers}) {
        for (const auto &event : events->span(blob))
            (void)std::string(event.name.c_str(blob) ? event.name.c_str(blob) : "");
    }
    for (const vko::InplaceString &bone : root.bones.span(blob)) {
        const char *name = bone.c_str(blob);
        if (animation::find_bone(blob, name ? name : "") < 0)
            std::abort(); // a bone's own name always finds a bone
    }
    for (bool swap : {false, true}) {
        vko::InplaceBlob copy(blob.begin(), blob.size());
        animation::prepare_for_write(copy, swap);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    vko::fuzz::quiet_log({&vko::ERR});
    if (size < 5) {
        vko::fuzz::missed_reader("no stream and trailer");
        return 0;
    }
    try {
        vko::InplaceBlob blob = animation::read_blob(data, size, "fuzz.blb");
        read_whole(blob);
    } catch (const vko::ErrorWithCStack &) {
        // refused: damaged
    }
    return 0;
}
