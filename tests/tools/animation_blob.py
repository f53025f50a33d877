#!/usr/bin/python3
"""Animation blob fixtures, written and checked independently of the engine
with Python's struct and zlib (standard library only).

  animation_blob.py write DIR
      Writes DIR/walk.blob (the plain blob) and DIR/walk.blb (the file form:
      the blob deflated by Python's zlib, then its size as a 32-bit
      little-endian word). Three bones, one channel of each of the six
      kinds, one beat and two triggers:
        hand  sampled position   (0: 0 0 0) (1: 10 0 0) (2: 10 20 0, held)
              sampled rotation   (0: identity) (2: 90 degrees about z)
        root  Hermite position   (0: 1 2 3) (1: 4 5 6) (2: 7 8 9)
              Hermite rotation   (0: identity) (1: -(30 degrees about x)) (2: 60 degrees about x)
        hip   packed position    (0: 32766 x3) (2: 65533 0 32766)
              packed rotation    (0: identity) (2: index 1, 512 512 102)
      Hold bytes and padding carry distinct bytes so that a writer that
      reverses them is caught.

  animation_blob.py human DIR
      Writes the object file DIR/human.vesko of the test character "human"
      (one Object3D per bone: root; hips under root; spine, arm, hand in a
      chain under hips; thigh, knee, foot in a chain under hips) and the file
      forms DIR/anims/idle.blb, walk.blb, turn.blb and wave.blb of its
      animations, sampled channels only, bones listed in another order than
      the character's:
        idle  2 s, every bone still, no events
        walk  1.2 s, hips from (0 0 100) through (0 75 100) to (0 150 100),
              one beat "step" (0.5), triggers "step_left" (0.25) and
              "step_right" (0.75)
        turn  1 s, hips in place at (0 0 100) turning 90 degrees about z,
              one trigger "turned" (1) and no beats
        wave  1.5 s, only root, spine, arm and hand; the arm turns 45
              degrees about x and back
      Every other bone stands still at (0 0 10 x its place in the character).

  animation_blob.py swapped NATIVE SWAPPED
      Reads two plain blobs, the second written for the other byte order,
      walks the first and checks that every 32-bit word of the header, root,
      name table, events, channel tables, channel records and keys is
      reversed in the second (16-bit for packed position components), and
      that names, hold bytes and padding are the same. Prints "ok" or the
      first difference and exits 1.
"""
import math
import struct
import sys
import zlib

TAG = 0x0883CC85
SAMPLED_POSITION, HERMITE_POSITION, PACKED_POSITION = 0x1196CFB2, 0x9D3DE40D, 0x1DC686E0
SAMPLED_ROTATION, HERMITE_ROTATION, PACKED_ROTATION = 0xE91A69BA, 0x9DFB92B6, 0x96ECB85C


class Builder:
    def __init__(self):
        self.data = bytearray(60)

    def add(self, payload, align=4):
        while len(self.data) % align:
            self.data.append(0)
        offset = len(self.data)
        self.data += payload
        return offset

    def name(self, text):
        return self.add(text.encode() + b"\0", 1)


def axis_angle(axis, angle):
    s = math.sin(angle / 2)
    return (axis[0] * s, axis[1] * s, axis[2] * s, math.cos(angle / 2))


