#!/usr/bin/python3
"""Reference placements and vertex buffers of the GUI's engine side, built
independently in numpy (needs Debian's python3-numpy).

Run by the workspace tests. Two kinds of line:

  matrix NAME m00 m01 ... m33        a workspace's local matrix (float64)
  vertices NAME COUNT HEX            a drawable's vertex buffer: COUNT
                                     vertices, HEX their bytes

Placement starts from the world matrix START of a 200 x 100 workspace and
applies the named operations to rows 0, 1 and 3 (row-vector convention:
rows are the x axis, y axis, z axis and translation).

Vertices are 16 bytes (x, y, z float32, colour packed ARGB) plus 8 bytes
(u, v) per texture channel. Quads are written as corners 0, 2, 1, 1, 2, 3;
clipping cuts a quad to the clip rectangle, interpolating positions, uvs
and each colour byte (as a fraction of 255, packed again by truncation); a
quad wholly outside has its corners at the origin, a rotated one turns
about its centre and is not clipped. Arithmetic is float32, in the order
of the description, so that the engine's bytes agree within rounding.
"""
import struct

import numpy as np

F = np.float32

# ---------------------------------------------------------------- placement

START = np.array([[0.8, 0.6, 0.0, 0.0],
                  [-0.6, 0.8, 0.0, 0.0],
                  [0.0, 0.0, 1.0, 0.0],
                  [5.0, -3.0, 2.0, 1.0]])
W, H = 200.0, 100.0


def move(m, dx, dy):
    m = m.copy()
    m[3, :3] += m[0, :3] * dx + m[1, :3] * dy
    return m


def scale(m, sx, sy):
    m = m.copy()
    r0, r1 = m[0, :3].copy(), m[1, :3].copy()
    m[0, :3], m[1, :3] = r0 * sx, r1 * sy
    m[3, :3] += r0 * (W / 2) * (1 - sx) + r1 * (H / 2) * (1 - sy)
    return m


def rotate(m, a):
    m = m.copy()
    r0, r1 = m[0, :3].copy(), m[1, :3].copy()
    n0, n1 = r0 * np.cos(a) + r1 * np.sin(a), r1 * np.cos(a) - r0 * np.sin(a)
    m[0, :3], m[1, :3] = n0, n1
    m[3, :3] += (r0 - n0) * (W / 2) + (r1 - n1) * (H / 2)
    return m


def mirror_x(m):
    m = m.copy()
    r0 = m[0, :3].copy()
    m[0, :3] = -r0
    m[3, :3] += r0 * W
    return m


def mirror_y(m):
    m = m.copy()
    r1 = m[1, :3].copy()
    m[1, :3] = -r1
    m[3, :3] += r1 * H
    return m


def screen(width, height, left, top, rw, rh, sw, sh):
    m = np.identity(4)
    m[0, 0] = rw / width / sw * 2
    m[1, 1] = rh / height / sh * -2
    m[3, 0] = (left - 0.5) / sw * 2 - 1
    m[3, 1] = 1 - (top - 0.5) / sh * 2
    return m


def on_object(width, height, box_min, box_max, offset):
    sx = abs(box_max[0] - box_min[0]) / width
    sy = abs(box_max[1] - box_min[1]) / height
    m = np.identity(4)
    m[0, 0], m[1, 1] = sx, sy
    m[3, :3] = [offset[0] * sx - abs(box_min[0]), offset[1] * sy - abs(box_min[1]), offset[2]]
    return m


PLACEMENTS = [
    ('screen_whole', screen(1280, 720, 0, 0, 1280, 720, 1280, 720)),
    ('screen_part', screen(640, 360, 100, 50, 320, 180, 1280, 720)),
    ('object_box', on_object(4, 2, (-1.5, -0.5, 0), (0.5, 0.5, 1), (1, 0.5, 0.25))),
    ('move', move(START, 3, -2)),
    ('scale', scale(START, 2, 0.5)),
    ('rotate', rotate(START, np.pi / 2)),
    ('rotate_back', rotate(rotate(START, np.pi / 2), -np.pi / 2)),
    ('mirror_x', mirror_x(START)),
    ('mirror_x_twice', mirror_x(mirror_x(START))),
    ('mirror_y', mirror_y(START)),
]

