"""What building or installing the package recorded about it.

In the source tree every value is None. Building a wheel or sdist (setup.py) writes
VERSION, read from the C header; ``cmake --install`` writes all three, LIBRARY_DIR and
EMULATOR_DIR being the folders of the installed library and zentile-emulator relative to
this package's folder.
"""

from __future__ import annotations

VERSION: str | None = None
LIBRARY_DIR: str | None = None
EMULATOR_DIR: str | None = None
