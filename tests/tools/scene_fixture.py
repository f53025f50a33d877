#!/usr/bin/python3
"""Writes the scene fixture of tests/data/scenes/ (run once): box.vesko, a
scene file of one model "box" with one render atom of the material "m";
box_scene.xml, the scene description that loads it with the material
configuration m.xml; and m.xml, whose material "m" has glossiness 35 (0.35
once read); lightmapped.vesko, six static models "lm1" to "lm6", 100 apart
along x, that share one mesh (a triangle with lightmap coordinates) and the
material "lm" of their common lightmap, and lightmapped_scene.xml, which
loads them. Paths in the descriptions are relative to the data root that
holds the scenes folder.
"""
import pathlib
import struct

from objectrecords import f32, record, text, u32

OUT = pathlib.Path(__file__).resolve().parent.parent / "data" / "scenes"

MATERIAL, MATERIAL_GROUP, MODEL = 0x3C54609C, 0x29276B1D, 0x62212D88
GEOMETRY, TOPOLOGY, PASS_THROUGH_GP, TOPOLOGY_IP = 0x7AB072D3, 0x4C507A13, 0xE3A3B1CA, 0x03B634BD
FLOAT2, FLOAT3, POSITION, LIGHTMAP_UV = 2, 3, 1, 10
IDENTITY = (1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1)


def material(name):
    # name, two words, two colours, two floats, no textures
    return text(name) + u32(0, 0) + f32(0, 0, 0, 1) * 2 + f32(0, 0) + u32(0)


def model(name, group, producers=(0, 0), atom=(1, 0, 0, 0, 0, 0), x=0):
    # Object3D: no channels, pivot, local, local position, a text, no parent
    local = IDENTITY[:12] + (x, 0, 0, 1)
    body = text(name) + u32(0) + f32(*IDENTITY) + f32(*local) + f32(x, 0, 0) + text("") + u32(0)
    # atom word, producers, one atom (tag, ranges, material index 0)
    body += u32(3, *producers, 1) + u32(*atom)
    # material group, light set, flags, bounding volume, bones
    body += u32(group, 0, 0) + f32(-1, -1, -1, 1, 1, 1, 1.8) + u32(6) + u32(0)
    return body


def scene_file():
    records = [
        record(MATERIAL, 1, material("m")),
        record(MATERIAL_GROUP, 2, u32(1, 1)),
        record(MODEL, 3, model("box", 2)),
    ]
    return u32(len(records)) + b"".join(records)


def geometry():
    # three vertices, planar: positions, then lightmap coordinates
    return (u32(3, 2, FLOAT3, POSITION, FLOAT2, LIGHTMAP_UV) + f32(0, 0, 0, 1, 0, 0, 0, 1, 0)
            + f32(0, 0, 1, 0, 0, 1) + text("triangle"))


def topology():
    # triangles, three indices, three run markers
    return u32(3, 3) + struct.pack("<3H", 0, 1, 2) + u32(3) + bytes(3) + text("triangle")


def lightmapped_file():
    records = [
        record(MATERIAL, 1, material("lm")),
        record(MATERIAL_GROUP, 2, u32(1, 1)),
        record(GEOMETRY, 3, geometry()),
        record(TOPOLOGY, 4, topology()),
        record(PASS_THROUGH_GP, 5, u32(3, 4)),
        record(TOPOLOGY_IP, 6, u32(4)),
    ]
    for i in range(6):
        records.append(record(MODEL, 7 + i, model("lm%d" % (i + 1), 2, (5, 6), (1, 0, 1, 0, 3, 0), 100 * i)))
    return u32(len(records)) + b"".join(records)


LIGHTMAPPED = """<?xml version="1.0"?>
<scene>
    <load_scene file="scenes/lightmapped.vesko"/>
</scene>
"""

DESCRIPTION = """<?xml version="1.0"?>
<scene>
    <load_scene file="scenes/box.vesko" materials="scenes/m.xml">
        <object name="box" hidden="false"/>
    </load_scene>
</scene>
"""

MATERIALS = """<?xml version="1.0"?>
<materials>
    <material name="m" glossiness="35">
        <variable type="scalar" name="shine" value="1"/>
    </material>
</materials>
"""

if __name__ == "__main__":
    OUT.mkdir(parents=True, exist_ok=True)
    (OUT / "box.vesko").write_bytes(scene_file())
    (OUT / "box_scene.xml").write_text(DESCRIPTION)
    (OUT / "m.xml").write_text(MATERIALS)
    (OUT / "lightmapped.vesko").write_bytes(lightmapped_file())
    (OUT / "lightmapped_scene.xml").write_text(LIGHTMAPPED)
