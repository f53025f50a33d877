#!/usr/bin/python3
"""Reference values of keyed channels on random keys, computed independently
in float64 with scipy (needs Debian's python3-numpy and python3-scipy).

Run by the channel agreement tests. Prints COUNT cases per kind (default
300), one a line: the kind, the key count n, the time t, then n keys and
the expected value, all as decimal numbers. Inputs are rounded to float32
first so that both sides start from the same bits. Times are drawn strictly
between keys.

  bezier1  key: time value in out              expected: value
  bezier3  key: time value(3) in(3) out(3)     expected: x y z
  bezierq  key: time value(4) in(4) out(4)     expected: x y z w (up to sign)
  slerpq   key: time x y z w                   expected: x y z w (up to sign)
  lerp3    key: time x y z                     expected: x y z
  euler    key: time a b c (one key)           expected: rows 0-2 of the matrix, then x y z w
  hermite3 key: time x y z                     expected: x y z
  hermiteq key: time x y z w                   expected: x y z w
  packed3  key: time ux uy uz (16-bit numbers) expected: x y z
  packedq  key: time word (32-bit number)      expected: x y z w

Bezier channels follow the cubic whose control points are the key values
moved by a third of the interval times the tangents (scipy's Bernstein
polynomial on the interval); rotations run de Casteljau's construction with
scipy's spherical interpolation, which linear rotation channels follow
between two keys (the shorter way: keys of either sign). Euler channels turn
about x by a, then about the fixed y by b and the fixed z by c (scipy's
extrinsic "xyz"); the rows are the turned axes, the transpose of scipy's
matrix, and the quaternion is scipy's. Hermite channels are cubic Hermite curves on
each interval whose tangents are half the differences across each key,
ignoring the key spacing (scipy's CubicHermiteSpline with slopes scaled by
the interval); rotations first align signs along the four keys and are
normalised. Packed positions decode u / 65534 * 2000 - 1000, packed
rotations three 10-bit numbers q * 1.5 / 1024 - 0.75 after the index of the
rebuilt largest component.

Usage: channel_reference.py [COUNT [SEED]]
"""
import sys

import numpy as np
from scipy.interpolate import BPoly, CubicHermiteSpline
from scipy.spatial.transform import Rotation, Slerp

count = int(sys.argv[1]) if len(sys.argv) > 1 else 300
rng = np.random.default_rng(int(sys.argv[2]) if len(sys.argv) > 2 else 20240930)


def f32(values):
    return np.asarray(values, dtype=np.float32).astype(np.float64)


def key_times(n):
    gaps = f32(rng.uniform(0.05, 2.0, n))
    return f32(np.cumsum(gaps) - rng.uniform(0, 3))


def inner_time(times):
    """A time strictly inside an interval, and that interval's first key."""
    i = int(rng.integers(0, len(times) - 1))
    while True:
        t = f32(rng.uniform(times[i], times[i + 1]))
        if times[i] < t < times[i + 1]:
            return t, i


def unit_quats(n):
    return f32(Rotation.random(n, rng).as_quat())


def emit(kind, times, fields, t, expected):
    keys = np.column_stack([times, fields])
    numbers = [len(times), t] + list(keys.ravel()) + list(expected)
    print(kind, " ".join(repr(float(v)) for v in numbers))


def bezier(kind, dims):
    n = int(rng.integers(2, 8))
    times = key_times(n)
    value, tin, tout = (f32(rng.uniform(-5, 5, (n, dims))) for _ in range(3))
    t, i = inner_time(times)
    span = times[i + 1] - times[i]
    control = np.stack([value[i], value[i] + span / 3 * tout[i],
                        value[i + 1] - span / 3 * tin[i + 1], value[i + 1]])
    expected = BPoly(control[:, None, :], [times[i], times[i + 1]])(t)
    emit(kind, times, np.column_stack([value, tin, tout]), t, expected)


def bezier_rotation():
    n = int(rng.integers(2, 6))
    times = key_times(n)
    value, tin, tout = unit_quats(n), unit_quats(n), unit_quats(n)
    t, i = inner_time(times)
    f = (t - times[i]) / (times[i + 1] - times[i])

    def slerp(a, b):
        return Slerp([0, 1], Rotation.from_quat([a, b]))([f]).as_quat()[0]

    p = [value[i], tout[i], tin[i + 1], value[i + 1]]
    q = [slerp(p[k], p[k + 1]) for k in range(3)]
    r = [slerp(q[k], q[k + 1]) for k in range(2)]
    emit("bezierq", times, np.column_stack([value, tin, tout]), t, slerp(r[0], r[1]))


