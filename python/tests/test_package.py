"""The package as users get it: pip from the tree, the wheel, cmake --install.

Each installed copy runs in a fresh interpreter that sees only that copy: no source
tree on its path, and no $ZENTILE_LIBRARY unless the way of installing needs one.
"""

import glob
import inspect
import json
import os
import re
import shutil
import subprocess
import sys
import tarfile
import zipfile

import pytest

import zentile
from zentile import _scene

SOURCE = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))


def header_version():
    with open(os.path.join(SOURCE, "include", "zentile.h"), encoding="utf-8") as f:
        return re.search(r'#define ZENTILE_VERSION_STRING "([^"]+)"', f.read()).group(1)


# Run inside the installed copy: a call on the engine, an engine error that pickles, and
# what the copy is made of.
PROBE = """
import json, os, pickle, zentile, zentile._native as native
with zentile.open() as ctx:
    with zentile.View(ctx) as view:
        view.size = (320, 200)
        size = view.size
    try:
        view.size
    except zentile.ResourceError as error:
        twin = pickle.loads(pickle.dumps(error))
print(json.dumps({
    "package": os.path.dirname(zentile.__file__),
    "library": native.library()._name,
    "version": zentile.__version__,
    "size": size,
    "error": [type(twin).__name__, int(twin.status), str(twin)],
    "typed": os.path.isfile(os.path.join(os.path.dirname(zentile.__file__), "py.typed")),
}))
"""


def probe(site, runtime_dir, **env):
    """What PROBE reports from the copy installed in ``site``."""
    environment = {k: v for k, v in os.environ.items()
                   if k not in ("ZENTILE_LIBRARY", "PYTHONPATH", "LD_LIBRARY_PATH")}
    environment.update(PYTHONPATH=str(site), XDG_RUNTIME_DIR=runtime_dir, **env)
    run = subprocess.run([sys.executable, "-c", PROBE], env=environment, cwd=str(site),
                         capture_output=True, text=True, timeout=120)
    assert run.returncode == 0, run.stderr
    report = json.loads(run.stdout)
    assert os.path.realpath(report["package"]) == os.path.realpath(os.path.join(site, "zentile"))
    assert report["version"] == header_version()
    assert report["size"] == [320, 200]
    assert report["error"] == [
        "ResourceError", 0x20001, "ERR_UNKNOWN_RESOURCE (0x20001): Unknown haptic resource"]
    assert report["typed"]
    return report


def pip(*args):
    run = subprocess.run([sys.executable, "-m", "pip", *args, "--no-deps", "--no-index"],
                         capture_output=True, text=True, timeout=300)
    assert run.returncode == 0, run.stdout + run.stderr


def source_copy(tmp_path):
    """The package's folder and the header, as in the tree: building writes beside them."""
    tree = tmp_path / "tree"
    shutil.copytree(os.path.join(SOURCE, "python"), tree / "python",
                    ignore=shutil.ignore_patterns("tests", "__pycache__", "build", "*.egg-info"))
    (tree / "include").mkdir()
    shutil.copy(os.path.join(SOURCE, "include", "zentile.h"), tree / "include")
    return tree / "python"


def test_pip_installs_the_tree_offline(tmp_path, shared_emulator):
    site = tmp_path / "site"
    pip("install", "--no-build-isolation", "--target", str(site), str(source_copy(tmp_path)))
    # Without a wheel's library, the library is the one the user names.
    probe(site, shared_emulator.runtime_dir, ZENTILE_LIBRARY=os.environ["ZENTILE_LIBRARY"])
    (info,) = glob.glob(str(site / "zentile-*.dist-info"))
    assert os.path.basename(info) == f"zentile-{header_version()}.dist-info"
    with open(os.path.join(info, "entry_points.txt"), encoding="utf-8") as f:
        assert re.search(r"\[pytest11\]\s+zentile = zentile\.pytest_plugin", f.read())
    with open(os.path.join(info, "METADATA"), encoding="utf-8") as f:
        assert "License: MIT" in f.read()


