#!/usr/bin/python3
"""Reference normals and tangent frames of stored meshes, computed in float64
with numpy from a model file read independently of the engine.

  tangent_reference.py FILE      prints one line per vertex of the file's
                                 first geometry: the texture-space normal,
                                 tangent and binormal (as the texture-space
                                 producer of the file computes them), then
                                 the normal-managing producer's normal
  tangent_reference.py --write FILE
                                 writes the cube fixture: 24 vertices
                                 (position, uv0), a topology with one marker
                                 run per face, a texture-space producer on
                                 uv0 and a topology index producer

Face normals are (p1 - p0) x (p2 - p0), summed unnormalised per vertex.
Tangent (t) and binormal (b) of a triangle solve e = t du + b dv over its
two edges; without a solution each follows whichever edge moves its texture
coordinate. Tangents and binormals are summed and normalised over runs of
vertices whose markers agree in bits 0 and 1; each such run adds its normal
b x t (turned toward the face normal of its first vertex) to the normal of
its run of equal bit 0, which every vertex of that run takes, turned toward
its own face normal. The normal-managing normal is the normalised sum of
face normals over a run of equal bit 0. Sums shorter than 0.0001 are zero.
"""
import struct
import sys

import numpy as np

GEOMETRY, TOPOLOGY, TEXTURE_GP, TOPOLOGY_IP = 0x7AB072D3, 0x4C507A13, 0x5ED2532F, 0x03B634BD
SIZES = [0, 4, 8, 12, 16, 4, 4, 8, 12]


def u32(*values):
    return b"".join(struct.pack("<I", v) for v in values)


def f32(*values):
    return b"".join(struct.pack("<f", v) for v in values)


def record(type_id, reference_id, body):
    return u32(type_id, reference_id, len(body)) + body


def cube_records():
    """A box of 2 x 4 x 6 around the origin, turned by 0.7 about (1, 2, 3),
    four vertices per face, each face mapped differently (turned, mirrored,
    stretched)."""
    faces = [  # corners counter-clockwise seen from outside
        [(-1, -1, 1), (1, -1, 1), (1, 1, 1), (-1, 1, 1)],
        [(-1, 1, -1), (1, 1, -1), (1, -1, -1), (-1, -1, -1)],
        [(1, -1, -1), (1, 1, -1), (1, 1, 1), (1, -1, 1)],
        [(-1, -1, 1), (-1, 1, 1), (-1, 1, -1), (-1, -1, -1)],
        [(-1, 1, -1), (-1, 1, 1), (1, 1, 1), (1, 1, -1)],
        [(-1, -1, -1), (1, -1, -1), (1, -1, 1), (-1, -1, 1)],
    ]
    uvs = [
        [(0, 0), (1, 0), (1, 1), (0, 1)],
        [(1, 0), (0, 0), (0, 1), (1, 1)],
        [(0, 0), (0, 2), (1, 2), (1, 0)],
        [(0.5, 0.25), (1, 0.25), (1, 1), (0.5, 1)],
        [(0, 1), (0, 0), (1, 0), (1, 1)],
        [(0.25, 0), (0.75, 0.5), (0.25, 1), (-0.25, 0.5)],
    ]
    axis = np.array([1.0, 2.0, 3.0]) / np.sqrt(14.0)
    k = np.array([[0, -axis[2], axis[1]], [axis[2], 0, -axis[0]], [-axis[1], axis[0], 0]])
    turn = np.eye(3) + np.sin(0.7) * k + (1 - np.cos(0.7)) * k @ k
    positions = [tuple(turn @ np.array([x, 2 * y, 3 * z])) for face in faces for (x, y, z) in face]
    coords = [uv for face in uvs for uv in face]
    indices, markers = [], b""
    for f in range(6):
        b = 4 * f
        indices += [b, b + 1, b + 2, b, b + 2, b + 3]
        markers += bytes([f % 4] * 4)
    geometry = u32(24, 2, 3, 1, 2, 7)
    geometry += f32(*[c for p in positions for c in p]) + f32(*[c for uv in coords for c in uv]) + b"cube\0"
    topology = u32(3, len(indices)) + struct.pack("<%dH" % len(indices), *indices) + u32(len(markers)) + markers
    topology += b"cube_triangles\0"
    return [
        record(GEOMETRY, 1, geometry),
        record(TOPOLOGY, 2, topology),
        record(TEXTURE_GP, 3, u32(1, 2) + b"\0"),
        record(TOPOLOGY_IP, 4, u32(2)),
    ]


def cube_file():
    records = cube_records()
    return u32(len(records)) + b"".join(records)


