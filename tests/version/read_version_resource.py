"""Prints the VERSIONINFO resource of a Windows program or DLL, one "Key=value" a line:
every string of its StringFileInfo, and the fixed part's numbers as "Fixed FileVersion"
and "Fixed ProductVersion" (a.b.c.d). Exits 1 if the file has no version resource."""

import sys

import pefile


def numbers(most: int, least: int) -> str:
    return f"{most >> 16}.{most & 0xFFFF}.{least >> 16}.{least & 0xFFFF}"


def main(path: str) -> int:
    pe = pefile.PE(path, fast_load=True)
    pe.parse_data_directories(
        directories=[pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_RESOURCE"]])
    fixed = getattr(pe, "VS_FIXEDFILEINFO", None)
    if not fixed:
        print(f"{path}: no version resource", file=sys.stderr)
        return 1
    print(f"Fixed FileVersion={numbers(fixed[0].FileVersionMS, fixed[0].FileVersionLS)}")
    print(f"Fixed ProductVersion="
          f"{numbers(fixed[0].ProductVersionMS, fixed[0].ProductVersionLS)}")
    for info in pe.FileInfo or []:
        for entry in info:
            for table in getattr(entry, "StringTable", []):
                for key, value in table.entries.items():
                    print(f"{key.decode()}={value.decode()}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
