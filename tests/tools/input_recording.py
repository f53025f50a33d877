#!/usr/bin/python3
"""Input recordings with struct alone: writes playback files and reads
recorded ones back, independently of the server's own code.

  input_recording.py jump PATH          one controller whose button 0 is pressed at t = 0.1
  input_recording.py truncated PATH     the same, cut after its first 30 bytes
  input_recording.py far-button PATH    the same with an entry for button 999
  input_recording.py read PATH          prints the file, one fact a line
  input_recording.py seeds              writes the seed corpus of the fuzz target

The format, little-endian without padding: controller count (int32), the
type texts with their zero bytes; frames of a time stamp (float), per
controller the axis entries (int32 index, value and previous value, six
floats) up to -1, the button entries (int32 index; value, previous value
(floats), report edges (byte), threshold (float), down, previous down,
pressed, released (bytes)) up to -1, then the unit's position (3 floats),
rotation (4) and the extension's vector (3); the time stamp -1.0 ends it.

"read" prints:
  controllers N
  type TEXT
  frame TIME
  block C AXES BUTTONS               the entries of controller C in this frame
  axis C I VX VY VZ PX PY PZ
  button C I VALUE PREVIOUS EDGES THRESHOLD DOWN PREVIOUS_DOWN PRESSED RELEASED
  pose X Y Z QX QY QZ QW
  vector X Y Z
  end
A file that ends before its end marker, or has bytes after it, ends the
output with exit code 1.
"""
import math
import pathlib
import struct
import sys

END = -1.0
TERMINATOR = -1
IDENTITY = (0.0, 0.0, 0.0, 1.0)


def button(index, value, previous, down, previous_down, pressed, released=0, threshold=0.7):
    return struct.pack("<iffBfBBBB", index, value, previous, 1, threshold, down, previous_down, pressed, released)


def axis(index, value, previous):
    return struct.pack("<i6f", index, *value, *previous)


def frame(time, blocks, position=(0.0, 0.0, 0.0), rotation=IDENTITY, vector=(0.0, 0.0, 0.0)):
    """blocks: per controller, a pair of axis entries and button entries."""
    out = struct.pack("<f", time)
    for axes, buttons in blocks:
        out += b"".join(axes) + struct.pack("<i", TERMINATOR) + b"".join(buttons) + struct.pack("<i", TERMINATOR)
    return out + struct.pack("<3f4f3f", *position, *rotation, *vector)


def header(types):
    return struct.pack("<i", len(types)) + b"".join(t.encode() + b"\0" for t in types)


def quarter_turn_about_z():
    half = math.pi / 4
    return (0.0, 0.0, math.sin(half), math.cos(half))


def jump(far_button=False):
    """Button 0 goes down with its pressed flag at t = 0.1 and is held; the
    entry at 0.2 clears the flag. Each frame puts the unit somewhere else
    and hands the extension another vector."""
    press = button(999 if far_button else 0, 1.0, 0.0, 1, 0, 1)
    frames = [
        frame(0.0, [([], [button(0, 0.0, 0.0, 0, 0, 0)])], (10.0, 20.0, 30.0), IDENTITY, (1.0, 0.0, 0.0)),
        frame(0.1, [([], [press])], (11.0, 20.0, 30.0), IDENTITY, (2.0, 0.0, 0.0)),
        frame(0.2, [([], [button(0, 1.0, 1.0, 1, 1, 0)])], (12.0, 20.0, 30.0), IDENTITY, (3.0, 0.0, 0.0)),
        frame(0.3, [([], [])], (13.0, 21.0, 31.0), quarter_turn_about_z(), (4.0, 5.0, 6.0)),
    ]
    return header(["virtual"]) + b"".join(frames) + struct.pack("<f", END)


class Damaged(Exception):
    pass


class Reader:
    def __init__(self, data):
        self.data, self.at = data, 0

    def take(self, fmt):
        size = struct.calcsize("<" + fmt)
        if self.at + size > len(self.data):
            raise Damaged("it ends before its end marker")
        values = struct.unpack_from("<" + fmt, self.data, self.at)
        self.at += size
        return values if len(values) > 1 else values[0]

    def text(self):
        end = self.data.find(b"\0", self.at)
        if end < 0:
            raise Damaged("a type text without its zero byte")
        text = self.data[self.at:end].decode("latin-1")
        self.at = end + 1
        return text


