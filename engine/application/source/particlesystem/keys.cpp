/*
 * Reads curve keys from XML into controllers and computes the texture offsets of flip-books. The
 * read_keys overloads share one template, which picks a read_value by the value type and hands the
 * list to set_keys; that sorts and pads it, or comes back to the raise functions here when the
 * count is wrong. The flip-book path is separate: it turns tile sizes into steps and writes its
 * keys straight into the target.
 */
#include "particlesystem/keys.h"

#include "veskox/utility/error.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace effects_tng {

namespace {

// Error messages carry this name and these line numbers as fixed text, not the place of the code
// that raises them. The tests compare the whole message, so the numbers stay as they are when code
// moves.
constexpr const char *SOURCE = "engine/application/source/particlesystem/particlesystem";
constexpr int NO_KEYS_ELEMENT_LINE = 312;
constexpr int NO_TIME_LINE = 321;
constexpr int NO_VALUE_LINE = 322;
constexpr int NO_KEYS_LINE = 351;
constexpr int TOO_MANY_KEYS_LINE = 352;

// Sizes such as 0.25 are not exact in the files.
constexpr float TILE_TOLERANCE = 0.00048828125f;

// The unnamed second parameter only selects the overload for the value type. Text without a number
// gives 0.
float read_value(const char *text, float) { return static_cast<float>(std::strtod(text, nullptr)); }

// One number gives both components.
vko::Vector2 read_value(const char *text, const vko::Vector2 &)
{
    char *end = nullptr;
    const double x = std::strtod(text, &end);
    char *second_end = nullptr;
    // The second read goes on where the first stopped: "2 6" gives (2, 6). For "4" it consumes
    // nothing, second_end stays equal to end, and x is used twice.
    const double y = std::strtod(end, &second_end);
    return {static_cast<float>(x), static_cast<float>(second_end == end ? x : y)};
}

// Missing numbers stay 0.
vko::Vector3 read_value(const char *text, const vko::Vector3 &)
{
    vko::Vector3 v;
    std::sscanf(text, "%f %f %f", &v.x, &v.y, &v.z);
    return v;
}

template <class T> void read_keys_of(const vko::XMLNode &node, vko::idstring name, SimpleLinearController<T> &out)
{
    static const vko::idstring loop_key("loop");
    static const vko::idstring time_key("t");
    static const vko::idstring value_key("v");
    const vko::XMLNode *root = nullptr;
    // Only direct children count, and the first element of that name wins over later ones.
    for (const vko::XMLNode *child : node.children())
        if (child->type() == vko::XMLNode::ELEMENT && child->name() == name) {
            root = child;
            break;
        }
    if (!root)
        vko::raise_assertion(SOURCE, NO_KEYS_ELEMENT_LINE, "root", "Failed finding keys for name " + name.s());
    const vko::XMLText *loop = root->find_parameter(loop_key);
    // Written on every read, so a missing attribute also clears a flag set earlier. It comes
    // before the keys are checked: after an error the flag is new while the keys are still the old
    // ones.
    out.loop = loop && loop->view() == "true";
    std::vector<typename SimpleLinearController<T>::Key> keys;
    for (const vko::XMLNode *key : root->children()) {
        // Text and other nodes between the keys are skipped. The names of the child elements are
        // not looked at, so each child element counts as a key.
        if (key->type() != vko::XMLNode::ELEMENT)
            continue;
        const vko::XMLText *t = key->find_parameter(time_key);
        if (!t)
            vko::raise_assertion(SOURCE, NO_TIME_LINE, "had", "Missing time for key");
        const vko::XMLText *v = key->find_parameter(value_key);
        if (!v)
            vko::raise_assertion(SOURCE, NO_VALUE_LINE, "had", "Missing value for key");
        keys.push_back({static_cast<float>(std::strtod(t->c_str(), nullptr)), read_value(v->c_str(), T{})});
    }
    out.set_keys(std::move(keys));
}

// More tiles than a float offset can step through.
constexpr float MAX_TILES = 16777216.0f;

// Tiles per row or column; a size of 0 counts as the whole texture, and
// one too large to fit once as one tile rather than none. A size just
// above the tolerance is held to MAX_TILES before the conversion.
int tiles_across(float size)
{
    if (size == 0.0f)
        size = 1.0f;
    // Taking the tolerance off first keeps a size slightly too large from losing a tile: 0.2502
    // would give 3.997 and be cut to 3, but now gives 4.005 and so 4.
    const float tiles = 1.0f / (size - TILE_TOLERANCE);
    // Also catches sizes below the tolerance, where the quotient is negative, and, being written
    // as a negation, a quotient that is not a number.
    if (!(tiles >= 1.0f))
        return 1;
    return static_cast<int>(std::fmin(tiles, MAX_TILES));
}

} // namespace

// Defined here and not in the header, so that the controller template can raise errors without
// including error.h.
void raise_no_keys()
{
    vko::raise_assertion(SOURCE, NO_KEYS_LINE, "keys.size() != 0", "No keys supplied for simple linear controller");
}

void raise_too_many_keys()
{
    vko::raise_assertion(SOURCE, TOO_MANY_KEYS_LINE, "keys.size() <= S", "Too many keys for simple linear controller");
}

// The template stays private to this file, so a new value type needs both a read_value and an
// overload like these.
void read_keys(const vko::XMLNode &node, vko::idstring name, SimpleLinearController<float> &controller)
{
    read_keys_of(node, name, controller);
}

void read_keys(const vko::XMLNode &node, vko::idstring name, SimpleLinearController<vko::Vector2> &controller)
{
    read_keys_of(node, name, controller);
}

void read_keys(const vko::XMLNode &node, vko::idstring name, SimpleLinearController<vko::Vector3> &controller)
{
    read_keys_of(node, name, controller);
}

void build_flipbook_keys(vko::Vector2 tile_size, vko::Vector2 start, vko::Vector2 primary, vko::Vector2 secondary,
                         int32_t frames, float frames_per_second, bool loop, vko::StepVector2Controller &target)
{
    const float du = 1.0f / static_cast<float>(tiles_across(tile_size.x));
    const float dv = 1.0f / static_cast<float>(tiles_across(tile_size.y));
    const vko::Vector2 step(primary.x * du, primary.y * dv);
    const vko::Vector2 row_change(secondary.x * du, secondary.y * dv);
    const float duration = 1.0f / frames_per_second;
    vko::Vector2 offset = start;
    float time = 0.0f;
    int steps = 0;
    for (int32_t frame = 0; frame < frames; ++frame) {
        target.set_key(time, offset);
        offset += step;
        ++steps;
        // Taking back all steps since the row began returns to its start, then row_change is
        // added. With quarter tiles, four steps reach x = 1, and 1 - 4 * 0.25 gives (0, 0.25). The
        // new row's offset is stored without being tested itself, so it may reach 1.
        if (offset.x >= 1.0f || offset.x < 0.0f || offset.y >= 1.0f || offset.y < 0.0f) {
            offset = offset - step * static_cast<float>(steps) + row_change;
            steps = 0;
        }
        time += duration;
    }
    target.keys.loop = loop;
}

} // namespace effects_tng
