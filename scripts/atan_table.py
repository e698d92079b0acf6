#!/usr/bin/env python3
"""Prints the table of atan(k / 64), k = 0 .. 64, that lib/angles.cpp holds.

Each value is computed to 75 digits in decimal arithmetic and written as two
doubles, high + low: high is the double nearest the value and low the double
nearest what remains.
"""
from decimal import Decimal, getcontext
from fractions import Fraction

getcontext().prec = 80


def atan(x):
    # atan(x) = 2 atan(x / (1 + sqrt(1 + x^2))), three times, then the series.
    x = Decimal(x)
    factor = 1
    for _ in range(3):
        x = x / (1 + (1 + x * x).sqrt())
        factor *= 2
    total, power, k, square = Decimal(0), x, 0, x * x
    while True:
        term = power / (2 * k + 1)
        if abs(term) < Decimal(10) ** -75:
            break
        total += -term if k % 2 else term
        power *= square
        k += 1
    return total * factor


def main():
    high, low = [], []
    for k in range(65):
        value = Fraction(atan(Decimal(k) / 64))
        h = float(value)   # the nearest double
        high.append(h.hex())
        low.append(float(value - Fraction(h)).hex())
    for name, values in (("kAtanHigh", high), ("kAtanLow", low)):
        print("alignas(64) constexpr double %s[kAtanEntries] = {" % name)
        for i in range(0, len(values), 4):
            print("    " + ", ".join(values[i:i + 4]) + ",")
        print("};")


if __name__ == "__main__":
    main()
