#!/usr/bin/python3
"""Writes the seed corpus of the model-file fuzz target, tests/fuzz/corpus/modelfile/
(run once): files with every class the engine root registers, linked as
exporters link them, and a few damaged ones.
"""
import pathlib
import struct

from objectrecords import f32, record, text, u32
from tangent_reference import cube_file

OUT = pathlib.Path(__file__).resolve().parent.parent / "fuzz" / "corpus" / "modelfile"

OBJECT3D, LIGHT_SET, MODEL, AUTHOR_TAG, GEOMETRY = 0x0FFCD100, 0x33552583, 0x62212D88, 0x7623C465, 0x7AB072D3
MATERIAL, MATERIAL_GROUP, NORMAL_GP, TEXTURE_GP, PASS_GP = 0x3C54609C, 0x29276B1D, 0x2C1F096F, 0x5ED2532F, 0xE3A3B1CA
SKIN_BONES, TOPOLOGY, TOPOLOGY_IP, CAMERA, LIGHT = 0x65CC1825, 0x4C507A13, 0x03B634BD, 0x46BF31A7, 0xFFA13B80
CONST_FLOAT, STEP_FLOAT, LINEAR_FLOAT, BEZIER_FLOAT = 0x2060697E, 0x6DA951B2, 0x76BF5B66, 0x29743550
CONST_V3, STEP_V3, LINEAR_V3, BEZIER_V3, XYZ = 0x5B0168D0, 0x544E238F, 0x26A5128C, 0x28DB639A, 0x33DA0FC4
CONST_ROT, EULER, QUAT_STEP, QUAT_LINEAR, QUAT_BEZ = 0x2E540F3C, 0x033606E8, 0x007FB371, 0x648A206C, 0x197345A5
LOOK_AT, LOOK_AT_CONSTR, IK_TARGET, IK_ROT = 0x22126DC0, 0x679D695B, 0x3D756E0C, 0xF6C1EEF7
COMPOSITE_V3, COMPOSITE_ROT, ANIMATABLE = 0xDD41D329, 0x95BB08F7, 0x74F7363F
ANIMATION_DATA, KEY_EVENTS = 0x5DC011B8, 0x186A8BBF
SIMPLE_TEXTURE, CUBIC_TEXTURE, VOLUMETRIC_TEXTURE = 0x072B4D37, 0x2C5D6201, 0x1D0B1808

IDENTITY = [1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1]


def refs(ids):
    return u32(len(ids), *ids)


def object3d(name, parent=0, channels=(), position=(0, 0, 0)):
    body = text(name) + u32(len(channels))
    for channel in reversed(channels):
        body += u32(channel, 0, 0)
    local = IDENTITY[:12] + list(position) + [1]
    return body + f32(*IDENTITY) + f32(*local) + f32(*position) + b"\0" + u32(parent)


def material(name, textures=()):
    body = text(name) + u32(0, 0) + f32(0, 0, 0, 1, 0, 0, 0, 1, 0, 0) + u32(len(textures))
    for channel, texture in textures:
        body += u32(channel, texture)
    return body


def model(name, parent, producer, indices, atoms, group, light_set, bones):
    body = object3d(name, parent) + u32(3, producer, indices, len(atoms))
    for atom in atoms:
        body += u32(*atom)
    return body + u32(group, light_set, 5) + f32(-1, -1, -1, 1, 1, 1, 2) + u32(6, bones)


def track(flags, start, end, keys):
    body = u32(flags) + f32(start, end) + u32(len(keys))
    for key in keys:
        body += key
    return body


def file(records):
    return u32(len(records)) + b"".join(records)


