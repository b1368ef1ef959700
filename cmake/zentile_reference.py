"""Builds the API reference with doxygen.

    zentile_reference.py DOXYGEN DOXYFILE SOURCE_DIR OUTPUT_DIR [--strict]

First writes doxygen's inputs that the sources do not hold as they are, into OUTPUT_DIR:
- reference.dox: each status constant's code and message, from the header's
  ZENTILE_STATUS_MAP (the enum is generated from the map, and doxygen takes no
  documentation from a macro's expansion), and the examples;
- pages/: docs/*.md and python/README.md (as python.md), their GitHub-style links made
  doxygen's: every heading gets a label, links to headings, pages, the header and the
  examples become references, and the pictures of docs/ they link to are copied beside
  the HTML. A relative link of another kind is an error.
Then runs doxygen and prints its warnings; with --strict they fail the run, which then
leaves no reference behind, so nothing half-built gets installed.
"""

import pathlib
import re
import shutil
import subprocess
import sys

_MAP = re.compile(r"^#define ZENTILE_STATUS_MAP\(XX\)((?:.*\\\n)*.*)$", re.M)
_ENTRY = re.compile(r'XX\(\s*([A-Z0-9_]+)\s*,\s*(0x[0-9a-fA-F]+)\s*,\s*"([^"\\]*)"\s*\)')
_HEADING = re.compile(r"^(#{1,6})\s+(.*?)\s*$")
# A link's text may start on an earlier line: then only its end is matched.
_LINK = re.compile(r"(!?)(?:\[([^\[\]]*))?\]\(([^)\s]+)\)")
_FENCE = re.compile(r"^\s*(```|~~~)")


def status_map(header_text):
    """The entries of ZENTILE_STATUS_MAP, in order: (name, code, message) with the name
    after ZENTILE_ and the message without its quotes."""
    found = _MAP.search(header_text)
    if not found:
        raise ValueError("the header has no ZENTILE_STATUS_MAP")
    text = found.group(1).replace("\\\n", " ")
    entries = _ENTRY.findall(text)
    if not entries or len(entries) != text.count("XX("):
        raise ValueError("ZENTILE_STATUS_MAP has an entry this reader does not understand")
    return entries


def slug(heading):
    """The anchor GitHub gives a heading."""
    text = re.sub(r"\[([^\]]*)\]\([^)]*\)", r"\1", heading).replace("`", "")
    return re.sub(r"[^\w\- ]", "", text.strip().lower()).replace(" ", "-")


def _label(page, anchor=None):
    return page if anchor is None else f"{page}_{anchor}".replace("-", "_")


def _link_target(page, target, examples, pages, files):
    if "://" in target or target.startswith("mailto:"):
        return target
    if target.startswith("#"):
        return "#" + _label(page, target[1:])
    if target in ("../include/zentile.h", "../include/zentile.hpp"):
        return "@ref " + target[len("../include/"):]
    if target.startswith("../examples/") and target[len("../examples/"):] in examples:
        return "@ref " + target[len("../examples/"):]
    target = {"../python/README.md": "python.md"}.get(target, target)
    target = target.removeprefix("../docs/")
    name, _, anchor = target.partition("#")
    if name.endswith(".md") and name[:-3] in pages:
        return "#" + _label(name[:-3], anchor or None)
    if name in files:  # copied beside the pages' HTML
        return target
    raise ValueError(f"{page}.md: no place in the reference for the link to {target}")


def page_text(page, text, examples, pages, files):
    """One page's markdown with doxygen's labels and references."""
    out = []
    fenced = False
    first = True
    for line in text.split("\n"):
        if _FENCE.match(line):
            fenced = not fenced
        if fenced:
            out.append(line)
            continue
        heading = _HEADING.match(line)
        if heading and not heading.group(2).endswith("}"):
            label = _label(page) if first else _label(page, slug(heading.group(2)))
            line = f"{line.rstrip()} {{#{label}}}"
            first = False

        def link(found):
            if found.group(1):  # an image: doxygen finds it on IMAGE_PATH
                return found.group(0)
            target = _link_target(page, found.group(3), examples, pages, files)
            text = found.group(2)
            if text is None:
                return f"]({target})"
            if target.startswith("@ref"):  # doxygen shows the text of a reference as it is
                text = text.replace("`", "")
            return f"[{text}]({target})"

        out.append(_LINK.sub(link, line))
    return "\n".join(out)


def write_inputs(source, output):
    header = (source / "include" / "zentile.h").read_text()
    examples = sorted(p.name for pattern in ("*.c", "*.cpp") for p in (source / "examples").glob(pattern))
    docs = {p.stem: p for p in sorted((source / "docs").glob("*.md"))}
    docs["python"] = source / "python" / "README.md"
    files = [p.name for p in sorted((source / "docs").glob("*.png"))]

    blocks = ["/** @file zentile.h */"]
    for name, code, message in status_map(header):
        blocks.append(f'/** @var ZENTILE_{name}\n * @brief {code}: "{message}" */')
    for example in examples:
        blocks.append(f"/** @example {example}\n * A complete program (examples/{example}). */")
    (output / "reference.dox").write_text("\n".join(blocks) + "\n")

    pages = output / "pages"
    shutil.rmtree(pages, ignore_errors=True)
    pages.mkdir(parents=True)
    for name, path in docs.items():
        (pages / f"{name}.md").write_text(page_text(name, path.read_text(), examples, docs, files))


def main(argv):
    doxygen, doxyfile, source, output = argv[1:5]
    strict = "--strict" in argv[5:]
    output = pathlib.Path(output)
    html = output / "html"
    log = output / "warnings.log"
    shutil.rmtree(html, ignore_errors=True)
    log.unlink(missing_ok=True)
    try:
        write_inputs(pathlib.Path(source), output)
    except ValueError as error:
        print(f"zentile_reference: {error}", file=sys.stderr)
        return 1
    rc = subprocess.run([doxygen, doxyfile], check=False).returncode
    warnings = log.read_text() if log.exists() else ""
    if rc != 0 or (strict and warnings):
        shutil.rmtree(html, ignore_errors=True)
        print(f"doxygen failed ({rc}):\n{warnings}", file=sys.stderr)
        return 1
    if warnings:
        print(f"doxygen warned:\n{warnings}", file=sys.stderr)
    for picture in pathlib.Path(source, "docs").glob("*.png"):
        shutil.copy(picture, html)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