def test_an_sdist_builds_without_the_header(tmp_path, shared_emulator):
    tree = source_copy(tmp_path)
    build_info = (tree / "zentile" / "_build.py").read_text()
    run = subprocess.run([sys.executable, "-c", "import setuptools.build_meta as backend; "
                          f"print(backend.build_sdist({str(tmp_path / 'sdist')!r}))"],
                         cwd=tree, capture_output=True, text=True, timeout=300)
    assert run.returncode == 0, run.stderr
    assert (tree / "zentile" / "_build.py").read_text() == build_info  # the tree is untouched
    with tarfile.open(tmp_path / "sdist" / run.stdout.split()[-1]) as archive:
        safe = {"filter": "data"} if hasattr(tarfile, "data_filter") else {}
        archive.extractall(tmp_path / "unpacked", **safe)  # away from any header
    (unpacked,) = (tmp_path / "unpacked").iterdir()
    site = tmp_path / "site"
    pip("install", "--no-build-isolation", "--target", str(site), str(unpacked))
    probe(site, shared_emulator.runtime_dir, ZENTILE_LIBRARY=os.environ["ZENTILE_LIBRARY"])


def built_wheel():
    wheels = glob.glob(os.path.join(os.environ["ZENTILE_WHEEL_DIR"], "*.whl"))
    assert len(wheels) == 1, wheels
    return wheels[0]


def test_the_wheel_carries_the_library(tmp_path, shared_emulator):
    wheel = built_wheel()
    name = os.path.basename(wheel)
    assert re.fullmatch(rf"zentile-{re.escape(header_version())}-py3-none-linux_\w+\.whl", name)
    with zipfile.ZipFile(wheel) as archive:
        library = archive.getinfo("zentile/libzentile.so.0")
        with open(os.path.realpath(os.environ["ZENTILE_LIBRARY"]), "rb") as built:
            assert archive.read(library) == built.read()  # the build's own, not a link
        with open(os.path.join(SOURCE, "LICENSE"), "rb") as licence:
            assert archive.read(f"zentile-{header_version()}.dist-info/LICENSE") == licence.read()
    site = tmp_path / "site"
    pip("install", "--target", str(site), wheel)
    report = probe(site, shared_emulator.runtime_dir, LD_LIBRARY_PATH="")
    assert report["library"] == str(site / "zentile" / "libzentile.so.0")


def cmake_install(prefix, *components):
    """Installs the build's ``components`` into ``prefix``; the folder holding the package."""
    for component in components:
        run = subprocess.run(["cmake", "--install", os.environ["ZENTILE_BUILD_DIR"], "--prefix",
                              str(prefix), "--component", component],
                             capture_output=True, text=True, timeout=120)
        assert run.returncode == 0, run.stdout + run.stderr
    (init,) = glob.glob(str(prefix / "**" / "zentile" / "__init__.py"), recursive=True)
    return os.path.dirname(os.path.dirname(init))


def test_cmake_install_puts_the_package_where_it_finds_the_library(tmp_path, shared_emulator):
    prefix = tmp_path / "prefix"
    site = cmake_install(prefix, "runtime", "python")
    assert site == str(prefix / "lib" / f"python{sys.version_info[0]}.{sys.version_info[1]}"
                       / "site-packages")
    report = probe(site, shared_emulator.runtime_dir, LD_LIBRARY_PATH="")
    assert os.path.realpath(report["library"]) == os.path.realpath(
        prefix / "lib" / "libzentile.so.0")
    # The install moves with its prefix: the package finds the library from where it is.
    moved = tmp_path / "moved"
    prefix.rename(moved)
    report = probe(site.replace(str(prefix), str(moved)), shared_emulator.runtime_dir)
    assert os.path.realpath(report["library"]) == os.path.realpath(moved / "lib" / "libzentile.so.0")


def test_the_readmes_first_example_runs_and_leaves_nothing_in_the_engine(start_emulator,
                                                                        tmp_path):
    with open(os.path.join(SOURCE, "python", "README.md"), encoding="utf-8") as f:
        example = re.search(r"```python\n(.*?)```", f.read(), re.DOTALL).group(1)
    dump = tmp_path / "scene.json"
    emulator = start_emulator("--dump", str(dump), "--trace")
    run = subprocess.run([sys.executable, "-c", example], capture_output=True, text=True,
                         timeout=60)
    assert run.returncode == 0, run.stderr
    assert emulator.stop() == 0  # the emulator writes the dump as it exits
    scene = json.loads(dump.read_text())
    assert [scene[kind] for kind in ("views", "sprites", "materials", "textures")] == [[]] * 4
    requests = emulator.requests()
    assert sum("body_type: CreateResource" in line for line in requests) == 4
    assert sum("body_type: DestroyResource" in line for line in requests) == 4


