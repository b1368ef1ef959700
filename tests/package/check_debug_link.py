"""Checks a shipped binary whose debug information was split out: it has no debug
sections left, its .gnu_debuglink names <file>.debug, which lies beside it, and the
link's CRC-32 is that file's; the .debug file holds the debug information.
    check_debug_link.py OBJDUMP OBJCOPY FILE..."""

import os
import struct
import subprocess
import sys
import tempfile
import zlib


def sections(objdump: str, path: str) -> set[str]:
    listing = subprocess.run([objdump, "-h", path], check=True, capture_output=True,
                             text=True).stdout
    names = set()
    for line in listing.splitlines():
        fields = line.split()
        if len(fields) >= 2 and fields[0].isdigit():
            names.add(fields[1])
    return names


def link_of(objcopy: str, path: str) -> tuple[str, int]:
    with tempfile.TemporaryDirectory() as folder:
        out = os.path.join(folder, "link")
        subprocess.run([objcopy, "--dump-section", f".gnu_debuglink={out}", path,
                        os.path.join(folder, "copy")], check=True, capture_output=True)
        data = open(out, "rb").read()
    name = data.split(b"\0", 1)[0].decode()
    (crc,) = struct.unpack("<I", data[-4:])
    return name, crc


def check(objdump: str, objcopy: str, path: str) -> list[str]:
    problems = []
    shipped = sections(objdump, path)
    left = sorted(s for s in shipped if s.startswith(".debug"))
    if left:
        problems.append(f"{path} still has debug sections: {', '.join(left)}")
    if ".gnu_debuglink" not in shipped:
        return problems + [f"{path} has no .gnu_debuglink"]
    name, crc = link_of(objcopy, path)
    wanted = os.path.basename(path) + ".debug"
    if name != wanted:
        problems.append(f"{path} links to {name!r}, not {wanted!r}")
    debug = os.path.join(os.path.dirname(path), name)
    if not os.path.isfile(debug):
        return problems + [f"{debug}, which {path} links to, is not beside it"]
    actual = zlib.crc32(open(debug, "rb").read())
    if actual != crc:
        problems.append(f"{path}'s link says CRC {crc:08x}, {debug} has {actual:08x}")
    if ".debug_info" not in sections(objdump, debug):
        problems.append(f"{debug} holds no .debug_info")
    print(f"{os.path.basename(path)}: {os.path.getsize(path)} bytes, "
          f"{name}: {os.path.getsize(debug)} bytes, CRC {crc:08x}")
    return problems


def main(argv: list[str]) -> int:
    objdump, objcopy, *paths = argv
    problems = [p for path in paths for p in check(objdump, objcopy, path)]
    for problem in problems:
        print(problem, file=sys.stderr)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
