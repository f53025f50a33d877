#!/usr/bin/python3
"""Writes the convex-hull fixtures of tests/data/convex_hull/ (run once; needs
Debian's python3-numpy and qhull-bin).

Each NAME.points is a 2-d point set in qhull's input format, its coordinates
rounded to float32 so that the engine sees the same values as qhull; NAME.hull
is what `qconvex Fx` (Debian's qhull-bin) answers for it: the number of hull
vertices, then their indices, counter-clockwise.
"""
import pathlib
import subprocess

import numpy as np

OUT = pathlib.Path(__file__).resolve().parent.parent / "data" / "convex_hull"
rng = np.random.default_rng(1151)


def point_sets():
    yield "square_200", rng.uniform(-100, 100, (200, 2))
    angle = rng.uniform(0, 2 * np.pi, 500)
    radius = np.sqrt(rng.uniform(0, 1, 500))
    yield "disk_500", np.stack([radius * np.cos(angle), radius * np.sin(angle)], axis=1) * 640 + [640, 360]
    yield "gaussian_1000", rng.normal(0, 50, (1000, 2))
    yield "small_12", rng.uniform(0, 10, (12, 2))
    yield "thin_300", rng.uniform(0, 1, (300, 2)) * [1000, 3]


def main():
    OUT.mkdir(parents=True, exist_ok=True)
    for name, points in point_sets():
        points = points.astype(np.float32)
        text = "2\n%d\n" % len(points) + "".join("%.9g %.9g\n" % (float(x), float(y)) for x, y in points)
        (OUT / (name + ".points")).write_text(text)
        hull = subprocess.run(["qconvex", "Fx"], input=text, capture_output=True, text=True, check=True).stdout
        (OUT / (name + ".hull")).write_text(hull)


main()
