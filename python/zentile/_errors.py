"""Status codes and the exceptions that carry them."""

from __future__ import annotations

import enum
from typing import Callable

from . import _check, _native


class Status(enum.IntEnum):
    """The status codes the library names. The engine may answer others; those stay ints.

    The upper 16 bits of a code name its family, the lower 16 bits the code within it.
    """

    OK = 0x00000
    ERR_GENERAL = 0x1FFFF
    ERR_UNKNOWN_RESOURCE = 0x20001
    ERR_CANNOT_CREATE_RESOURCE = 0x20002
    ERR_DATA_NOT_SUPPLIED = 0x20003
    ERR_UNKNOWN_CALL = 0x30001
    ERR_MESSAGE_VERIFICATION = 0x30002
    ERR_INVALID_REQUEST = 0x30003
    ERR_RPC_FAILED = 0x30004
    ERR_ALREADY_RUNNING = 0x30005
    ERR_INVALID_RESPONSE = 0x40001
    ERR_UNEXPECTED_SEQUENCE = 0x40002
    ERR_RESPONSE_VERIFICATION = 0x40003
    ERR_NO_ENDPOINT = 0x40004
    ERR_ENDPOINT_ACCESS_DENIED = 0x40005
    ERR_INCOMPATIBLE_VERSION = 0x40006
    ERR_NOT_INITIALIZED = 0x40008
    ERR_CLIENT = 0x4FFFF
    ERR_TEXTURE_BOUNDS = 0x60001
    ERR_TEXTURE_LENGTH = 0x60002
    ERR_UV_TOO_SHORT = 0x70001
    ERR_INVALID_TEXTURE_INDEX = 0x70002


def strerror(status: int) -> str:
    """The library's fixed English message for a status code ("Unknown error" if unnamed)."""
    code = _check.int32(status, "status")
    text: bytes = _native.library().zentile_strerror(code)
    return text.decode("ascii")


class Error(Exception):
    """A call that did not succeed; the base of the binding's exceptions.

    ``status`` is the status code (a :class:`Status` member when the library names it,
    else the int the engine sent) and ``text`` its message. A failed call raises the
    subclass of the status's family (:class:`ResourceError`, :class:`RequestError`,
    :class:`ClientError` and its :class:`EngineUnavailableError`, :class:`TextureError`,
    :class:`MaterialError`); a status of no known family raises :class:`Error` itself.
    Errors pickle and copy, so one raised in a worker process arrives as itself.
    """

    status: Status | int
    text: str

    def __init__(self, status: int, text: str | None = None) -> None:
        """An error for ``status``; ``text`` defaults to the library's message for it."""
        code = _check.int32(status, "status")
        if text is None:
            text = strerror(code)
        elif not isinstance(text, str):
            raise TypeError(f"text must be a str or None, not {type(text).__name__}")
        # The constructor's own arguments: what pickling and copying call it with again.
        super().__init__(code, text)
        try:
            self.status = Status(code)
        except ValueError:
            self.status = code
        self.text = text

    def __str__(self) -> str:
        name = self.status.name if isinstance(self.status, Status) else "status"
        return f"{name} (0x{self.status & 0xFFFFFFFF:x}): {self.text}"

    def __repr__(self) -> str:
        return f"{type(self).__name__}({self.status!r}, {self.text!r})"

    @staticmethod
    def from_status(status: int) -> Error:
        """The error a call answering ``status`` raises: an instance of its family's class."""
        code = _check.int32(status, "status")
        for cls, matches in _FAMILIES:
            if matches(code):
                return cls(code)
        return Error(code)


class ResourceError(Error):
    """The engine has no such resource, cannot create one, or lacks its data (0x2xxxx)."""


class RequestError(Error):
    """The engine refused the request or could not carry it out (0x3xxxx)."""


class ClientError(Error):
    """The library's side of the call failed: transport, reply or context (0x4xxxx)."""


class EngineUnavailableError(ClientError):
    """The engine cannot be reached: no endpoint, or no access to it."""


class TextureError(Error):
    """Texture samples out of bounds or of the wrong length (0x6xxxx)."""


class MaterialError(Error):
    """A material slot's UV array or index refused (0x7xxxx)."""


def _family(number: int) -> Callable[[int], bool]:
    return lambda code: (code & 0xFFFFFFFF) >> 16 == number


# Most specific first: the first match decides.
_FAMILIES: list[tuple[type[Error], Callable[[int], bool]]] = [
    (EngineUnavailableError,
     lambda code: code in (Status.ERR_NO_ENDPOINT, Status.ERR_ENDPOINT_ACCESS_DENIED)),
    (ResourceError, _family(0x2)),
    (RequestError, _family(0x3)),
    (ClientError, _family(0x4)),
    (TextureError, _family(0x6)),
    (MaterialError, _family(0x7)),
]


def check(status: int) -> None:
    """Raises the error of ``status`` for any status but OK."""
    if status != 0:
        raise Error.from_status(status)