def ship():
    geometry = u32(3, 2, 3, 1, 2, 7) + f32(*range(9)) + f32(*range(6)) + text("mesh")
    topology = u32(3, 3) + struct.pack("<3H", 0, 1, 2) + u32(3) + b"\0\0\1" + text("triangles")
    skin = u32(2, 2, 0, 1, 1, 1) + u32(4) + refs([5, 6]) + f32(*IDENTITY) * 3
    light = object3d("lamp", 4) + b"\1" + u32(2) + f32(1, 0.5, 0.25, 1, 10, 100, 0.5, 0.75) + u32(0x4A)
    atoms = [(7, 0, 1, 0, 3, 0), (8, 0, 1, 0, 3, 1)]
    return [
        record(MATERIAL, 1, material("steel")),
        record(MATERIAL, 2, material("glass")),
        record(MATERIAL_GROUP, 3, refs([1, 2])),
        record(OBJECT3D, 4, object3d("root", position=(0, 0, 5))),
        record(OBJECT3D, 5, object3d("bone_a", 4)),
        record(OBJECT3D, 6, object3d("bone_b", 5)),
        record(SKIN_BONES, 7, skin),
        record(LIGHT, 8, light),
        record(LIGHT_SET, 9, text("lights") + refs([8, 0])),
        record(GEOMETRY, 10, geometry),
        record(TOPOLOGY, 11, topology),
        record(PASS_GP, 12, u32(10, 11)),
        record(TEXTURE_GP, 13, u32(10, 11) + b"\1"),
        record(NORMAL_GP, 14, u32(10, 11)),
        record(TOPOLOGY_IP, 15, u32(11)),
        record(MODEL, 16, model("hull", 4, 12, 15, atoms, 3, 9, 7)),
        record(MODEL, 17, model("", 4, 13, 15, atoms[1:], 3, 0, 0)),
        record(AUTHOR_TAG, 18, text("tag") + text("someone") + text("ship.max") + u32(3)),
    ]


def rig():
    key1 = lambda t, v: f32(t, v)
    key3 = lambda t, *v: f32(t, *v)
    quat = lambda t: f32(t, 0, 0, 0.6, 0.8)
    return [
        record(OBJECT3D, 1, object3d("shoulder", 0, [0, 7])),
        record(OBJECT3D, 2, object3d("elbow", 1, [0, 28], position=(1, 0, 0))),
        record(OBJECT3D, 3, object3d("hand", 2, position=(1.5, 0, 0))),
        record(OBJECT3D, 4, object3d("goal", position=(0.5, 1.5, 0.2))),
        record(OBJECT3D, 5, object3d("head", 0, [20, 21, 0, 8])),
        record(IK_TARGET, 6, text("chain") + refs([1, 2, 3]) + u32(4, 27, 77)),
        record(IK_ROT, 7, text("arm_ik") + u32(1, 6)),
        record(LOOK_AT, 8, text("aim") + u32(9, 4, 5)),
        record(CONST_FLOAT, 9, text("roll") + f32(0.5)),
        record(LOOK_AT_CONSTR, 10, text("aim_up") + u32(0x95, 4, 5, 1)),
        record(STEP_FLOAT, 11, text("s") + track(0, 0, 2, [key1(0, 1), key1(2, 3)])),
        record(LINEAR_FLOAT, 12, text("l") + track(2, 0, 2, [key1(0, 1), key1(2, 3)])),
        record(BEZIER_FLOAT, 13, text("b") + track(2, 0, 2, [f32(0, 1, 0, 0), f32(2, 3, 1, 1)])),
        record(XYZ, 14, text("xyz") + u32(11, 12, 13)),
        record(EULER, 15, text("euler") + u32(11, 0, 12)),
        record(CONST_V3, 16, text("c3") + f32(1, 2, 3)),
        record(STEP_V3, 17, text("s3") + track(1, 0, 1, [key3(0, 1, 2, 3)])),
        record(BEZIER_V3, 18, text("b3") + track(2, 0, 1, [key3(0, *range(9)), key3(1, *range(9))])),
        record(LINEAR_V3, 19, text("l3") + track(2, 1, 7, [key3(1, 0, 0, 0), key3(7, 3, 2, 1)])),
        record(COMPOSITE_V3, 20, text("mixed") + track(2, 0, 10, [u32(0) + u32(16), f32(5) + u32(14)])),
        record(COMPOSITE_ROT, 21, text("spin") + track(2, 0, 10, [u32(0) + u32(22), f32(2) + u32(15),
                                                                  f32(4) + u32(23), f32(6) + u32(24),
                                                                  f32(8) + u32(7)])),
        record(CONST_ROT, 22, text("spun") + f32(0, 0, 1, 0)),
        record(QUAT_STEP, 23, text("qs") + track(0, 0, 1, [quat(0), quat(1)])),
        record(QUAT_LINEAR, 24, text("ql") + track(2, 0, 1, [quat(0), quat(1)])),
        record(QUAT_BEZ, 25, text("qb") + track(2, 0, 1, [quat(0) + f32(0, 0, 0, 1) * 2, quat(1) + f32(1, 0, 0, 0) * 2])),
        record(ANIMATABLE, 26, text("pose") + u32(2, 0, 0, 0, 7, 0, 0)),
        record(OBJECT3D, 27, object3d("pole", position=(0, 0, 5))),
        record(IK_ROT, 28, text("forearm_ik") + u32(2, 6)),
    ]