def write(directory):
    b = Builder()
    bone_names = ["hand", "root", "hip"]
    names = [b.name(n) for n in bone_names]
    bones = b.add(struct.pack("<3I", *names))
    beats = b.add(struct.pack("<fI", 0.5, b.name("step")))
    fire, land = b.name("fire"), b.name("land")
    triggers = b.add(struct.pack("<fIfI", 0.25, fire, 0.75, land))

    def channel(keys, count):
        key_offset = b.add(keys)
        return b.add(struct.pack("<IiI", 0, count, key_offset))

    identity = (0.0, 0.0, 0.0, 1.0)
    positions = [
        (SAMPLED_POSITION, channel(
            struct.pack("<4fB3B", 0, 0, 0, 0, 0, 1, 2, 3) + struct.pack("<4fB3B", 1, 10, 0, 0, 0, 4, 5, 6)
            + struct.pack("<4fB3B", 2, 10, 20, 0, 1, 7, 8, 9), 3)),
        (HERMITE_POSITION, channel(struct.pack("<12f", 0, 1, 2, 3, 1, 4, 5, 6, 2, 7, 8, 9), 3)),
        (PACKED_POSITION, channel(
            struct.pack("<f3HH", 0, 32766, 32766, 32766, 0xABCD) + struct.pack("<f3HH", 2, 65533, 0, 32766, 0x1234), 2)),
    ]
    half_x = axis_angle((1, 0, 0), math.radians(30))
    rotations = [
        (SAMPLED_ROTATION, channel(
            struct.pack("<5fB3B", 0, *identity, 0, 9, 8, 7)
            + struct.pack("<5fB3B", 2, *axis_angle((0, 0, 1), math.pi / 2), 0, 6, 5, 4), 2)),
        (HERMITE_ROTATION, channel(
            struct.pack("<5f", 0, *identity) + struct.pack("<5f", 1, *(-c for c in half_x))
            + struct.pack("<5f", 2, *axis_angle((1, 0, 0), math.radians(60))), 3)),
        (PACKED_ROTATION, channel(
            struct.pack("<fI", 0, 3 | 512 << 2 | 512 << 12 | 512 << 22)
            + struct.pack("<fI", 2, 1 | 512 << 2 | 512 << 12 | 102 << 22), 2)),
    ]
    position_table = b.add(b"".join(struct.pack("<II", *e) for e in positions))
    rotation_table = b.add(b"".join(struct.pack("<II", *e) for e in rotations))
    size = len(b.data)
    b.data[0:16] = struct.pack("<4I", TAG, 0, 0, size)
    b.data[16:60] = struct.pack("<fiIiIiIiIiI", 2.0, 3, bones, 1, beats, 2, triggers, 3, position_table,
                                3, rotation_table)
    with open(directory + "/walk.blob", "wb") as out:
        out.write(b.data)
    with open(directory + "/walk.blb", "wb") as out:
        out.write(zlib.compress(bytes(b.data)) + struct.pack("<I", size))


HUMAN = ["root", "hips", "spine", "arm", "hand", "thigh", "knee", "foot"]


def write_human_animation(path, length, bones, positions, rotations, beats=(), triggers=()):
    """bones in blob order; positions / rotations map a bone to its keys
    [(time, value)], the others stand still."""
    b = Builder()
    names = [b.name(n) for n in bones]
    bone_table = b.add(struct.pack("<%dI" % len(names), *names))

    def events(items):
        records = [struct.pack("<fI", t, b.name(label)) for t, label in items]
        return b.add(b"".join(records)) if records else 0

    beat_table, trigger_table = events(beats), events(triggers)

    def channel(keys, count):
        key_offset = b.add(keys)
        return b.add(struct.pack("<IiI", 0, count, key_offset))

    position_entries, rotation_entries = [], []
    for bone in bones:
        still = (0.0, 0.0, 10.0 * HUMAN.index(bone))
        keys = positions.get(bone, [(0.0, still)])
        position_entries.append((SAMPLED_POSITION, channel(
            b"".join(struct.pack("<4fB3B", t, *v, 0, 0, 0, 0) for t, v in keys), len(keys))))
        keys = rotations.get(bone, [(0.0, (0.0, 0.0, 0.0, 1.0))])
        rotation_entries.append((SAMPLED_ROTATION, channel(
            b"".join(struct.pack("<5fB3B", t, *q, 0, 0, 0, 0) for t, q in keys), len(keys))))
    position_table = b.add(b"".join(struct.pack("<II", *e) for e in position_entries))
    rotation_table = b.add(b"".join(struct.pack("<II", *e) for e in rotation_entries))
    size = len(b.data)
    b.data[0:16] = struct.pack("<4I", TAG, 0, 0, size)
    b.data[16:60] = struct.pack("<fiIiIiIiIiI", length, len(bones), bone_table, len(beats), beat_table,
                                len(triggers), trigger_table, len(bones), position_table, len(bones), rotation_table)
    with open(path, "wb") as out:
        out.write(zlib.compress(bytes(b.data)) + struct.pack("<I", size))


OBJECT3D = 0x0FFCD100
HUMAN_PARENTS = {"root": None, "hips": "root", "spine": "hips", "arm": "spine", "hand": "arm", "thigh": "hips",
                 "knee": "thigh", "foot": "knee"}


