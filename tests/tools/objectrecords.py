"""The little-endian pieces of persistent-object files that the fixture and
seed writers share: words, floats, zero-ended texts and records."""
import struct


def u32(*values):
    return b"".join(struct.pack("<I", v) for v in values)


def f32(*values):
    return b"".join(struct.pack("<f", v) for v in values)


def text(value):
    return value.encode() + b"\0"


def record(type_id, reference_id, body, declared=None):
    """A record whose size word is the body's, or the declared one."""
    return u32(type_id, reference_id, len(body) if declared is None else declared) + body