def animation():
    """An animation header naming its objects, and its beat and trigger events."""
    events = [(1, 1.5, "footstep"), (0, 0.5, "beat"), (1, 0.25, "")]
    body = text("steps") + u32(len(events))
    for kind, time, name in events:
        body += u32(kind) + f32(time) + text(name)
    return [
        record(OBJECT3D, 1, object3d("door")),
        record(ANIMATABLE, 2, text("pose") + u32(0)),
        record(ANIMATION_DATA, 3, text("") + u32(7) + f32(2.5) + refs([1, 0, 2])),
        record(KEY_EVENTS, 4, body),
        record(KEY_EVENTS, 5, text("") + u32(0)),
    ]


def cameras():
    """A camera below a dolly, every lens number driven by a channel, and one
    whose numbers make no projection at all."""
    return [
        record(OBJECT3D, 1, object3d("dolly", position=(0, -50, 10))),
        record(CONST_V3, 2, text("at") + f32(1, 2, 3)),
        record(QUAT_LINEAR, 3, text("pan") + track(2, 0, 4, [f32(0, 0, 0, 0, 1), f32(4, 0, 0, 0.6, 0.8)])),
        record(LINEAR_FLOAT, 4, text("zoom") + track(0, 0, 2, [f32(0, 0.5), f32(2, 1.5)])),
        record(CONST_FLOAT, 5, text("far") + f32(800)),
        record(CONST_FLOAT, 6, text("near") + f32(5)),
        record(CONST_FLOAT, 7, text("focus") + f32(120)),
        record(CAMERA, 8, object3d("eye", 1, [2, 3, 4, 5, 6, 7]) + f32(0.8, 500, 10, 1000, 1.7777778)),
        record(CAMERA, 9, object3d("flat") + f32(0, 0, 10, 10, 0)),
    ]


def lights():
    """Lights of every kind, one with every light channel, one with a far
    range of 0, one of an unnamed kind, and a light set with an empty slot
    and a repeat."""
    def light(name, kind, channels=(), far=100.0, position=(0, 0, 0), enabled=1):
        return (object3d(name, 0, channels, position) + bytes([enabled]) + u32(kind)
                + f32(1, 0.5, 0.25, 1, 1, far, 0.5, 0.75) + u32(0x4A))
    return [
        record(CONST_V3, 1, text("tint") + f32(0.25, 0.5, 1)),
        record(LINEAR_FLOAT, 2, text("flicker") + track(2, 0, 1, [f32(0, 0.5), f32(1, 2)])),
        record(CONST_FLOAT, 3, text("reach") + f32(30)),
        record(CONST_FLOAT, 4, text("cone") + f32(0.3)),
        record(CONST_FLOAT, 5, text("edge") + f32(0.6)),
        record(LIGHT, 6, light("lamp", 2, [0, 0, 1, 2, 3, 4, 5], position=(0, 3, 0))),
        record(LIGHT, 7, light("ambient", 5, position=(1, 0, 0))),
        record(LIGHT, 8, light("sun", 3, far=0, enabled=0)),
        record(LIGHT, 9, light("odd", 7, position=(0, 0, 0))),
        record(LIGHT, 10, light("clipped", 4, position=(0, 0, 2))),
        record(LIGHT_SET, 11, text("lights") + refs([6, 0, 7, 6, 9])),
        record(OBJECT3D, 12, object3d("lit", position=(0, 1, 0))),
    ]


def textured():
    """A material whose channels name a simple, a cube and a volume texture,
    none with a producer (exporters leave them to the texture cache)."""
    return [
        record(SIMPLE_TEXTURE, 1, u32(0, 0, 0)),
        record(CUBIC_TEXTURE, 2, u32(0, 0, 0, 0, 0, 0, 0, 0)),
        record(VOLUMETRIC_TEXTURE, 3, u32(0, 0, 3, 0, 0, 0)),
        record(MATERIAL, 4, material("steel", [(0, 1), (1, 2), (2, 3)])),
        record(MATERIAL_GROUP, 5, refs([4])),
    ]


