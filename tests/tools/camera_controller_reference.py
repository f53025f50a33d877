#!/usr/bin/python3
"""Reference points of the camera controller kinds and of their smoothing,
computed in float64 with numpy from the rules below (needs Debian's
python3-numpy and python3-scipy).

  camera_controller_reference.py CASE...
      prints one line per case: the case's name, then the three numbers of
      the point it gives (for "lerp": the share, three times).

A case is one argument of space-separated words: its name, its kind, then
key=value settings; a vector is "x,y,z", a matrix "ref" (also "own",
"other") twelve numbers: the x, y and z axes as rows, then the translation.
Inputs are rounded to float32 first so that both sides start from the same
bits. Angles in settings are degrees.

Kinds (S the running point "s", R the reference's translation, rows 0 to 2
its axes; a unit vector shorter than 0.0001 is zero):
  distance    d: R + unit(S - R) d, or R for d = 0 or S within 0.1 of R
  height      h: (S.x, S.y, R.z + h)
  behind      angle: S turned about R to the spin of (-row1.x, -row1.y, 0)
              plus angle, at its radius and pitch
  shoulder    angle, own, other: as behind about O, the own translation, to
              the spin of the horizontal unit of O - T (T the other's), or of
              the own backward direction when they are within 0.1
  cylinder    radius, axis, local: R + A h + unit(q) radius with A the axis
              (turned by the reference when local), h = A.(S - R), q the rest
              of S - R, or a vector perpendicular to A when it is zero
  plane       normal, local, offset, local_offset: S - n ((S - Q).n)
  object_rotation axis, d: R + the named axis of the reference times d
  up_vector:  row2 of the reference
  stick_rotation speed, input, dt, steps, start (unset: none), absolute,
              min, max (limits used when set)
  stick_tilt  speed, input, dt, steps, min, max
  stick_rotation_tilt speed, input_x, input_y, dt, frame (quaternion
              x,y,z,w, scipy's scalar-last convention)
  lerp        lerp, dt: the share a move takes
  rectangular old, new, lerp, max, dt
  polar       old, new, R "r", lerp, max, dt
"""
import sys

import numpy as np
from scipy.spatial.transform import Rotation

F32 = np.float32


def f32(text):
    return np.asarray([float(v) for v in text.split(",")], dtype=np.float32).astype(np.float64)


def unit(v):
    n = np.linalg.norm(v)
    return np.zeros(3) if n < 0.0001 else v / n


def to_polar(p, o):
    v = p - o
    r = np.linalg.norm(v)
    if r == 0:
        return np.array([0.0, 0.0, 0.0])
    return np.array([r, np.arcsin(np.clip(v[2] / r, -1, 1)), np.arctan2(v[1], v[0])])


def to_rect(q, o):
    r, pitch, spin = q
    return o + r * np.array([np.cos(pitch) * np.cos(spin), np.cos(pitch) * np.sin(spin), np.sin(pitch)])


def spin(v):
    return to_polar(v, np.zeros(3))[2]


def apart(a, b):
    return np.any(np.abs(a - b) > 0.1)


def wrap_clamp(s, lo, hi, forward):
    g = s - forward
    middle = (lo + hi) / 2
    g = middle + np.remainder(g - middle + np.pi, 2 * np.pi) - np.pi
    return min(max(g, lo), hi) + forward


def share(lerp, dt):
    if 0 < lerp < 1:  # float32 arithmetic, as the engine scales it
        return float(min(max(F32(lerp) * F32(dt) * F32(30.000029), F32(0)), F32(1)))
    return lerp


def limited(old, new, res, maxd):
    if np.dot(res - old, res - old) > maxd * maxd:
        return old + unit(new - old) * maxd
    return res


