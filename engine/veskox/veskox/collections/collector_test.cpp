// Query chains: the unique filter passes first sights in order however
// long its list grows, and done() reaches the end of a chain.

#include "veskox/collections/collector.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// Counts done() calls besides collecting.
class Ends : public vko::VectorCollector<int> {
public:
    using VectorCollector::VectorCollector;
    void done() override { ++finished; }
    int finished = 0;
};

TEST(Collector, UniqueFilterPassesEachItemOnceInFirstSightOrder)
{
    const struct {
        const char *name;
        std::vector<int> in, out;
    } cases[] = {
        {"empty", {}, {}},
        {"repeats", {3, 1, 3, 3, 2, 1, 2}, {3, 1, 2}},
        // The search swaps a found item towards the end; that never reorders the output.
        {"repeats of an early item", {1, 2, 3, 4, 1, 1, 5, 1, 2}, {1, 2, 3, 4, 5}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<int> got;
        Ends end(got);
        vko::UniqueFilter<int> unique(end);
        for (int item : c.in)
            unique.collect(item);
        unique.done();
        EXPECT_EQ(got, c.out);
        EXPECT_EQ(end.finished, 1);
    }
}

TEST(Collector, UniqueFilterKeepsItsRuleBeyondTheShortList)
{
    std::vector<int> in, expected;
    for (int round = 0; round < 3; ++round)
        for (int i = 0; i < 100; ++i)
            in.push_back(i * 7 % 100); // every item three times, the list long past 32
    for (int i = 0; i < 100; ++i)
        expected.push_back(i * 7 % 100);
    std::vector<int> got;
    vko::VectorCollector<int> end(got);
    vko::UniqueFilter<int> unique(end);
    for (int item : in)
        unique.collect(item);
    EXPECT_EQ(got, expected);
}

TEST(Collector, UniqueFilterKeepsItsRuleForThousandsOfAlignedPointers)
{
    // Addresses 64 bytes apart share their low bits; the table grows several
    // times while repeats come in between.
    struct alignas(64) Thing {
        int n;
    };
    std::vector<Thing> things(5000);
    std::vector<const Thing *> in, expected;
    for (size_t i = 0; i < things.size(); ++i) {
        in.push_back(&things[i]);
        in.push_back(&things[i / 2]);
        expected.push_back(&things[i]);
    }
    std::vector<const Thing *> got;
    vko::VectorCollector<const Thing *> end(got);
    vko::UniqueFilter<const Thing *> unique(end);
    for (const Thing *item : in)
        unique.collect(item);
    EXPECT_EQ(got, expected);
}

} // namespace
