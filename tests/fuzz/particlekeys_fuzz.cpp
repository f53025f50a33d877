// Keys elements and flip-book attributes as effect definitions give them:
// any bytes give curves (or their definition errors) whose values stay
// between their keys' values where those are moderate, and flip-book keys
// that stay finite, never a crash, a failed check or a hang.

#include "particlesystem/keys.h"

#include "tests/fuzz/quietlog.h"
#include "tests/fuzz/replaycheck.h"
#include "tests/fuzz/xmlinput.h"
#include "veskox/utility/error.h"
#include "veskox/xml/xmldocument.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

// Bounds key times and values for the result checks. Past it curves and flip-books are still
// built, but their results go unchecked.
constexpr float MODERATE = 1e6f;
// The frame count is bounded by the visualizers' reader; here by the fuzzer.
constexpr int32_t MAX_FRAMES = 64;

void check(bool condition)
{
    if (!condition)
        std::abort();
}

float components(float v, int) { return v; }
float components(const vko::Vector2 &v, int i) { return i == 0 ? v.x : v.y; }
float components(const vko::Vector3 &v, int i) { return v[i]; }
// Gives 1 for float, 2 for Vector2 and 3 for Vector3, which holds only while these types contain
// nothing but floats; components() relies on it for its index range.
template <class T> constexpr int count_of() { return sizeof(T) / sizeof(float); }

// Within moderate keys a value is a mix of two key values.
template <class T> void evaluate(const effects_tng::SimpleLinearController<T> &curve)
{
    bool moderate = true;
    // A NaN time or value fails the <= comparison, so it also makes the curve count as not
    // moderate.
    for (const auto &key : curve.keys)
        for (int i = 0; i < count_of<T>(); ++i)
            moderate = moderate && std::fabs(key.time) <= MODERATE && std::fabs(components(key.value, i)) <= MODERATE;
    for (const float x : {-1e7f, -2.5f, -0.25f, 0.0f, 0.5f, 1.0f, 3.75f, 1e7f, NAN, INFINITY}) {
        // Evaluated before the skip below, so that extreme keys and NaN or infinite times still
        // run through the curve code.
        const T value = curve.value(x);
        if (!moderate || !std::isfinite(x))
            continue;
        for (int i = 0; i < count_of<T>(); ++i) {
            // The range starts inverted so that the first key sets both ends. A curve without keys
            // would leave it inverted and fail the check.
            float lo = INFINITY;
            float hi = -INFINITY;
            for (const auto &key : curve.keys) {
                lo = std::min(lo, components(key.value, i));
                hi = std::max(hi, components(key.value, i));
            }
            // Rounding allowance that grows with the range: keys 0 and 5000 allow 5 either way,
            // while two equal keys allow 0.001.
            const float slack = 1e-3f * std::max(1.0f, hi - lo);
            check(components(value, i) >= lo - slack && components(value, i) <= hi + slack);
        }
    }
}

template <class T> void read_and_evaluate(const vko::XMLNode &node, vko::idstring name)
{
    effects_tng::SimpleLinearController<T> curve;
    try {
        effects_tng::read_keys(node, name, curve);
    } catch (const vko::ErrorWithCStack &) {
        // A definition error is an accepted outcome; the curve, perhaps partly filled, is dropped
        // unevaluated.
        return;
    }
    evaluate(curve);
}

float attribute(const vko::XMLNode &node, const char *key, float fallback)
{
    // The fallback passes through text too. Text that is no number gives 0, not the fallback, and
    // strtod accepts "nan" and "inf", so callers must expect non-finite values.
    return static_cast<float>(std::strtod(node.parameter_or(vko::idstring(key), std::to_string(fallback)).c_str(),
                                          nullptr));
}

void flipbook(const vko::XMLNode &node)
{
    const vko::Vector2 tile(attribute(node, "su", 0.25f), attribute(node, "sv", 0.25f));
    const vko::Vector2 start(attribute(node, "us", 0), attribute(node, "vs", 0));
    const vko::Vector2 primary(attribute(node, "pu", 1), attribute(node, "pv", 0));
    const vko::Vector2 secondary(attribute(node, "qu", 0), attribute(node, "qv", 1));
    const float frames = attribute(node, "frames", 16);
    // Finiteness is tested first because clamp lets NaN through and converting NaN to an integer
    // is undefined. 1000 becomes 64 and -7 becomes -1, so a negative count still reaches the
    // builder.
    const int32_t n = std::isfinite(frames) ? static_cast<int32_t>(std::clamp(frames, -1.0f, float(MAX_FRAMES))) : 0;
    const float fps = attribute(node, "fps", 8);
    vko::StepVector2Controller target;
    effects_tng::build_flipbook_keys(tile, start, primary, secondary, n, fps, node.has_parameter(vko::idstring("loop")),
                                     target);
    // Without the max, a count of -1 would turn into a huge size_t and the check would pass
    // anything.
    check(target.keys.keys().size() <= static_cast<size_t>(std::max(n, 0)));
    bool moderate = std::isfinite(fps) && fps > 0;
    for (const float f : {tile.x, tile.y, start.x, start.y, primary.x, primary.y, secondary.x, secondary.y})
        moderate = moderate && std::fabs(f) <= MODERATE;
    if (moderate)
        for (const auto &key : target.keys.keys())
            check(std::isfinite(key.value.x) && std::isfinite(key.value.y));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    vko::fuzz::quiet_log({&vko::ERR, &vko::WRN});
    vko::XMLDocument::set_throw_errors(true);
    vko::XMLDocument document;
    if (!vko::fuzz::parse_xml(data, size, document, "k_fuzz.xml"))
        return 0;
    static const vko::idstring float_keys("float_keys");
    static const vko::idstring two_keys("two_keys");
    static const vko::idstring three_keys("three_keys");
    static const vko::idstring flipbook_name("flipbook");
    int operators = 0;
    for (vko::XMLNode *child : document.children(vko::XMLNode::ELEMENT)) {
        // Operators sit two levels down. Each is read as all three key types whatever its name,
        // while flip-book attributes need the matching name.
        for (vko::XMLNode *op : child->children(vko::XMLNode::ELEMENT)) {
            ++operators;
            read_and_evaluate<float>(*op, float_keys);
            read_and_evaluate<vko::Vector2>(*op, two_keys);
            read_and_evaluate<vko::Vector3>(*op, three_keys);
            if (op->name() == flipbook_name)
                flipbook(*op);
        }
    }
    // Such input parsed but never reached the curve or flip-book code.
    if (operators == 0)
        vko::fuzz::missed_reader("has no operator element");
    return 0;
}
