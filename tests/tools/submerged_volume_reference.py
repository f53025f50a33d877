#!/usr/bin/python3
"""Prints the volume and centroid of the part of each box below its plane,
one line "volume cx cy cz" per case (needs Debian's python3-numpy and
python3-scipy).

Arguments come in groups of 21 numbers: the centre (3), the three axis rows
(9), the half extents (3), a point on the plane (3) and its normal (3). The
solid is the convex hull of the corners below the plane and of the plane's
crossings of the box edges; its centroid comes from the hull's faces joined
to an inner point. All in float64, independent of the engine's clipping.
"""
import itertools
import sys

import numpy as np
from scipy.spatial import ConvexHull


def below_part(centre, axes, half, point, normal):
    corners = {}
    for signs in itertools.product((-1, 1), repeat=3):
        corners[signs] = centre + sum(s * h * a for s, h, a in zip(signs, half, axes))
    depth = {k: float(np.dot(normal, q - point)) for k, q in corners.items()}
    points = [q for k, q in corners.items() if depth[k] < 0]
    for k in corners:
        for axis in range(3):
            if k[axis] != -1:
                continue
            other = tuple(1 if i == axis else s for i, s in enumerate(k))
            da, db = depth[k], depth[other]
            if (da < 0) != (db < 0):
                t = da / (da - db)
                points.append(corners[k] + t * (corners[other] - corners[k]))
    return np.array(points)


def volume_centroid(points):
    if len(points) < 4:
        return 0.0, np.zeros(3)
    try:
        hull = ConvexHull(points)
    except Exception:  # flat: no volume
        return 0.0, np.zeros(3)
    inner = points[hull.vertices].mean(axis=0)
    total, moment = 0.0, np.zeros(3)
    for face in hull.simplices:
        a, b, c = points[face]
        v = abs(np.dot(a - inner, np.cross(b - inner, c - inner))) / 6.0
        total += v
        moment += v * (a + b + c + inner) / 4.0
    return total, (moment / total if total > 0 else np.zeros(3))


def main():
    values = [float(x) for x in sys.argv[1:]]
    for i in range(0, len(values), 21):
        case = np.array(values[i:i + 21])
        centre, axes, half = case[0:3], case[3:12].reshape(3, 3), case[12:15]
        volume, centroid = volume_centroid(below_part(centre, axes, half, case[15:18], case[18:21]))
        print("%.12g %.12g %.12g %.12g" % (volume, *centroid))


if __name__ == "__main__":
    main()
