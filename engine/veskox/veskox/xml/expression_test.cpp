/*
 * Exercises the expression compiler and evaluator through their public calls. Table-driven cases
 * check results and folding, where an empty instruction list is the sign that a text was folded.
 * Other cases use variables and rnd to keep programs unfolded and evaluate them repeatedly. The
 * tests that draw random numbers set the shared generator's state first, since their expected
 * values follow from it.
 */
#include "veskox/xml/expression.h"

#include "veskox/utility/random.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <string>
#include <thread>
#include <vector>

namespace {

using vko::Expression;
using vko::ExpressionProgram;
using vko::Vector3;

TEST(Expression, CompilesAndFoldsTheTable)
{
    struct Case {
        const char *text;
        Vector3 value;
    };
    // Several rows pin down rules that are easy to break: equal precedence runs left to right,
    // division by zero gives 0, and clamp takes upper, lower, value. In "1 2" the later value
    // wins, and "2 * unknown 3" compiles as "2 * 3" once the name is dropped.
    const Case cases[] = {
        {"1 + 2 * 3", {7, 7, 7}},
        {"(1 + 2) * 3", {9, 9, 9}},
        {"2 - 3 - 4", {-5, -5, -5}},
        {"-2 * 3", {-6, -6, -6}},
        {"2 * -3", {-6, -6, -6}},
        {"+4", {4, 4, 4}},
        {"8 / 2 / 2", {2, 2, 2}},
        {"vector(1, 2, 3)", {1, 2, 3}},
        {"x(vector(1, 2, 3)) + y(vector(1, 2, 3))", {3, 3, 3}},
        {"z(vector(1, 2, 3))", {3, 3, 3}},
        {"1 / 0", {0, 0, 0}},
        {"vector(1, 2, 4) / vector(0, 2, 0)", {0, 1, 0}},
        {"normal(vector(0, 0, 0))", {0, 0, 0}},
        {"normal(vector(0, 3, 4))", {0, 0.6f, 0.8f}},
        {"dir(X * 5)", {1, 0, 0}},
        {"length(vector(0, 3, 4)) + len(Y)", {6, 6, 6}},
        {"dot(vector(1, 2, 3), vector(4, 5, 6))", {32, 32, 32}},
        {"cross(X, Y)", {0, 0, 1}},
        {"X + Y * 2 + Z * 3", {1, 2, 3}},
        {"abs(-2.5)", {2.5f, 2.5f, 2.5f}},
        {"sin(0) + cos(0)", {1, 1, 1}},
        {"clamp(1, 0, 5)", {1, 1, 1}},
        {"clamp(1, 0, -5)", {0, 0, 0}},
        {"clamp(1, 0, 0.5)", {0.5f, 0.5f, 0.5f}},
        {"test(1, X, Y)", {1, 0, 0}},
        {"test(0, X, Y)", {0, 1, 0}},
        {"1 < 2 && 2 <= 2 and 3 > 2 and 3 >= 4", {0, 0, 0}},
        {"1 == 1 || 0", {1, 1, 1}},
        {"0 or 0", {0, 0, 0}},
        {"1 != 2", {1, 1, 1}},
        {"1 <> 1", {0, 0, 0}},
        {"!0 + not 1", {1, 1, 1}},
        {"1 + 2 == 3", {1, 1, 1}},
        {"1.5e1 + 2E-1", {15.2f, 15.2f, 15.2f}},
        {"1 2", {2, 2, 2}},
        // Unknown names are dropped silently.
        {"2 * unknown 3", {6, 6, 6}},
    };
    // One Expression serves every row, so values left on its stack by one case must not leak into
    // the next.
    Expression e;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        ExpressionProgram program;
        e.compile(c.text, program);
        EXPECT_TRUE(program.instructions.empty());
        // A tolerance is needed because results such as 0.6 and 15.2 have no exact float form.
        EXPECT_NEAR(program.constant.x, c.value.x, 1e-5f);
        EXPECT_NEAR(program.constant.y, c.value.y, 1e-5f);
        EXPECT_NEAR(program.constant.z, c.value.z, 1e-5f);
    }
}

TEST(Expression, PiHasTheEnginesOwnValue)
{
    Expression e;
    ExpressionProgram program;
    e.compile("pi", program);
    // Comparing the bits rejects even a neighbouring float, which the tolerant check on z below
    // would accept.
    EXPECT_EQ(std::bit_cast<uint32_t>(program.constant.x), 0x404956DCu);
    EXPECT_FLOAT_EQ(program.constant.z, 3.1459265f);
}

