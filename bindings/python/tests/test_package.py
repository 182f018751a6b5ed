"""The package as pip users get it, offline: a wheel and an sdist made by the
in-tree build backend (into ZARQO_PYTHON_DIST, where CI keeps them), and
`pip install` of the source folder, the sdist and the wheel into a fresh
virtual environment of every Python 3.9+ with pip found here: Debian's, the
one running the tests, python3.N on the PATH and pyenv's versions. None of
them needs setuptools or wheel: pip builds in isolation and installs nothing
there."""

import base64
import hashlib
import json
import os
import pathlib
import shutil
import subprocess
import sys
import tarfile
import zipfile

import pytest

from conftest import _setting

SOURCE = pathlib.Path(__file__).resolve().parents[1]
PACKAGE_FILES = {"zarqo/__init__.py", "zarqo/_native.py", "zarqo/_session.py", "zarqo/_watch.py",
                 "zarqo/py.typed"}


def run(*command, **options):
    done = subprocess.run([str(part) for part in command], stdout=subprocess.PIPE,
                          stderr=subprocess.STDOUT, text=True, timeout=300,
                          env=dict(os.environ, PIP_NO_INPUT="1", PIP_DISABLE_PIP_VERSION_CHECK="1",
                                   PYTHONDONTWRITEBYTECODE="1"), **options)
    assert done.returncode == 0, "{} exited {}:\n{}".format(" ".join(map(str, command)), done.returncode,
                                                             done.stdout)
    return done.stdout


def pythons():
    """Each Python 3.9+ with venv and ensurepip here, once per interpreter."""
    found = [sys.executable, "/usr/bin/python3"]
    found += [shutil.which("python3.%d" % minor) for minor in range(9, 20)]
    found += sorted(str(path) for path in pathlib.Path(os.path.expanduser("~/.pyenv/versions")).glob(
        "*/bin/python3"))
    usable, seen = [], set()
    for python in found:
        if not python or not os.path.exists(python):
            continue
        probe = subprocess.run([python, "-c", "import sys, venv, ensurepip; "
                                "print(sys.version_info >= (3, 9), sys.prefix, sys.version.split()[0])"],
                               stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        fields = probe.stdout.split()
        if probe.returncode != 0 or fields[0] != "True" or fields[1] in seen:
            continue
        seen.add(fields[1])
        usable.append(pytest.param(python, id=fields[2] + ":" + python))
    return usable or [pytest.param(None, marks=pytest.mark.skip(reason="no Python 3.9+ with venv"))]


@pytest.fixture(scope="module")
def source(tmp_path_factory):
    """A copy of the package folder, so that no build leaves files in the checkout."""
    copy = tmp_path_factory.mktemp("source") / "python"
    shutil.copytree(SOURCE, copy, ignore=shutil.ignore_patterns("tests", "build", "*.egg-info",
                                                                "__pycache__"))
    return copy


@pytest.fixture(scope="module")
def dist(source):
    """The wheel (through pip, as its users build one) and the sdist (the backend's hook)."""
    folder = pathlib.Path(_setting("ZARQO_PYTHON_DIST"))
    shutil.rmtree(folder, ignore_errors=True)
    folder.mkdir(parents=True)
    builder = folder.parent / "python-dist-builder"  # a venv: its pip, whether or not the system has one
    shutil.rmtree(builder, ignore_errors=True)
    run(sys.executable, "-m", "venv", builder)
    run(builder / "bin" / "python", "-m", "pip", "wheel", "--no-index", "--no-deps", "--no-cache-dir", "-w",
        folder, source)
    shutil.rmtree(builder)
    run(sys.executable, "-c", "import sys; sys.path.insert(0, 'build_backend'); import zarqo_build; "
        "zarqo_build.build_sdist(sys.argv[1])", folder, cwd=str(source))
    version = _setting("ZARQO_VERSION")
    wheel = folder / ("zarqo-%s-py3-none-any.whl" % version)
    sdist = folder / ("zarqo-%s.tar.gz" % version)
    assert sorted(path.name for path in folder.iterdir()) == sorted([wheel.name, sdist.name])
    return wheel, sdist


def test_the_version_is_the_releases():
    import zarqo
    assert zarqo.__version__ == _setting("ZARQO_VERSION")


def test_the_wheel_holds_the_package_and_a_record_that_matches(dist):
    wheel, _ = dist
    info = "zarqo-%s.dist-info/" % _setting("ZARQO_VERSION")
    with zipfile.ZipFile(wheel) as archive:
        names = set(archive.namelist())
        assert names == PACKAGE_FILES | {info + name for name in ("METADATA", "WHEEL", "RECORD")}
        metadata = archive.read(info + "METADATA").decode()
        assert "Name: zarqo\n" in metadata and "Version: %s\n" % _setting("ZARQO_VERSION") in metadata
        assert "Root-Is-Purelib: true" in archive.read(info + "WHEEL").decode()
        record = {}
        for line in archive.read(info + "RECORD").decode().splitlines():
            name, digest, size = line.rsplit(",", 2)
            record[name] = (digest, size)
        assert set(record) == names
        for name in names - {info + "RECORD"}:
            data = archive.read(name)
            expected = "sha256=" + base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
            assert record[name] == (expected, str(len(data))), name


def test_the_sdist_holds_what_building_needs(dist):
    _, sdist = dist
    base = "zarqo-%s/" % _setting("ZARQO_VERSION")
    with tarfile.open(sdist) as archive:
        names = set(archive.getnames())
    assert names == {base + name for name in PACKAGE_FILES | {
        "PKG-INFO", "pyproject.toml", "README.md", "build_backend/zarqo_build.py"}}


@pytest.mark.parametrize("python", pythons())
def test_pip_install_offline_with_nothing_but_pip(python, source, dist, tmp_path):
    venv = tmp_path / "venv"
    run(python, "-m", "venv", venv)
    venv_python = venv / "bin" / "python"
    version = _setting("ZARQO_VERSION")
    check = ("import importlib.metadata as metadata, zarqo; "
             "print(metadata.version('zarqo'), zarqo.__version__, zarqo.__file__)")
    for what in (source, *dist):
        run(venv_python, "-m", "pip", "install", "--no-index", "--no-cache-dir", what)
        seen_version, package_version, location = run(venv_python, "-c", check, cwd=str(tmp_path)).split()
        assert seen_version == package_version == version, what
        assert venv in pathlib.Path(location).parents, location
        listed = json.loads(run(venv_python, "-m", "pip", "list", "--format=json"))
        assert {"name": "zarqo", "version": version} in listed, listed
        run(venv_python, "-m", "pip", "uninstall", "-y", "zarqo")
    # wheel, whose absence stopped the setuptools build, was never there to be used.
    assert subprocess.run([str(venv_python), "-c", "import wheel"], stderr=subprocess.DEVNULL).returncode != 0
