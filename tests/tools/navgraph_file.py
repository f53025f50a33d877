#!/usr/bin/python3
"""Navigation graph save files with struct alone, independently of the
server's own writer.

  navgraph_file.py VERSION PATH     writes the sample graph as version 1, 2 or 3
                                    and prints "FIELD OFFSET" for the start of
                                    every field, then "end SIZE"
  navgraph_file.py seeds DIR        writes the seed corpus of the fuzz target

The format, little-endian without padding: version (int32); node count n
(int32); per node its type (uint8), link count (int8), position (3 floats)
and per link the target (int32) and flag byte; index count m (int32) and m
entries of position and node index; the grid block (version, min, max,
columns, rows, cell count, per cell its item count and items of position and
value); bounds (6 floats); slot mask (2 uint32); slam slot mask (2 uint32,
not in version 1); ray type (version 3: text and zero byte; older: 2 uint32);
slam up and down, autolink radius and alignment (4 floats); ray heights
(version 1: three floats of which the third is the low height; later: low,
high (floats), count (int32)); sphere radius (float); walk step up, maximum
drop and step length (3 floats).

The sample graph: a manual node at (0, 0, 0), a static node at (100, 0, 0)
and a dynamic corner at (50, 50, 0), all three linked; the static node's link
back to the manual one carries the obstacle mark and the temporary mark
(0x6), the manual node's link to it the one-way mark (0x1).
"""
import pathlib
import struct
import sys

MANUAL, STATIC, DYNAMIC = 1, 2, 3

NODES = [
    (MANUAL, (0.0, 0.0, 0.0), [(1, 0x1), (2, 0x0)]),
    (STATIC, (100.0, 0.0, 0.0), [(0, 0x6), (2, 0x4)]),
    (DYNAMIC, (50.0, 50.0, 0.0), [(0, 0x4), (1, 0x4)]),
]
GRID_MIN = (0.0, 0.0, 0.0)
GRID_MAX = (100.0, 50.0, 0.0)
SLOT_MASK = (0x5, 0x80000000)
SLAM_SLOT_MASK = (0x3, 0x1)
RAY_TYPE_WORDS = (0x1, 0x0)
RAY_TYPE_TEXT = b"body"
SLAM_AND_AUTOLINK = (10.0, 20.0, 500.0, 0.5)
OLD_RAY_HEIGHTS = (1.0, 2.0, 33.0)
RAY_HEIGHTS = (40.0, 150.0)
RAY_COUNT = 7
SPHERE_RADIUS = 12.0
WALK = (31.0, 99.0, 21.0)


class Packer:
    def __init__(self):
        self.data = bytearray()
        self.fields = []

    def field(self, name):
        self.fields.append((name, len(self.data)))

    def put(self, form, *values):
        self.data += struct.pack("<" + form, *values)


def sample(version):
    p = Packer()
    p.field("version")
    p.put("i", version)
    p.field("node_count")
    p.put("i", len(NODES))
    for i, (kind, position, links) in enumerate(NODES):
        p.field("node%d_type" % i)
        p.put("B", kind)
        p.field("node%d_link_count" % i)
        p.put("b", len(links))
        p.field("node%d_position" % i)
        p.put("3f", *position)
        for k, (target, flags) in enumerate(links):
            p.field("node%d_link%d_target" % (i, k))
            p.put("i", target)
            p.field("node%d_link%d_flags" % (i, k))
            p.put("B", flags)
    p.field("index_count")
    p.put("i", len(NODES))
    for k, i in enumerate(sorted(range(len(NODES)), key=lambda i: NODES[i][1])):
        p.field("index%d_position" % k)
        p.put("3f", *NODES[i][1])
        p.field("index%d_node" % k)
        p.put("i", i)
    p.field("grid_version")
    p.put("i", 1)
    p.field("grid_bounds")
    p.put("3f", *GRID_MIN)
    p.put("3f", *GRID_MAX)
    p.field("grid_columns")
    p.put("i", 1)
    p.field("grid_rows")
    p.put("i", 1)
    p.field("grid_cell_count")
    p.put("i", 1)
    p.field("grid_item_count")
    p.put("i", len(NODES))
    for i, (_, position, _) in enumerate(NODES):
        p.field("grid_item%d" % i)
        p.put("3f", *position)
        p.put("i", i)
    p.field("bounds")
    p.put("3f", *GRID_MIN)
    p.put("3f", *GRID_MAX)
    p.field("slot_mask")
    p.put("2I", *SLOT_MASK)
    if version >= 2:
        p.field("slam_slot_mask")
        p.put("2I", *SLAM_SLOT_MASK)
    p.field("ray_type")
    if version == 3:
        p.data += RAY_TYPE_TEXT + b"\0"
    else:
        p.put("2I", *RAY_TYPE_WORDS)
    p.field("slam_and_autolink")
    p.put("4f", *SLAM_AND_AUTOLINK)
    p.field("ray_heights")
    if version == 1:
        p.put("3f", *OLD_RAY_HEIGHTS)
    else:
        p.put("2f", *RAY_HEIGHTS)
        p.put("i", RAY_COUNT)
    p.field("sphere_radius")
    p.put("f", SPHERE_RADIUS)
    p.field("walk")
    p.put("3f", *WALK)
    return p


def main():
    if len(sys.argv) == 3 and sys.argv[1] in ("1", "2", "3"):
        p = sample(int(sys.argv[1]))
        pathlib.Path(sys.argv[2]).write_bytes(bytes(p.data))
        for name, offset in p.fields:
            print(name, offset)
        print("end", len(p.data))
    elif len(sys.argv) == 3 and sys.argv[1] == "seeds":
        folder = pathlib.Path(sys.argv[2])
        folder.mkdir(parents=True, exist_ok=True)
        for version in (1, 2, 3):
            data = bytes(sample(version).data)
            (folder / ("version%d" % version)).write_bytes(data)
        v3 = sample(3)
        offsets = dict(v3.fields)
        data = bytearray(v3.data)
        data[offsets["node0_link_count"]] = 25
        (folder / "link-count-25").write_bytes(bytes(data))
        (folder / "truncated-grid").write_bytes(bytes(v3.data[: offsets["grid_item_count"] + 2]))
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main()
