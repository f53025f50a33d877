#!/usr/bin/python3
"""Expected values for the math unit tests, computed independently in float64.

Run once (needs Debian's python3-numpy); its output is pasted into
matrix4_test.cpp and quaternion_test.cpp.
Inputs are rounded to float32 first, so both sides start from the same bits.
The references use other routes than the engine does: numpy's inverse,
products of elementary rotations, quaternion powers via axis and angle, and
the axis and angle a rotation was built from.
"""
import numpy as np

rng = np.random.default_rng(20240611)
f32 = np.float32


def fmt(v):
    text = "%.9g" % float(v)
    if not any(ch in text for ch in ".e"):
        text += ".0"
    return text + "f"


def row(values):
    return "{" + ", ".join(fmt(v) for v in values) + "}"


def mat(m):
    return "{" + ", ".join(row(r) for r in m) + "}"


def rot_x(a):  # column-vector form
    c, s = np.cos(a), np.sin(a)
    return np.array([[1, 0, 0], [0, c, -s], [0, s, c]])


def rot_y(a):
    c, s = np.cos(a), np.sin(a)
    return np.array([[c, 0, s], [0, 1, 0], [-s, 0, c]])


def rot_z(a):
    c, s = np.cos(a), np.sin(a)
    return np.array([[c, -s, 0], [s, c, 0], [0, 0, 1]])


def rodrigues(axis, angle):
    """Column-vector rotation matrix about a unit axis."""
    k = np.array([[0, -axis[2], axis[1]], [axis[2], 0, -axis[0]], [-axis[1], axis[0], 0]])
    return np.eye(3) + np.sin(angle) * k + (1 - np.cos(angle)) * (k @ k)


def row_form4(c3):
    """4x4 row-vector matrix (the engine's layout) from a 3x3 column form."""
    m = np.eye(4)
    m[:3, :3] = c3.T
    return m


def quat_axis_angle(axis, angle):
    return np.concatenate([np.asarray(axis) * np.sin(angle / 2), [np.cos(angle / 2)]])


def quat_mul(a, b):  # Hamilton, vector part first
    av, aw, bv, bw = a[:3], a[3], b[:3], b[3]
    return np.concatenate([aw * bv + bw * av + np.cross(av, bv), [aw * bw - av @ bv]])


def quat_pow(q, t):
    """q^t for a unit q, through its axis and angle."""
    l = np.linalg.norm(q[:3])
    if l == 0:
        return np.array([0.0, 0, 0, 1])
    half = np.arctan2(l, q[3])
    return quat_axis_angle(q[:3] / l, 2 * half * t)


def unit(v):
    v = np.asarray(v, dtype=np.float64)
    return (v / np.linalg.norm(v)).astype(f32).astype(np.float64)


def print_inverse_cases():
    print("// Matrix4::invert: input, numpy.linalg.inv of it")
    cases = [np.array([[2, 0, 0, 0], [0, 4, 0, 0], [0, 0, 8, 0], [1, 2, 3, 1]], dtype=np.float64)]
    # A scaled rotation with translation, and two general matrices.
    rs = row_form4(rot_z(0.7) @ rot_y(-0.4) @ rot_x(1.1))
    rs[:3, :3] *= np.array([[1.5], [0.5], [2.0]])
    rs[3, :3] = [10, -20, 5]
    cases.append(rs)
    for _ in range(2):
        cases.append(rng.uniform(-1, 1, (4, 4)) + 3 * np.eye(4))
    for m in cases:
        m = m.astype(f32).astype(np.float64)
        print("    {%s,\n     %s}," % (mat(m), mat(np.linalg.inv(m))))


def print_euler_cases():
    print("// Matrix4::set_euler: angles, Rx(a1)·Ry(a2)·Rz(a3) in row-vector form (rows 0 to 2)")
    angles = [(0, 0, 0), (0.3, 0, 0), (0, 0.3, 0), (0, 0, 0.3), (0.5, -1.2, 2.5), (-2.9, 1.4, -0.1),
              (3.0, -0.2, 1.7)]
    for a in angles:
        a = np.array(a).astype(f32).astype(np.float64)
        m = (rot_z(a[2]) @ rot_y(a[1]) @ rot_x(a[0])).T
        print("    {%s, %s}," % (row(a), mat(m)))
    print("// Matrix4::get_euler at the poles: angles of a rotation built exactly, the angles read back")
    for a1, a2, a3 in [(0.4, np.pi / 2, 1.0), (-0.7, np.pi / 2, 0.2), (0.4, -np.pi / 2, 1.0), (0.9, -np.pi / 2, -2.0)]:
        m = (rot_z(a3) @ rot_y(a2) @ rot_x(a1)).T
        m[0, 2] = np.sign(m[0, 2])  # the pole exactly
        # Only a3 - a1 (at +pi/2) or a3 + a1 (at -pi/2) is defined; a1 reads back as 0.
        e3 = np.arctan2(np.sin(a3 - a1), np.cos(a3 - a1)) if a2 > 0 else np.arctan2(np.sin(a3 + a1), np.cos(a3 + a1))
        rebuilt = (rot_z(e3) @ rot_y(a2) @ rot_x(0)).T
        assert np.allclose(rebuilt, m, atol=1e-12)
        print("    {%s, %s}," % (mat(m.astype(f32)), row([0, np.float32(a2), e3])))


