#!/usr/bin/python3
"""The bit-pattern square root of the mass units' distance bands, computed
in numpy on float32 bit patterns (needs Debian's python3-numpy).

Prints the FNV-1a hash (64 bits) of the results' bit patterns for the
COUNT inputs 1 + i * 2139 (i = 0 .. COUNT - 1), positive finite floats of
every magnitude, about half of them below 1.0; the hash is pasted into
massunit_test.cpp. Run: sqrt_approx_reference.py 1000000
"""
import sys

import numpy as np

count = int(sys.argv[1])
inputs = (np.arange(count, dtype=np.uint64) * 2139 + 1).astype(np.uint32).view(np.float32)
bits = inputs.view(np.uint32)
results = (((bits - np.uint32(0x3F800000)) >> np.uint32(1)) + np.uint32(0x3F800000)).view(np.float32)

h = 0xCBF29CE484222325
for word in results.view(np.uint32).tolist():
    for shift in (0, 8, 16, 24):
        h ^= (word >> shift) & 0xFF
        h = (h * 0x100000001B3) & 0xFFFFFFFFFFFFFFFF
print("0x%016XULL" % h)
