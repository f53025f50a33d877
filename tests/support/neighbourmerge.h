#pragma once

// The merge of neighbours on the circle of bearings done the plain way:
// after each merge every neighbouring pair of the sequence is looked at
// again, the narrowest merged span winning and the earliest of equal ones.
// Quadratic; the yardstick that the search service's tree must equal, in
// tests and in the benchmark.

#include "navigation/angularcluster.h"

#include <cmath>
#include <vector>

namespace vko::testing {

inline std::vector<ClusterNode> scanned_cluster_tree(const std::vector<ClusterItem> &items)
{
    const int32_t n = int32_t(items.size());
    std::vector<ClusterNode> tree;
    if (n == 0)
        return tree;
    if (n == 1)
        return {{0, 1, 0, 0, ClusterNode::NONE, ClusterNode::NONE}};
    std::vector<ClusterNode> sequence;
    for (int32_t i = 0; i < n; ++i)
        sequence.push_back({-1 - i, 1, i, i, ClusterNode::NONE, ClusterNode::NONE});
    while (sequence.size() > 1) {
        size_t best = 0;
        float best_span = INFINITY; // a span that is not a number never wins
        for (size_t e = 0; e < sequence.size(); ++e) {
            const float span =
                cluster::merge_span(items, sequence[e].first, sequence[(e + 1) % sequence.size()].last);
            if (span < best_span) {
                best_span = span;
                best = e;
            }
        }
        const size_t successor = (best + 1) % sequence.size();
        const ClusterNode &a = sequence[best], &b = sequence[successor];
        const ClusterNode made{int32_t(tree.size()), a.count + b.count, a.first, b.last, a.id, b.id};
        tree.push_back(made);
        sequence[best] = made;
        sequence.erase(sequence.begin() + std::ptrdiff_t(successor));
    }
    return tree;
}

} // namespace vko::testing
