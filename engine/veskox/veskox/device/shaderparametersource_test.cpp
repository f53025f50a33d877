/*
 * Checks how shader parameter sources answer queries by name: the errors of a plain source, a
 * combiner that searches several sources in order and remembers which one answered, and a set
 * whose name table is shared by its instances. Two small classes feed the tests and count calls,
 * so that a remembered answer can be told from a fresh search and a shared table from a rebuilt
 * one. Errors are compared as text, with only the number after "shader:" left open.
 */
#include "veskox/device/shaderparametersource.h"

#include "tests/support/errortext.h"
#include "veskox/utility/error.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>

namespace {

using vko::idstring;
using vko::testing::message_of;

// Answers kind() from a map and scalar() with a per-source value.
struct NamedScalars final : vko::CustomSP {
    NamedScalars(std::map<idstring, uint32_t> kinds, float answer) : kinds(std::move(kinds)), answer(answer) {}

    uint32_t kind(idstring name) override
    {
        // Counted before the lookup, so a miss counts as much as a hit.
        ++kind_queries;
        const auto found = kinds.find(name);
        // NO_VARIABLE is what makes the combiner go on to its next source.
        return found != kinds.end() ? found->second : vko::NO_VARIABLE;
    }
    float scalar(idstring) override { return answer; }

    std::map<idstring, uint32_t> kinds;
    float answer;
    int kind_queries = 0;
};

TEST(CustomSP, UnsupportedQueriesNameTheKindAndTheVariable)
{
    // None of the queries below is overridden in NamedScalars, so each call lands in CustomSP's
    // own version; the empty map plays no part.
    NamedScalars source({}, 0);
    const idstring x("x");
    const struct {
        const char *kind;
        std::function<void()> query;
    } cases[] = {
        {"vector3_list", [&] { source.vector3_list(x); }}, {"matrix4_list", [&] { source.matrix4_list(x); }},
        {"scalar_list", [&] { source.scalar_list(x); }},   {"vector", [&] { source.vector(x); }},
        {"matrix", [&] { source.matrix(x); }},             {"texture", [&] { source.texture(x); }},
        {"state", [&] { source.state(x); }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.kind);
        // MatchesRegex has to match the whole message, so text added before or after it also fails
        // the test.
        EXPECT_THAT(message_of<vko::ErrorWithCStack>(c.query),
                    ::testing::MatchesRegex(std::string("shader:[0-9]+ false \\[CustomSP\\] Failed finding ") + c.kind +
                                            " variable: x"));
    }
}

TEST(CustomSPCombiner, AnswersItsOwnAndTheInterfacesTypeIds)
{
    vko::CustomSPCombiner combiner;
    const struct {
        uint32_t id;
        bool answer;
    } cases[] = {{0x5B95473E, true}, {0x65956DF7, true}, {0x01392443, false}, {0x63BE3013, false}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.id);
        EXPECT_EQ(combiner.is_kind_of(c.id), c.answer);
    }
    EXPECT_EQ(combiner.type_id(), 0x5B95473Eu);
}

// The first source that knows a name answers it; the position is cached,
// so a replaced source answers only once the cache is cleared.
TEST(CustomSPCombiner, TheFirstSourceThatKnowsANameAnswersIt)
{
    const idstring x("x"), y("y");
    // The scalars 1, 2 and 3 tell which source answered. The kinds do the same for y: 1 from
    // second, 0 (SCALAR_VARIABLE) from replacement.
    NamedScalars first({{x, vko::SCALAR_VARIABLE}}, 1), second({{x, vko::SCALAR_VARIABLE}, {y, 1}}, 2),
        replacement({{y, vko::SCALAR_VARIABLE}}, 3);
    vko::CustomSPCombiner combiner;
    combiner.add_source(&first);
    combiner.add_source(&second);
    EXPECT_EQ(combiner.scalar(x), 1);
    // The first source misses y, so the search reaches the second one and its position is
    // remembered. The check after set_source() depends on this query having run.
    EXPECT_EQ(combiner.kind(y), 1u);
    EXPECT_EQ(combiner.scalar(x), 1);
    EXPECT_EQ(first.kind_queries, 2);  // x once, y once: the second x came from the cache

    combiner.set_source(0, &replacement);
    EXPECT_EQ(combiner.scalar(y), 2);  // the cached position still names the second source
    // The next search starts at position 0 again, where the replacement lists y: the scalar goes
    // from 2 to 3 and the kind from 1 to 0.
    combiner.clear_cache();
    EXPECT_EQ(combiner.scalar(y), 3);
    EXPECT_EQ(combiner.kind(y), 0u);
}

