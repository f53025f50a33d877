#!/usr/bin/python3
"""Writes the image fixtures of tests/data/image/ and the seed corpora of the
Targa and DDS fuzz targets (run once; needs ImageMagick and nvidia-texture-tools,
Debian packages imagemagick and libnvtt-bin).

Every file is made by ImageMagick's convert or by nvcompress, and next to it
lies X.rgba: the decoding of ImageMagick (Targa) or nvdecompress (DDS), as
8-bit R, G, B, A from the top row down. The copies "*_mirrored.tga" differ
from their originals only in the right-to-left bit of the descriptor; their
.rgba is ImageMagick's decoding with -auto-orient, which honours that bit.
"""
import pathlib
import shutil
import subprocess
import tempfile

ROOT = pathlib.Path(__file__).resolve().parent.parent
OUT = ROOT / "data" / "image"
CORPUS = ROOT / "fuzz" / "corpus"
CONVERT = "/usr/bin/convert"


def run(*argv):
    subprocess.run(argv, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def pam(path, width, height, pixel):
    """An RGBA picture from a function of (x, y), as ImageMagick reads it."""
    header = f"P7\nWIDTH {width}\nHEIGHT {height}\nDEPTH 4\nMAXVAL 255\nTUPLTYPE RGB_ALPHA\nENDHDR\n"
    body = bytes(v for y in range(height) for x in range(width) for v in pixel(x, y))
    path.write_bytes(header.encode() + body)


def decoded(source, target, auto_orient=True):
    run(CONVERT, str(source), *(["-auto-orient"] if auto_orient else []), "-depth", "8", f"rgba:{target}")


def targa(work):
    picture = work / "picture.pam"
    # Every pixel differs from its neighbours in each channel, so that a row
    # or column in the wrong place shows.
    pam(picture, 7, 5, lambda x, y: (30 * x + 10, 50 * y + 3, (17 * x + 29 * y) % 256, 255 - 20 * x - 9 * y))
    kinds = {
        "true24": ["-alpha", "off", "-type", "TrueColor"],
        "true32": ["-type", "TrueColorAlpha"],
        "grey": ["-alpha", "off", "-colorspace", "Gray", "-type", "Grayscale"],
        "palette": ["-alpha", "off", "-type", "Palette"],
    }
    for kind, options in kinds.items():
        for origin, orient in (("bottom", "BottomLeft"), ("top", "TopLeft")):
            name = OUT / f"{kind}_{origin}.tga"
            run(CONVERT, str(picture), *options, "-orient", orient, str(name))
            decoded(name, name.with_suffix(".rgba"))
            mirrored = OUT / f"{kind}_{origin}_mirrored.tga"
            data = bytearray(name.read_bytes())
            data[17] |= 0x10
            mirrored.write_bytes(data)
            decoded(mirrored, mirrored.with_suffix(".rgba"))
    run(CONVERT, str(picture), "-type", "TrueColorAlpha", "-compress", "RLE", str(OUT / "rle.tga"))


def dds(work):
    opaque = work / "opaque.png"
    translucent = work / "translucent.png"
    # 10 x 6: the right and bottom blocks reach past the edges.
    pam(work / "opaque.pam", 10, 6, lambda x, y: (25 * x, 40 * y + 5, 255 - 12 * x - 20 * y, 255))
    pam(work / "translucent.pam", 10, 6, lambda x, y: (25 * x, 40 * y + 5, 90 + 8 * x, 255 - 25 * x - 6 * y))
    run(CONVERT, str(work / "opaque.pam"), str(opaque))
    run(CONVERT, str(work / "translucent.pam"), str(translucent))
    made = [("dxt1", "-bc1", opaque, []), ("dxt3", "-bc2", translucent, ["-alpha"]),
            ("dxt5", "-bc3", translucent, ["-alpha"]), ("argb", "-rgb", translucent, ["-alpha"])]
    for name, codec, source, options in made:
        target = OUT / f"{name}.dds"
        run("nvcompress", *options, codec, "-nomips", str(source), str(target))
        run("nvdecompress", str(target))
        shown = target.with_suffix(".tga")
        decoded(shown, target.with_suffix(".rgba"))
        shown.unlink()
    # A cube map of one colour per face, 4 x 4 with its 2 x 2 and 1 x 1 levels.
    faces = []
    for face in range(6):
        path = work / f"face{face}.png"
        run(CONVERT, "-size", "4x4", f"xc:rgb({40 * face},{255 - 40 * face},{20 * face + 8})", str(path))
        faces.append(str(path))
    subprocess.run(["nvassemble", "-cube", *faces], check=True, cwd=work, stdout=subprocess.DEVNULL)
    run("nvcompress", "-bc1", str(work / "output.dds"), str(OUT / "cube_dxt1.dds"))


def corpus():
    for target, pattern in (("targa", "*.tga"), ("dds", "*.dds")):
        folder = CORPUS / target
        folder.mkdir(parents=True, exist_ok=True)
        for path in sorted(OUT.glob(pattern)):
            shutil.copy(path, folder / path.name)


def main():
    OUT.mkdir(parents=True, exist_ok=True)
    with tempfile.TemporaryDirectory() as work:
        targa(pathlib.Path(work))
        dds(pathlib.Path(work))
    corpus()


if __name__ == "__main__":
    main()
