#!/usr/bin/python3
"""Reference values of simple linear curves on random keys, computed in
float64 with numpy.interp (needs Debian's python3-numpy).

Run by the curve agreement test. Prints COUNT cases (default 300), one a
line: the loop flag (0 or 1), the key count n (1 to 4), n pairs of time and
value, the time x asked, then the expected value. Times are distinct
multiples of 1/8 in [0, 4] and values lie in [-1, 1], rounded to float32,
so that wrapping x by whole periods is exact on both sides. With the loop
flag and a positive period, x is first wrapped into the keys' range by
whole periods, x equal to an end staying where it is.
"""

import math
import random
import sys

import numpy


def f32(x):
    return float(numpy.float32(x))


def main():
    count = int(sys.argv[1]) if len(sys.argv) > 1 else 300
    rng = random.Random(116)
    for _ in range(count):
        n = rng.randint(1, 4)
        times = sorted(rng.sample(range(0, 33), n))
        times = [t / 8.0 for t in times]
        values = [f32(rng.uniform(-1.0, 1.0)) for _ in range(n)]
        order = list(range(n))
        rng.shuffle(order)  # given unsorted
        loop = rng.random() < 0.5
        first, last = times[0], times[-1]
        x = f32(rng.uniform(first - 9.0, last + 9.0))
        period = last - first
        w = x
        if loop and period > 0:
            if w < first:
                w += (math.trunc((first - w) / period) + 1) * period
            elif w > last:
                w -= (math.trunc((w - last) / period) + 1) * period
        expected = float(numpy.interp(w, times, values))
        keys = " ".join("%r %r" % (times[i], values[i]) for i in order)
        print("%d %d %s %r %r" % (int(loop), n, keys, x, expected))


if __name__ == "__main__":
    main()
