/*
 * Checks the dependency sort through small objects that hand out stored lists of neighbours. Each
 * test wires up relations, sorts a range of pointers in place and compares the resulting ids. The
 * random test has no single right answer, so it lets the external tsort program judge the order.
 * The others use cases small enough to trace by hand: no items, a cycle, a neighbour outside the
 * range and a repeated item.
 */
#include "veskox/utility/utility.h"

#include "tests/support/errortext.h"
#include "tests/support/tempdir.h"
#include "veskox/utility/process.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <deque>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace {

// An object that reports what it follows and what follows it.
struct Item {
    int id = 0;
    std::vector<Item *> follows{};
    std::vector<Item *> precedes{};
    void add_dependencies(std::vector<Item *> &list) { list.insert(list.end(), follows.begin(), follows.end()); }
    void add_dependents(std::vector<Item *> &list) { list.insert(list.end(), precedes.begin(), precedes.end()); }
};

std::vector<int> ids(const std::vector<Item *> &items)
{
    std::vector<int> out;
    for (const Item *item : items)
        out.push_back(item->id);
    return out;
}

TEST(SortByDependencies, AnEmptyRangeStaysEmpty)
{
    std::vector<Item *> none;
    vko::sort_by_dependencies(none.begin(), none.end());
    EXPECT_TRUE(none.empty());
}

// Random acyclic graphs, each relation reported by its dependent, its
// dependency or both; tsort must accept the graph with the result chained
// through it.
TEST(SortByDependencies, RandomAcyclicGraphsComeOutInAnOrderTsortAccepts)
{
    // The fixed seed makes a failing graph come up again on the next run; SCOPED_TRACE names its
    // number.
    std::mt19937 random(871);
    vko::testing::TempDir scratch;
    for (int graph = 0; graph < 12; ++graph) {
        SCOPED_TRACE(graph);
        const int n = 1 + static_cast<int>(random() % 30);
        // The deque gets its full size at once, because the range and the relations keep pointers
        // to its elements.
        std::deque<Item> store(static_cast<size_t>(n));
        std::vector<Item *> range;
        for (int i = 0; i < n; ++i) {
            store[static_cast<size_t>(i)].id = i;
            range.push_back(&store[static_cast<size_t>(i)]);
        }
        std::vector<Item *> truth = range; // a hidden order the edges respect
        std::shuffle(truth.begin(), truth.end(), random);
        std::ostringstream edges;
        for (int i = 0; i < n; ++i) {
            // Edges run only from an earlier to a later place in the hidden order, so no cycle can
            // arise.
            for (int j = i + 1; j < n; ++j) {
                if (random() % 4 != 0)
                    continue;
                Item &first = *truth[static_cast<size_t>(i)], &then = *truth[static_cast<size_t>(j)];
                // A relation reported by both ends is counted twice by the sort and also stored as
                // two edges, so the count still falls to zero.
                const unsigned ends = 1 + random() % 3; // 1 dependent, 2 dependency, 3 both
                if (ends & 1)
                    then.follows.push_back(&first);
                if (ends & 2)
                    first.precedes.push_back(&then);
                edges << first.id << ' ' << then.id << '\n';
            }
        }
        // Shuffled again, so the input order gives no hint of the hidden one.
        std::shuffle(range.begin(), range.end(), random);
        vko::sort_by_dependencies(range.begin(), range.end());
        ASSERT_EQ(range.size(), static_cast<size_t>(n));
        // Each neighbouring pair of the result becomes one more edge. If the sort put 5 before 3
        // although 3 must precede 5, the chain from 5 to 3 would close a cycle and tsort would
        // exit with an error.
        for (size_t k = 0; k + 1 < range.size(); ++k)
            edges << range[k]->id << ' ' << range[k + 1]->id << '\n';
        edges << range.front()->id << ' ' << range.front()->id << '\n'; // a lone item still appears
        scratch.write("graph", edges.str());
        std::ostringstream out, err;
        EXPECT_EQ(vko::run_process_capture({"tsort", scratch / "graph"}, &out, &err), 0) << err.str();
        // tsort judges order alone; this shows that the sort neither lost nor repeated an item.
        std::vector<int> sorted = ids(range);
        std::sort(sorted.begin(), sorted.end());
        for (int i = 0; i < n; ++i)
            EXPECT_EQ(sorted[static_cast<size_t>(i)], i);
    }
}

// Two items that follow each other: the lower address goes first, then
// what its edges free, in the order they were reported.
TEST(SortByDependencies, ACycleBreaksAtTheLowestAddress)
{
    std::array<Item, 4> store{}; // rising addresses
    // The two cases swap which of the pair has the lower address. The followers sit in slots 2 and
    // 3, so they are never the lowest.
    const struct {
        size_t a, b;
    } cases[] = {{0, 1}, {1, 0}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.a);
        std::array<Item *, 4> items{&store[c.a], &store[c.b], &store[2], &store[3]};
        Item &pa = *items[0], &pb = *items[1], &after_a = *items[2], &after_b = *items[3];
        // The items are filled in only now because the pair point at each other; assigning whole
        // items also drops the relations of the previous case.
        pa = Item{1, {&pb}, {}};
        pb = Item{2, {&pa}, {}};
        after_a = Item{3, {&pa}, {}};
        after_b = Item{4, {&pb}, {}};
        std::vector<Item *> range{&after_a, &pa, &pb, &after_b};
        vko::sort_by_dependencies(range.begin(), range.end());
        const bool a_lower = &pa < &pb;
        // With item 1 lower, placing it frees 3 and then 2, as the range lists 3 first, and 2
        // frees 4. With item 2 lower, it frees 1 and then 4, and 1 frees 3.
        EXPECT_EQ(ids(range), (a_lower ? std::vector<int>{1, 3, 2, 4} : std::vector<int>{2, 1, 4, 3}));
    }
}

TEST(SortByDependencies, RelationsOutsideTheRangeAreIgnored)
{
    Item outside{9};
    Item first{1, {&outside}, {&outside}}, second{2, {}, {}};
    // The sort never asks the outside item for its relations. If it did, second, outside, first
    // would form a chain and the result would be 2, 1.
    outside.follows.push_back(&second);
    std::vector<Item *> range{&first, &second};
    vko::sort_by_dependencies(range.begin(), range.end());
    EXPECT_EQ(ids(range), (std::vector<int>{1, 2}));
}

TEST(SortByDependencies, AnItemTwiceRaises)
{
    Item once{1}, twice{2};
    // Three pointers make only two distinct keys, so the size check fails before any relation is
    // read.
    std::vector<Item *> range{&twice, &once, &twice};
    EXPECT_NE(vko::testing::message_of([&] { vko::sort_by_dependencies(range.begin(), range.end()); })
                  .find("utility:871 parents.size() == n"),
              std::string::npos);
}

} // namespace