TEST(CustomSPCombiner, ANameNoSourceKnowsIsAnError)
{
    NamedScalars only({}, 0);
    vko::CustomSPCombiner combiner;
    combiner.add_source(&only);
    // NamedScalars::scalar() answers whatever the name is, so the error for the scalar query can
    // only come from the combiner's own search by kind.
    const std::function<void()> queries[] = {[&] { combiner.kind(idstring("x")); },
                                             [&] { combiner.scalar(idstring("x")); }};
    for (const std::function<void()> &query : queries) {
        EXPECT_THAT(message_of<vko::ErrorWithCStack>(query),
                    ::testing::MatchesRegex("shader:[0-9]+ false Failed to find variable: x in CustomSPCombiner\n"));
    }
}

// A parameter class with the names of a lightmap's parameters, counting how
// often its table is built.
struct LightmapParameters : vko::StaticCustomSPSet<LightmapParameters> {
    // Reached through the base template, which takes this class as its argument; no test calls it
    // directly.
    static void fill_names(std::map<idstring, uint32_t> &names)
    {
        ++tables_built;
        names[idstring("lightmap_texture")] = vko::TEXTURE_VARIABLE;
        names[idstring("lightmap_scale")] = vko::VECTOR3_VARIABLE;
        names[idstring("lightmap_offset")] = vko::VECTOR3_VARIABLE;
    }
    static inline int tables_built = 0;
};

TEST(StaticCustomSPSet, TheTableLivesFromTheFirstInstanceToTheLast)
{
    // The counter is static and outlives the test, so only the difference from this starting value
    // has a meaning.
    const int before = LightmapParameters::tables_built;
    {
        LightmapParameters a, b;
        // A name outside the table, such as "diffuse", answers 8 and raises no error, unlike a
        // failed search in the combiner.
        const struct {
            const char *name;
            uint32_t kind;
        } cases[] = {{"lightmap_scale", 1}, {"lightmap_texture", 3}, {"lightmap_offset", 1}, {"diffuse", 8}};
        for (const auto &c : cases) {
            SCOPED_TRACE(c.name);
            EXPECT_EQ(a.kind(idstring(c.name)), c.kind);
        }
        EXPECT_EQ(a.is_kind_of(vko::CustomSP::TYPE_ID), true);
    }
    // Both instances ended with the block above, and the table went with the last of them.
    EXPECT_FALSE(LightmapParameters::has_name_table());
    LightmapParameters third;
    EXPECT_EQ(third.kind(idstring("lightmap_scale")), 1u);
    // One build served a and b together and a second one served third, hence 2 for three
    // instances.
    EXPECT_EQ(LightmapParameters::tables_built, before + 2);
}

TEST(ShaderVariableKinds, ScriptNamesFollowTheKindCodes)
{
    // The position in this array is the kind code, so reordering the codes breaks the test:
    // texture has to stay 3.
    const char *const names[] = {"scalar", "vector3", "matrix4", "texture", "state"};
    for (uint32_t kind = 0; kind < 5; ++kind)
        EXPECT_STREQ(vko::shader_variable_kind_name(kind), names[kind]);
    EXPECT_EQ(vko::shader_variable_kind_name(vko::NO_VARIABLE), nullptr);
}

} // namespace
