#!/usr/bin/python3
"""Reference samples of the sine-wave water, computed in float64 with numpy.

  water_reference.py TIME COUNT SEED
      prints COUNT lines "x y height nx ny nz vx vy vz" for random points of
      the square -200..200, water level 0, with the two waves and the scales
      that the water sampler test gives its material:

  wave 0: direction (1, 0),  length 100, height 10,  velocity 3,   steepness 1
  wave 1: direction (3, 4),  length 37,  height 2.5, velocity 1.5, steepness 3
  scales: velocity 0.5, lift 2, backdraft 0.25

Each wave: k = 2 pi / L, w = k v, phase = -k (d . p) + w t,
s = (sin phase + 1) / 2, height A s^p, rise A p w s^(p-1) cos(phase) / 2,
slope A p k s^q cos(phase) / 2 with q = p - 1 when that is at least 1, else 1;
its normal is (d.x slope, d.y slope, 1) normalised. The sample averages
heights and normals over the waves and sums the velocities, each weighted
by its length over the total length (plus 0.0001).
"""
import sys

import numpy as np

WAVES = [((1.0, 0.0), 100.0, 10.0, 3.0, 1.0), ((3.0, 4.0), 37.0, 2.5, 1.5, 3.0)]
VELOCITY_SCALE, LIFT_SCALE, BACKDRAFT_SCALE = 0.5, 2.0, 0.25


def sample(x, y, t):
    total = 0.0001 + sum(w[1] for w in WAVES)
    height = 0.0
    normal = np.zeros(3)
    velocity = np.zeros(3)
    for direction, length, amplitude, speed, steepness in WAVES:
        d = np.array(direction) / np.linalg.norm(direction)
        k = 2 * np.pi / length
        w = k * speed
        phase = -k * (d[0] * x + d[1] * y) + w * t
        s = (np.sin(phase) + 1) / 2
        q = steepness - 1 if steepness - 1 >= 1 else 1
        h = amplitude * s**steepness
        rise = 0.5 * amplitude * steepness * w * s ** (steepness - 1) * np.cos(phase)
        slope = 0.5 * amplitude * steepness * k * s**q * np.cos(phase)
        n = np.array([d[0] * slope, d[1] * slope, 1.0])
        n /= np.linalg.norm(n)
        height += h
        normal += n
        d3 = np.array([d[0], d[1], 0.0])
        facing = min(max(d[0] * n[0] + d[1] * n[1], -1.0), 0.0)
        v = d3 * speed * VELOCITY_SCALE + d3 * speed * facing * BACKDRAFT_SCALE + n * rise * LIFT_SCALE
        velocity += v * (length / total)
    normal /= len(WAVES)
    return height / len(WAVES), normal / np.linalg.norm(normal), velocity


def main():
    t, count, seed = float(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])
    rng = np.random.default_rng(seed)
    points = rng.uniform(-200, 200, size=(count, 2)).astype(np.float32)
    for x, y in points:
        h, n, v = sample(float(x), float(y), t)
        print("%.9g %.9g %.9g %.9g %.9g %.9g %.9g %.9g %.9g" % (x, y, h, n[0], n[1], n[2], v[0], v[1], v[2]))


main()