def read_file(data):
    count, = struct.unpack_from("<I", data, 0)
    at, objects = 4, {}
    for _ in range(count):
        type_id, ref, size = struct.unpack_from("<3I", data, at)
        objects[ref] = (type_id, data[at + 12:at + 12 + size])
        at += 12 + size
    return objects


def geometry_arrays(body):
    vertices, channels = struct.unpack_from("<2I", body, 0)
    declared = [struct.unpack_from("<2I", body, 8 + 8 * i) for i in range(channels)]
    at, arrays = 8 + 8 * channels, {}
    for kind, semantic in declared:
        size = SIZES[kind] * vertices
        if kind in (1, 2, 3, 4):
            arrays.setdefault(semantic, np.frombuffer(body[at:at + size], "<f4").reshape(vertices, kind).astype(np.float64))
        at += size
    return vertices, arrays


def topology_arrays(body):
    _, count = struct.unpack_from("<2I", body, 0)
    indices = np.frombuffer(body[8:8 + 2 * count], "<u2").astype(np.int64)
    markers_count, = struct.unpack_from("<I", body, 8 + 2 * count)
    start = 12 + 2 * count
    return indices, np.frombuffer(body[start:start + markers_count], "u1")


def normalized(v):
    length = np.linalg.norm(v)
    return np.zeros(3) if length < 0.0001 else v / length


def runs(markers, vertices, bits):
    marker = lambda v: int(markers[v]) if v < len(markers) else 0
    start = 0
    for v in range(1, vertices + 1):
        if v == vertices or (marker(v) ^ marker(start)) & bits:
            yield start, v
            start = v


def texture_space(positions, uv, indices, markers):
    n = len(positions)
    faces, tangents, binormals = np.zeros((n, 3)), np.zeros((n, 3)), np.zeros((n, 3))
    for i0, i1, i2 in indices[:len(indices) // 3 * 3].reshape(-1, 3):
        e1, e2 = positions[i1] - positions[i0], positions[i2] - positions[i0]
        (du1, dv1), (du2, dv2) = uv[i1] - uv[i0], uv[i2] - uv[i0]
        d = du1 * dv2 - du2 * dv1
        if d != 0:
            t, b = (e1 * dv2 - e2 * dv1) / d, (e2 * du1 - e1 * du2) / d
        else:
            t = e1 / du1 if du1 != 0 else e2 / du2 if du2 != 0 else np.zeros(3)
            b = e1 / dv1 if dv1 != 0 else e2 / dv2 if dv2 != 0 else np.zeros(3)
        for v in (i0, i1, i2):
            faces[v] += np.cross(e1, e2)
            tangents[v] += t
            binormals[v] += b
    out_t, out_b, out_n = np.zeros((n, 3)), np.zeros((n, 3)), np.zeros((n, 3))
    for start, end in runs(markers, n, 1):
        total = np.zeros(3)
        for s, e in runs(markers[start:end], end - start, 3):
            s, e = s + start, e + start
            t, b = normalized(tangents[s:e].sum(axis=0)), normalized(binormals[s:e].sum(axis=0))
            out_t[s:e], out_b[s:e] = t, b
            normal = normalized(np.cross(b, t))
            total += -normal if np.dot(normal, faces[s]) < 0 else normal
        shared = normalized(total)
        for v in range(start, end):
            out_n[v] = -shared if np.dot(faces[v], shared) < 0 else shared
    return out_n, out_t, out_b


def managed_normals(positions, indices, markers):
    normals = np.zeros((len(positions), 3))
    for i0, i1, i2 in indices[:len(indices) // 3 * 3].reshape(-1, 3):
        face = np.cross(positions[i1] - positions[i0], positions[i2] - positions[i0])
        normals[[i0, i1, i2]] += face
    for start, end in runs(markers, len(positions), 1):
        normals[start:end] = normalized(normals[start:end].sum(axis=0))
    return normals


def main(argv):
    if argv[1] == "--write":
        with open(argv[2], "wb") as out:
            out.write(cube_file())
        return
    with open(argv[1], "rb") as f:
        objects = read_file(f.read())
    producer = next(body for type_id, body in objects.values() if type_id == TEXTURE_GP)
    geometry_ref, topology_ref = struct.unpack_from("<2I", producer, 0)
    uv_set = producer[8]
    vertices, arrays = geometry_arrays(objects[geometry_ref][1])
    indices, markers = topology_arrays(objects[topology_ref][1])
    positions, uv = arrays[1], arrays[7 + uv_set]
    n, t, b = texture_space(positions, uv, indices, markers)
    managed = managed_normals(positions, indices, markers)
    for v in range(vertices):
        print(" ".join("%.9g" % x for x in np.concatenate([n[v], t[v], b[v], managed[v]])))


if __name__ == "__main__":
    main(sys.argv)
