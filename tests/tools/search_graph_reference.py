#!/usr/bin/python3
"""Reference shortest paths of random point graphs, by Dijkstra's algorithm
from scipy.sparse.csgraph (needs Debian's python3-numpy and python3-scipy).

Run by the search graph agreement test. Prints graphs of two kinds, 8-connected
grids with jittered heights and random geometric graphs, each with most links
both ways and some one way, no node with more than 12 links:

  graph NAME
  l ax ay az bx by bz        one link from a to b, in the order to add them
  q sx sy sz tx ty tz LENGTH  a search between two nodes; LENGTH is -1
                              when t cannot be reached from s
  end

Positions are rounded to float32 first so that both sides use the same
bits; edge lengths are Euclidean (3-D). Node indices are given in order of
first appearance among the links (from before to), and only the graph's
largest part survives its build: nodes are visited in index order, each one
not yet reached starts a part that takes every node not yet reached along
outgoing links, the largest part wins (the earliest on a tie), and the other
nodes lose their links. Searches run between surviving nodes only.

Usage: search_graph_reference.py [SEED]
"""
import sys

import numpy as np
from scipy.sparse import csr_matrix
from scipy.sparse.csgraph import dijkstra

MAX_LINKS = 12
QUERIES = 80


def grid_graph(rng, side, one_way):
    points = []
    for y in range(side):
        for x in range(side):
            points.append((x * 10.0, y * 10.0, rng.uniform(-3.0, 3.0)))
    links = []
    for y in range(side):
        for x in range(side):
            a = y * side + x
            for dx, dy in ((1, 0), (0, 1), (1, 1), (-1, 1)):
                nx, ny = x + dx, y + dy
                if 0 <= nx < side and 0 <= ny < side:
                    b = ny * side + nx
                    pair = [(a, b), (b, a)]
                    if rng.random() < one_way:
                        del pair[rng.integers(2)]
                    links.extend(pair)
    rng.shuffle(links)
    return points, links


def geometric_graph(rng, count, radius, one_way):
    points = [(rng.uniform(0, 1000.0), rng.uniform(0, 1000.0), rng.uniform(-20.0, 20.0)) for _ in range(count)]
    degree = [0] * count
    links = []
    for a in range(count):
        for b in range(a + 1, count):
            d = np.hypot(points[a][0] - points[b][0], points[a][1] - points[b][1])
            if d >= radius:
                continue
            pair = [(a, b), (b, a)]
            if rng.random() < one_way:
                del pair[rng.integers(2)]
            for f, t in pair:
                if degree[f] < MAX_LINKS:
                    degree[f] += 1
                    links.append((f, t))
    return points, links


def emit(name, rng, points, links):
    points = [tuple(float(np.float32(c)) for c in p) for p in points]
    # Node indices as the graph makes them: by first appearance.
    index = {}
    for f, t in links:
        for n in (f, t):
            if n not in index:
                index[n] = len(index)
    count = len(index)
    position = [None] * count
    for n, i in index.items():
        position[i] = points[n]
    out = [[] for _ in range(count)]
    for f, t in links:
        out[index[f]].append(index[t])
    # The build's component pass.
    part = [-1] * count
    sizes = []
    for start in range(count):
        if part[start] >= 0:
            continue
        number = len(sizes)
        part[start] = number
        walk, size = [start], 0
        while walk:
            n = walk.pop()
            size += 1
            for k in out[n]:
                if part[k] < 0:
                    part[k] = number
                    walk.append(k)
        sizes.append(size)
    winner = int(np.argmax(sizes))
    rows, cols, weights = [], [], []
    for f in range(count):
        if part[f] != winner:
            continue
        for t in out[f]:
            rows.append(f)
            cols.append(t)
            weights.append(float(np.linalg.norm(np.array(position[f]) - np.array(position[t]))))
    matrix = csr_matrix((weights, (rows, cols)), shape=(count, count))
    survivors = [n for n in range(count) if part[n] == winner]
    sources = [int(s) for s in rng.choice(survivors, size=QUERIES)]
    targets = [int(t) for t in rng.choice(survivors, size=QUERIES)]
    lengths = dijkstra(matrix, directed=True, indices=sources)
    print("graph", name)
    for f, t in links:
        print("l", *points[f], *points[t])
    for q, (s, t) in enumerate(zip(sources, targets)):
        if s == t:
            continue
        length = lengths[q][t]
        print("q", *position[s], *position[t], repr(float(length)) if np.isfinite(length) else "-1")
    print("end")


def main():
    seed = int(sys.argv[1]) if len(sys.argv) > 1 else 110
    rng = np.random.default_rng(seed)
    emit("grid 12 x 12, all both ways", rng, *grid_graph(rng, 12, 0.0))
    emit("grid 20 x 20, a fifth one way", rng, *grid_graph(rng, 20, 0.2))
    emit("geometric 300, all both ways", rng, *geometric_graph(rng, 300, 90.0, 0.0))
    emit("geometric 400, a sixth one way", rng, *geometric_graph(rng, 400, 80.0, 0.17))
    emit("geometric 150 sparse, a third one way", rng, *geometric_graph(rng, 150, 110.0, 0.33))
    emit("geometric 200, half one way", rng, *geometric_graph(rng, 200, 100.0, 0.5))


if __name__ == "__main__":
    main()