def run(kind, a):
    vec = lambda k, d="0,0,0": f32(a.get(k, d))
    num = lambda k, d="0": float(np.float32(float(a.get(k, d))))
    rad = lambda k, d="0": num(k, d) * np.pi / 180
    m = f32(a.get("ref", "1,0,0,0,1,0,0,0,1,0,0,0")).reshape(4, 3)
    rows, r = m[:3], m[3]
    turn = lambda v: v @ rows
    s = vec("s")
    if kind == "distance":
        d = num("d", "1000")
        return r if d == 0 or not apart(s, r) else r + unit(s - r) * d
    if kind == "height":
        return np.array([s[0], s[1], r[2] + num("h", "1000")])
    if kind in ("behind", "shoulder"):
        if kind == "behind":
            origin, back = r, np.array([-rows[1][0], -rows[1][1], 0])
        else:
            own = f32(a["own"]).reshape(4, 3)
            origin, target = own[3], f32(a["other"]).reshape(4, 3)[3]
            if apart(origin, target):
                v = origin - target
                back = np.array([v[0], v[1], 0]) / np.linalg.norm(v)
            else:
                back = np.array([-own[1][0], -own[1][1], 0])
        p = to_polar(s, origin)
        p[2] = spin(back) + rad("angle")
        return to_rect(p, origin)
    if kind == "cylinder":
        axis = vec("axis", "0,0,1")
        A = turn(axis) if a.get("local") == "1" else axis
        v = s - r
        h = np.dot(A, v)
        q = v - A * h
        if np.dot(q, q) == 0:  # perpendicular to A, away from its smallest component
            ax, ay, az = np.abs(A)
            k = 0 if ax <= ay else 1
            if az < (ax if k == 0 else ay):
                k = 2
            if k == 0:
                q = np.array([0, A[2], -A[1]])
            elif k == 1:
                q = np.array([A[2], 0, -A[0]])
            else:
                q = np.array([-A[1], A[0], 0]) if ax <= ay else np.array([A[1], -A[0], 0])
        return r + A * h + unit(q) * num("radius", "1000")
    if kind == "plane":
        normal = vec("normal", "0,0,1")
        n = turn(normal) if a.get("local") == "1" else normal
        Q = r + vec("offset") + turn(vec("local_offset"))
        return s - n * np.dot(s - Q, n)
    if kind == "object_rotation":
        names = {"x": rows[0], "-x": -rows[0], "y": rows[1], "-y": -rows[1], "z": rows[2], "-z": -rows[2]}
        return r + names.get(a["axis"], np.zeros(3)) * num("d", "1000")
    if kind == "up_vector":
        return rows[2]
    if kind == "stick_rotation":
        forward = spin(rows[1])
        angle = rad("start") + forward if "start" in a else None
        for _ in range(int(a.get("steps", "1"))):
            p = to_polar(s, r)
            if a.get("absolute") == "1" and angle is not None:
                p[2] = angle
            p[2] -= num("speed", "180") * np.pi / 180 * num("input") * num("dt")
            if "min" in a:
                p[2] = wrap_clamp(p[2], rad("min"), rad("max"), forward)
            angle = p[2]
            s = to_rect(p, r)
        return s
    if kind == "stick_tilt":
        for _ in range(int(a.get("steps", "1"))):
            p = to_polar(s, r)
            t = p[1] - num("input") * num("speed", "180") * num("dt") * np.pi / 180
            p[1] = min(max(t, rad("min", "-70")), rad("max", "70"))
            s = to_rect(p, r)
        return s
    if kind == "stick_rotation_tilt":
        frame = Rotation.from_quat(f32(a.get("frame", "0,0,0,1"))).as_matrix()  # columns: the frame's axes
        q = frame.T @ (s - r)
        p = to_polar(q, np.zeros(3))
        dt = num("dt")
        t = p[1] - num("input_y") * num("speed", "180") * dt * np.pi / 180
        p[2] -= num("speed", "180") * np.pi / 180 * num("input_x") * dt
        p[1] = min(max(t, -70 * np.pi / 180), 70 * np.pi / 180)
        return r + frame @ to_rect(p, np.zeros(3))
    if kind == "lerp":
        return np.full(3, share(num("lerp"), num("dt")))
    if kind in ("rectangular", "polar"):
        old, new, t = vec("old"), vec("new"), share(num("lerp"), num("dt"))
        if kind == "rectangular":
            res = t * new + (1 - t) * old
        else:
            o = vec("r")
            po, pn = to_polar(old, o), to_polar(new, o)
            s0 = po[2]
            while pn[2] - s0 > np.pi:
                s0 += 2 * np.pi
            while s0 - pn[2] > np.pi:
                s0 -= 2 * np.pi
            res = to_rect(np.array([t * pn[0] + (1 - t) * po[0], t * pn[1] + (1 - t) * po[1],
                                    (1 - t) * s0 + t * pn[2]]), o)
        return limited(old, new, res, num("max", "10000000"))
    raise SystemExit("unknown kind " + kind)


for case in sys.argv[1:]:
    words = case.split()
    settings = dict(w.split("=", 1) for w in words[2:])
    point = run(words[1], settings)
    print(words[0], " ".join(repr(float(v)) for v in point))
