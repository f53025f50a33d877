#!/usr/bin/python3
"""Reference results for random rotations, computed independently in float64.

Run by the Rotation script type's agreement test (needs Debian's
python3-numpy and python3-scipy). Prints COUNT cases (default 10000), one a
line: the inputs, rounded to float32 first so that both sides start from the
same bits, then the expected results, all as decimal numbers:

  yaw pitch roll | axis x y z, angle | t | vector x y z |
  a: quaternion x y z w, matrix rows 0 to 2, Euler yaw pitch roll (radians) |
  b: quaternion | slerp(a, b, t) quaternion | a·b quaternion | vector turned by a

a is the rotation of the Euler angles in degrees, b the rotation of the axis
and angle in degrees. The engine's matrices are in row-vector form, so they
are the transposes of scipy's; its yaw, pitch and roll turn about x, then y,
then z (scipy's extrinsic "xyz"). Quaternions are x, y, z, w on both sides,
equal up to sign. Slerp follows the shortest arc; where the two rotations'
cosine is at least 0.95 the engine interpolates linearly and normalises, so
the reference does the same there.

Usage: rotation_reference.py [COUNT [SEED]]
"""
import sys

import numpy as np
from scipy.spatial.transform import Rotation

count = int(sys.argv[1]) if len(sys.argv) > 1 else 10000
rng = np.random.default_rng(int(sys.argv[2]) if len(sys.argv) > 2 else 20240921)


def f32(values):
    return np.asarray(values, dtype=np.float32).astype(np.float64)


def cases(n):
    """n cases, some of which the caller drops."""
    euler = f32(np.column_stack([rng.uniform(-180, 180, n),
                                 rng.uniform(-85, 85, n),  # the Euler read-back is ill-conditioned at the poles
                                 rng.uniform(-180, 180, n)]))
    a = Rotation.from_euler("xyz", euler, degrees=True)
    # b uniformly random, or (one case in four) near a, so both slerp paths run.
    near = rng.uniform(size=n) < 0.25
    small = Rotation.from_rotvec(rng.normal(size=(n, 3)) * rng.uniform(0.0, 0.25, (n, 1)))
    b = Rotation.from_quat(np.where(near[:, None], (a * small).as_quat(), Rotation.random(n, rng).as_quat()))
    # Its unit axis and angle in degrees; one case in four a whole turn more
    # (the same rotation, the other quaternion sign).
    rotvec = b.as_rotvec()
    angle = np.linalg.norm(rotvec, axis=1)
    axis = f32(rotvec / angle[:, None])
    unit = axis / np.linalg.norm(axis, axis=1)[:, None]
    degrees = f32(np.degrees(angle) + np.where(rng.uniform(size=n) < 0.25, 360.0, 0.0))
    b = Rotation.from_rotvec(unit * np.radians(degrees)[:, None])
    t = f32(rng.uniform(size=n))
    v = f32(rng.uniform(-1, 1, (n, 3)))

    qa, qb = a.as_quat(), b.as_quat()
    c = np.abs(np.sum(qa * qb, axis=1))
    # Shortest arc: a·(a⁻¹·b)^t through the relative rotation's vector.
    arc = (a * Rotation.from_rotvec((a.inv() * b).as_rotvec() * t[:, None])).as_quat()
    qb_near = qb * np.sign(np.sum(qa * qb, axis=1))[:, None]
    lerp = qa + (qb_near - qa) * t[:, None]
    lerp /= np.linalg.norm(lerp, axis=1)[:, None]
    slerp = np.where((c >= 0.95)[:, None], lerp, arc)

    rows = np.column_stack([euler, axis, degrees, t, v,
                            qa, a.as_matrix().transpose(0, 2, 1).reshape(n, 9), a.as_euler("xyz"),
                            qb, slerp, (a * b).as_quat(), a.apply(v)])
    return rows[np.abs(c - 0.95) >= 1e-4]  # too near the switch between the two slerp paths to call


rows = cases(count + count // 10 + 10)
assert len(rows) >= count
np.savetxt(sys.stdout, rows[:count], fmt="%.17g")
