#!/usr/bin/python3
"""Makes a package that wixl wrote depend on its content alone.

    msiFixDates.py MSI EPOCH

wixl stamps the summary information with the time of the build (created, last
saved) and draws a random package code (the revision number). This rewrites
the three in place: both times become EPOCH (seconds since 1970, the commit's
date), and the package code a UUID taken from a hash of the package with
those fields blanked, so that different packages still get different codes.
Nothing else of the file changes, not even its size.
"""

import hashlib
import struct
import sys
import uuid

SUMMARY = "\x05SummaryInformation"
FREE, END = 0xFFFFFFFF, 0xFFFFFFFE
PID_REVNUMBER, PID_CREATE_DTM, PID_LASTSAVE_DTM = 9, 12, 13
VT_LPSTR, VT_FILETIME = 30, 64


class CompoundFile:
    """The sectors of an OLE compound file (the container of an MSI)."""

    def __init__(self, data):
        self.data = data
        if data[:8] != b"\xd0\xcf\x11\xe0\xa1\xb1\x1a\xe1":
            raise ValueError("not a compound file")
        self.sector = 1 << struct.unpack_from("<H", data, 30)[0]
        self.mini_sector = 1 << struct.unpack_from("<H", data, 32)[0]
        (fat_sectors, directory, _, self.cutoff, mini_fat, _, difat,
         difat_count) = struct.unpack_from("<8I", data, 44)
        fat_list = [s for s in struct.unpack_from("<109I", data, 76) if s != FREE]
        per_sector = self.sector // 4
        while difat not in (FREE, END) and difat_count:
            entries = struct.unpack_from("<%dI" % per_sector, data, self.offset(difat))
            fat_list += [s for s in entries[:-1] if s != FREE]
            difat, difat_count = entries[-1], difat_count - 1
        self.fat = []
        for s in fat_list[:fat_sectors]:
            self.fat += struct.unpack_from("<%dI" % per_sector, data, self.offset(s))
        self.directory = b"".join(self.sector_data(s) for s in self.chain(directory))
        self.mini_fat = []
        for s in self.chain(mini_fat):
            self.mini_fat += struct.unpack_from("<%dI" % per_sector, data, self.offset(s))
        root = self.entry(0)
        self.mini_stream = list(self.chain(root[1]))

    def offset(self, sector):
        return (sector + 1) * self.sector

    def sector_data(self, sector):
        return self.data[self.offset(sector):self.offset(sector) + self.sector]

    def chain(self, start, fat=None):
        fat = self.fat if fat is None else fat
        seen = set()
        while start not in (FREE, END):
            if start in seen or start >= len(fat):
                raise ValueError("broken sector chain")
            seen.add(start)
            yield start
            start = fat[start]

    def entry(self, index):
        raw = self.directory[index * 128:(index + 1) * 128]
        name_length = struct.unpack_from("<H", raw, 64)[0]
        name = raw[:max(name_length - 2, 0)].decode("utf-16-le")
        start, size = struct.unpack_from("<IQ", raw, 116)
        return name, start, size

    def stream_offsets(self, name):
        """The file offset of each byte of the named stream."""
        for index in range(len(self.directory) // 128):
            found, start, size = self.entry(index)
            if found != name:
                continue
            offsets = []
            if size < self.cutoff:
                for mini in self.chain(start, self.mini_fat):
                    at = mini * self.mini_sector
                    base = self.offset(self.mini_stream[at // self.sector]) + at % self.sector
                    offsets += range(base, base + self.mini_sector)
            else:
                for s in self.chain(start):
                    offsets += range(self.offset(s), self.offset(s) + self.sector)
            return offsets[:size]
        raise ValueError("no stream %r" % name)


def summary_fields(stream):
    """(offset, length) in the stream of the package code's text and of both times."""
    section = struct.unpack_from("<I", stream, 44)[0]
    count = struct.unpack_from("<I", stream, section + 4)[0]
    fields = {}
    for i in range(count):
        pid, at = struct.unpack_from("<II", stream, section + 8 + 8 * i)
        kind = struct.unpack_from("<I", stream, section + at)[0]
        if pid == PID_REVNUMBER and kind == VT_LPSTR:
            length = struct.unpack_from("<I", stream, section + at + 4)[0]
            fields[pid] = (section + at + 8, length - 1)  # without its NUL
        elif pid in (PID_CREATE_DTM, PID_LASTSAVE_DTM) and kind == VT_FILETIME:
            fields[pid] = (section + at + 4, 8)
    if set(fields) != {PID_REVNUMBER, PID_CREATE_DTM, PID_LASTSAVE_DTM}:
        raise ValueError("the summary information lacks its package code or times")
    if fields[PID_REVNUMBER][1] != 38:
        raise ValueError("the package code is not a braced UUID")
    return fields


def main(argv):
    if len(argv) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    path, epoch = argv[0], int(argv[1])
    with open(path, "rb") as f:
        data = bytearray(f.read())
    offsets = CompoundFile(bytes(data)).stream_offsets(SUMMARY)
    stream = bytes(data[o] for o in offsets)
    fields = summary_fields(stream)

    def put(pid, value):
        start, length = fields[pid]
        assert len(value) == length
        for i, byte in enumerate(value):
            data[offsets[start + i]] = byte

    # FILETIME: 100 ns steps since 1601.
    filetime = struct.pack("<Q", (epoch + 11644473600) * 10000000)
    put(PID_CREATE_DTM, filetime)
    put(PID_LASTSAVE_DTM, filetime)
    put(PID_REVNUMBER, b"{00000000-0000-0000-0000-000000000000}")
    code = uuid.UUID(bytes=hashlib.sha256(data).digest()[:16], version=4)
    put(PID_REVNUMBER, ("{%s}" % str(code).upper()).encode())
    with open(path, "wb") as f:
        f.write(data)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
