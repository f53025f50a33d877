#!/usr/bin/python3
"""Golden dumps of billboard and trail generation, computed independently of
the engine in plain Python.

  billboard_golden.py > tests/data/billboards/golden.txt

Each case holds the producer's key, the camera's world transform, the
particle records and what the producer must make of them: the output
vertices in its declared layout and the indices. The engine's test reads the
particle records from the dump, fills through a geometry accessor and
compares. Colours are packed (alpha in bits 24 to 31) and written as
unsigned integers; the distance fade is computed in single precision, as
alpha is truncated after it.

Format, whitespace separated:
  case NAME
  key TYPE TRAIL_LENGTH NORMAL_MAP FADE_IN_START FADE_IN_LENGTH FADE_OUT_START FADE_OUT_LENGTH
  camera (16 floats, row by row)
  source CHANNELS (TYPE SEMANTIC)... ELEMENTS, then one row per element
  output CHANNELS (TYPE SEMANTIC)... VERTICES, then one row per vertex
  indices COUNT, then the indices
  end
"""
import math
import random
import struct


def f32(x):
    return struct.unpack('f', struct.pack('f', x))[0]


def sub(a, b): return [a[i] - b[i] for i in range(3)]
def add(a, b): return [a[i] + b[i] for i in range(3)]
def mul(a, s): return [a[i] * s for i in range(3)]
def cross(a, b): return [a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]]


def normalize(v):
    length = math.sqrt(sum(c * c for c in v))
    return [0.0, 0.0, 0.0] if length < 0.0001 else [c / length for c in v]


def distance(p, eye):
    d = [f32(f32(p[i]) - f32(eye[i])) for i in range(3)]
    s = f32(f32(f32(d[0] * d[0]) + f32(d[1] * d[1])) + f32(d[2] * d[2]))
    return f32(math.sqrt(s))


def fade(d, fin, finl, fout, foutl):
    fin, finl, fout, foutl = map(f32, (fin, finl, fout, foutl))
    if d < fin:
        k = 0.0
    elif d < f32(fin + finl):
        k = f32(f32(d - fin) / finl)
    elif d > fout:
        k = f32(1.0 - min(1.0, f32(f32(d - fout) / foutl)))
    else:
        k = 1.0
    return min(1.0, max(0.0, k))


def faded(color, k):
    alpha = int(f32(float(color >> 24) * k))
    return (alpha << 24) | (color & 0xFFFFFF)


SIZES = {1: 1, 2: 2, 3: 3, 4: 4, 5: 1}


def axes(mode, cam, p, n, angle):
    x, z, c = cam[0][:3], cam[2][:3], cam[3][:3]
    if mode == 0:
        a, b = x, [-v for v in z]
    elif mode == 1:
        a, b = x, [0.0, 0.0, -1.0]
    elif mode == 2:
        a, b = normalize(cross(n, normalize(sub(c, p)))), [-v for v in n]
    elif mode == 3:
        near_x = abs(abs(n[0]) - 1) <= 0.1 and abs(n[1]) <= 0.1 and abs(n[2]) <= 0.1
        b = normalize(cross(n, [0.0, 0.0, 1.0] if near_x else [1.0, 0.0, 0.0]))
        a = normalize(cross(n, b))
    elif mode == 4:
        a, b = [1.0, 0.0, 0.0], [0.0, -1.0, 0.0]
    else:
        return [0.0] * 3, [0.0] * 3
    if angle != 0:
        co, si = math.cos(angle), math.sin(angle)
        a, b = add(mul(a, co), mul(b, si)), sub(mul(b, co), mul(a, si))
    return a, b


def is_copied(sem):
    return sem != 5 and not 39 <= sem <= 50


def output_layout(source, normal_map):
    out = [(t, s) for t, s in source if not 40 <= s <= 49]
    out += [(3, 1), (2, 7)]
    if normal_map:
        out += [(3, 20), (3, 21)]
    return out


def vertex(layout, values):
    row = []
    for t, s in layout:
        v = values.get(s)
        if v is None:
            v = [0] * SIZES[t]
        row += v if isinstance(v, list) else [v]
    return row


def billboards(case):
    mode = case['type'] if case['type'] <= 4 else 5
    cam, fd, src = case['camera'], case['fade'], case['elements']
    layout = output_layout(case['source'], case['normal_map'])
    rows = []
    for e in src:
        p = e[40]
        if 45 in e:
            a, b = e[45], e[46]
        else:
            a, b = axes(mode, cam, p, e.get(47, [0.0, 1.0, 0.0]), e.get(44, [0.0])[0])
        w, h = e[41]
        d, ee = w * e[48][0], h * e[48][1]
        corners = [add(add(p, mul(a, -d)), mul(b, -ee)), add(add(p, mul(a, w - d)), mul(b, -ee)),
                   add(add(p, mul(a, -d)), mul(b, h - ee)), add(add(p, mul(a, w - d)), mul(b, h - ee))]
        (ua, va), (ub, vb) = e[42], e[43]
        uvs = [[ua, va], [ub, va], [ua, vb], [ub, vb]]
        color = faded(e[5], fade(distance(p, cam[3]), *fd))
        for c in range(4):
            values = {s: e[s] for t, s in case['source'] if is_copied(s)}
            values.update({1: corners[c], 7: uvs[c], 5: color})
            if case['normal_map']:
                values.update({20: b, 21: a})
            rows.append(vertex(layout, values))
    return layout, rows