def write_human_objects(path):
    """Object3D records as the engine saves them: name, no channels, the
    identity pivot, the local matrix, its translation, an unused text and
    the parent's reference id (0 for none)."""
    identity = [1.0, 0, 0, 0, 0, 1.0, 0, 0, 0, 0, 1.0, 0]
    records = []
    for index, bone in enumerate(HUMAN):
        place = (0.0, 0.0, 10.0 * index)
        parent = HUMAN_PARENTS[bone]
        body = (bone.encode() + b"\0" + struct.pack("<I", 0) + struct.pack("<16f", *identity, 0, 0, 0, 1.0)
                + struct.pack("<16f", *identity, *place, 1.0) + struct.pack("<3f", *place) + b"\0"
                + struct.pack("<I", 0 if parent is None else HUMAN.index(parent) + 1))
        records.append(struct.pack("<3I", OBJECT3D, index + 1, len(body)) + body)
    with open(path, "wb") as out:
        out.write(struct.pack("<I", len(records)) + b"".join(records))


def write_human(directory):
    write_human_objects(directory + "/human.vesko")
    directory += "/anims"
    order = ["hips", "root", "spine", "arm", "hand", "thigh", "knee", "foot"]
    identity = (0.0, 0.0, 0.0, 1.0)
    write_human_animation(directory + "/idle.blb", 2.0, order, {}, {})
    write_human_animation(directory + "/walk.blb", 1.2, order,
                          {"hips": [(0.0, (0.0, 0.0, 100.0)), (0.6, (0.0, 75.0, 100.0)), (1.2, (0.0, 150.0, 100.0))]},
                          {}, beats=[(0.5, "step")], triggers=[(0.25, "step_left"), (0.75, "step_right")])
    write_human_animation(directory + "/turn.blb", 1.0, order, {"hips": [(0.0, (0.0, 0.0, 100.0))]},
                          {"hips": [(0.0, identity), (1.0, axis_angle((0, 0, 1), math.pi / 2))]},
                          triggers=[(1.0, "turned")])
    write_human_animation(directory + "/wave.blb", 1.5, ["root", "spine", "arm", "hand"], {},
                          {"arm": [(0.0, identity), (0.75, axis_angle((1, 0, 0), math.pi / 4)), (1.5, identity)]})


KEY_LAYOUT = {  # (key size, 32-bit words at the start, 16-bit numbers after them)
    SAMPLED_POSITION: (20, 4, 0), HERMITE_POSITION: (16, 4, 0), PACKED_POSITION: (12, 1, 3),
    SAMPLED_ROTATION: (24, 5, 0), HERMITE_ROTATION: (20, 5, 0), PACKED_ROTATION: (8, 2, 0),
}


def check_swapped(native, swapped):
    words, halves = set(), set()

    def word(offset):
        return struct.unpack_from("<I", native, offset)[0]

    def words_at(offset, count):
        for i in range(count):
            words.add(offset + 4 * i)

    words_at(0, 4)
    words_at(16, 11)
    count, table = struct.unpack_from("<iI", native, 20)
    words_at(table, count)
    for at in (28, 36):
        count, events = struct.unpack_from("<iI", native, at)
        words_at(events, 2 * count)
    for at in (44, 52):
        count, table = struct.unpack_from("<iI", native, at)
        words_at(table, 2 * count)
        for i in range(count):
            type_id, record = struct.unpack_from("<II", native, table + 8 * i)
            words_at(record, 3)
            keys, first = struct.unpack_from("<iI", native, record + 4)
            size, key_words, key_halves = KEY_LAYOUT[type_id]
            for k in range(keys):
                words_at(first + k * size, key_words)
                for h in range(key_halves):
                    halves.add(first + k * size + 4 * key_words + 2 * h)
    if len(native) != len(swapped):
        return "sizes differ"
    for offset in range(len(native)):
        base = offset - offset % 2
        if offset - offset % 4 in words:
            start = offset - offset % 4
            expected = native[start + 3 - (offset - start)]
        elif base in halves:
            expected = native[base + 1 - (offset - base)]
        else:
            expected = native[offset]
        if swapped[offset] != expected:
            return "byte %d: %d, expected %d" % (offset, swapped[offset], expected)
    # A class word must read 0 either way.
    for at in (44, 52):
        count, table = struct.unpack_from("<iI", native, at)
        for i in range(count):
            if word(word(table + 8 * i + 4)) != 0:
                return "class word of entry %d not 0" % i
    return None


if __name__ == "__main__":
    if sys.argv[1] == "write":
        write(sys.argv[2])
    elif sys.argv[1] == "human":
        write_human(sys.argv[2])
    elif sys.argv[1] == "swapped":
        fault = check_swapped(open(sys.argv[2], "rb").read(), open(sys.argv[3], "rb").read())
        print(fault or "ok")
        sys.exit(1 if fault else 0)
