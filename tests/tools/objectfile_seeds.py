#!/usr/bin/python3
"""Writes the seed corpus of the object-file fuzz target, tests/fuzz/corpus/objectfile/
(run once). The classes are those the target registers: the test node (name,
target, channel, child list), the constant float channel and the linear float
and Vector3 channels.
"""
import pathlib

from objectrecords import f32, record, text, u32

OUT = pathlib.Path(__file__).resolve().parent.parent / "fuzz" / "corpus" / "objectfile"

NODE = 0x7E57AB01
CONST_FLOAT = 0x2060697E
LINEAR_FLOAT = 0x76BF5B66
LINEAR_VECTOR3 = 0x26A5128C
UNKNOWN = 0x0BADF00D


def node(name, target, channel, children=()):
    return text(name) + u32(target, channel, len(children), *children)


def const_float(name, value):
    return text(name) + f32(value)


def keys(name, flags, start, end, pairs):
    body = text(name) + u32(flags) + f32(start, end) + u32(len(pairs))
    for time, value in pairs:
        body += f32(time, *value)
    return body


def file(records, marker=False, count=None):
    head = u32(0xFFFFFFFF, 0x00010002) if marker else b""
    return head + u32(len(records) if count is None else count) + b"".join(records)


def seeds():
    disguised = record(CONST_FLOAT, 77, const_float("x", 1))
    scene = [
        record(NODE, 10, node("arm", 10, 20, [30])),
        record(UNKNOWN, 40, disguised),
        record(CONST_FLOAT, 20, const_float("speed", 2.5)),
        record(NODE, 30, node("hand", 10, 20) + b"tail"),
    ]
    yield "scene", file(scene)
    yield "scene_with_marker", file(scene, marker=True)
    yield "empty", file([])
    yield "negative_count", file([], count=0x80000000)
    yield "channels", file([
        record(LINEAR_FLOAT, 1, keys("fade", 2, 0, 4, [(0, (0,)), (2, (1,)), (4, (0,))])),
        record(LINEAR_VECTOR3, 2, keys("path", 0, 1, 3, [(1, (0, 0, 0)), (3, (10, -20, 4))])),
        record(NODE, 3, node("mover", 0, 1)),
    ])
    yield "ring", file([
        record(NODE, 1, node("a", 2, 0, [2, 3])),
        record(NODE, 2, node("b", 3, 0)),
        record(NODE, 3, node("c", 1, 0, [1])),
    ])
    yield "shared_target", file([
        record(NODE, 1, node("root", 0, 4, [2, 3])),
        record(NODE, 2, node("left", 5, 4)),
        record(NODE, 3, node("right", 5, 4)),
        record(CONST_FLOAT, 4, const_float("channel", 1)),
        record(NODE, 5, node("target", 0, 0)),
    ])
    yield "unresolved", file([record(NODE, 1, node("n", 99, 0))])
    yield "wrong_class", file([record(NODE, 1, node("n", 0, 2)), record(NODE, 2, node("m", 0, 0))])
    yield "same_id_twice", file([record(CONST_FLOAT, 5, const_float("a", 1))] * 2)
    yield "hostile_count", file([record(CONST_FLOAT, 1, const_float("c", 1))], count=0x7FFFFFFF)
    yield "body_past_end", file([record(CONST_FLOAT, 1, const_float("c", 1), declared=1000)])
    yield "short_body", file([record(CONST_FLOAT, 1, const_float("c", 1), declared=3)])
    yield "hostile_child_count", file([record(NODE, 1, text("n") + u32(0, 0, 0x40000000))])


def main():
    OUT.mkdir(parents=True, exist_ok=True)
    for name, data in seeds():
        (OUT / name).write_bytes(data)


main()