def print_slerp_cases():
    print("// GQuat::slerp: a, b, t, expected (a·(a^-1·b)^t on the short arc; normalised lerp from 0.95)")
    pairs = [(quat_axis_angle(unit([1, 2, 3]), 0.8), quat_axis_angle(unit([-2, 0.5, 1]), 2.2)),
             (quat_axis_angle(unit([0, 0, 1]), -1.0), quat_axis_angle(unit([0.3, -1, 0.2]), 1.5)),
             (quat_axis_angle(unit([1, 0, 0]), 0.1), quat_axis_angle(unit([1, 0, 0]), 3.0))]
    a = quat_axis_angle(unit([1, 2, 3]), 0.8)
    pairs.append((a, -quat_axis_angle(unit([-1, 0, 2]), 1.9)))  # the long arc: b is negated
    pairs.append((a, -a))                                        # q and -q
    pairs.append((np.array([0, 0, 0, 1.0]), np.array([np.sqrt(1 - 0.95 ** 2), 0, 0, 0.95])))      # cosine exactly 0.95
    pairs.append((np.array([0, 0, 0, 1.0]), np.array([np.sqrt(1 - 0.9499 ** 2), 0, 0, 0.9499])))  # just below
    for a, b in pairs:
        a = a.astype(f32).astype(np.float64)
        b = b.astype(f32).astype(np.float64)
        c = float(np.float32(a.astype(f32) @ b.astype(f32)))
        bb = -b if c < 0 else b
        assert abs(c) < 0.9 or abs(c) > 0.94  # each pair plainly on one side of the switch
        for t in (0.0, 0.25, 0.5, 1.0):
            if abs(c) < np.float32(0.95):
                inv_a = np.concatenate([-a[:3], [a[3]]]) / (a @ a)
                e = quat_mul(a, quat_pow(quat_mul(inv_a, bb), t))
            else:
                l = a + (bb - a) * t
                e = l / np.linalg.norm(l)
            print("    {%s, %s, %s, %s}," % (row(a), row(b), fmt(t), row(e)))


def print_from_vectors_cases():
    print("// GQuat::from_vectors: a, b, the rotation about a×b by the angle between them")
    vs = [(unit(rng.normal(size=3)), unit(rng.normal(size=3))) for _ in range(3)]
    vs += [(unit([1, 0, 0]), unit([0, 1, 0])), (unit([0, 0, 1]), unit([0, 0.001, 1])),
           (unit([1, 2, 3]), unit([1, 2, 3]))]
    for a, b in vs:
        axis = np.cross(a, b)
        n = np.linalg.norm(axis)
        angle = np.arctan2(n, a @ b)
        e = quat_axis_angle(axis / n, angle) if n > 0 else np.array([0, 0, 0, 1.0])
        print("    {%s, %s, %s}," % (row(a), row(b), row(e)))
    for a in (unit([1, 0, 0]), unit([0.3, -0.5, 0.8])):
        print("    {%s, %s, %s}, // opposite" % (row(a), row(-a), row([1, 0, 0, 0])))


def print_from_orthonormal_cases():
    print("// GQuat::from_orthonormal_matrix: rotation built from axis and angle, the quaternion of that")
    print("// axis and angle with the engine's sign (w <= 0 when the 4x4 trace is at least 1, else the")
    print("// component of the largest diagonal entry positive)")
    cases = [(unit([0, 0, 1]), 0.0), (unit([1, 2, 3]), 0.5), (unit([-2, 1, 0.5]), 2.0)]
    cases += [(unit([1, 0.1, 0.2]), 2.6), (unit([0.1, 1, -0.2]), 2.6), (unit([0.2, -0.1, 1]), 2.6)]
    cases += [(unit([1, 0, 0]), np.pi), (unit([0, 1, 0]), np.pi), (unit([0, 0, 1]), np.pi), (unit([1, 1, 0]), np.pi)]
    for axis, angle in cases:
        m = row_form4(rodrigues(axis, angle)).astype(f32)
        q = quat_axis_angle(axis, angle)
        trace = float(np.float32(np.float32(np.float32(m[0, 0] + m[1, 1]) + m[2, 2]) + m[3, 3]))
        if trace >= 1:
            sign = -1 if q[3] > 0 else 1
        else:
            i = 0 if m[0, 0] > m[1, 1] else 1
            if m[2, 2] > m[i, i]:
                i = 2
            sign = 1 if q[i] > 0 else -1
        print("    {%s, %s}," % (mat(m), row(sign * q)))


print_inverse_cases()
print_euler_cases()
print_slerp_cases()
print_from_vectors_cases()
print_from_orthonormal_cases()
