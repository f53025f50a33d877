// Keyed channels read from persistent-object bodies, which come from data
// files: any bytes must either load or raise the archive's range error, and
// whatever loads must evaluate, save and load again to the same bytes.

#include "veskox/channels/constcontroller.h"
#include "veskox/channels/keyedcontroller.h"
#include "veskox/persistent/referencemap.h"
#include "veskox/files/archive.h"
#include "veskox/files/datastore.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>

namespace {

std::unique_ptr<vko::Controller> make(uint8_t kind)
{
    switch (kind % 3) {
    case 0: return std::make_unique<vko::LinearVector3Controller>();
    case 1: return std::make_unique<vko::LinearFloatController>();
    default: return std::make_unique<vko::ConstFloatController>();
    }
}

std::string save(const vko::Controller &c)
{
    auto *store = new vko::MemoryDataStore();
    vko::Archive out("saved", store, 0, 0, true);
    vko::ReferenceMap references;
    c.save(out, references);
    std::string bytes(store->size(), '\0');
    store->read(0, bytes.data(), static_cast<uint32_t>(bytes.size()));
    return bytes;
}

bool load(vko::Controller &c, const uint8_t *data, size_t size)
{
    vko::Archive in("fuzz", new vko::ConstMemoryDataStore(data, static_cast<uint32_t>(size), false), 0, size, false);
    vko::ReferenceMap references;
    try {
        c.load(in, references);
    } catch (const std::range_error &) {
        return false;
    }
    return true;
}

void evaluate(vko::Controller &c, float time)
{
    if (c.is_kind_of(vko::Vector3Controller::VALUE_TAG)) {
        vko::Vector3 output;
        static_cast<vko::Vector3Controller &>(c).evaluate(time, output);
    } else if (c.is_kind_of(vko::FloatController::VALUE_TAG)) {
        float output = 0;
        static_cast<vko::FloatController &>(c).evaluate(time, output);
    } else {
        std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1 || size > UINT32_MAX)
        return 0;
    std::unique_ptr<vko::Controller> channel = make(data[0]);
    if (!load(*channel, data + 1, size - 1))
        return 0;
    // Times from the input's tail, so that loops and cache paths are reached.
    for (size_t k = 1; k + 4 <= size && k < 64; k += 4) {
        float time;
        std::memcpy(&time, data + size - k - 3, 4);
        evaluate(*channel, time);
        evaluate(*channel, time * 0.5f);
    }
    evaluate(*channel, channel->start_time());
    evaluate(*channel, channel->end_time() + 1.0f);

    const std::string first = save(*channel);
    std::unique_ptr<vko::Controller> again = make(data[0]);
    if (!load(*again, reinterpret_cast<const uint8_t *>(first.data()), first.size()))
        std::abort();
    if (save(*again) != first)
        std::abort();
    return 0;
}