# ----------------------------------------------------------------- geometry


def pack(r, g, b, a):
    def byte(v):
        v = F(v)
        v = F(0) if not v > 0 else (v if v < 1 else F(1))
        return int(F(v) * F(255))
    return (byte(a) << 24) | (byte(r) << 16) | (byte(g) << 8) | byte(b)


def lerp_color(p, q, t):
    ch = []
    for shift in (24, 16, 8, 0):
        a = F((p >> shift) & 0xFF) * F(0.003921569)
        b = F((q >> shift) & 0xFF) * F(0.003921569)
        ch.append(a * (F(1) - t) + b * t)
    return pack(ch[1], ch[2], ch[3], ch[0])


class Corner:
    def __init__(self, x, y, color=0, uvs=()):
        self.x, self.y, self.z = F(x), F(y), F(0)
        self.color = color
        self.uvs = [(F(u), F(v)) for u, v in uvs]


def lerp(p, q, t):
    t = F(t)
    c = Corner(0, 0)
    c.x = p.x * (F(1) - t) + q.x * t
    c.y = p.y * (F(1) - t) + q.y * t
    c.z = p.z * (F(1) - t) + q.z * t
    c.color = lerp_color(p.color, q.color, t)
    c.uvs = [(a[0] * (F(1) - t) + b[0] * t, a[1] * (F(1) - t) + b[1] * t) for a, b in zip(p.uvs, q.uvs)]
    return c


def quad(x, y, w, h, color, uvs=None):
    x, y, w, h = F(x), F(y), F(w), F(h)
    pos = [(x, y), (x + w, y), (x, y + h), (x + w, y + h)]
    return [Corner(px, py, color, uvs[i] if uvs else ()) for i, (px, py) in enumerate(pos)]


def clip(q, cx, cy, cw, ch):
    cx, cy, cw, ch = F(cx), F(cy), F(cw), F(ch)
    x0, y0 = q[0].x, q[0].y
    w, h = q[1].x - x0, q[2].y - y0
    if cx <= x0 and cx + cw >= x0 + w and y0 >= cy and cy + ch >= y0 + h:
        return q
    left, right = max(x0, cx), min(cx + cw, x0 + w)
    top, bottom = max(y0, cy), min(cy + ch, y0 + h)
    if left >= right or top >= bottom:
        for c in q:
            c.x = c.y = c.z = F(0)
        return q
    tl, tr = (left - x0) * (F(1) / w), (right - x0) * (F(1) / w)
    tt, tb = (top - y0) * (F(1) / h), (bottom - y0) * (F(1) / h)
    a, b = lerp(q[0], q[1], tl), lerp(q[0], q[1], tr)
    c, d = lerp(q[2], q[3], tl), lerp(q[2], q[3], tr)
    return [lerp(a, c, tt), lerp(b, d, tt), lerp(a, c, tb), lerp(b, d, tb)]


def rotate_about(c, cx, cy, angle):
    co, si = F(np.cos(F(angle))), F(np.sin(F(angle)))
    dx, dy = c.x - cx, c.y - cy
    c.x, c.y = cx + dx * co - dy * si, cy + dx * si + dy * co


def rotate_quad(q, angle):
    cx, cy = (q[0].x + q[3].x) * F(0.5), (q[0].y + q[3].y) * F(0.5)
    for c in q:
        rotate_about(c, cx, cy, angle)
    return q


def vertex(x, y, z, color, uvs=()):
    out = struct.pack('<fffI', x, y, z, color)
    for u, v in uvs:
        out += struct.pack('<ff', u, v)
    return out


def write_quad(q):
    return b''.join(vertex(q[i].x, q[i].y, q[i].z, q[i].color, q[i].uvs) for i in (0, 2, 1, 1, 2, 3))


UNBOUNDED = (-1e10, -1e10, 2e10, 2e10)


