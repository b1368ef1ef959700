"""Opening and closing, the log callback, the diagnostic server, finding the library."""

import os
import subprocess
import sys

import pytest

import zentile

PACKAGE_ROOT = os.path.join(os.path.dirname(__file__), "..")


def test_no_engine_is_an_error_with_its_status(tmp_path, monkeypatch):
    monkeypatch.setenv("XDG_RUNTIME_DIR", str(tmp_path))  # nobody listens here
    for attempt in (zentile.open, zentile.check_engine):
        with pytest.raises(zentile.Error) as caught:
            attempt()
        assert caught.value.status is zentile.Status.ERR_NO_ENDPOINT
        assert caught.value.text == "Engine endpoint does not exist"


def test_check_engine_passes_with_an_engine(shared_emulator, monkeypatch):
    monkeypatch.setenv("XDG_RUNTIME_DIR", shared_emulator.runtime_dir)
    zentile.check_engine()


def test_a_closed_context_refuses_every_call(shared_emulator, monkeypatch):
    monkeypatch.setenv("XDG_RUNTIME_DIR", shared_emulator.runtime_dir)
    with zentile.open() as ctx:
        view = zentile.View(ctx)
        assert not ctx.closed
    assert ctx.closed
    ctx.close()  # a second close does nothing
    for call in (lambda: zentile.View(ctx), lambda: view.size,
                 lambda: ctx.set_log_callback(print)):
        with pytest.raises(zentile.Error) as caught:
            call()
        assert caught.value.status is zentile.Status.ERR_NOT_INITIALIZED


def test_log_callback_hears_transport_failures_only(start_emulator):
    emulator = start_emulator()
    lines = []
    log = lines.append
    with zentile.open() as ctx:
        assert ctx.set_log_callback(log) is None
        view = zentile.View(ctx)
        gone = zentile.View(ctx)
        gone.destroy()
        with pytest.raises(zentile.Error) as caught:
            gone.size  # the engine's own answer, which is not logged
        assert caught.value.status is zentile.Status.ERR_UNKNOWN_RESOURCE
        assert lines == []

        emulator.stop()
        with pytest.raises(zentile.Error) as caught:
            view.size
        assert caught.value.status is zentile.Status.ERR_NO_ENDPOINT
        assert len(lines) == 1 and lines[0].startswith("Zentile API error: system error: ")
        assert lines[0].endswith("(code 1722)")

        assert ctx.set_log_callback(None) is log
        with pytest.raises(zentile.Error):
            view.size
        assert len(lines) == 1


def test_diagnostic_server_round_trip(ctx):
    long_path = "/run/zentile/" + "d" * 600  # longer than the first buffer offered
    for enabled, path in ((True, "/tmp/diag"), (False, long_path), (True, "")):
        ctx.set_diagnostic_server(enabled, path)
        assert ctx.diagnostic_server() == (enabled, path)
    with pytest.raises(ValueError):
        ctx.set_diagnostic_server(True, "a\0b")


def _python(code, **env):
    environment = {k: v for k, v in os.environ.items() if k != "ZENTILE_LIBRARY"}
    environment.update(env)
    environment["PYTHONPATH"] = env.get("PYTHONPATH", os.path.abspath(PACKAGE_ROOT))
    return subprocess.run([sys.executable, "-c", code], env=environment, capture_output=True,
                          text=True, timeout=60)


def test_an_explicit_library_that_cannot_load_is_reported():
    run = _python("import zentile; zentile.strerror(0)", ZENTILE_LIBRARY="/no/such/libzentile.so")
    assert run.returncode != 0
    assert "/no/such/libzentile.so" in run.stderr


def test_the_library_is_found_beside_the_package(tmp_path):
    library = os.environ["ZENTILE_LIBRARY"]
    package = tmp_path / "zentile"
    package.mkdir()
    for name in os.listdir(os.path.join(PACKAGE_ROOT, "zentile")):
        if name.endswith(".py"):
            (package / name).write_bytes(
                open(os.path.join(PACKAGE_ROOT, "zentile", name), "rb").read())
    (package / "libzentile.so.0").symlink_to(os.path.abspath(library))
    run = _python("import zentile, zentile._native as n; print(zentile.strerror(0), n.library()._name)",
                  PYTHONPATH=str(tmp_path), LD_LIBRARY_PATH="")
    assert run.returncode == 0, run.stderr
    assert run.stdout.split() == ["OK", str(package / "libzentile.so.0")]
