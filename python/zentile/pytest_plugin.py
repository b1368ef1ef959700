"""pytest fixtures for applications of zentile: installed as a pytest plugin.

    def test_button(zentile_emulator):
        with zentile.open() as ctx:
            ...  # build the scene
            assert zentile_emulator.feel(120, 80).sample() == 200

``zentile_emulator`` is a :class:`zentile.testing.Emulator` of the test's own, started
before it and stopped after it; ``zentile.open()`` reaches it while the test runs.
Without the package installed, a conftest.py loads the plugin with
``pytest_plugins = ["zentile.pytest_plugin"]``.
"""

from __future__ import annotations

from collections.abc import Iterator

import pytest

from .testing import Emulator


@pytest.fixture
def zentile_emulator() -> Iterator[Emulator]:
    """A private zentile-emulator with its live view on, for one test."""
    with Emulator() as emulator:
        yield emulator