def rect(x, y, w, h, color, clip_rect=UNBOUNDED, rotation=0.0, uvs=None):
    q = quad(x, y, w, h, pack(*color), uvs)
    q = clip(q, *clip_rect) if rotation == 0 else rotate_quad(q, rotation)
    return write_quad(q)


def gradient(x, y, w, h, color, stops, vertical, clip_rect=UNBOUNDED, rotation=0.0):
    x, y, w, h = F(x), F(y), F(w), F(h)
    c = pack(*color)
    full = [(F(0), c)] + [(F(p), pack(*col)) for p, col in stops] + [(F(1), c)]
    cx, cy = x + w / F(2), y + h / F(2)
    out = b''
    for (p0, c0), (p1, c1) in zip(full, full[1:]):
        if not vertical:
            q = [Corner(x + w * p0, y, c0), Corner(x + w * p1, y, c1),
                 Corner(x + w * p0, y + h, c0), Corner(x + w * p1, y + h, c1)]
        else:
            q = [Corner(x, y + h * p0, c0), Corner(x + w, y + h * p0, c0),
                 Corner(x, y + h * p1, c1), Corner(x + w, y + h * p1, c1)]
        if rotation == 0:
            q = clip(q, *clip_rect)
        else:
            for corner in q:
                rotate_about(corner, cx, cy, rotation)
        out += write_quad(q)
    return out


def norm(v):
    n = np.sqrt(v[0] * v[0] + v[1] * v[1], dtype=F)
    return np.array([v[0] / n, v[1] / n], dtype=F) if n > 0 else np.zeros(2, dtype=F)


def meet(p, d, q, e):
    det = d[0] * e[1] - d[1] * e[0]
    if det == 0:
        return (p + q) * F(0.5)
    w = q - p
    return p + d * ((w[0] * e[1] - w[1] * e[0]) / det)


def polyline(x, y, w, h, color, points, closed, width=1.0, rotation=0.0):
    x, y, w, h = F(x), F(y), F(w), F(h)
    n = len(points)
    segments = n if closed else n - 1
    if segments < 1:
        return b''
    at = [np.array([F(px) * w, F(py) * h], dtype=F) for px, py in points]
    half = F(width) / F(2)
    side_a, side_b = [], []

    def neighbour(m, step):
        i = (m + step) % n
        taken = 1
        while np.array_equal(at[i], at[m]) and taken < n - 1:
            i = (i + step) % n
            taken += 1
        return at[i]

    for m in range(n):
        p = at[m]
        d_in, d_out = norm(p - neighbour(m, n - 1)), norm(neighbour(m, 1) - p)
        start, end = not closed and m == 0, not closed and m == n - 1
        cos = d_in[0] * d_out[0] + d_in[1] * d_out[1]
        if start or end or cos < F(-0.9999) or cos > F(0.9999):
            d = d_out if start else d_in
            off = np.array([-d[1], d[0]], dtype=F) * half
            a, b = p + off, p - off
        else:
            ni = np.array([-d_in[1], d_in[0]], dtype=F) * half
            no = np.array([-d_out[1], d_out[0]], dtype=F) * half
            a, b = meet(p + ni, d_in, p + no, d_out), meet(p - ni, d_in, p - no, d_out)
        a, b = a + np.array([x, y], dtype=F), b + np.array([x, y], dtype=F)
        ca, cb = Corner(a[0], a[1]), Corner(b[0], b[1])
        if rotation != 0:
            rotate_about(ca, x + w / F(2), y + h / F(2), rotation)
            rotate_about(cb, x + w / F(2), y + h / F(2), rotation)
        side_a.append(ca)
        side_b.append(cb)
    c = pack(*color)
    out = b''
    for i in range(segments):
        j = (i + 1) % n
        corners = [side_a[i], side_a[j], side_b[i], side_b[j]]
        for k in (0, 1, 2, 2, 1, 3):
            out += vertex(corners[k].x, corners[k].y, F(0), c)
    return out


