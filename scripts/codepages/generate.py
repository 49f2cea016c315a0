#!/usr/bin/env python3
"""Makes platform/winsim/codePageData.cpp from what Wine's conversions answer.

    scripts/codepages/generate.py [--dumps DIR]

Builds cpdump.exe (MinGW-w64), runs it under Wine (64-bit, a temporary
prefix) for every code page the simulated machine knows, checks that the
machine's model of a code page (below) gives back every one of Wine's
answers, and writes the tables. With --dumps, the dumps already in DIR
(cpNNNN.txt, as cpdump prints them) are used and nothing is run.

The model, as text.cpp reads the tables:
  - every single byte has a unit; a lead byte alone stands for the code
    page's default unit; a lead byte followed by NUL is that default unit,
    then the NUL; a lead byte with any other trail byte is one unit;
  - the ANSI form of a unit is the first code (single bytes first, then the
    pairs in order; lead bytes alone and pairs with a NUL trail left out)
    whose unit it is, unless an exception says otherwise: another code (a
    best fit, or a preferred one of several) or none ('?', the default
    flagged as used).
Both streams are varints of five bits a character (URL-safe base64
letters, a sixth bit for "more"): the units as runs (the next unit, the
same unit again, or one unit as a zigzag step from the next), and the
exceptions as (unit step, code + 1 or 0 for none).
"""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile

CODE_PAGES = [1250, 1251, 1252, 1253, 1254, 932, 936, 949, 950]
HERE = os.path.dirname(os.path.abspath(__file__))
TOP = os.path.dirname(os.path.dirname(HERE))
OUTPUT = os.path.join(TOP, "platform", "winsim", "codePageData.cpp")
ALPHABET = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"


def run_dumps(folder):
    exe = os.path.join(folder, "cpdump.exe")
    subprocess.check_call(["x86_64-w64-mingw32-gcc", "-O2", "-Wall", "-o", exe,
                           os.path.join(HERE, "cpdump.c")])
    env = dict(os.environ, WINEPREFIX=os.path.join(folder, "prefix"), WINEDEBUG="-all",
               WINEDLLOVERRIDES="mscoree,mshtml=", LC_ALL="C.UTF-8")
    env.pop("DISPLAY", None)
    wine = shutil.which("wine64") or "/usr/lib/wine/wine64"
    try:
        for cp in CODE_PAGES:
            with open(os.path.join(folder, "cp%d.txt" % cp), "w") as out:
                subprocess.check_call(["timeout", "300", wine, exe, str(cp)], stdout=out,
                                      stdin=subprocess.DEVNULL, env=env)
    finally:
        server = shutil.which("wineserver") or "/usr/lib/wine/wineserver64"
        subprocess.call([server, "-k"], env=env)


def read_dump(path):
    info = None
    multi = {}
    wide = {}
    with open(path) as f:
        for line in f:
            parts = line.split()
            if parts[0] == "info":
                info = (int(parts[1]), int(parts[2], 16), [int(x, 16) for x in parts[4:]])
            elif parts[0] == "mb":
                multi[bytes.fromhex(parts[1])] = (None if parts[2] == "-" else
                                                  [int(x, 16) for x in parts[2:]])
            elif parts[0] == "wc":
                wide[int(parts[1], 16)] = (None if parts[2] == "-" else bytes.fromhex(parts[2]),
                                           parts[3] == "1")
    return info, multi, wide


class Model:
    """A code page as text.cpp holds it, and its answers."""

    def __init__(self, cp, info, multi, wide):
        self.cp = cp
        self.max_char_size, self.default_char, ranges = info
        self.leads = [b for b in range(256)
                      if any(lo <= b <= hi and lo != 0 for lo, hi in zip(ranges[0::2], ranges[1::2]))]
        self.single = [multi[bytes([b])][0] for b in range(256)]
        for b in range(256):
            assert len(multi[bytes([b])]) == 1, (cp, b)
        self.default_unit = self.single[self.leads[0]] if self.leads else None
        self.pairs = {}
        for lead in self.leads:
            assert self.single[lead] == self.default_unit, (cp, lead)
            assert multi[bytes([lead, 0])] == [self.default_unit, 0], (cp, lead)
            for trail in range(1, 256):
                units = multi[bytes([lead, trail])]
                assert units is not None and len(units) == 1, (cp, lead, trail, units)
                self.pairs[(lead, trail)] = units[0]
        # The derived reverse: the first code of each unit.
        derived = {}
        for b in range(256):
            if b not in self.leads:
                derived.setdefault(self.single[b], b)
        for lead in self.leads:
            for trail in range(1, 256):
                derived.setdefault(self.pairs[(lead, trail)], lead << 8 | trail)
        self.exceptions = []
        for unit in range(0x10000):
            out, used = wide[unit]
            assert out is not None and len(out) in (1, 2), (cp, unit, out)
            if used:
                assert out == bytes([self.default_char]), (cp, unit, out)
                code = None
            else:
                code = out[0] if len(out) == 1 else out[0] << 8 | out[1]
            if derived.get(unit) != code:
                self.exceptions.append((unit, code))

    def stream(self):
        values = list(self.single)
        for lead in self.leads:
            values.append(self.default_unit)
            values.extend(self.pairs[(lead, t)] for t in range(1, 256))
        return values


