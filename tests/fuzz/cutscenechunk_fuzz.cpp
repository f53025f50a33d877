// Any bytes as a cut-scene chunk file: taken as a plain blob when its
// header says so, else inflated as the stored form; either way every record
// is checked or refused, never read outside the blob. What loads is sampled
// in every bone (the sanitizers watch).

#include "animation/cutscene.h"
#include "animationdata/animationblob.h"
#include "tests/fuzz/quietlog.h"
#include "veskox/utility/error.h"

#include <cstdint>
#include <cstring>
#include <memory>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    vko::fuzz::quiet_log({&vko::ERR});
    std::unique_ptr<char[]> bytes(new char[size + 1]);
    std::memcpy(bytes.get(), data, size);
    try {
        const vko::InplaceBlob blob = vko::read_chunk_bytes(std::move(bytes), size, "fuzz");
        const animation::AnimationBlob &root = animation::root_of(blob);
        const auto positions = root.positions.span(blob);
        const auto rotations = root.rotations.span(blob);
        for (size_t bone = 0; bone < positions.size(); ++bone) {
            for (float t : {-1.0f, 0.0f, root.length * 0.5f, 1e9f}) {
                (void)positions[bone].data(blob).sample(t, blob);
                (void)rotations[bone].data(blob).sample(t, blob);
            }
        }
    } catch (const vko::ErrorWithCStack &) {
        // refused: damaged
    }
    return 0;
}