def polygon(x, y, w, h, color, vertices):
    x, y, w, h = F(x), F(y), F(w), F(h)
    out = b''
    for vx, vy, vz, vcolor in vertices:
        col = pack(*vcolor) if vcolor is not None else pack(*color)
        out += vertex(F(vx) * w + x, F(vy) * h + y, F(vz), col)
    return out


WHITE = (1, 1, 1, 1)
TINT = (1.0, 0.5, 0.25, 0.75)
RED, BLUE, GREEN = (1, 0, 0, 1), (0, 0, 1, 1), (0, 1, 0, 0.5)
CORNER_UVS = [[(0.1, 0.2)], [(0.9, 0.2)], [(0.1, 0.8)], [(0.9, 0.8)]]
THREE_UVS = [[(0, 0), (0.5, 0.5), (0.25, 0)], [(1, 0), (1, 0.5), (0.5, 0)],
             [(0, 1), (0.5, 1), (0.25, 1)], [(1, 1), (1, 1), (0.5, 1)]]
SQUARE = [(0, 0), (1, 0), (1, 1), (0, 1)]

GEOMETRY = [
    ('rect_inside', 0, rect(10, 20, 100, 50, TINT)),
    ('rect_half_outside', 0, rect(10, 20, 100, 50, TINT, (60, 0, 200, 200))),
    ('rect_wholly_outside', 0, rect(10, 20, 100, 50, TINT, (300, 300, 50, 50))),
    ('rect_rotated_leaving_clip', 0, rect(10, 20, 100, 50, TINT, (60, 0, 200, 200), np.pi / 4)),
    ('bitmap_half_outside', 1, rect(10, 20, 100, 50, WHITE, (0, 30, 200, 20), 0.0, CORNER_UVS)),
    ('multi_bitmap_three_channels', 3, rect(10, 20, 100, 50, TINT, (35, 0, 50, 200), 0.0, THREE_UVS)),
    ('gradient_no_stops', 0, gradient(0, 0, 64, 32, TINT, [], False)),
    ('gradient_vertical_stops', 0, gradient(0, 0, 64, 32, WHITE, [(0.25, RED), (0.75, BLUE)], True)),
    ('gradient_clipped_across_a_band', 0,
     gradient(0, 0, 64, 32, WHITE, [(0.5, GREEN)], False, (16, 0, 100, 100))),
    ('gradient_rotated', 0, gradient(0, 0, 64, 32, WHITE, [(0.5, RED)], False, UNBOUNDED, 0.5)),
    ('polyline_open_two_points', 0, polyline(10, 10, 100, 50, TINT, [(0, 0), (1, 0)], False, 4)),
    ('polyline_closed_square', 0, polyline(10, 10, 100, 50, TINT, SQUARE, True, 2)),
    ('polyline_straight_run', 0, polyline(0, 0, 100, 100, TINT, [(0, 0), (0.5, 0), (1, 0)], False, 2)),
    ('polyline_repeated_points', 0,
     polyline(0, 0, 100, 100, TINT, [(0, 0), (0.5, 0), (0.5, 0), (0.5, 0.5)], False, 2)),
    ('polyline_all_points_equal', 0, polyline(0, 0, 100, 100, TINT, [(0.5, 0.5)] * 3, True, 2)),
    ('polyline_one_point_open', 0, polyline(0, 0, 100, 100, TINT, [(0.5, 0.5)], False, 2)),
    ('polyline_one_point_closed', 0, polyline(0, 0, 100, 100, TINT, [(0.5, 0.5)], True, 2)),
    ('polyline_rotated', 0, polyline(0, 0, 100, 100, TINT, [(0, 0), (1, 0), (1, 1)], False, 2, 0.3)),
    ('polygon_uncoloured_after_set_color', 0,
     polygon(10, 20, 100, 50, GREEN, [(0, 0, 0, None), (1, 0, 0.5, None), (0, 1, 0, RED)])),
]


def main():
    for name, m in PLACEMENTS:
        print('matrix', name, ' '.join(repr(float(v)) for v in m.flatten()))
    for name, channels, data in GEOMETRY:
        size = 16 + 8 * channels
        print('vertices', name, len(data) // size, data.hex())


main()