TEST(Expression, MissingOperandsAndEmptyResultsReadAsZero)
{
    // Nothing is reported: an operand the stack lacks reads as (0, 0, 0),
    // and a text that leaves no value yields (0, 0, 0).
    struct Case {
        const char *text;
        Vector3 value;
    };
    // In "clamp(5)" the 5 is the value and both bounds read as zero, so the upper bound 0 is
    // returned. In "speed * 2" the name is not registered in this Expression and is dropped,
    // leaving 0 * 2.
    const Case cases[] = {
        {"1 +", {1, 1, 1}},              // 0 + 1
        {"1 -", {-1, -1, -1}},           // 0 - 1
        {"* 2", {0, 0, 0}},
        {"-", {0, 0, 0}},
        {"vector(1, 2)", {0, 1, 2}},     // the first operand is the missing one
        {"clamp(5)", {0, 0, 0}},
        {"unknown + 3", {3, 3, 3}},
        {"speed * 2", {0, 0, 0}},
        {"1 +; 2", {0, 0, 0}},
        // ";" binds loosest, so it empties the stack last.
        {"1; 2", {0, 0, 0}},
        {"1;", {0, 0, 0}},
        {"1 + 2;", {0, 0, 0}},
        {"", {0, 0, 0}},
        {"nothing known", {0, 0, 0}},
    };
    Expression e;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        ExpressionProgram program;
        e.compile(c.text, program);
        EXPECT_TRUE(program.instructions.empty());
        // Exact comparison works here because small whole numbers are exact in a float.
        EXPECT_EQ(program.constant, c.value);
    }
    // The same at evaluation, for programs that are not folded.
    const int v = e.add_variable("v", Vector3(4, 5, 6));
    // The variable prevents folding, so these rows go through the instruction loop. "v +" adds the
    // missing left operand, zero, to v, and "cross(v)" crosses zero with v.
    const Case unfolded[] = {{"v +", {4, 5, 6}}, {"v;", {0, 0, 0}}, {"cross(v)", {0, 0, 0}}, {"v * 2;", {0, 0, 0}}};
    for (const Case &c : unfolded) {
        SCOPED_TRACE(c.text);
        ExpressionProgram program;
        e.compile(c.text, program);
        ASSERT_FALSE(program.instructions.empty());
        EXPECT_EQ(e.evaluate_vector3(program), c.value);
    }
    // Evaluation pushes copies, so the operations leave the stored variable as it was.
    EXPECT_EQ(e.value(v), Vector3(4, 5, 6));
}

TEST(Expression, VariablesKeepTheProgramAlive)
{
    Expression e;
    const int speed = e.add_variable("speed", Vector3(1, 1, 1));
    EXPECT_EQ(e.variable_index("speed"), speed);
    EXPECT_EQ(e.variable_index("missing"), -1);
    EXPECT_EQ(e.function_index("cross"), e.function_index("cross"));
    EXPECT_EQ(e.function_index("missing"), -1);
    ExpressionProgram program;
    e.compile("speed * 2 + 1", program);
    ASSERT_FALSE(program.instructions.empty());
    EXPECT_EQ(e.evaluate_float(program), 3.0f);
    // The program is not compiled again. The literals spread over all components, so (1, 2, 3) * 2
    // + 1 gives (3, 5, 7).
    e.value(speed) = Vector3(1, 2, 3);
    const Vector3 v = e.evaluate_vector3(program);
    EXPECT_EQ(v, Vector3(3, 5, 7));
}

TEST(Expression, ValueNamesAreFoundInByteOrder)
{
    Expression e;
    const int index = e.add_variable("zeta", Vector3());
    EXPECT_EQ(e.value_name(index), "zeta");
    EXPECT_EQ(e.value_name(e.variable_index("pi")), "pi");
    // An index beyond the table gives an empty name, not an error.
    EXPECT_EQ(e.value_name(9999), "");
    // A name given again points at the new value; the old one is nameless.
    const int again = e.add_variable("zeta", Vector3());
    EXPECT_EQ(e.value_name(again), "zeta");
    EXPECT_EQ(e.value_name(index), "");
}

TEST(Expression, RandomDrawsTheCommonGeneratorAndIsNeverFolded)
{
    vko::set_random_state(0);
    Expression e;
    ExpressionProgram program;
    e.compile("rnd", program);
    ASSERT_FALSE(program.instructions.empty());
    // From state 0 the first step is 0 * 1664525 + 1013904223, and the draw is that state divided
    // by 2 to the power of 32, about 0.236.
    EXPECT_FLOAT_EQ(e.evaluate_float(program), 1013904223.0f / 4294967296.0f);
    // The same program draws anew on each evaluation; had it been folded, both results would be
    // equal.
    const float second = e.evaluate_float(program);
    EXPECT_NE(second, 1013904223.0f / 4294967296.0f);
    EXPECT_GE(second, 0.0f);
    EXPECT_LT(second, 1.0f);
}

TEST(Expression, RandomDrawsOnManyThreadsLoseNoStep)
{
    vko::set_random_state(0);
    constexpr int THREADS = 4;
    constexpr int DRAWS = 2000;
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
        threads.emplace_back([] {
            // Each thread owns its Expression because evaluation uses a member stack; only the
            // generator is shared. Compiling "rnd" does not run it, so a thread makes exactly
            // DRAWS draws.
            Expression e;
            ExpressionProgram program;
            e.compile("rnd", program);
            for (int i = 0; i < DRAWS; ++i)
                e.evaluate_float(program);
        });
    }
    for (std::thread &t : threads)
        t.join();
    // Every draw applies the same step, so the final state depends on the number of draws, 8000,
    // and not on how the threads interleave. The unsigned product wraps at 32 bits by definition.
    uint32_t expected = 0;
    for (int i = 0; i < THREADS * DRAWS; ++i)
        expected = expected * 1664525u + 1013904223u;
    EXPECT_EQ(vko::random_state(), expected);
}

TEST(Expression, FunctionsTakeTheirArgumentsWhole)
{
    Expression e;
    ExpressionProgram program;
    // The argument list is complete before the function applies.
    e.compile("length(vector(3, 4, 0) * 2) - 1", program);
    // (3, 4, 0) * 2 is (6, 8, 0) with length 10, and subtracting 1 leaves 9. Had length run before
    // the star, the result would differ.
    EXPECT_FLOAT_EQ(program.constant.x, 9.0f);
    e.compile("sin(pi / 2) * 2", program);
    // The division inside the parentheses runs before sin, and the outer star after it. The
    // expected value uses the engine's own pi, not the mathematical one.
    EXPECT_NEAR(program.constant.x, 2.0f * std::sin(std::bit_cast<float>(0x404956DCu) / 2.0f), 1e-6f);
}

} // namespace