def deck(atoms):
    """Four triangles over six vertices; atoms over two materials."""
    topology = u32(3, 12) + struct.pack("<12H", 0, 1, 2, 1, 2, 3, 2, 3, 4, 3, 4, 5) + u32(0) + text("triangles")
    return [
        record(MATERIAL, 1, material("steel")),
        record(MATERIAL, 2, material("glass")),
        record(MATERIAL_GROUP, 3, refs([1, 2])),
        record(GEOMETRY, 4, u32(6, 1, 3, 1) + f32(*range(18)) + text("mesh")),
        record(TOPOLOGY, 5, topology),
        record(PASS_GP, 6, u32(4, 5)),
        record(TOPOLOGY_IP, 7, u32(5)),
        record(MODEL, 8, model("deck", 0, 6, 7, atoms, 3, 0, 0)),
    ]


def seeds():
    yield "ship", file(ship())
    yield "merge_deck", file(deck([(1, 0, 1, 0, 6, 0), (2, 0, 1, 3, 6, 1), (3, 0, 1, 6, 6, 0), (4, 0, 1, 9, 6, 1)]))
    yield "atom_past_indices", file(deck([(1, 0, 1, 0, 6, 0), (2, 0, 1, 3, 6, 1), (3, 0, 4, 6, 6, 0)]))
    yield "lights", file(lights())
    yield "rig", file(rig())
    yield "cameras", file(cameras())
    yield "animation", file(animation())
    ring = [record(COMPOSITE_V3, 1, text("a") + track(0, 0, 1, [u32(0) + u32(2)])),
            record(COMPOSITE_V3, 2, text("b") + track(0, 0, 1, [u32(0) + u32(1)]))]
    yield "composite_ring", file(ring)
    yield "parent_ring", file([record(OBJECT3D, 1, object3d("a", 2)), record(OBJECT3D, 2, object3d("b", 1))])
    late_group = ship()
    late_group.append(late_group.pop(2))
    yield "group_after_model", file(late_group)
    bad_index = ship()
    bad_index[16] = record(MODEL, 17, model("", 4, 13, 15, [(1, 0, 1, 0, 3, 9)], 3, 0, 0))
    yield "material_index_past_group", file(bad_index)
    yield "slots_32", file([record(OBJECT3D, 1, object3d("many", 0, [0] * 32))])
    yield "cube", cube_file()
    past = ship()
    past[10] = record(TOPOLOGY, 11, u32(3, 3) + struct.pack("<3H", 0, 1, 3) + u32(0) + text("past"))
    yield "index_past_geometry", file(past)
    yield "textured", file(textured())
    odd_producers = textured()
    odd_producers[0] = record(SIMPLE_TEXTURE, 1, u32(0, 0, 4))   # a material where a producer belongs
    odd_producers[1] = record(CUBIC_TEXTURE, 2, u32(0, 0, 0, 0, 9, 0, 0, 0))  # a face nobody defines
    yield "texture_producers_of_other_classes", file(odd_producers)
    long_volume = textured()
    long_volume[2] = record(VOLUMETRIC_TEXTURE, 3, u32(0, 0, 1000, 0))
    yield "volume_count_past_record", file(long_volume)
    sparse = [
        record(SIMPLE_TEXTURE, 1, u32(0, 0, 0)),
        record(CUBIC_TEXTURE, 2, u32(0, 0, 0, 0, 0, 0, 0, 0)),
        record(MATERIAL, 3, material("ground", [(0, 1), (3, 2)])),
        record(MATERIAL_GROUP, 4, refs([3, 0, 3])),
    ]
    yield "material_channels_0_and_3", file(sparse)
    yield "material_channel_4", file([record(SIMPLE_TEXTURE, 1, u32(0, 0, 0)),
                                       record(MATERIAL, 2, material("past", [(4, 1)]))])
    yield "material_texture_of_another_class", file([record(MATERIAL, 1, material("self", [(1, 1)]))])


OUT.mkdir(parents=True, exist_ok=True)
for name, data in seeds():
    (OUT / name).write_bytes(data)
