"""Checks a built API reference: check_reference.py SOURCE_DIR HTML_DIR

- every status constant of the header's ZENTILE_STATUS_MAP is documented with its code
  and its message, and the search box finds it;
- the main page is docs/guide.md, and every other page of docs/ (and the Python
  binding's README) has a page of its own with its title.
Prints what is missing and exits non-zero.
"""

import html
import pathlib
import re
import sys

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[2] / "cmake"))
from zentile_reference import status_map  # noqa: E402


def cell_text(fragment):
    return html.unescape(re.sub(r"<[^>]+>", "", fragment)).strip()


def title(markdown):
    first = re.search(r"^# (.*?)\s*$", markdown, re.M)
    return first.group(1) if first else None


def main(source, out):
    source, out = pathlib.Path(source), pathlib.Path(out)
    problems = []
    statuses = status_map((source / "include" / "zentile.h").read_text())

    header_page = (out / "zentile_8h.html").read_text()
    search_index = "".join(p.read_text() for p in (out / "search").glob("enumvalues_*.js"))
    for name, code, message in statuses:
        constant = f"ZENTILE_{name}"
        row = re.search(re.escape(constant) + r'&#160;</td><td class="fielddoc">(.*?)</td>',
                        header_page, re.S)
        expected = f'{code}: "{message}"'
        if not row:
            problems.append(f"{constant} is not documented in zentile_8h.html")
        elif cell_text(row.group(1)) != expected:
            problems.append(f"{constant} says '{cell_text(row.group(1))}', not '{expected}'")
        if not re.search(r"\['" + re.escape(constant) + r"',\['\.\./zentile_8h\.html#",
                         search_index):
            problems.append(f"the search does not find {constant}")

    pages = {p.stem: p for p in (source / "docs").glob("*.md")}
    pages["python"] = source / "python" / "README.md"
    for name, path in sorted(pages.items()):
        page = out / ("index.html" if name == "guide" else f"{name}.html")
        heading = title(path.read_text())
        if not page.exists():
            problems.append(f"{path.name} has no page ({page.name})")
        elif heading and html.escape(heading, quote=False) not in page.read_text():
            problems.append(f"{page.name} does not show {path.name}'s title '{heading}'")

    for problem in problems:
        print(f"check_reference: {problem}", file=sys.stderr)
    if not problems:
        print(f"check_reference: {len(statuses)} status constants and {len(pages)} pages")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(*sys.argv[1:3]))
