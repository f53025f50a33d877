#pragma once

// Boost Graph's A* as a yardstick: it has no goal of its own, so a visitor
// ends the search by throwing when the goal is examined.

#include <boost/graph/adjacency_list.hpp>
#include <boost/graph/astar_search.hpp>

#include <cstddef>

namespace vko::bench {

using BoostGraph = boost::adjacency_list<boost::vecS, boost::vecS, boost::directedS, boost::no_property,
                                         boost::property<boost::edge_weight_t, float>>;

struct Found {};

class GoalVisitor : public boost::default_astar_visitor {
public:
    explicit GoalVisitor(size_t goal) : _goal(goal) {}
    template <class Graph> void examine_vertex(size_t u, const Graph &)
    {
        if (u == _goal)
            throw Found{};
    }

private:
    size_t _goal;
};

} // namespace vko::bench
