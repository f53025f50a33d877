#!/usr/bin/python3
"""Reference tube mesh of a rope, computed in float64 with numpy and scipy's
rotations, independently of the engine.

  rope_reference.py SIDES RADIUS PERIOD X0 Y0 Z0 X1 Y1 Z1 ...

Prints "vertices V triangles T", then one line per vertex (position, normal,
along, around, u, v) and one line per triangle (three indices).

The polyline p0 ... p(n-1) becomes one open cylinder per segment, its rings
described in a frame whose y axis follows the segment. The first frame turns
y onto the first direction about (d.z, 0, -d.x); straight down -y it turns
about the axis across d chosen by d's smallest component, as a reversal
does. Each joint shortens both cylinders by min(r, r / tan(theta / 2)),
theta the angle between the segment coming back and the next one (none for
a straight continuation or a reversal), bridges the rings with a band of
2s triangles and advances u by cos(theta / 2) 2r / T; the next frame is the
smallest rotation from one direction to the next applied after the current
one. Directions of vectors shorter than 0.0001 are zero.

Before printing, the script checks with scipy that every frame carries y
onto its segment and that consecutive frames differ by the smallest
rotation between their segments; it exits non-zero when one does not.
"""
import sys

import numpy as np
from scipy.spatial.transform import Rotation


def direction(v):
    length = np.linalg.norm(v)
    return np.zeros(3) if length < 0.0001 else v / length


def perpendicular_axis(d):
    ax, ay, az = np.abs(d)
    if ax <= ay and az >= ax:
        axis = np.array([0.0, d[2], -d[1]])
    elif ax > ay and az >= ay:
        axis = np.array([d[2], 0.0, -d[0]])
    elif ax > ay:
        axis = np.array([d[1], -d[0], 0.0])
    else:
        axis = np.array([-d[1], d[0], 0.0])
    return axis / np.linalg.norm(axis)


def turn(axis, angle):
    return Rotation.from_rotvec(np.asarray(axis) * angle)


def initial_frame(d0):
    axis = direction(np.array([d0[2], 0.0, -d0[0]]))
    if not axis.any() and d0[1] < 0:
        axis = perpendicular_axis(d0)
    return turn(axis, np.arccos(np.clip(d0[1], -1, 1)))


def joint(d, e, r):
    """End offset and bend angle of the joint from direction d to e."""
    c = np.dot(-d, e)
    if abs(c - 1) < 0.0001 or abs(c + 1) < 0.0001:
        return 0.0, 0.0
    theta = np.arccos(c)
    return min(r, r / np.tan(theta / 2)), theta


def next_frame(q, d, e):
    w = np.arccos(np.clip(np.dot(d, e), -1, 1))
    if abs(w - np.pi) < 0.001:
        return turn(perpendicular_axis(d), w) * q
    if abs(w) > 0.001:
        return turn(direction(np.cross(d, e)), w) * q
    return q


def build(points, s, r, period):
    vertices, triangles, frames = [], [], []
    q = initial_frame(direction(points[1] - points[0]))
    u, start_offset = 0.0, 0.0
    n = len(points)
    for i in range(n - 1):
        a, b = points[i], points[i + 1]
        last = i == n - 2
        d = direction(b - a)
        e = None if last else direction(points[i + 2] - b)
        end_offset, theta = (0.0, 0.0) if last else joint(d, e, r)
        frames.append((q, d))
        length = np.linalg.norm(b - a)
        du = (length - start_offset - end_offset) / period
        first = len(vertices)
        for j in range(s + 1):
            alpha = j / s * 2 * np.pi
            sa, ca = np.sin(alpha), np.cos(alpha)
            normal = q.apply([sa, 0, ca])
            along = q.apply([0, 1, 0])
            around = q.apply([ca, 0, -sa])
            for offset, uu in ((start_offset, u), (length - end_offset, u + du)):
                position = a + q.apply([r * sa, offset, r * ca])
                vertices.append(np.concatenate([position, normal, along, around, [uu, j / s]]))
            if j > 0:
                v = len(vertices)
                triangles += [(v - 4, v - 2, v - 3), (v - 3, v - 2, v - 1)]
        u += du
        if last:
            break
        g = first + 2 * (s + 1)
        for k in range(1, s + 1):
            triangles += [(first + 2 * k - 1, first + 2 * k + 1, g + 2 * k - 2),
                          (g + 2 * k - 2, first + 2 * k + 1, g + 2 * k)]
        u += np.cos(theta / 2) * r * 2 / period
        q = next_frame(q, d, e)
        start_offset = end_offset
    return vertices, triangles, frames


def check_frames(frames):
    for q, d in frames:
        if not np.allclose(q.apply([0, 1, 0]), d, atol=1e-9):
            sys.exit("a frame does not carry y onto its segment")
    for (q, d), (q_next, e) in zip(frames, frames[1:]):
        step = q_next * q.inv()
        smallest = np.arccos(np.clip(np.dot(d, e), -1, 1))
        if abs(step.magnitude() - smallest) > 1e-9 or not np.allclose(step.apply(d), e, atol=1e-9):
            sys.exit("consecutive frames differ by more than the smallest rotation")


def main():
    s, r, period = int(sys.argv[1]), float(sys.argv[2]), float(sys.argv[3])
    points = np.array([float(x) for x in sys.argv[4:]]).reshape(-1, 3)
    vertices, triangles, frames = build(points, s, r, period)
    check_frames(frames)
    print("vertices %d triangles %d" % (len(vertices), len(triangles)))
    for v in vertices:
        print(" ".join("%.9g" % x for x in v))
    for t in triangles:
        print("%d %d %d" % t)


main()
