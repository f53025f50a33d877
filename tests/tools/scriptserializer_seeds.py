#!/usr/bin/python3
"""Writes the seed corpus of the serialized-value fuzz target,
tests/fuzz/corpus/scriptserializer/ (run once). Each input is a mode byte (low
two bits: no string table, 2-, 3- or 4-byte references), the string table in
its own form when there is one, then values. Good streams, and the faults a
save or a peer may carry: truncations, huge counts, deep nesting, bad string
references, unknown value ids.
"""
import pathlib
import struct

OUT = pathlib.Path(__file__).resolve().parent.parent / "fuzz" / "corpus" / "scriptserializer"

NIL, BOOLEAN, NUMBER, STRING = 0x852438D0, 0x84E2C64F, 0xB1BC248A, 0xB45CFFE0
TABLE, VALUE, OBJECT = 0xAAB9E1DE, 0x2063C160, 0xB8AF13EA
VECTOR3, ROTATION, POLAR, COLOR = 0x02B4DAB5, 0x80A63668, 0xE266CFD6, 0x9CF6D6B8
FUZZ_OBJECT = 0x0BEC7000  # the type the target reads as the value after its id


def u32(*values):
    return b"".join(struct.pack("<I", v) for v in values)


def f32(*values):
    return b"".join(struct.pack("<f", v) for v in values)


def nil():
    return u32(NIL)


def boolean(flag):
    return u32(BOOLEAN) + bytes([flag])


def number(value):
    return u32(NUMBER) + f32(value)


def string(text):
    return u32(STRING) + text.encode() + b"\0"


def reference(index, width):
    body = {2: struct.pack("<H", index), 3: bytes([index >> 16]) + struct.pack("<H", index & 0xFFFF),
            4: struct.pack("<I", index)}[width]
    return u32(STRING) + body


def table(*pairs, count=None):
    return u32(TABLE, len(pairs) if count is None else count) + b"".join(k + v for k, v in pairs)


def value(type_id, *floats):
    return u32(VALUE, type_id) + f32(*floats)


def string_table(width, *texts):
    return bytes([{2: 1, 3: 2, 4: 3}[width]]) + u32(len(texts)) + b"".join(t.encode() + b"\0" for t in texts)


def nested(levels):
    return table(*[]) if levels == 1 else table((number(1), nested(levels - 1)))


PLAIN = b"\0"
RICH = table(
    (string("name"), string("crate")),
    (number(1), boolean(1)),
    (number(2), boolean(0)),
    (string("at"), value(VECTOR3, 1, -2, 3.5)),
    (string("turn"), value(ROTATION, 0, 0, 0.7071, 0.7071)),
    (string("aim"), value(POLAR, 2, 0.5, 1)),
    (string("tint"), value(COLOR, 1, 0, 0, 0.5)),
    (string("inner"), table((string("list"), table((number(1), string("a")), (number(2), nil()))))),
)


def seeds():
    yield "true", PLAIN + boolean(1)
    yield "ab", PLAIN + string("ab")
    yield "one-pair", PLAIN + table((number(1), number(2)))
    yield "vector3", PLAIN + value(VECTOR3, 1, 2, 3)
    yield "rich", PLAIN + RICH
    yield "several", PLAIN + nil() + number(0.1) + string("") + table() + boolean(1)
    yield "object", PLAIN + u32(OBJECT, FUZZ_OBJECT) + table((string("x"), number(1)))
    yield "object-unread", PLAIN + u32(OBJECT, 0x12345678) + number(2)
    yield "unknown-tag", PLAIN + u32(0x01020304) + number(2)
    yield "nil-and-nan-keys", PLAIN + table((nil(), number(1)), (u32(NUMBER, 0x7FC00000), number(2)),
                                            (number(3), number(4)))
    yield "negative-count", PLAIN + u32(TABLE, 0xFFFFFFFF)
    for width in (2, 3, 4):
        texts = ("name", "crate", "list", "a")
        yield f"table{width}", string_table(width, *texts) + table(
            (reference(0, width), reference(1, width)),
            (reference(2, width), table((number(1), reference(3, width))))) + reference(1, width)
        yield f"bad-reference{width}", string_table(width, "only") + reference(7, width)
    yield "bad-reference-huge", string_table(4, "only") + u32(STRING, 0xFFFFFFFF)
    yield "huge-count", PLAIN + u32(TABLE, 0x7FFFFFFF)
    yield "count-beyond-bytes", PLAIN + u32(TABLE, 1000) + nil() * 4
    yield "huge-table-count", b"\3" + u32(0xFFFFFFFF) + b"a\0"
    yield "deep-200", PLAIN + nested(200)
    yield "deep-201", PLAIN + nested(201)
    yield "deep-objects", PLAIN + u32(OBJECT, FUZZ_OBJECT) * 300 + number(1)
    yield "unknown-value", PLAIN + u32(VALUE, 0xDEADBEEF) + f32(1, 2, 3)
    yield "value-cut", PLAIN + value(VECTOR3, 1, 2, 3)[:-5]
    yield "text-unterminated", PLAIN + u32(STRING) + b"abc"
    whole = PLAIN + RICH
    for cut in (1, 3, 5, 9, 20, 41, len(whole) // 2, len(whole) - 1):
        yield f"rich-cut{cut}", whole[:cut]


def main():
    OUT.mkdir(parents=True, exist_ok=True)
    for name, data in seeds():
        (OUT / f"{name}.bin").write_bytes(data)


if __name__ == "__main__":
    main()
