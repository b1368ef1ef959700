"""Status codes and the exception that carries them."""

import enum

from . import _native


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


def strerror(status):
    """The library's fixed English message for a status code ("Unknown error" if unnamed)."""
    return _native.library().zentile_strerror(int(status)).decode("ascii")


class Error(Exception):
    """A call that did not succeed.

    ``status`` is the status code (a :class:`Status` member when the library names it,
    else the int the engine sent) and ``text`` its message from the library.
    """

    def __init__(self, status):
        try:
            self.status = Status(status)
        except ValueError:
            self.status = int(status)
        self.text = strerror(status)
        super().__init__(f"{self.text} (status 0x{int(status) & 0xFFFFFFFF:x})")


def check(status):
    """Raises :class:`Error` for any status but OK."""
    if status != 0:
        raise Error(status)
