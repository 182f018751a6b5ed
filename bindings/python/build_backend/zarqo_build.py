"""The build backend of the zarqo package (PEP 517 and PEP 660), standard library only.

pip builds the package with this module alone: pyproject.toml names it with
backend-path and requires nothing, so an offline `pip install` works with any
Python that has pip, with or without setuptools and wheel. The package is pure
Python: a wheel is the package folder and its metadata, an sdist this folder.

The version is the package's own __version__; the rest of the metadata is
below.
"""

from __future__ import annotations

import base64
import hashlib
import io
import os
import pathlib
import re
import tarfile
import time
import zipfile
from typing import Dict, List, Optional, Tuple

NAME = "zarqo"
SUMMARY = "Python binding of ZarqoSDK, the payment terminal library (ctypes)"
REQUIRES_PYTHON = ">=3.7"
AUTHOR_EMAIL = "ZarqoSDK developers <zarqosdk@zarqo.example>"
LICENSE = "Proprietary: all rights reserved"
HOME_PAGE = "https://zarqo.example/sdk"
CLASSIFIERS = [
    "License :: Other/Proprietary License",
    "Operating System :: POSIX :: Linux",
    "Operating System :: Microsoft :: Windows",
    "Programming Language :: Python :: 3",
    "Typing :: Typed",
]
TAG = "py3-none-any"

# What pip passes as config_settings (nothing here reads it).
Settings = Optional[Dict[str, object]]

ROOT = pathlib.Path(__file__).resolve().parents[1]
PACKAGE = ROOT / NAME
# What an sdist holds besides the package, relative to ROOT.
SDIST_FILES = ["pyproject.toml", "README.md", "build_backend/zarqo_build.py"]


def version() -> str:
    """__version__ of zarqo/__init__.py, read without importing the package."""
    text = (PACKAGE / "__init__.py").read_text(encoding="utf-8")
    found = re.search(r'^__version__ = "([^"]+)"$', text, re.M)
    if found is None:
        raise RuntimeError("zarqo/__init__.py has no __version__")
    return found.group(1)


def _package_files() -> List[pathlib.Path]:
    """The files of the package: its modules and py.typed, no caches."""
    files = sorted(PACKAGE.glob("*.py")) + [PACKAGE / "py.typed"]
    return [path for path in files if path.is_file()]


def metadata() -> str:
    """The core metadata (METADATA of a wheel, PKG-INFO of an sdist)."""
    lines = [
        "Metadata-Version: 2.1",
        "Name: " + NAME,
        "Version: " + version(),
        "Summary: " + SUMMARY,
        "Home-page: " + HOME_PAGE,
        "Author-email: " + AUTHOR_EMAIL,
        "License: " + LICENSE,
    ]
    lines += ["Classifier: " + classifier for classifier in CLASSIFIERS]
    lines += ["Requires-Python: " + REQUIRES_PYTHON, "Description-Content-Type: text/markdown"]
    readme = (ROOT / "README.md").read_text(encoding="utf-8")
    return "\n".join(lines) + "\n\n" + readme


def _dist_info() -> str:
    return "%s-%s.dist-info" % (NAME, version())


def _dist_info_files() -> Dict[str, bytes]:
    """The files of the .dist-info folder but RECORD."""
    wheel = "Wheel-Version: 1.0\nGenerator: zarqo_build\nRoot-Is-Purelib: true\nTag: %s\n" % TAG
    return {
        "METADATA": metadata().encode("utf-8"),
        "WHEEL": wheel.encode("utf-8"),
    }


def _record_line(name: str, data: bytes) -> str:
    digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode("ascii")
    return "%s,sha256=%s,%d" % (name, digest, len(data))


def _write_wheel(wheel_directory: str, members: List[Tuple[str, bytes]]) -> str:
    """A wheel of members (archive name, bytes) and the metadata; its file name."""
    info = _dist_info()
    members = members + [(info + "/" + name, data) for name, data in _dist_info_files().items()]
    record = [_record_line(name, data) for name, data in members] + [info + "/RECORD,,"]
    members.append((info + "/RECORD", ("\n".join(record) + "\n").encode("utf-8")))
    filename = "%s-%s-%s.whl" % (NAME, version(), TAG)
    with zipfile.ZipFile(os.path.join(wheel_directory, filename), "w", zipfile.ZIP_DEFLATED) as wheel:
        for name, data in members:
            entry = zipfile.ZipInfo(name, date_time=_timestamp())
            entry.external_attr = 0o644 << 16
            entry.compress_type = zipfile.ZIP_DEFLATED
            wheel.writestr(entry, data)
    return filename


def _source_date() -> int:
    """SOURCE_DATE_EPOCH when set (reproducible builds), else now."""
    return int(os.environ.get("SOURCE_DATE_EPOCH", time.time()))


def _timestamp() -> Tuple[int, int, int, int, int, int]:
    moment = time.gmtime(max(_source_date(), 315532800))  # a zip cannot hold dates before 1980
    return (moment.tm_year, moment.tm_mon, moment.tm_mday, moment.tm_hour, moment.tm_min, moment.tm_sec)


# --- PEP 517 -------------------------------------------------------------------
def get_requires_for_build_wheel(config_settings: Settings = None) -> List[str]:
    return []


def get_requires_for_build_sdist(config_settings: Settings = None) -> List[str]:
    return []


def prepare_metadata_for_build_wheel(metadata_directory: str,
                                     config_settings: Settings = None) -> str:
    """Writes the .dist-info folder (without RECORD) into metadata_directory; its name."""
    info = pathlib.Path(metadata_directory) / _dist_info()
    info.mkdir(parents=True, exist_ok=True)
    for name, data in _dist_info_files().items():
        (info / name).write_bytes(data)
    return info.name


def build_wheel(wheel_directory: str, config_settings: Settings = None,
                metadata_directory: Optional[str] = None) -> str:
    members = [(NAME + "/" + path.name, path.read_bytes()) for path in _package_files()]
    return _write_wheel(wheel_directory, members)


def build_sdist(sdist_directory: str, config_settings: Settings = None) -> str:
    base = "%s-%s" % (NAME, version())
    members = [(name, (ROOT / name).read_bytes()) for name in SDIST_FILES]
    members += [(NAME + "/" + path.name, path.read_bytes()) for path in _package_files()]
    members.append(("PKG-INFO", metadata().encode("utf-8")))
    filename = base + ".tar.gz"
    with tarfile.open(os.path.join(sdist_directory, filename), "w:gz", format=tarfile.PAX_FORMAT) as sdist:
        for name, data in sorted(members):
            entry = tarfile.TarInfo(base + "/" + name)
            entry.size = len(data)
            entry.mode = 0o644
            entry.mtime = _source_date()
            sdist.addfile(entry, io.BytesIO(data))
    return filename


# --- PEP 660: pip install -e -----------------------------------------------------
def get_requires_for_build_editable(config_settings: Settings = None) -> List[str]:
    return []


def prepare_metadata_for_build_editable(metadata_directory: str,
                                        config_settings: Settings = None) -> str:
    return prepare_metadata_for_build_wheel(metadata_directory, config_settings)


def build_editable(wheel_directory: str, config_settings: Settings = None,
                   metadata_directory: Optional[str] = None) -> str:
    """A wheel whose .pth file puts this folder on the path, so the checkout is what runs."""
    return _write_wheel(wheel_directory, [(NAME + ".pth", (str(ROOT) + "\n").encode("utf-8"))])
