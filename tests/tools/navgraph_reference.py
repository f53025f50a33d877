#!/usr/bin/python3
"""Reference path costs of navigation graphs, by Dijkstra's algorithm from
scipy.sparse.csgraph (needs Debian's python3-scipy).

Run by the navigation graph's cost agreement test. Prints graphs of two
kinds, 8-connected grids with jittered heights and random geometric graphs,
each with most links both ways and some one way, no node with more than 20
links:

  graph NAME
  n x y z                    a node, indices counting from 0 in this order
  l a b                      a link both ways
  o a b                      a link from a to b only (b to a is blocked)
  q s t COST                 a search from node s to node t; COST is -1
                             when t cannot be reached from s
  end

Positions are rounded to float32 first so that both sides use the same
bits. The cost of a link is the planar distance plus twice the height
difference, as the graph's search measures it.

Usage: navgraph_reference.py [SEED]
"""
import math
import random
import struct
import sys

from scipy.sparse import csr_matrix
from scipy.sparse.csgraph import dijkstra

MAX_LINKS = 20
QUERIES = 60


def f32(value):
    return struct.unpack('f', struct.pack('f', value))[0]


def cost(p, q):
    return math.hypot(p[0] - q[0], p[1] - q[1]) + 2.0 * abs(p[2] - q[2])


def grid_graph(rng, side):
    points = []
    for y in range(side):
        for x in range(side):
            points.append((f32(x * 100.0), f32(y * 100.0), f32(rng.uniform(-40.0, 40.0))))
    pairs = []
    for y in range(side):
        for x in range(side):
            for dx, dy in ((1, 0), (0, 1), (1, 1), (-1, 1)):
                if 0 <= x + dx < side and y + dy < side:
                    pairs.append((x + y * side, x + dx + (y + dy) * side))
    return points, pairs


def geometric_graph(rng, count, reach):
    points = [(f32(rng.uniform(0, 2000)), f32(rng.uniform(0, 2000)), f32(rng.uniform(-60, 60)))
              for _ in range(count)]
    pairs = []
    for a in range(count):
        for b in range(a + 1, count):
            if math.hypot(points[a][0] - points[b][0], points[a][1] - points[b][1]) < reach:
                pairs.append((a, b))
    rng.shuffle(pairs)
    return points, pairs


def emit(rng, name, points, pairs, one_way_share):
    print('graph', name)
    for p in points:
        print('n %.9g %.9g %.9g' % p)
    links = [0] * len(points)
    rows, cols, weights = [], [], []
    for a, b in pairs:
        if links[a] >= MAX_LINKS or links[b] >= MAX_LINKS:
            continue
        links[a] += 1
        links[b] += 1
        if rng.random() < one_way_share:
            if rng.random() < 0.5:
                a, b = b, a
            print('o', a, b)
            directions = ((a, b),)
        else:
            print('l', a, b)
            directions = ((a, b), (b, a))
        for u, v in directions:
            rows.append(u)
            cols.append(v)
            weights.append(cost(points[u], points[v]))
    n = len(points)
    matrix = csr_matrix((weights, (rows, cols)), shape=(n, n))
    for _ in range(QUERIES):
        s, t = rng.randrange(n), rng.randrange(n)
        d = dijkstra(matrix, directed=True, indices=s)[t]
        print('q', s, t, '%.6f' % d if math.isfinite(d) else '-1')
    print('end')


def main():
    rng = random.Random(int(sys.argv[1]) if len(sys.argv) > 1 else 113)
    for i, side in enumerate((8, 15)):
        points, pairs = grid_graph(rng, side)
        emit(rng, 'grid %d' % i, points, pairs, 0.1)
    for i, (count, reach) in enumerate(((120, 350.0), (200, 300.0))):
        points, pairs = geometric_graph(rng, count, reach)
        emit(rng, 'geometric %d' % i, points, pairs, 0.2)


main()