def linear_rotation():
    n = int(rng.integers(2, 6))
    times = key_times(n)
    # Half the cases far apart, half close together as animations are; the
    # signs are random either way.
    if rng.random() < 0.5:
        values = Rotation.random(n, rng).as_quat()
    else:
        rot = Rotation.random(random_state=rng)
        rows = []
        for step in Rotation.from_rotvec(rng.normal(size=(n, 3)) * 0.3):
            rot = step * rot
            rows.append(rot.as_quat())
        values = np.array(rows)
    values = f32(values * rng.choice([-1, 1], (n, 1)))
    t, i = inner_time(times)
    f = (t - times[i]) / (times[i + 1] - times[i])
    expected = Slerp([0, 1], Rotation.from_quat(values[i:i + 2]))([f]).as_quat()[0]
    emit("slerpq", times, values, t, expected)


def linear_position():
    n = int(rng.integers(2, 8))
    times = key_times(n)
    values = f32(rng.uniform(-10, 10, (n, 3)))
    t, _ = inner_time(times)
    emit("lerp3", times, values, t, [np.interp(t, times, values[:, k]) for k in range(3)])


def euler():
    angles = f32(rng.uniform(-4, 4, 3))
    rotation = Rotation.from_euler("xyz", angles)
    rows = rotation.as_matrix().T
    emit("euler", f32([0.0]), angles[None, :], 0.0, list(rows.ravel()) + list(rotation.as_quat()))


def hermite(values, t, times, i, rotation=False):
    last = len(times) - 1
    prev, p0, p1, nxt = (values[max(i - 1, 0)], values[i], values[i + 1], values[min(i + 2, last)])
    if rotation:
        if p0 @ prev < 0:
            p0 = -p0
        if p1 @ p0 < 0:
            p1 = -p1
        if nxt @ p1 < 0:
            nxt = -nxt
    span = times[i + 1] - times[i]
    slopes = np.stack([0.5 * (p1 - prev), 0.5 * (nxt - p0)]) / span
    value = CubicHermiteSpline([times[i], times[i + 1]], np.stack([p0, p1]), slopes)(t)
    return value / np.linalg.norm(value) if rotation else value


def hermite_position():
    n = int(rng.integers(2, 9))
    times = key_times(n)
    values = f32(rng.uniform(-10, 10, (n, 3)))
    t, i = inner_time(times)
    emit("hermite3", times, values, t, hermite(values, t, times, i))


def hermite_rotation():
    n = int(rng.integers(2, 9))
    times = key_times(n)
    # Neighbouring keys near each other, with random signs, as animations are.
    base = Rotation.random(1, rng)
    steps = Rotation.from_rotvec(rng.normal(size=(n, 3)) * 0.4)
    rot = base
    rows = []
    for k in range(n):
        rot = steps[k] * rot
        rows.append(rot.as_quat()[0] * rng.choice([-1, 1]))
    values = f32(np.array(rows))
    t, i = inner_time(times)
    emit("hermiteq", times, values, t, hermite(values, t, times, i, rotation=True))


def packed_position():
    n = int(rng.integers(2, 9))
    times = key_times(n)
    packed = rng.integers(0, 65535, (n, 3))
    values = packed / 65534.0 * 2000.0 - 1000.0
    t, i = inner_time(times)
    emit("packed3", times, packed, t, hermite(values, t, times, i))


def packed_rotation():
    n = int(rng.integers(2, 9))
    times = key_times(n)
    words, values = [], []
    for q in Rotation.random(n, rng).as_quat():
        largest = int(np.argmax(q * q))
        if q[largest] < 0:
            q = -q
        others = [q[(largest + k) % 4] for k in (1, 2, 3)]
        stored = [int((c + 0.75) / 1.5 * 1024) for c in others]
        decoded = [s * 1.5 / 1024 - 0.75 for s in stored]
        out = np.zeros(4)
        out[largest] = np.sqrt(max(0.0, 1 - sum(c * c for c in decoded)))
        for k in (1, 2, 3):
            out[(largest + k) % 4] = decoded[k - 1]
        words.append(largest | stored[0] << 2 | stored[1] << 12 | stored[2] << 22)
        values.append(out)
    t, i = inner_time(times)
    emit("packedq", times, np.array(words, dtype=np.float64), t,
         hermite(np.array(values), t, times, i, rotation=True))


for _ in range(count):
    bezier("bezier1", 1)
    bezier("bezier3", 3)
    bezier_rotation()
    linear_rotation()
    euler()
    hermite_position()
    hermite_rotation()
    packed_position()
    packed_rotation()
    linear_position()
