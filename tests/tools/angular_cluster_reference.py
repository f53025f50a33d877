#!/usr/bin/python3
"""Reference merge trees of bearings, by scipy's complete-linkage clustering
(needs Debian's python3-numpy and python3-scipy).

Run by the angular clustering agreement test. Each case holds random
bearings within less than half a circle, placed anywhere on it (so some
cases run across the end of [-pi, pi)), as float32 radians sorted
ascending; item i is the i-th of that order:

  case NAME
  a A0 A1 ...                   the bearings
  m I J ...                     the items under one node of the tree
  c MAX_COUNT MAX_DEGREES I J | K | ...
                                the parts of the cut: a node whose count is
                                at most MAX_COUNT and whose span is at most
                                MAX_DEGREES (as float32 radians) is a part,
                                else its two children are cut; a leaf is a part
  end

In one dimension the complete linkage of two runs of neighbours is the
span of their union. The distances handed to scipy are the float32 spans
the engine computes (2*pi as the float32 6.2831855 added across the end),
so that both sides order the same numbers.

Usage: angular_cluster_reference.py [SEED]
"""
import sys

import numpy as np
from scipy.cluster.hierarchy import linkage

F = np.float32
TWO_PI = F(6.2831855)
RADIANS_PER_DEGREE = F(0.017453292)
CUTS = [(1, 10), (3, 20), (4, 5), (5, 40), (10, 90), (40, 200), (8, 15)]


def span(angles, first, last):
    """The engine's float32 span from item first to item last on the circle."""
    s = F(angles[last]) - F(angles[first])
    if last < first:
        s = s + TWO_PI
    return s


def one_case(rng, name, count):
    start = rng.uniform(-np.pi, np.pi)
    width = rng.uniform(0.2, 3.0)
    raw = start + rng.uniform(0.0, width, count)
    wrapped = np.where(raw >= np.pi, raw - 2 * np.pi, raw)
    angles = np.unique(wrapped.astype(F))
    n = len(angles)
    # The circle order from the gap that the half circle leaves open.
    gaps = [F(angles[(i + 1) % n]) - F(angles[i]) + (TWO_PI if i == n - 1 else F(0)) for i in range(n)]
    begin = (int(np.argmax(gaps)) + 1) % n
    order = [(begin + k) % n for k in range(n)]
    condensed = []
    for p in range(n):
        for q in range(p + 1, n):
            condensed.append(float(span(angles, order[p], order[q])))
    tree = linkage(np.array(condensed), method="complete")
    members = [[order[p]] for p in range(n)]
    print("case", name)
    print("a", " ".join("%.9g" % a for a in angles))
    for left, right, _, _ in tree:
        joined = members[int(left)] + members[int(right)]
        members.append(joined)
        print("m", " ".join(str(i) for i in sorted(joined)))
    # Node ranges in circle positions, for the spans of the cut.
    ranges = [(p, p) for p in range(n)]
    for left, right, _, _ in tree:
        a, b = ranges[int(left)], ranges[int(right)]
        ranges.append((min(a[0], b[0]), max(a[1], b[1])))
    for max_count, degrees in CUTS:
        limit = F(degrees) * RADIANS_PER_DEGREE
        parts = []
        stack = [len(members) - 1]
        while stack:
            x = stack.pop()
            first, last = ranges[x]
            if x < n:
                parts.append(members[x])
            elif last - first + 1 <= max_count and not span(angles, order[first], order[last]) > limit:
                parts.append(members[x])
            else:
                stack.append(int(tree[x - n][0]))
                stack.append(int(tree[x - n][1]))
        print("c", max_count, degrees, " | ".join(" ".join(str(i) for i in sorted(p)) for p in parts))
    print("end")


def main():
    seed = int(sys.argv[1]) if len(sys.argv) > 1 else 111
    rng = np.random.default_rng(seed)
    for k in range(24):
        one_case(rng, "random %d" % k, int(rng.integers(2, 60)))


main()
