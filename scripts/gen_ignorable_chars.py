#!/usr/bin/python3
"""Writes core/basics/ignorable_chars.py: the code points with the
Default_Ignorable_Code_Point property, read from Unicode's
DerivedCoreProperties.txt (Debian's unicode-data). Run by the build:

    gen_ignorable_chars.py <DerivedCoreProperties.txt> <output .py>
"""

import os
import re
import sys

LINE = re.compile(r"^([0-9A-F]{4,6})(?:\.\.([0-9A-F]{4,6}))?\s*;\s*Default_Ignorable_Code_Point\s*(?:#|$)")
VERSION = re.compile(r"^#\s*DerivedCoreProperties-([0-9.]+)\.txt")


def read_ranges(path):
    version, ranges = "", []
    with open(path, encoding="utf-8") as f:
        for line in f:
            v = VERSION.match(line)
            if v and not version:
                version = v.group(1)
            m = LINE.match(line)
            if m:
                first = int(m.group(1), 16)
                ranges.append((first, int(m.group(2), 16) if m.group(2) else first))
    merged = []
    for first, last in sorted(ranges):
        if merged and first <= merged[-1][1] + 1:
            merged[-1] = (merged[-1][0], max(merged[-1][1], last))
        else:
            merged.append((first, last))
    if not merged:
        sys.exit(f"{path}: no Default_Ignorable_Code_Point entries")
    return version, merged


def main():
    source, output = sys.argv[1:3]
    version, ranges = read_ranges(source)
    lines = [f"# Made by the build (scripts/gen_ignorable_chars.py) from DerivedCoreProperties.txt {version}.",
             '"""Code points with the Default_Ignorable_Code_Point property, as inclusive ranges."""', "",
             f'UNICODE_VERSION = "{version}"', "RANGES = ("]
    lines += [f"    (0x{first:04X}, 0x{last:04X})," for first, last in ranges]
    lines.append(")")
    with open(output + ".tmp", "w", encoding="utf-8") as f:
        f.write("\n".join(lines) + "\n")
    os.replace(output + ".tmp", output)


if __name__ == "__main__":
    main()
