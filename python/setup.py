"""Builds the zentile package; the static metadata is in pyproject.toml.

Two things need code. The version is the C header's (include/zentile.h), the project's
one source of it: it is written into the built package's _build.py, and into an sdist's,
which carries no header. And with $ZENTILE_BUNDLE_LIBRARY naming a built libzentile, the
wheel carries that library inside the package, tagged for this platform; with
$ZENTILE_BUNDLE_EMULATOR naming a built zentile-emulator, it carries that too, which
zentile.testing then runs.
"""

import os
import re
import shutil
import sys

from setuptools import setup
from setuptools.command.build_py import build_py
from setuptools.command.sdist import sdist
from setuptools.dist import Distribution

HERE = os.path.dirname(os.path.abspath(__file__))
HEADER = os.path.join(HERE, "..", "include", "zentile.h")
BUILD_INFO = os.path.join("zentile", "_build.py")
BUNDLE = os.environ.get("ZENTILE_BUNDLE_LIBRARY") or None
BUNDLE_EMULATOR = os.environ.get("ZENTILE_BUNDLE_EMULATOR") or None

sys.dont_write_bytecode = True  # no __pycache__ beside the sources
sys.path.insert(0, HERE)
from zentile import _build  # noqa: E402  (the package, imported without loading the library)
from zentile._version import version_in_header  # noqa: E402

VERSION = version_in_header(HEADER) or _build.VERSION  # an unpacked sdist has no header
if VERSION is None:
    sys.exit(f"zentile: no ZENTILE_VERSION_STRING in {HEADER}")


def write_version(path):
    """Records VERSION in the _build.py at ``path``."""
    with open(path, encoding="utf-8") as f:
        text = f.read()
    text, count = re.subn(r"^VERSION: str \| None = .*$", f"VERSION: str | None = {VERSION!r}",
                          text, flags=re.MULTILINE)
    if count != 1:
        sys.exit(f"zentile: {path} has no VERSION line to write")
    os.remove(path)  # it may be a hard link into the source tree
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)


def bundled_name(path):
    """The name the package's loader looks for first, for the library at ``path``."""
    if path.endswith(".dll"):
        return "zentile.dll"
    if path.endswith(".dylib"):
        return "libzentile.dylib"
    return "libzentile.so.0"


class BuildPy(build_py):
    def run(self):
        super().run()
        write_version(os.path.join(self.build_lib, BUILD_INFO))
        if BUNDLE:
            if not os.path.isfile(BUNDLE):
                sys.exit(f"zentile: ZENTILE_BUNDLE_LIBRARY={BUNDLE} is not a file")
            # The file itself, not a symbolic link to it.
            shutil.copyfile(BUNDLE, os.path.join(self.build_lib, "zentile", bundled_name(BUNDLE)))
        if BUNDLE_EMULATOR:
            if not os.path.isfile(BUNDLE_EMULATOR):
                sys.exit(f"zentile: ZENTILE_BUNDLE_EMULATOR={BUNDLE_EMULATOR} is not a file")
            name = "zentile-emulator.exe" if BUNDLE_EMULATOR.endswith(".exe") else "zentile-emulator"
            target = os.path.join(self.build_lib, "zentile", name)
            shutil.copyfile(BUNDLE_EMULATOR, target)
            os.chmod(target, 0o755)  # the wheel keeps the mode, and pip restores it


class Sdist(sdist):
    def make_release_tree(self, base_dir, files):
        super().make_release_tree(base_dir, files)
        write_version(os.path.join(base_dir, BUILD_INFO))


class PackageWithLibrary(Distribution):
    def has_ext_modules(self):
        # A bundled library or program makes the wheel platform-specific.
        return BUNDLE is not None or BUNDLE_EMULATOR is not None


commands = {"build_py": BuildPy, "sdist": Sdist}
try:
    from wheel.bdist_wheel import bdist_wheel
except ImportError:  # no wheel: nothing builds one
    pass
else:
    class BdistWheel(bdist_wheel):
        def get_tag(self):
            python, abi, platform = super().get_tag()
            # ctypes, no extension module: any Python 3 on this platform loads it.
            bundled = BUNDLE or BUNDLE_EMULATOR
            return ("py3", "none", platform) if bundled else (python, abi, platform)

    commands["bdist_wheel"] = BdistWheel

setup(version=VERSION, cmdclass=commands, distclass=PackageWithLibrary)
