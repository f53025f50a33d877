#!/usr/bin/python3
"""Reference frusta of random cameras, built independently in float64 from
the corners of the viewing volume (needs Debian's python3-numpy and
python3-scipy).

Run by the camera agreement test. Prints COUNT cases of each projection
(default 100), one a line of decimal numbers:

  type qx qy qz qw tx ty tz fov aspect width near far left bottom right top
  then six planes, each a unit normal (3) and a point on it (3),
  then a point count m and m points: world x y z, screen x y depth

Type 0 is perspective, 1 orthographic. The camera's world transform turns
by the quaternion (scipy's scalar-last convention) and then moves by t; it
looks along its local +y axis with +z up and +x right. A perspective
volume reaches, at depth d, d * tan(fov / 2) * width to either side and
d * tan(fov / 2) / aspect up and down; an orthographic one spans left to
right and bottom to top. Both run from near to far. Each plane goes through
four corners of the volume, its normal pointing to the inside, in the order
near, far, right, left, then the two heights (perspective: bottom, top;
orthographic: top, bottom). Screen points are perspective only: a point
placed at screen (u, v) and depth d has x = u, y = -v (screen y points
down) at depth d. Inputs are rounded to float32 first so that both sides
start from the same bits.

Usage: camera_reference.py [COUNT [SEED]]
"""
import sys

import numpy as np
from scipy.spatial.transform import Rotation

count = int(sys.argv[1]) if len(sys.argv) > 1 else 100
rng = np.random.default_rng(int(sys.argv[2]) if len(sys.argv) > 2 else 20241107)


def f32(values):
    return np.asarray(values, dtype=np.float32).astype(np.float64)


def corners(kind, fov, aspect, width, near, far, rect):
    """corner[depth][side][height] in camera space (x right, y forward, z up);
    side 0 is the plane listed third, height 0 the plane listed fifth."""
    left, bottom, right, top = rect
    c = np.zeros((2, 2, 2, 3))
    for d, depth in enumerate((near, far)):
        if kind == 0:
            half_w = depth * np.tan(fov / 2) * width
            half_h = depth * np.tan(fov / 2) / aspect
            xs, zs = (half_w, -half_w), (-half_h, half_h)
        else:
            xs, zs = (right, left), (top, bottom)
        for s in range(2):
            for h in range(2):
                c[d, s, h] = (xs[s], depth, zs[h])
    return c


def plane_through(points, inside):
    a, b, c = points[0], points[1], points[2]
    n = np.cross(b - a, c - a)
    n /= np.linalg.norm(n)
    if np.dot(n, inside - a) < 0:
        n = -n
    return n, a


def case(kind):
    q = f32(Rotation.random(random_state=rng).as_quat())
    t = f32(rng.uniform(-100, 100, 3))
    fov = f32(rng.uniform(0.3, 2.5))
    aspect = f32(rng.uniform(0.5, 2.5))
    width = f32(rng.uniform(0.5, 2.0))
    near = f32(rng.uniform(0.5, 20))
    far = f32(near + rng.uniform(10, 500))
    left, right = sorted(f32(rng.uniform(-50, 50, 2)))
    bottom, top = sorted(f32(rng.uniform(-50, 50, 2)))
    rect = (left, bottom, right, top)
    rotation = Rotation.from_quat(q / np.linalg.norm(q))

    def world(p):
        return rotation.apply(p) + t

    c = world(corners(kind, fov, aspect, width, near, far, rect).reshape(-1, 3)).reshape(2, 2, 2, 3)
    inside = c.reshape(-1, 3).mean(axis=0)
    faces = [
        [c[0, 0, 0], c[0, 0, 1], c[0, 1, 0]],
        [c[1, 0, 0], c[1, 0, 1], c[1, 1, 0]],
        [c[0, 0, 0], c[0, 0, 1], c[1, 0, 0]],
        [c[0, 1, 0], c[0, 1, 1], c[1, 1, 0]],
        [c[0, 0, 0], c[0, 1, 0], c[1, 0, 0]],
        [c[0, 0, 1], c[0, 1, 1], c[1, 0, 1]],
    ]
    planes = []
    for face in faces:
        n, p = plane_through(face, inside)
        planes += list(n) + list(p)

    points = []
    if kind == 0:
        h = np.tan(fov / 2)
        for _ in range(4):
            u, v = rng.uniform(-1.2, 1.2, 2)
            depth = rng.uniform(near, far)
            local = np.array([u * depth * h * width, depth, v * depth * h / aspect])
            p = f32(world(local))
            # the point as rounded, seen again from the camera
            back = rotation.inv().apply(p - t)
            points += list(p) + [back[0] / (back[1] * h * width), -back[2] * aspect / (back[1] * h), back[1]]

    numbers = [kind] + list(q) + list(t) + [fov, aspect, width, near, far, left, bottom, right, top]
    numbers += planes + [len(points) // 6] + points
    print(" ".join(repr(float(v)) for v in numbers))


for kind in (0, 1):
    for _ in range(count):
        case(kind)
