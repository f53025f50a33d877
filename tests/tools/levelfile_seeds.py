#!/usr/bin/python3
"""Writes the seed corpus of the level-file fuzz target,
tests/fuzz/corpus/levelfile/ (run once). Good files (empty, layers of
entries whose data hold strings, vectors, tables and units) and the faults a
damaged file may carry: another version, counts beyond the bytes, references
beyond the table, lengths past the end, a cut file.
"""
import pathlib
import struct

OUT = pathlib.Path(__file__).resolve().parent.parent / "fuzz" / "corpus" / "levelfile"

NIL, NUMBER, STRING, TABLE = 0x852438D0, 0xB1BC248A, 0xB45CFFE0, 0xAAB9E1DE
VALUE, OBJECT, VECTOR3, UNIT = 0x2063C160, 0xB8AF13EA, 0x02B4DAB5, 0x1B630B6F


def u32(*values):
    return b"".join(struct.pack("<I", v) for v in values)


def table(strings):
    return u32(len(strings)) + b"".join(s.encode() + b"\0" for s in strings)


def entry(type_ref, editor_id, data, pose=(1, 2, 3, 0, 0, 0, 1)):
    return u32(type_ref) + struct.pack("<i", editor_id) + struct.pack("<7f", *pose) + u32(len(data)) + data


def layer(name_ref, entries):
    return u32(name_ref, len(entries)) + b"".join(entries)


def level(strings, layers, data, version=1):
    body = u32(version) + table(strings) + u32(len(layers)) + b"".join(layers)
    return body + u32(len(data)) + b"".join(u32(key) + u32(len(value)) + value for key, value in data)


STRINGS = ["name", "rock", "ground", "crate", "barrel", "sky", "weather", "rain"]
POINT = u32(VALUE, VECTOR3) + struct.pack("<3f", 1, 2, 3)
RECORD = u32(TABLE, 3, STRING, 0, STRING, 1, NUMBER) + struct.pack("<f", 2) + POINT + u32(STRING, 0, OBJECT, UNIT, 12)
GOOD = level(STRINGS,
             [layer(2, [entry(3, 11, RECORD), entry(4, 12, u32(NIL))]), layer(5, [entry(3, 13, b"")])],
             [(6, u32(STRING, 7)), (0, b"")])

SEEDS = {
    "empty": level([], [], []),
    "two_layers": GOOD,
    "other_version": level([], [], [], version=2),
    "string_count_beyond": u32(1, 1000) + b"a\0",
    "layer_count_beyond": u32(1) + table(["a"]) + u32(0x10000000),
    "unit_count_beyond": u32(1) + table(["a"]) + u32(1, 0, 1000),
    "name_beyond_table": level(["a"], [layer(1, [])], []),
    "type_beyond_table": level(["a"], [layer(0, [entry(9, 1, b"")])], []),
    "key_beyond_table": level(["a"], [], [(0xFFFFFFFF, b"")]),
    "data_past_end": level(["a"], [layer(0, [])], [])[:-4] + u32(1, 0, 1000),
    "value_reference_beyond": level(["a"], [], [(0, u32(STRING, 50))]),
    "value_cut": level(["a"], [], [(0, u32(TABLE, 5))]),
    "duplicate_keys": level(["a", "a"], [], [(0, u32(NIL)), (1, u32(NUMBER, 0))]),
    "cut_short": GOOD[:-3],
}


def main():
    OUT.mkdir(parents=True, exist_ok=True)
    for name, data in SEEDS.items():
        (OUT / name).write_bytes(data)


main()