def number(v):
    return "%g" % v


def read(data, out):
    r = Reader(data)
    count = r.take("i")
    out.append("controllers %d" % count)
    for _ in range(count):
        out.append("type " + r.text())
    while True:
        time = r.take("f")
        if time == END:
            break
        out.append("frame " + number(time))
        for c in range(count):
            entries = []
            axes = buttons = 0
            while (index := r.take("i")) != TERMINATOR:
                axes += 1
                entries.append("axis %d %d " % (c, index) + " ".join(map(number, r.take("6f"))))
            while (index := r.take("i")) != TERMINATOR:
                buttons += 1
                value, previous, edges, threshold, *flags = r.take("ffBfBBBB")
                entries.append("button %d %d %s %s %d %s %s" % (c, index, number(value), number(previous), edges,
                                                                number(threshold), " ".join(map(str, flags))))
            out.append("block %d %d %d" % (c, axes, buttons))
            out.extend(entries)
        out.append("pose " + " ".join(map(number, r.take("7f"))))
        out.append("vector " + " ".join(map(number, r.take("3f"))))
    if r.at != len(data):
        raise Damaged("%d bytes after the end marker" % (len(data) - r.at))
    out.append("end")


# The fuzz target's input: one byte of the controllers it plays into (their
# count in the low two bits), one of their shape (buttons in the low
# nibble, axes in the high one), then the file.
def fuzz_input(controllers, buttons, axes, file):
    return bytes([controllers, buttons | axes << 4]) + file


def seeds():
    corpus = pathlib.Path(__file__).resolve().parent.parent / "fuzz" / "corpus" / "inputrecording"
    corpus.mkdir(parents=True, exist_ok=True)
    two = header(["virtual", "virtual"]) + frame(
        0.0,
        [([axis(0, (0.5, -1.0, 0.0), (0.0, 0.0, 0.0))], [button(0, 1.0, 0.0, 1, 0, 1), button(1, 0.2, 0.0, 0, 0, 0)]),
         ([], [button(1, 0.9, 0.0, 1, 0, 1)])]) + frame(
        0.05, [([], []), ([axis(0, (0.0, 0.0, 1.0), (0.0, 0.0, 0.0))], [])]) + frame(
        0.05, [([], [button(0, 0.0, 1.0, 0, 1, 0, 1)]), ([], [])]) + struct.pack("<f", END)
    files = {
        "jump": fuzz_input(1, 1, 0, jump()),
        "two_controllers": fuzz_input(2, 2, 1, two),
        "far_button": fuzz_input(1, 1, 0, jump(far_button=True)),
        "truncated": fuzz_input(1, 1, 0, jump()[:30]),
        "count_mismatch": fuzz_input(3, 1, 0, jump()),
        "other_type": fuzz_input(1, 1, 0, header(["hand"]) + frame(0.0, [([], [])]) + struct.pack("<f", END)),
        "long_type": fuzz_input(1, 1, 0, header(["v" * 300])),
        "many_controllers": fuzz_input(1, 1, 0, struct.pack("<i", 1000)),
        "late_frame": fuzz_input(1, 1, 0, header(["virtual"]) + frame(0.0, [([], [])]) + frame(1e30, [([], [])])
                                 + struct.pack("<f", END)),
    }
    for name, data in files.items():
        (corpus / name).write_bytes(data)


def main():
    command = sys.argv[1] if len(sys.argv) > 1 else ""
    if command == "seeds":
        seeds()
        return 0
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    path = pathlib.Path(sys.argv[2])
    if command == "jump":
        path.write_bytes(jump())
    elif command == "truncated":
        path.write_bytes(jump()[:30])
    elif command == "far-button":
        path.write_bytes(jump(far_button=True))
    elif command == "read":
        out = []
        try:
            read(path.read_bytes(), out)
        except Damaged as damage:
            print("\n".join(out + ["damaged: " + str(damage)]))
            return 1
        print("\n".join(out))
    else:
        sys.exit(__doc__)
    return 0


if __name__ == "__main__":
    sys.exit(main())
