#!/usr/bin/python3
"""Reads a level file with struct alone and prints it, one fact a line:

  version V
  string I TEXT
  layer NAME UNITS
  entry TYPE EDITOR_ID X Y Z QX QY QZ QW DATA_LENGTH VALUE
  data KEY LENGTH VALUE

Names are printed through their references; a value is printed as the
serializer wrote it (strings as s<index>=text, units as unit<id>). A
reference beyond the table, or bytes left over, ends it with exit code 1.
"""
import struct
import sys

NIL, BOOLEAN, NUMBER, STRING = 0x852438D0, 0x84E2C64F, 0xB1BC248A, 0xB45CFFE0
TABLE, VALUE, OBJECT = 0xAAB9E1DE, 0x2063C160, 0xB8AF13EA
VECTOR3, UNIT = 0x02B4DAB5, 0x1B630B6F


class Reader:
    def __init__(self, data):
        self.data, self.at = data, 0

    def take(self, fmt):
        values = struct.unpack_from("<" + fmt, self.data, self.at)
        self.at += struct.calcsize("<" + fmt)
        return values if len(values) > 1 else values[0]

    def bytes(self):
        length = self.take("I")
        if self.at + length > len(self.data):
            sys.exit("a length past the end")
        self.at += length
        return self.data[self.at - length:self.at]

    def text(self):
        end = self.data.index(b"\0", self.at)
        text = self.data[self.at:end].decode()
        self.at = end + 1
        return text


def ref(strings, index):
    if index >= len(strings):
        sys.exit("reference %d beyond %d strings" % (index, len(strings)))
    return strings[index]


def value(r, strings):
    tag = r.take("I")
    if tag == NIL:
        return "nil"
    if tag == BOOLEAN:
        return "true" if r.take("B") else "false"
    if tag == NUMBER:
        return "%g" % r.take("f")
    if tag == STRING:
        index = r.take("I")
        return "s%d=%s" % (index, ref(strings, index))
    if tag == TABLE:
        pairs = [value(r, strings) + ":" + value(r, strings) for _ in range(r.take("I"))]
        return "{" + ",".join(sorted(pairs)) + "}"
    if tag == VALUE and r.take("I") == VECTOR3:
        return "v(%g,%g,%g)" % r.take("3f")
    if tag == OBJECT and r.take("I") == UNIT:
        return "unit%d" % r.take("i")
    sys.exit("a value this reader does not know")


def blob(data, strings):
    if not data:
        return "-"
    r = Reader(data)
    shown = value(r, strings)
    if r.at != len(data):
        sys.exit("bytes after a value")
    return shown


def main(path):
    r = Reader(open(path, "rb").read())
    print("version", r.take("I"))
    strings = [r.text() for _ in range(r.take("I"))]
    for i, text in enumerate(strings):
        print("string", i, text)
    for _ in range(r.take("I")):
        name, count = ref(strings, r.take("I")), r.take("I")
        print("layer", name, count)
        for _ in range(count):
            kind, editor_id = ref(strings, r.take("I")), r.take("i")
            pose = " ".join("%g" % v for v in r.take("7f"))
            data = r.bytes()
            print("entry", kind, editor_id, pose, len(data), blob(data, strings))
    for _ in range(r.take("I")):
        key = ref(strings, r.take("I"))
        data = r.bytes()
        print("data", key, len(data), blob(data, strings))
    if r.at != len(r.data):
        sys.exit("bytes after the data")


main(sys.argv[1])
