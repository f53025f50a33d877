/*
 * Checks the common generator's sequence, the bounds of its float and integer draws, and that
 * concurrent draws lose no step. To force a draw onto a chosen state, the tests compute the state
 * just before it, set that and draw once. The state is process-wide, so the fixture puts back the
 * value it found.
 */
#include "veskox/utility/random.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace {

uint32_t step(uint32_t s) { return s * 1664525u + 1013904223u; }

// The state whose successor is s: the multiplier is odd, so it has an
// inverse modulo 2^32 (Newton's iteration doubles the correct bits).
uint32_t predecessor(uint32_t s)
{
    // An odd number is its own inverse modulo 8, so the start has three correct bits; the rounds
    // raise that to 6, 12, 24 and then all 32.
    uint32_t inverse = 1664525u;
    for (int i = 0; i < 5; ++i)
        inverse *= 2u - 1664525u * inverse;
    return (s - 1013904223u) * inverse;
}

class Random : public ::testing::Test {
protected:
    void SetUp() override { saved_ = vko::random_state(); }
    void TearDown() override { vko::set_random_state(saved_); }

private:
    uint32_t saved_ = 0;
};

TEST_F(Random, SequenceFromZero)
{
    vko::set_random_state(0);
    uint32_t s = 0;
    for (int i = 0; i < 5; ++i) {
        s = step(s);
        // Scaling by a power of two is exact here, so strict equality holds.
        EXPECT_EQ(vko::random_float(), float(s) / 4294967296.0f);
        EXPECT_EQ(vko::random_state(), s);
    }
    vko::set_random_state(0);
    EXPECT_FLOAT_EQ(vko::random_float(), 1013904223.0f / 4294967296.0f);
}

TEST_F(Random, DrawsStayBelowOneAndIntegersInRange)
{
    // 0xFFFFFFFF and its neighbours round to 2^32 as floats.
    for (uint32_t top : {0xFFFFFFFFu, 0xFFFFFF80u}) {
        // 0xFFFFFF80 lies halfway between two floats and rounds up to 2^32, which makes it the
        // lowest state that needs the cap below 1.
        vko::set_random_state(predecessor(top));
        EXPECT_LT(vko::random_float(), 1.0f);
        vko::set_random_state(predecessor(top));
        // The capped draw times 10 stays just under 10, so the floor is 9.
        EXPECT_EQ(vko::random_int(0, 9), 9);
        vko::set_random_state(predecessor(top));
        EXPECT_EQ(vko::random_int(-5, -5), -5);
    }
    vko::set_random_state(predecessor(0));
    EXPECT_EQ(vko::random_float(), 0.0f);
    vko::set_random_state(predecessor(0));
    EXPECT_EQ(vko::random_int(3, 7), 3);
    vko::set_random_state(predecessor(0x80000000u));
    EXPECT_EQ(vko::random_int(0, 9), 5);  // ⌊0.5 × 10⌋
}

TEST_F(Random, ConcurrentDrawsEachTakeTheirOwnStep)
{
    vko::set_random_state(12345);
    constexpr int kThreads = 4, kDraws = 20000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([] {
            for (int i = 0; i < kDraws; ++i)
                vko::random_float();
        });
    for (std::thread &t : threads)
        t.join();
    // Which thread took which step does not matter: 80000 draws must leave the state 80000 steps
    // on. A lost step would leave it short.
    uint32_t s = 12345;
    for (int i = 0; i < kThreads * kDraws; ++i)
        s = step(s);
    EXPECT_EQ(vko::random_state(), s);
}

} // namespace
