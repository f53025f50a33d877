#!/usr/bin/env python3
# Writes the ".abc" font fixtures of the font tests into this folder.
#   python3 tests/data/fonts/make_abc.py
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))


def write(name, data):
    with open(os.path.join(HERE, name), "wb") as f:
        f.write(data)


def version5(size, line_height, characters, glyphs, last=None):
    """characters: {code: glyph index}; glyphs: (left, top, right, bottom, pixel width, advance)."""
    last = max(characters) if last is None else last
    out = struct.pack("<Iffff", 5, size, 0.0, 0.0, line_height)
    out += struct.pack("<H", last)
    out += b"".join(struct.pack("<H", characters.get(c, 0)) for c in range(last + 1))
    out += struct.pack("<I", len(glyphs))
    for left, top, right, bottom, width, advance in glyphs:
        out += struct.pack("<ffffhhhh", left, top, right, bottom, 0, width, advance, 0)
    return out


def version4(size, width, height, first, glyphs):
    """glyphs: (left, top, right, bottom, advance)."""
    out = struct.pack("<IIIIIHHI", 4, size, width, height, 0, first, 0, len(glyphs))
    for left, top, right, bottom, advance in glyphs:
        out += struct.pack("<ffffHHH", left, top, right, bottom, 0, 0, advance)
    return out


# Four glyphs, each a quarter of the texture wide and stored 512 pixels wide
# (so the texture is 2048 wide), 16/4096 high at size 16 (so 4096 high), told
# apart by their advances 10 to 13. 'A' draws glyph 3, '*' glyph 2, '?' glyph 1.
mapped = [(0.25 * k, 0.0, 0.25 * k + 0.25, 16 / 4096, 512, 10 + k) for k in range(4)]
write("mapped.abc", version5(16.0, 20.0, {65: 3, 42: 2, 63: 1}, mapped))
# The same without a glyph for '?': missing characters draw the first glyph.
write("no_question_mark.abc", version5(16.0, 20.0, {65: 3, 42: 2}, mapped))
# A character naming a glyph past the table, and a table reaching 'z'.
write("index_past_glyphs.abc", version5(16.0, 20.0, {65: 3, 66: 9}, mapped, last=122))

# Version 4: 95 glyphs from ' ', on a 256 x 128 texture, each 0.1 wide and
# 0.125 high (25.6 and 16 pixels, truncated to 25 and 16), advance 300 (44
# in its low byte).
ascii_glyphs = [(0.5, 0.25, 0.6, 0.375, 300)] * 95
write("ascii.abc", version4(18, 256, 128, 32, ascii_glyphs))

# Files a font cannot use.
write("version7.abc", struct.pack("<I", 7) + bytes(40))
write("no_glyphs.abc", version5(16.0, 20.0, {65: 1}, []))
write("zero_widths.abc", version5(16.0, 20.0, {65: 1}, [(0.0, 0.0, 0.25, 0.1, 0, 10)]))
write("size0.abc", version5(0.0, 20.0, {65: 1}, mapped))
write("truncated.abc", version5(16.0, 20.0, {65: 3}, mapped)[:-30])
write("glyph_count_too_large.abc", version4(18, 256, 128, 32, ascii_glyphs)[:24] + struct.pack("<I", 0xFFFFFFFF))
