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
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>

namespace {

// The first input byte picks a channel type and the remaining bytes are loaded as its record. A
// record that loads is evaluated at times cut from the same bytes and around its own start and
// end. It is then saved, loaded into a second channel of the same type and saved again. An abort
// marks a broken rule, while a refused input just returns.
template <class T> std::unique_ptr<vko::Controller> make_one()
{
    return std::make_unique<T>();
}

// Every channel whose record holds values only.
std::unique_ptr<vko::Controller> make(uint8_t kind)
{
    using Make = std::unique_ptr<vko::Controller> (*)();
    // The byte wraps over the 13 entries, so 14 gives entry 1, the linear float channel.
    // Reordering or inserting entries changes which type an existing input exercises.
    static const Make kinds[] = {
        make_one<vko::LinearVector3Controller>,    make_one<vko::LinearFloatController>,
        make_one<vko::ConstFloatController>,       make_one<vko::StepFloatController>,
        make_one<vko::BezierFloatController>,      make_one<vko::StepVector2Controller>,
        make_one<vko::StepVector3Controller>,      make_one<vko::BezierVector3Controller>,
        make_one<vko::ConstVector3Controller>,     make_one<vko::ConstRotationController>,
        make_one<vko::QuatStepRotationController>, make_one<vko::QuatLinearRotationController>,
        make_one<vko::QuatBezRotationController>,
    };
    return kinds[kind % std::size(kinds)]();
}

std::string save(const vko::Controller &c)
{
    auto *store = new vko::MemoryDataStore();
    // The store is read back through the raw pointer while the archive is still in scope.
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
        // Only the range error counts as a refusal; any other exception escapes and ends the run.
        c.load(in, references);
    } catch (const std::range_error &) {
        return false;
    }
    return true;
}

void evaluate(vko::Controller &c, float time)
{
    // The tag test must come before each downcast. A table entry outside these four families
    // reaches the abort, so it needs its own branch.
    if (c.is_kind_of(vko::Vector3Controller::VALUE_TAG)) {
        vko::Vector3 output;
        static_cast<vko::Vector3Controller &>(c).evaluate(time, output);
    } else if (c.is_kind_of(vko::FloatController::VALUE_TAG)) {
        float output = 0;
        static_cast<vko::FloatController &>(c).evaluate(time, output);
    } else if (c.is_kind_of(vko::Vector2Controller::VALUE_TAG)) {
        vko::Vector2 output;
        static_cast<vko::Vector2Controller &>(c).evaluate(time, output);
    } else if (c.is_kind_of(vko::RotationController::VALUE_TAG)) {
        auto &rotation = static_cast<vko::RotationController &>(c);
        vko::GQuat output;
        rotation.evaluate(time, output);
        vko::Matrix4 matrix;
        rotation.evaluate_matrix(time, matrix);
    } else {
        std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // The first byte must exist, and load narrows the size to 32 bits.
    if (size < 1 || size > UINT32_MAX)
        return 0;
    std::unique_ptr<vko::Controller> channel = make(data[0]);
    if (!load(*channel, data + 1, size - 1))
        return 0;
    // Times from the input's tail, so that loops and cache paths are reached.
    for (size_t k = 1; k + 4 <= size && k < 64; k += 4) {
        float time;
        // Reads step backwards from the end: with size 9, k = 1 takes bytes 5 to 8 and k = 5 takes
        // bytes 1 to 4. The selector byte is never included. Any bit pattern can come out, NaN and
        // infinities too.
        std::memcpy(&time, data + size - k - 3, 4);
        evaluate(*channel, time);
        evaluate(*channel, time * 0.5f);
    }
    evaluate(*channel, channel->start_time());
    evaluate(*channel, channel->end_time() + 1.0f);

    const std::string first = save(*channel);
    std::unique_ptr<vko::Controller> again = make(data[0]);
    // Here a refusal is a failure, since the record came from save itself.
    if (!load(*again, reinterpret_cast<const uint8_t *>(first.data()), first.size()))
        std::abort();
    // The two saves are compared with each other, not with the input.
    if (save(*again) != first)
        std::abort();
    return 0;
}
