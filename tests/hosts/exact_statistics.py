#!/usr/bin/env python3
"""Exact statistics of packed samples, with Python's fractions, for the tests.

Usage: exact_statistics.py TYPE FILE, where TYPE is u8, s8, u16, s16, u32, s32,
f32 or f64 and FILE holds the samples packed in the machine's byte order.
Prints one line: count, NaN count, minimum, maximum, mean and population
standard deviation of the samples that are not NaN, each float as repr gives
it ("inf", "-inf", "nan" for values that are not finite numbers).
"""
import math
import struct
import sys
from fractions import Fraction

CODES = {"u8": "B", "s8": "b", "u16": "H", "s16": "h", "u32": "I", "s32": "i",
         "f32": "f", "f64": "d"}


def exact_statistics(values):
    numbers = [v for v in values if not math.isnan(v)]
    nans = len(values) - len(numbers)
    if not numbers:
        return len(numbers), nans, math.nan, math.nan, math.nan, math.nan
    positive = any(v == math.inf for v in numbers)
    negative = any(v == -math.inf for v in numbers)
    if positive or negative:
        # Arithmetic's answer: +Inf and -Inf together sum to NaN.
        mean = math.nan if positive and negative else (math.inf if positive else -math.inf)
        return len(numbers), nans, min(numbers), max(numbers), mean, math.nan
    # Every float is an integer over a power of 2: over their largest
    # denominator they are integers, whose sums Python keeps exact.
    ratios = [v.as_integer_ratio() if isinstance(v, float) else (v, 1) for v in numbers]
    denominator = max(d for _, d in ratios)
    scaled = [n * (denominator // d) for n, d in ratios]
    count = len(scaled)
    total = sum(scaled)
    squares = sum(v * v for v in scaled)
    mean = Fraction(total, count * denominator)
    variance = Fraction(count * squares - total * total, count * count * denominator * denominator)
    # The square root of the exact variance, to well past double precision.
    scale = 2 ** 200
    root = Fraction(math.isqrt(variance.numerator * scale * scale // variance.denominator), scale)
    return count, nans, min(numbers), max(numbers), float(mean), float(root)

def main():
    kind, path = sys.argv[1], sys.argv[2]
    code = CODES[kind]
    with open(path, "rb") as f:
        data = f.read()
    values = [v for (v,) in struct.iter_unpack("=" + code, data)]
    print(" ".join(repr(v) if isinstance(v, float) else str(v)
                   for v in exact_statistics(values)))


if __name__ == "__main__":
    main()
