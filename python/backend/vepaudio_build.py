# SPDX-License-Identifier: MIT
"""A build backend for the vepaudio package, from the standard library alone.

It builds a pure-Python wheel of the package folder beside it, an editable
wheel that points at that folder, and a source archive. The version is the
one CMakeLists.txt's project() sets, or, in a source archive, the one its
PKG-INFO recorded.
"""
import base64
import hashlib
import io
import os
import re
import tarfile
import zipfile

NAME = "vepaudio"
HERE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
TOP = os.path.dirname(HERE)
SUMMARY = "Run the vepaudio tool from a Python host: capture and microphone report"
REQUIRES_PYTHON = ">=3.8"


def _version():
    pkg_info = os.path.join(HERE, "PKG-INFO")
    if os.path.exists(pkg_info):
        with open(pkg_info, encoding="utf-8") as f:
            found = re.search(r"^Version: (\S+)$", f.read(), re.M)
    else:
        cmake = os.path.join(TOP, "CMakeLists.txt")
        if not os.path.exists(cmake):
            raise RuntimeError("no CMakeLists.txt above %s to take the version from" % HERE)
        with open(cmake, encoding="utf-8") as f:
            found = re.search(r"^project\(vepaudio VERSION ([0-9.]+)", f.read(), re.M)
    if not found:
        raise RuntimeError("the version of vepaudio is not where it should be")
    return found.group(1)


def _metadata(version):
    return ("Metadata-Version: 2.1\nName: %s\nVersion: %s\nSummary: %s\n"
            "License: MIT\nRequires-Python: %s\n" % (NAME, version, SUMMARY, REQUIRES_PYTHON))


def _sources():
    """The package's modules, as (path in the archive, path on disk)."""
    folder = os.path.join(HERE, NAME)
    for name in sorted(os.listdir(folder)):
        if name.endswith(".py"):
            yield NAME + "/" + name, os.path.join(folder, name)


def _licence():
    for path in (os.path.join(HERE, "LICENSE"), os.path.join(TOP, "LICENSE")):
        if os.path.exists(path):
            return path
    return None


def _write_wheel(directory, version, files):
    """files: (path in the wheel, bytes). Returns the wheel's file name."""
    dist_info = "%s-%s.dist-info" % (NAME, version)
    wheel_name = "%s-%s-py3-none-any.whl" % (NAME, version)
    files = list(files)
    files.append((dist_info + "/METADATA", _metadata(version).encode()))
    files.append((dist_info + "/WHEEL", b"Wheel-Version: 1.0\nGenerator: vepaudio_build\n"
                  b"Root-Is-Purelib: true\nTag: py3-none-any\n"))
    licence = _licence()
    if licence:
        with open(licence, "rb") as f:
            files.append((dist_info + "/LICENSE", f.read()))
    record = []
    with zipfile.ZipFile(os.path.join(directory, wheel_name), "w", zipfile.ZIP_DEFLATED) as whl:
        for path, data in files:
            whl.writestr(path, data)
            digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=")
            record.append("%s,sha256=%s,%d" % (path, digest.decode(), len(data)))
        record.append(dist_info + "/RECORD,,")
        whl.writestr(dist_info + "/RECORD", "\n".join(record) + "\n")
    return wheel_name


def get_requires_for_build_wheel(config_settings=None):
    return []


def get_requires_for_build_sdist(config_settings=None):
    return []


def get_requires_for_build_editable(config_settings=None):
    return []


def build_wheel(wheel_directory, config_settings=None, metadata_directory=None):
    files = []
    for path, source in _sources():
        with open(source, "rb") as f:
            files.append((path, f.read()))
    return _write_wheel(wheel_directory, _version(), files)


def build_editable(wheel_directory, config_settings=None, metadata_directory=None):
    # A path file that puts the source folder on sys.path.
    return _write_wheel(wheel_directory, _version(), [(NAME + ".pth", (HERE + "\n").encode())])


def build_sdist(sdist_directory, config_settings=None):
    version = _version()
    base = "%s-%s" % (NAME, version)
    name = base + ".tar.gz"
    with tarfile.open(os.path.join(sdist_directory, name), "w:gz") as sdist:
        for path in ["pyproject.toml", "backend/vepaudio_build.py"] + [p for p, _ in _sources()]:
            sdist.add(os.path.join(HERE, path), base + "/" + path)
        licence = _licence()
        if licence:
            sdist.add(licence, base + "/LICENSE")
        info = _metadata(version).encode()
        entry = tarfile.TarInfo(base + "/PKG-INFO")
        entry.size = len(info)
        sdist.addfile(entry, io.BytesIO(info))
    return name