def test_the_source_tree_reads_its_version_from_the_header():
    assert zentile.__version__ == header_version()


def _public_members():
    for name in zentile.__all__:
        member = getattr(zentile, name)
        if inspect.isclass(member) or inspect.isfunction(member):
            yield name, member
        if inspect.isclass(member) and not issubclass(member, int):
            for attribute, value in vars(member).items():
                if not attribute.startswith("_") and (
                        inspect.isfunction(value) or isinstance(value, (property, classmethod,
                                                                        staticmethod,
                                                                        _scene._Accessor))):
                    yield f"{name}.{attribute}", value


@pytest.mark.parametrize("name, member", list(_public_members()),
                         ids=[n for n, _ in _public_members()])
def test_every_public_name_has_a_docstring(name, member):
    target = member.__func__ if isinstance(member, (classmethod, staticmethod)) else member
    assert (target.__doc__ or "").strip(), f"{name} has no docstring"


USER_TEST = os.path.join(SOURCE, "python", "tests", "user", "slider.py")


def run_user_test(python, tmp_path, env, *pytest_args):
    """Runs the user's fixture test with ``python`` from a folder outside the tree, in
    ``env`` and nothing else; the emulator program its fixture ran."""
    app = tmp_path / "app"
    app.mkdir()
    shutil.copy(USER_TEST, app / "test_slider.py")
    run = subprocess.run([str(python), "-m", "pytest", "-q", "-s", "-p", "no:cacheprovider",
                          *pytest_args, "test_slider.py"],
                         cwd=app, env=env, capture_output=True, text=True, timeout=120)
    assert run.returncode == 0, run.stdout + run.stderr
    assert re.search(r"^1 passed", run.stdout, re.MULTILINE), run.stdout
    return re.search(r"emulator: (\S+)", run.stdout).group(1)


def bare_environment(**extra):
    """This process's environment without any variable that points at zentile or a build."""
    env = {k: v for k, v in os.environ.items()
           if not k.startswith(("ZENTILE_", "PYTHON", "XDG_RUNTIME_DIR", "LD_LIBRARY_PATH"))}
    env["PATH"] = "/usr/local/bin:/usr/bin:/bin"  # no build folder, no zentile-emulator
    env.update(extra)
    return env


def test_the_wheel_in_a_fresh_venv_runs_a_fixture_test_with_no_variable(tmp_path):
    with zipfile.ZipFile(built_wheel()) as archive:
        emulator = archive.getinfo("zentile/zentile-emulator")
        assert (emulator.external_attr >> 16) & 0o111, "not executable"
        with open(os.environ["ZENTILE_EMULATOR"], "rb") as built:
            assert archive.read(emulator) == built.read()
    venv = tmp_path / "venv"
    # Debian's pip, setuptools and pytest, seen from the venv: nothing comes from an index.
    subprocess.run(["/usr/bin/python3", "-m", "venv", "--system-site-packages", "--without-pip",
                    str(venv)], check=True, timeout=120)
    python = venv / "bin" / "python"
    run = subprocess.run([str(python), "-m", "pip", "install", "--no-deps", "--no-index", "-q",
                          built_wheel()], env=bare_environment(PIP_DISABLE_PIP_VERSION_CHECK="1"),
                         capture_output=True, text=True, timeout=300)
    assert run.returncode == 0, run.stdout + run.stderr
    program = run_user_test(python, tmp_path, bare_environment())
    (site,) = glob.glob(str(venv / "lib" / "python*" / "site-packages"))
    assert program == os.path.join(site, "zentile", "zentile-emulator")


def test_cmake_install_runs_a_fixture_test_with_the_installed_emulator(tmp_path):
    prefix = tmp_path / "prefix"
    site = cmake_install(prefix, "runtime", "python", "emulator")
    # Installed without a dist-info, the plugin is named to pytest.
    program = run_user_test(sys.executable, tmp_path, bare_environment(PYTHONPATH=site),
                            "-p", "zentile.pytest_plugin")
    assert os.path.realpath(program) == os.path.realpath(prefix / "bin" / "zentile-emulator")