def varint(n, out):
    while True:
        low = n & 0x1F
        n >>= 5
        out.append(ALPHABET[low | (0x20 if n else 0)])
        if not n:
            return


def encode_units(values):
    out = []
    prev = -1
    i = 0
    while i < len(values):
        v = values[i]
        if v == prev + 1:
            n = 1
            while i + n < len(values) and values[i + n] == v + n:
                n += 1
            varint(n << 2 | 0, out)
            prev = v + n - 1
        elif v == prev:
            n = 1
            while i + n < len(values) and values[i + n] == v:
                n += 1
            varint(n << 2 | 1, out)
        else:
            step = v - (prev + 1)
            zigzag = step * 2 if step >= 0 else -step * 2 - 1
            varint(zigzag << 2 | 2, out)
            prev = v
            n = 1
        i += n
    return "".join(out)


def decode_units(text, count):
    values = []
    prev = -1
    pos = 0
    while len(values) < count:
        n, pos = read_varint(text, pos)
        tag, n = n & 3, n >> 2
        if tag == 0:
            values.extend(range(prev + 1, prev + 1 + n))
            prev += n
        elif tag == 1:
            values.extend([prev] * n)
        else:
            step = n // 2 if n % 2 == 0 else -(n + 1) // 2
            prev = prev + 1 + step
            values.append(prev)
    assert pos == len(text)
    return values


def read_varint(text, pos):
    n = 0
    shift = 0
    while True:
        c = ALPHABET.index(text[pos])
        pos += 1
        n |= (c & 0x1F) << shift
        shift += 5
        if not c & 0x20:
            return n, pos


def encode_exceptions(exceptions):
    out = []
    prev = -1
    for unit, code in exceptions:
        varint(unit - prev - 1, out)
        varint(0 if code is None else code + 1, out)
        prev = unit
    return "".join(out)


def literal(text, indent):
    width = 96
    lines = [text[i:i + width] for i in range(0, len(text), width)] or [""]
    return ("\n" + " " * indent).join('"%s"' % line for line in lines)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--dumps", help="a folder of cpdump outputs (cpNNNN.txt)")
    args = parser.parse_args()
    folder = args.dumps
    temporary = None
    if folder is None:
        temporary = tempfile.mkdtemp(prefix="codepages-")
        folder = temporary
        run_dumps(folder)
    try:
        entries = []
        for cp in CODE_PAGES:
            model = Model(cp, *read_dump(os.path.join(folder, "cp%d.txt" % cp)))
            values = model.stream()
            units = encode_units(values)
            assert decode_units(units, len(values)) == values
            ranges = []
            for b in model.leads:
                if ranges and ranges[-1][1] == b - 1:
                    ranges[-1][1] = b
                else:
                    ranges.append([b, b])
            lead_text = ", ".join("{0x%02X, 0x%02X}" % (lo, hi) for lo, hi in ranges)
            entries.append("    {%d, %d, 0x%02X, {%s}, %d,\n     %s,\n     %s},\n" % (
                cp, model.max_char_size, model.default_char, lead_text, len(ranges),
                literal(units, 5), literal(encode_exceptions(model.exceptions), 5)))
            print("code page %d: %d lead bytes, %d units in %d characters, %d exceptions" % (
                cp, len(model.leads), len(values), len(units), len(model.exceptions)))
    finally:
        if temporary is not None:
            shutil.rmtree(temporary, ignore_errors=True)
    with open(OUTPUT, "w") as out:
        out.write("""/*
 * codePageData.cpp --
 *
 *    The code pages of the simulated machine, as Wine's conversions answer
 *    them. Generated by scripts/codepages/generate.py, which says how the
 *    tables are read; do not edit.
 */

#include "machine.h"

namespace winsim {
namespace detail {

// clang-format off
const CodePageData kCodePageData[] = {
%s};
// clang-format on

const size_t kCodePageDataCount = sizeof kCodePageData / sizeof kCodePageData[0];

}  // namespace detail
}  // namespace winsim
""" % "".join(entries))


if __name__ == "__main__":
    sys.exit(main())
