#!/usr/bin/python3
"""Random rotations and rotation distances for the 26-bit rotation
quantiser's test (needs Debian's python3-numpy and python3-scipy).

  rotation_quantiser_reference.py random COUNT SEED
      prints COUNT uniformly random unit quaternions, x y z w a line,
      rounded to float32;
  rotation_quantiser_reference.py distance ax ay az aw bx by bz bw ...
      prints, for each pair of quaternions a and b, the angle in radians
      of the rotation that takes a to b (q and -q are the same rotation).
"""
import sys

import numpy as np
from scipy.spatial.transform import Rotation

if sys.argv[1] == "random":
    count, seed = int(sys.argv[2]), int(sys.argv[3])
    for q in Rotation.random(count, random_state=seed).as_quat().astype(np.float32):
        print(" ".join(repr(float(c)) for c in q))
else:
    values = np.array([float(v) for v in sys.argv[2:]]).reshape(-1, 2, 4)
    a = Rotation.from_quat(values[:, 0])
    b = Rotation.from_quat(values[:, 1])
    for angle in (a.inv() * b).magnitude():
        print(repr(float(angle)))
