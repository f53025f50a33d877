#!/usr/bin/python3
"""Reference poses of two-bone chains, solved independently in float64 with
the law of cosines (needs Debian's python3-numpy and python3-scipy).

Run by the IK agreement test. Prints COUNT chains (default 50), one a line
of decimal numbers:

  l1 l2 ox oy oz tx ty tz px py pz shoulder elbow mx my mz ex ey ez

l1 and l2 are the bone lengths, o the root, t the target, p the plane
target. The chain bends in the plane through o, t and p, turning about
n = normalise((p - t) x (o - t)). shoulder is the angle at the root between
the first bone and the direction to the target, elbow the inner angle
between the two bones; m is where the middle node lands and e where the end
lands. Every second chain is out of reach: it lies straight along the
direction to the target (shoulder 0, elbow pi). Inputs are rounded to
float32 first so that both sides start from the same bits.

Usage: ik_reference.py [COUNT [SEED]]
"""
import sys

import numpy as np
from scipy.spatial.transform import Rotation

count = int(sys.argv[1]) if len(sys.argv) > 1 else 50
rng = np.random.default_rng(int(sys.argv[2]) if len(sys.argv) > 2 else 20261217)


def f32(values):
    return np.asarray(values, dtype=np.float32).astype(np.float64)


def unit(v):
    return v / np.linalg.norm(v)


for case in range(count):
    l1, l2 = f32(rng.uniform(0.5, 2.0, 2))
    o = f32(rng.uniform(-5, 5, 3))
    e = unit(rng.normal(size=3))
    reach = l1 + l2
    if case % 2 == 0:
        # Strictly between the folded and the straight chain.
        dist = rng.uniform(abs(l1 - l2) + 0.05 * reach, 0.95 * reach)
    else:
        dist = rng.uniform(1.05, 2.0) * reach
    t = f32(o + e * dist)
    p = f32(t + rng.uniform(-4, 4, 3))
    n = unit(np.cross(p - t, o - t))
    e = unit(t - o)
    dist = np.linalg.norm(t - o)
    if dist >= reach:
        shoulder, elbow = 0.0, np.pi
    else:
        shoulder = np.arccos((dist**2 + l1**2 - l2**2) / (2 * l1 * dist))
        elbow = np.arccos((l1**2 + l2**2 - dist**2) / (2 * l1 * l2))
    first = Rotation.from_rotvec(n * shoulder).apply(e)
    m = o + l1 * first
    # The second bone turns on from the first by the outer angle, away
    # from the side the first one turned to.
    second = Rotation.from_rotvec(n * -(np.pi - elbow)).apply(first)
    end = m + l2 * second
    values = [l1, l2, *o, *t, *p, shoulder, elbow, *m, *end]
    print(" ".join(repr(float(v)) for v in values))
