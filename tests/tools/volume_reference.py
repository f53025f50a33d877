#!/usr/bin/python3
"""Reference answers of the volume query's point test for random regions and
points, computed in float64 with numpy from the rules of each region kind
(needs Debian's python3-numpy).

Run by the volume query's agreement test. Prints one case a line:

  kind n v1 .. vn px py pz e answer

kind and its n values:
  1  sphere: centre (3), radius
  2  cone: apex (3), base centre (3), base radius
  3  frustum: apex (3), far corners c1 c2 c3 c4 (12; c1 and c4 opposite)
  4  box: minimum (3), maximum (3) (sometimes a minimum above the maximum)
  5  oriented box: centre (3), three axes (9), each its direction and half size
  6  sphere grown by e: centre (3), radius
  7  capsule: end (3), end (3), radius
  8  cylinder: start (3), end (3), radius
  11 local volume under a pose: minimum (3), maximum (3), radius, flags
     (2 box, 4 sphere), then the pose's rows 0 to 3 (12, row vectors)
answer is 1 inside, 0 outside, 2 too close to the border to call in float32.
The rules:
  1: |p - A|^2 <= r^2
  2: f = axis . (p - A); f > 0, f^2 < L^2, r^2 / L^2 > |p - A - axis f|^2 / f^2
  3: N . p <= N . A for the side normals (c2-A)x(c1-A), (c4-A)x(c2-A),
     (c3-A)x(c4-A), (c1-A)x(c3-A), and F . p <= F . c1, F towards (c1+c4)/2
  4: minimum <= p <= maximum
  5, 11: p under the inverse pose inside the local sphere and box (flags)
  6: |p - A| <= r + e
  7: distance to B when |p-A|^2 >= L^2, to A when |p-B|^2 >= L^2, else to the
     line; squared, at most r^2
  8: f = axis . (p - A); f > 0, f^2 < L^2, line distance^2 < r^2
Inputs are rounded to float32 first so that both sides start from the same
bits.

Usage: volume_reference.py [REGIONS [POINTS [SEED]]]
"""
import sys

import numpy as np

TOLERANCE = 1e-4


class Undecided(Exception):
    pass


def le(a, b):
    """a <= b, or Undecided when the two are too close for float32."""
    if abs(a - b) <= TOLERANCE * (abs(a) + abs(b)) + 1e-6:
        raise Undecided()
    return a <= b


def f32(values):
    return np.array(values, dtype=np.float32).astype(np.float64)


def unit(v):
    n = np.linalg.norm(v)
    return v / n if n >= 0.0001 else np.zeros(3)


def contains(kind, v, p, e):
    if kind == 1:
        a, r = v[0:3], v[3]
        return le(np.dot(p - a, p - a), r * r)
    if kind == 6:
        a, r = v[0:3], v[3]
        return le(np.linalg.norm(p - a), r + e)
    if kind in (2, 7, 8):
        a, b, r = v[0:3], v[3:6], v[6]
        axis, h = unit(b - a), np.dot(b - a, b - a)
        d = p - a
        f = np.dot(axis, d)
        line = np.dot(d - axis * f, d - axis * f)
        if kind == 7:
            if not le(h, np.dot(d, d)):
                if not le(h, np.dot(p - b, p - b)):
                    return le(line, r * r)
                return le(np.dot(d, d), r * r)
            return le(np.dot(p - b, p - b), r * r)
        if le(f, 0.0) or not le(f * f, h):
            return False
        if kind == 8:
            return le(line, r * r)
        return not le(r * r / h, line / (f * f))
    if kind == 3:
        a, c = v[0:3], [v[3 + 3 * i:6 + 3 * i] for i in range(4)]
        for x, y in ((1, 0), (3, 1), (2, 3), (0, 2)):
            n = unit(np.cross(c[x] - a, c[y] - a))
            if not le(np.dot(n, p), np.dot(n, a)):
                return False
        far = unit((c[0] + c[3]) / 2 - a)
        return le(np.dot(far, p), np.dot(far, c[0]))
    if kind == 4:
        lo, hi = v[0:3], v[3:6]
        return all(le(lo[i], p[i]) and le(p[i], hi[i]) for i in range(3))
    if kind == 5:
        centre, axes = v[0:3], [v[3 + 3 * i:6 + 3 * i] for i in range(3)]
        half = np.array([np.linalg.norm(x) if np.linalg.norm(x) >= 0.0001 else 0.0 for x in axes])
        pose = np.eye(4)
        for i in range(3):
            pose[i, 0:3] = unit(axes[i])
        pose[3, 0:3] = centre
        return in_local(-half, half, 0.0, 2, pose, p)
    if kind == 11:
        pose = np.eye(4)
        for i in range(4):
            pose[i, 0:3] = v[8 + 3 * i:11 + 3 * i]
        return in_local(v[0:3], v[3:6], v[6], int(v[7]), pose, p)
    raise ValueError(kind)


