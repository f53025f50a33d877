/*
 * Implements the parts of shader parameter sources that need more than a stored value: the default
 * template name, the names of variable kinds, and the lookup of named variables. CustomSP raises
 * for each value query a class does not override. CustomSPCombiner passes a query on to the first
 * source that knows the name, and remembers that source's position for the next query.
 */
#include "veskox/device/shaderparametersource.h"

#include "veskox/utility/error.h"

#include <algorithm>
#include <string>

namespace vko {

void RasterizerSP::render_template_name(idstring &out) const
{
    static const idstring vertex_color("VertexColor");
    out = vertex_color;
}

const char *shader_variable_kind_name(uint32_t kind)
{
    // The order must follow ShaderVariableKind, since the code is the position: 3 gives "texture".
    // Codes from 5 up, NO_VARIABLE among them, give null.
    static const char *const NAMES[] = {"scalar", "vector3", "matrix4", "texture", "state"};
    return kind < std::size(NAMES) ? NAMES[kind] : nullptr;
}

namespace {

// The source that shader checks report.
constexpr const char *CHECK_SOURCE = "shader";

// The lines these checks report: handlers match on them, so each is named once.
constexpr int CUSTOM_VARIABLE_LINE = 29;
constexpr int COMBINED_VARIABLE_LINE = 55;

// Marked as not returning, which lets the queries below, some with reference results, do without a
// return statement.
[[noreturn]] void fail_finding(const char *kind, idstring name)
{
    raise_assertion(CHECK_SOURCE, CUSTOM_VARIABLE_LINE, "false",
                    std::string("[CustomSP] Failed finding ") + kind + " variable: " + name.c_str());
}

} // namespace

const std::vector<Vector3> &CustomSP::vector3_list(idstring name) { fail_finding("vector3_list", name); }
const std::vector<Matrix4> &CustomSP::matrix4_list(idstring name) { fail_finding("matrix4_list", name); }
const std::vector<float> &CustomSP::scalar_list(idstring name) { fail_finding("scalar_list", name); }
float CustomSP::scalar(idstring name) { fail_finding("scalar", name); }
const Vector3 &CustomSP::vector(idstring name) { fail_finding("vector", name); }
const Matrix4 &CustomSP::matrix(idstring name) { fail_finding("matrix", name); }
const Texture *CustomSP::texture(idstring name) { fail_finding("texture", name); }
uint32_t CustomSP::state(idstring name) { fail_finding("state", name); }

// A hit in the cache skips the search and does not ask the source again. With two sources of which
// only the second knows a name, the first call asks both and stores 1, and later calls go straight
// to position 1. A name that is not found is not stored, so it is searched for again next time.
CustomSP &CustomSPCombiner::source_of(idstring name)
{
    const uint32_t cached = _cache.find(name);
    if (cached != IdstringIndex::NONE)
        return *_sources[cached];
    for (size_t position = 0; position < _sources.size(); ++position) {
        if (_sources[position]->kind(name) != NO_VARIABLE) {
            _cache.set(name, static_cast<uint32_t>(position));
            return *_sources[position];
        }
    }
    // Raised for a failed search only; the cast to a reference above needs no null result because
    // this call does not return.
    raise_assertion(CHECK_SOURCE, COMBINED_VARIABLE_LINE, "false",
                    std::string("Failed to find variable: ") + name.c_str() + " in CustomSPCombiner\n");
}

const std::vector<Vector3> &CustomSPCombiner::vector3_list(idstring name) { return source_of(name).vector3_list(name); }
const std::vector<Matrix4> &CustomSPCombiner::matrix4_list(idstring name) { return source_of(name).matrix4_list(name); }
const std::vector<float> &CustomSPCombiner::scalar_list(idstring name) { return source_of(name).scalar_list(name); }
float CustomSPCombiner::scalar(idstring name) { return source_of(name).scalar(name); }
const Vector3 &CustomSPCombiner::vector(idstring name) { return source_of(name).vector(name); }
const Matrix4 &CustomSPCombiner::matrix(idstring name) { return source_of(name).matrix(name); }
const Texture *CustomSPCombiner::texture(idstring name) { return source_of(name).texture(name); }
uint32_t CustomSPCombiner::state(idstring name) { return source_of(name).state(name); }
uint32_t CustomSPCombiner::kind(idstring name) { return source_of(name).kind(name); }

void CustomSPCombiner::remove_source(CustomSP *source)
{
    const auto found = std::find(_sources.begin(), _sources.end(), source);
    if (found == _sources.end())
        return;
    // Sources behind the removed one move down by one. With three sources, a name cached at
    // position 2 belongs to position 1 once the first is gone, so old entries cannot be kept.
    _sources.erase(found);
    _cache.clear(); // it holds positions
}

} // namespace vko
