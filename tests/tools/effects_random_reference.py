#!/usr/bin/python3
"""Reference draws of the particle operators' random numbers: the linear
congruential step state * 1664525 + 1013904223 modulo 2^32, u = state / 2^32
as a float32, and the box random initializers' values, each operation
rounded to float32 as the engine's float arithmetic rounds it.

Usage: effects_random_reference.py SEED COUNT MINX MINY MINZ MAXX MAXY MAXZ
Prints COUNT lines, one a particle: the state after its three draws, then
x, y and z of min + u * (max - min), drawn z first, then y, then x, each
float printed with nine significant digits (exact for float32).
"""

import struct
import sys


def f32(x):
    return struct.unpack('f', struct.pack('f', x))[0]


def main():
    seed, count = int(sys.argv[1]), int(sys.argv[2])
    lo = [f32(float(v)) for v in sys.argv[3:6]]
    hi = [f32(float(v)) for v in sys.argv[6:9]]
    state = seed
    for _ in range(count):
        drawn = [0.0, 0.0, 0.0]
        for axis in (2, 1, 0):
            state = (state * 1664525 + 1013904223) % 2**32
            u = f32(f32(float(state)) * 2.0**-32)
            drawn[axis] = f32(lo[axis] + f32(u * f32(hi[axis] - lo[axis])))
        print(state, ' '.join('%.9g' % v for v in drawn))


if __name__ == '__main__':
    main()