def in_local(lo, hi, radius, flags, pose, p):
    local = (np.append(p, 1.0) @ np.linalg.inv(pose))[0:3]
    if flags & 4 and not le(np.dot(local, local), radius * radius):
        return False
    if flags & 2:
        return all(le(lo[i], local[i]) and le(local[i], hi[i]) for i in range(3))
    return True


def rotation(rng):
    q, _ = np.linalg.qr(rng.normal(size=(3, 3)))
    if np.linalg.det(q) < 0:
        q[2] = -q[2]  # a turn, not a mirror: frusta keep their inside
    return q


def around(kind, v):
    """A centre and half span of a cube holding the region with some room."""
    if kind in (1, 6):
        return v[0:3], v[3] * 1.3
    if kind in (2, 7, 8):
        return (v[0:3] + v[3:6]) / 2, (np.linalg.norm(v[3:6] - v[0:3]) / 2 + v[6]) * 1.2
    if kind == 3:
        ends = np.reshape(v, (5, 3))
        centre = ends.mean(axis=0)
        return centre, max(np.linalg.norm(x - centre) for x in ends) * 1.2
    if kind == 4:
        return (v[0:3] + v[3:6]) / 2, np.abs(v[3:6] - v[0:3]).max() / 2 * 1.3 + 10
    if kind == 5:
        return v[0:3], sum(np.linalg.norm(v[3 + 3 * i:6 + 3 * i]) for i in range(3)) * 1.1
    return v[17:20], 2 * max(v[6], np.abs(v[3:6]).max()) * 1.2


def region(kind, rng):
    c = rng.uniform(-500, 500, 3)
    r = rng.uniform(1, 300)
    if kind in (1, 6):
        return np.concatenate([c, [r]])
    if kind in (2, 7, 8):
        return np.concatenate([c, c + rng.uniform(-400, 400, 3), [r]])
    if kind == 3:
        turn = rotation(rng)
        w, h, depth = rng.uniform(20, 300, 3)
        corners = [np.array([sx * w, sy * h, depth]) @ turn + c for sy in (-1, 1) for sx in (-1, 1)]
        return np.concatenate([c] + corners)
    if kind == 4:
        size = rng.uniform(-20, 400, 3)  # now and then a minimum above the maximum
        return np.concatenate([c, c + size])
    if kind == 5:
        turn = rotation(rng)
        return np.concatenate([c] + [turn[i] * rng.uniform(1, 200) for i in range(3)])
    if kind == 11:
        half = rng.uniform(1, 200, 3)
        pose = rotation(rng) * rng.uniform(0.5, 2, (3, 1))
        flags = int(rng.choice([2, 4, 6]))
        return np.concatenate([-half, half, [rng.uniform(1, 250), flags], pose.ravel(), c])
    raise ValueError(kind)


def main():
    regions = int(sys.argv[1]) if len(sys.argv) > 1 else 40
    points = int(sys.argv[2]) if len(sys.argv) > 2 else 50
    rng = np.random.default_rng(int(sys.argv[3]) if len(sys.argv) > 3 else 66)
    for kind in (1, 2, 3, 4, 5, 6, 7, 8, 11):
        for _ in range(regions):
            v = f32(region(kind, rng))
            if kind == 11:
                v[7] = round(v[7])
            centre, span = around(kind, v)
            for i in range(points):
                near = span if i % 2 else span / 3  # every other point close in, where regions are thin
                p = f32(centre + rng.uniform(-near, near, 3))
                e = f32([rng.uniform(0, 100)])[0]
                try:
                    answer = 1 if contains(kind, v, p, e) else 0
                except Undecided:
                    answer = 2
                print(kind, len(v), " ".join(repr(float(x)) for x in v), " ".join(repr(float(x)) for x in p),
                      repr(float(e)), answer)


main()
