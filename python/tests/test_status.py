"""Status codes and the exception, against the header they come from."""

import os
import re

import pytest

import zentile

HEADER = os.path.join(os.path.dirname(__file__), "..", "..", "include", "zentile.h")


def header_statuses():
    """(name, code, message) of every XX(...) row of ZENTILE_STATUS_MAP in the header."""
    with open(HEADER, encoding="utf-8") as f:
        text = f.read()
    body = text[text.index("#define ZENTILE_STATUS_MAP(XX)"):]
    body = body[:body.index("\n\n")].replace("\\\n", " ")
    rows = re.findall(r'XX\(\s*(\w+)\s*,\s*(0x[0-9a-fA-F]+)\s*,\s*"((?:[^"\\]|\\.)*)"\s*\)', body)
    assert len(rows) > 20, "the status map was not found in the header"
    return [(name, int(code, 16), message) for name, code, message in rows]


def test_status_names_codes_and_texts_are_the_headers():
    rows = header_statuses()
    assert [(s.name, int(s)) for s in zentile.Status] == [(n, c) for n, c, _ in rows]
    for name, code, message in rows:
        assert zentile.strerror(code) == message, name


@pytest.mark.parametrize("code", [0x10001, 0x40009, 0x50001, -1, 0x7FFFFFFF])
def test_unnamed_codes_read_as_unknown_error(code):
    assert zentile.strerror(code) == "Unknown error"


def test_error_carries_the_status_and_its_text():
    named = zentile.Error(0x20001)
    assert named.status is zentile.Status.ERR_UNKNOWN_RESOURCE
    assert named.text == "Unknown haptic resource"
    assert "Unknown haptic resource" in str(named) and "0x20001" in str(named)

    unnamed = zentile.Error(0x12345)  # the engine may answer codes the library does not name
    assert unnamed.status == 0x12345 and not isinstance(unnamed.status, zentile.Status)
    assert unnamed.text == "Unknown error"
