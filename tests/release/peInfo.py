#!/usr/bin/python3
"""Reads back what the release puts into the Windows binaries (Debian's python3-pefile).

    peInfo.py version X.Y.Z FILE...     each FILE's version resource names X.Y.Z,
                                        the product, the maker, a description and
                                        the file's own name
    peInfo.py debuglink FILE DEBUG      FILE's debug link names DEBUG's file name
                                        and its CRC-32
    peInfo.py code-offset FILE          the file offset of a byte of FILE's code
    peInfo.py timestamp FILE            the PE header's time stamp

Exit status 0 when every check holds, 1 otherwise (each failure one line).
"""

import os
import sys
import zlib

import pefile

PRODUCT = "Scribant printing plug-in"
COMPANY = "Scribant"


def strings_of(pe):
    found = {}
    for info in getattr(pe, "FileInfo", None) or []:
        for entry in info:
            if entry.Key == b"StringFileInfo":
                for table in entry.StringTable:
                    found.update({k.decode(): v.decode() for k, v in table.entries.items()})
    return found


def check_version(expected, path):
    problems = []
    pe = pefile.PE(path, fast_load=True)
    pe.parse_data_directories(
        directories=[pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_RESOURCE"]])
    if not getattr(pe, "VS_FIXEDFILEINFO", None):
        return ["%s: no version resource" % path]
    fixed = pe.VS_FIXEDFILEINFO[0]
    numbers = [int(n) for n in expected.split(".")] + [0]
    packed = ((numbers[0] << 16) | numbers[1], (numbers[2] << 16) | numbers[3])
    if (fixed.FileVersionMS, fixed.FileVersionLS) != packed:
        problems.append("%s: fixed FILEVERSION is not %s" % (path, expected))
    if (fixed.ProductVersionMS, fixed.ProductVersionLS) != packed:
        problems.append("%s: fixed PRODUCTVERSION is not %s" % (path, expected))
    want = {
        "FileVersion": expected,
        "ProductVersion": expected,
        "ProductName": PRODUCT,
        "CompanyName": COMPANY,
        "OriginalFilename": os.path.basename(path),
    }
    have = strings_of(pe)
    for key, value in want.items():
        if have.get(key) != value:
            problems.append("%s: %s is %r, not %r" % (path, key, have.get(key), value))
    if not have.get("FileDescription"):
        problems.append("%s: no FileDescription" % path)
    return problems


def section_name(pe, section):
    """A section's name; a long one ("/N") stands at offset N of the COFF string table."""
    name = section.Name.rstrip(b"\0")
    if name.startswith(b"/") and name[1:].isdigit():
        header = pe.FILE_HEADER
        table = header.PointerToSymbolTable + header.NumberOfSymbols * 18
        start = table + int(name[1:])
        name = pe.__data__[start:pe.__data__.find(b"\0", start)]
    return name.decode()


def check_debuglink(path, debug):
    pe = pefile.PE(path, fast_load=True)
    for section in pe.sections:
        if section_name(pe, section) == ".gnu_debuglink":
            data = section.get_data()
            name, _, rest = data.partition(b"\0")
            crc_at = (len(name) + 1 + 3) & ~3
            crc = int.from_bytes(data[crc_at:crc_at + 4], "little")
            problems = []
            if name.decode() != os.path.basename(debug):
                problems.append("%s: debug link names %s" % (path, name.decode()))
            with open(debug, "rb") as f:
                if zlib.crc32(f.read()) != crc:
                    problems.append("%s: debug link's CRC does not match %s" % (path, debug))
            return problems
    return ["%s: no .gnu_debuglink section" % path]


def main(argv):
    if len(argv) >= 3 and argv[0] == "version":
        problems = [p for path in argv[2:] for p in check_version(argv[1], path)]
    elif len(argv) == 3 and argv[0] == "debuglink":
        problems = check_debuglink(argv[1], argv[2])
    elif len(argv) == 2 and argv[0] == "code-offset":
        pe = pefile.PE(argv[1], fast_load=True)
        text = next(s for s in pe.sections if section_name(pe, s) == ".text")
        print(text.PointerToRawData + text.SizeOfRawData // 2)
        return 0
    elif len(argv) == 2 and argv[0] == "timestamp":
        print(pefile.PE(argv[1], fast_load=True).FILE_HEADER.TimeDateStamp)
        return 0
    else:
        print(__doc__, file=sys.stderr)
        return 2
    for problem in problems:
        print(problem)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
