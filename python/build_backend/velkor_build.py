# SPDX-License-Identifier: MIT
"""Build backend of the velkor package, on the standard library alone
(zipfile, tarfile, hashlib, tomllib): `pip install ./python` needs neither
setuptools nor wheel, nor any download, in any environment of Python 3.11
or later.  The package is pure Python (it loads libvelkor.so.2 through
ctypes), so the wheel is tagged py3-none-any."""

import base64
import hashlib
import io
import os
import pathlib
import tarfile
import time
import tomllib
import zipfile

ROOT = pathlib.Path(__file__).resolve().parent.parent
TAG = "py3-none-any"
# The licence's text, carried in the wheel and the sdist (python/LICENSE
# links to the source tree's).
LICENCE = "LICENSE"


def _project():
    with open(ROOT / "pyproject.toml", "rb") as f:
        return tomllib.load(f)["project"]


def _dist_name(project):
    # The normalised name of wheel and sdist file names.
    return project["name"].replace("-", "_").lower()


def _metadata(project) -> str:
    lines = ["Metadata-Version: 2.1", f"Name: {project['name']}",
             f"Version: {project['version']}"]
    if "description" in project:
        lines.append(f"Summary: {project['description']}")
    if "requires-python" in project:
        lines.append(f"Requires-Python: {project['requires-python']}")
    lic = project.get("license", {})
    if isinstance(lic, dict) and "text" in lic:
        lines.append(f"License: {lic['text']}")
    lines.append(f"License-File: {LICENCE}")
    lines += [f"Classifier: {c}" for c in project.get("classifiers", [])]
    lines += [f"Requires-Dist: {d}" for d in project.get("dependencies", [])]
    body = ""
    readme = project.get("readme")
    if readme:
        lines.append("Description-Content-Type: text/markdown")
        body = "\n" + (ROOT / readme).read_text(encoding="utf-8")
    return "\n".join(lines) + "\n" + body


def _package_files():
    """(path in the archive, file) of every module of the package."""
    for path in sorted((ROOT / "velkor").rglob("*.py")):
        yield path.relative_to(ROOT).as_posix(), path


def _record_line(name: str, data: bytes) -> str:
    digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
    return f"{name},sha256={digest},{len(data)}"


# Fixed times keep the archives the same from one build to the next.
_EPOCH = (1980, 1, 1, 0, 0, 0)


def _write_wheel(wheel_directory, entries) -> str:
    """A wheel of the given (archive name, bytes) entries plus the
    .dist-info files; returns its file name."""
    project = _project()
    name, version = _dist_name(project), project["version"]
    info = f"{name}-{version}.dist-info"
    entries = list(entries) + [
        (f"{info}/METADATA", _metadata(project).encode("utf-8")),
        (f"{info}/licenses/{LICENCE}", (ROOT / LICENCE).read_bytes()),
        (f"{info}/WHEEL", ("Wheel-Version: 1.0\nGenerator: velkor_build\n"
                           f"Root-Is-Purelib: true\nTag: {TAG}\n").encode()),
    ]
    record = "\n".join(_record_line(n, d) for n, d in entries) + f"\n{info}/RECORD,,\n"
    entries.append((f"{info}/RECORD", record.encode()))
    filename = f"{name}-{version}-{TAG}.whl"
    with zipfile.ZipFile(os.path.join(wheel_directory, filename), "w",
                         zipfile.ZIP_DEFLATED) as whl:
        for arcname, data in entries:
            zi = zipfile.ZipInfo(arcname, _EPOCH)
            zi.external_attr = 0o644 << 16
            zi.compress_type = zipfile.ZIP_DEFLATED
            whl.writestr(zi, data)
    return filename


# ---- the PEP 517 and PEP 660 hooks ----

def get_requires_for_build_wheel(config_settings=None):
    return []


def get_requires_for_build_sdist(config_settings=None):
    return []


def get_requires_for_build_editable(config_settings=None):
    return []


def prepare_metadata_for_build_wheel(metadata_directory, config_settings=None):
    project = _project()
    info = f"{_dist_name(project)}-{project['version']}.dist-info"
    target = pathlib.Path(metadata_directory) / info
    target.mkdir(parents=True, exist_ok=True)
    (target / "METADATA").write_text(_metadata(project), encoding="utf-8")
    (target / "WHEEL").write_text("Wheel-Version: 1.0\nGenerator: velkor_build\n"
                                  f"Root-Is-Purelib: true\nTag: {TAG}\n")
    return info


def build_wheel(wheel_directory, config_settings=None, metadata_directory=None):
    return _write_wheel(wheel_directory,
                        ((name, path.read_bytes()) for name, path in _package_files()))


def build_editable(wheel_directory, config_settings=None, metadata_directory=None):
    # A path file puts the source tree on sys.path.
    pth = (str(ROOT) + "\n").encode()
    return _write_wheel(wheel_directory, [(f"__editable__.{_dist_name(_project())}.pth", pth)])


def build_sdist(sdist_directory, config_settings=None):
    project = _project()
    base = f"{_dist_name(project)}-{project['version']}"
    files = ["pyproject.toml", project.get("readme", "README.md"), LICENCE,
             "build_backend/velkor_build.py"] + [name for name, _ in _package_files()]
    filename = f"{base}.tar.gz"
    with tarfile.open(os.path.join(sdist_directory, filename), "w:gz") as tar:
        def add(arcname, data):
            ti = tarfile.TarInfo(f"{base}/{arcname}")
            ti.size, ti.mode, ti.mtime = len(data), 0o644, int(time.mktime(_EPOCH + (0, 0, -1)))
            tar.addfile(ti, io.BytesIO(data))
        for rel in files:
            add(rel, (ROOT / rel).read_bytes())
        add("PKG-INFO", _metadata(project).encode("utf-8"))
    return filename