def trails(case):
    cam, fd, src, length = case['camera'], case['fade'], case['elements'], case['trail_length']
    layout = output_layout(case['source'], case['normal_map'])
    eye = cam[3][:3]
    rows = []
    for t in range(len(src) // length):
        for k in range(1, length):
            j = t * length + k
            e0, e1 = src[j - 1], src[j]
            if case['type'] == 7:
                s0 = normalize(cross(e0[47], normalize(sub(eye, e0[40]))))
                s1 = normalize(cross(e1[47], normalize(sub(eye, e1[40]))))
            else:
                s0, s1 = e0[46], e1[46]
            h0, h1 = mul(s0, 0.5 * e0[49][0]), mul(s1, 0.5 * e1[49][0])
            corners = [sub(e0[40], h0), add(e0[40], h0), sub(e1[40], h1), add(e1[40], h1)]
            (ua, va), (ub, vb) = e0[42], e0[43]
            uvs = [[ua, va], [ua, vb], [ub, va], [ub, vb]]
            k_fade = fade(distance(e1[40], eye), *fd)
            for c in range(4):
                e = e0 if c < 2 else e1
                values = {s: e[s] for t_, s in case['source'] if is_copied(s)}
                values.update({1: corners[c], 7: uvs[c], 5: faded(e[5], k_fade)})
                rows.append(vertex(layout, values))
    return layout, rows


def indices(quads):
    return [4 * q + i for q in range(quads) for i in (0, 2, 1, 2, 3, 1)]


def make_elements(rng, source, count, extra=None):
    elements = []
    for i in range(count):
        e = {}
        for t, s in source:
            if t == 5:
                e[s] = rng.randrange(1 << 32)
            else:
                e[s] = [round(rng.uniform(-50, 50), 3) for _ in range(SIZES[t])]
        e[41] = [round(rng.uniform(1, 20), 3) for _ in range(2)]
        e[48] = [round(rng.uniform(0, 1), 3) for _ in range(2)]
        e[49] = [round(rng.uniform(1, 10), 3), 0.0]
        if 44 in e:
            e[44] = [0.0] if i % 3 == 0 else [round(rng.uniform(-3, 3), 3)]
        for s in (45, 46, 47):
            if s in e:
                e[s] = [round(c, 3) for c in normalize(e[s])]
        if extra:
            extra(i, e)
        elements.append(e)
    return elements


CAMERA = [[0.8, 0.6, 0.0, 0.0], [-0.6, 0.8, 0.0, 0.0], [0.0, 0.0, 1.0, 0.0], [10.0, -20.0, 30.0, 1.0]]
BASE = [(3, 40), (2, 41), (2, 42), (2, 43), (2, 48), (5, 5)]
COPIED = [(4, 15), (1, 9), (2, 8), (3, 2)]
FADE = [30.0, 40.0, 60.0, 30.0]


def near_x_normal(i, e):
    if i == 1:
        e[47] = [0.95, 0.05, 0.0]


CASES = [
    ('camera_facing', 0, 0, False, BASE + [(1, 44)] + COPIED, 7, None),
    ('axial_z', 1, 0, True, BASE + [(4, 15)], 5, None),
    ('normal_locked', 2, 0, False, BASE + [(3, 47), (1, 44)], 5, None),
    ('normal_facing', 3, 0, False, BASE + [(3, 47)], 5, near_x_normal),
    ('screen_aligned', 4, 0, False, BASE + [(1, 44), (2, 8)], 4, None),
    ('rotation_aligned', 5, 0, False, BASE + [(3, 45), (3, 46)], 4, None),
    ('trail', 6, 4, False, [(3, 40), (2, 49), (2, 42), (2, 43), (3, 46), (5, 5)] + COPIED, 8, None),
    ('normal_trail', 7, 3, False, [(3, 40), (2, 49), (2, 42), (2, 43), (3, 47), (5, 5), (2, 8)], 7, None),
]


def number(v):
    return str(v) if isinstance(v, int) else repr(f32(v))


def main():
    rng = random.Random(63)
    for name, kind, length, normal_map, source, count, extra in CASES:
        case = {'type': kind, 'trail_length': length, 'normal_map': normal_map, 'camera': CAMERA,
                'fade': FADE, 'source': source, 'elements': make_elements(rng, source, count, extra)}
        layout, rows = (trails if kind >= 6 else billboards)(case)
        print('case', name)
        print('key', kind, length, int(normal_map), *FADE)
        print('camera', *[number(v) for row in CAMERA for v in row])
        print('source', len(source), *[n for pair in source for n in pair], count)
        for e in case['elements']:
            print(*[number(v) for t, s in source for v in (e[s] if isinstance(e[s], list) else [e[s]])])
        print('output', len(layout), *[n for pair in layout for n in pair], len(rows))
        for row in rows:
            print(*[number(v) for v in row])
        idx = indices(len(rows) // 4)
        print('indices', len(idx))
        print(*idx)
        print('end')


if __name__ == '__main__':
    main()
